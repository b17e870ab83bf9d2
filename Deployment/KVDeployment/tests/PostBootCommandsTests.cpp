/*
 * Tests the commands behind the post-boot tasks, first in this process and then in a separate host
 * process started in a sandbox directory. The usual path is to install a fake tool or status
 * handler under the platform root, configure its answer, run a command, and read back the calls it
 * recorded. Registry values, the retry queue file and the recorded deployments show the remaining
 * effects. Failures fall into two groups: a generic program that cannot start is logged and the
 * next task runs, whereas a timeout or a refused tool ends the processing and leaves its task
 * listed.
 */
#include "Deployment/KVDeployment/PostBootCommands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "Deployment/KVDeployment/StatusRetryQueue.h"
#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "Deployment/KVDeployment/tests/StatusTestSupport.h"
#include "NativeFramework/KVCore/KVWin32/RegistryKey.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/TestSupport/CodeSigning.h"
#include "Platform/TestSupport/CodeSigningCertificates.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/Process/Synchronization.h"
#include "Platform/Windows/System/Clock.h"

namespace KVDeployment {
namespace {

namespace fs = std::filesystem;
using Testing::Narrow;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const wchar_t* kId = L"6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50";
constexpr const wchar_t* kPatch = L"0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const wchar_t* kHandler = L"C:\\Handlers\\Status.dll";
constexpr const wchar_t* kQueueFile = L"C:\\Sandbox\\r2.txt";

// Returns a marker text when the key is absent, so that an erased breadcrumb can be told from one
// whose value is merely empty.
std::wstring InstallState(const std::wstring& instance) {
    const auto key = KVWin32::CRegistryKey::LocalMachine.OpenSubKey(
        (std::wstring(kBreadCrumbParentKey) + L"\\" + kPatch + L"\\" + instance).c_str(), Platform::KEY_READ);
    return key.IsEmpty() ? L"<no key>" : key.GetValueString(L"InstallState");
}

CPostBootTask BreadCrumb(const wchar_t* state, const wchar_t* instance) {
    return CPostBootTask(L"RECORD_PATCH_INSTALL_BREADCRUMB_IN_REGISTRY",
                         {{L"PatchIdentifier", kPatch}, {L"PatchInstallState", state}, {L"InstanceName", instance}});
}

// The region is passed as text, as it stands in the task file, so a test can go beyond the
// accepted range.
CPostBootTask Deploy(const wchar_t* region = L"1033") {
    return CPostBootTask(L"DEPLOY_PATCH", {{L"PatchId", kPatch}, {L"RegionId", region}, {L"InstanceName", L"SQL2019"}});
}

class PostBootCommandsTest : public Testing::StatusHandlerTest {
protected:
    PostBootCommandsTest() { fs::create_directories(Platform::MapPath(L"C:\\Sandbox")); }
    // A limit set by one test would otherwise still hold afterwards, and the one second of the
    // slow program test would apply to later tests.
    ~PostBootCommandsTest() override { KVDeployment::Testing::SetGenericCommandTimeout(KVCore::CTimeSpan()); }

    CPostBootActionSequence Sequence(std::initializer_list<CPostBootTask> tasks) {
        CPostBootActionSequence sequence;
        sequence.SetDeploymentId(KVCore::CGuid::Parse(kId));
        sequence.SetMachineId(7);
        for (const auto& task : tasks) sequence.AddTask(task);
        return sequence;
    }
    static std::vector<std::wstring> Ids(const CPostBootActionSequence& sequence) {
        std::vector<std::wstring> ids;
        for (const auto& task : sequence.GetTasks()) ids.push_back(task.GetId());
        return ids;
    }
    // The function captures `this` and appends to `deployed`, so it must not be used after the
    // fixture is gone. Each entry reads "<patch>,<region> <instance>".
    PostBootDeployFunction Recorder() {
        return [this](const patchCatalogData::CPatchSpecifier& patch, const std::wstring& instance) {
            deployed.push_back(patch.ToString() + L" " + instance);
        };
    }
    std::wstring InstallTool(const std::wstring& windowsPath) {
        return Install(KVDEPLOYMENT_POST_REBOOT_TOOL, windowsPath);
    }

    std::vector<std::wstring> deployed;
};

TEST_F(PostBootCommandsTest, BreadCrumbsAreRecordedAndErased) {
    // Two instances of the same patch, so that the erasure below can be shown to touch only one of
    // them.
    auto sequence = Sequence({BreadCrumb(L"Executed", L"SQL2019"), BreadCrumb(L"PendingReboot", L"Other")});
    sequence.ProcessPostRebootTasksImpl(nullptr, kQueueFile);
    EXPECT_EQ(InstallState(L"SQL2019"), L"Executed");
    EXPECT_EQ(InstallState(L"Other"), L"PendingReboot");

    // This state is not stored as a value: it removes the key of its instance and leaves that of
    // the other instance.
    sequence = Sequence({BreadCrumb(L"Uninstalled", L"SQL2019")});
    sequence.ProcessPostRebootTasksImpl(nullptr, kQueueFile);
    EXPECT_EQ(InstallState(L"SQL2019"), L"<no key>");
    EXPECT_EQ(InstallState(L"Other"), L"PendingReboot");

    // Without an InstanceName the state is recorded under the fixed key name "NotAnInstancePatch".
    ProcessRegistryBreadCrumbUpdate({{L"PatchIdentifier", kPatch}, {L"PatchInstallState", L"Executed"}});
    EXPECT_EQ(InstallState(L"NotAnInstancePatch"), L"Executed");
    // The two failures differ: a missing parameter gives std::out_of_range, while a state in the
    // wrong case gives the library's own argument exception, because state names are compared
    // exactly.
    EXPECT_THROW(ProcessRegistryBreadCrumbUpdate({{L"PatchIdentifier", kPatch}}), std::out_of_range);
    EXPECT_THROW(ProcessRegistryBreadCrumbUpdate({{L"PatchIdentifier", kPatch}, {L"PatchInstallState", L"executed"}}),
                 KVCore::CArgumentOutOfRangeException);
}

TEST_F(PostBootCommandsTest, GenericCommandQuotesOnlyAnUnquotedProgramAtTheHead) {
    const std::wstring program = InstallTool(L"C:\\Program Files\\Post Boot\\Tool.exe");
    // An exit code other than zero shows that the function hands back the program's own result.
    Configure(program, {{"exitCode", 7}});
    struct Case {
        std::wstring arguments;
        std::string commandLine;
    };
    // The program path contains spaces, so unquoted at the head it would split at "C:\Program".
    // The first case gains quotes, the second already has them and must not get a second pair, and
    // the third begins with other text and stays as it is.
    const Case cases[] = {
        {program + L" /s", "\"C:\\Program Files\\Post Boot\\Tool.exe\" /s"},
        {L"\"" + program + L"\" /q", "\"C:\\Program Files\\Post Boot\\Tool.exe\" /q"},
        {L"Tool /n", "Tool /n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProcessGenericCommand({{L"Program", program}, {L"Arguments", c.arguments}}), 7u);
    }
    const auto calls = Calls(program);
    ASSERT_EQ(calls.size(), 3u);
    // Calls are recorded in the order made, so the index of a call is also the index of its case.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(calls[i]["commandLine"], cases[i].commandLine);
    // The quoted path counts as the program name, which leaves "/s" as the single argument.
    EXPECT_EQ(calls[0]["arguments"], nlohmann::json({"/s"}));
    EXPECT_THROW(ProcessGenericCommand({{L"Program", program}}), std::out_of_range);
}

TEST_F(PostBootCommandsTest, AProgramThatCannotStartIsLoggedAndTheNextTaskRuns) {
    Testing::DeployTraceCapture trace;
    auto sequence = Sequence(
        {CPostBootTask(L"GENERIC_COMMAND", {{L"Program", L"C:\\Missing\\tool.exe"}, {L"Arguments", L"tool /x"}}),
         Deploy()});
    EXPECT_FALSE(sequence.ProcessPostRebootTasksImpl(Recorder(), kQueueFile));
    // The deployment behind the failed command still took place, so a program that cannot start
    // does not hold up the rest.
    EXPECT_THAT(deployed, ElementsAre(std::wstring(kPatch) + L",1033 SQL2019"));
    bool logged = false;
    for (const auto& message : trace.Messages()) {
        // Compares just the beginning, since the rest of the message holds the details of the
        // error.
        logged = logged || message.starts_with(L"ProcessGenericCommand: Exception msg='Failed to create process");
    }
    EXPECT_TRUE(logged);
    // Called directly, the command gives the Win32 error code as its result instead of throwing,
    // so a caller cannot tell it from a program that exits with 2.
    EXPECT_EQ(ProcessGenericCommand({{L"Program", L"C:\\Missing\\tool.exe"}, {L"Arguments", L""}}), 2u);
}

TEST_F(PostBootCommandsTest, AProgramThatOutlivesTheLimitStopsTheProcessing) {
    const std::wstring program = InstallTool(L"C:\\Tools\\Slow.exe");
    Configure(program, {{"runMilliseconds", 4000}});
    // The limit of one second lies well below the four seconds the tool runs, which leaves room
    // for a slow machine.
    KVDeployment::Testing::SetGenericCommandTimeout(KVCore::CTimeSpan::FromSeconds(1));
    auto sequence = Sequence({CPostBootTask(L"GENERIC_COMMAND", {{L"Program", program}, {L"Arguments", L""}}), Deploy()});
    EXPECT_THROW(sequence.ProcessPostRebootTasksImpl(Recorder(), kQueueFile), KVCore::CTimeoutException);
    EXPECT_TRUE(deployed.empty());
    // The timed-out task is still listed together with the next one: a task leaves the list only
    // once its dispatch has returned.
    EXPECT_THAT(Ids(sequence), ElementsAre(L"GENERIC_COMMAND", L"DEPLOY_PATCH"));
}

TEST_F(PostBootCommandsTest, OfflineReportsAreFinalAndNoFailure) {
    Install(KVDEPLOYMENT_STATUS_HANDLER, kHandler);
    // The second report carries the status Failed, which makes the isFailure check below
    // meaningful. Its PatchId is a number here, not a GUID as in the deploy task.
    auto sequence = Sequence(
        {CPostBootTask(L"STATUS_REPORT", {{L"StatusHandler", kHandler}, {L"StatusReportType", L"OfflineMachineStatus"},
                                          {L"MachineStatus", L"Finished"}, {L"Message", L"TBD"}}),
         CPostBootTask(L"STATUS_REPORT", {{L"StatusHandler", kHandler}, {L"StatusReportType", L"OfflinePatchStatus"},
                                          {L"PatchId", L"1234567890123"}, {L"PatchStatus", L"Failed"}})});
    EXPECT_FALSE(sequence.ProcessPostRebootTasksImpl(nullptr, kQueueFile));
    const auto reports = Reports(kHandler);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0]["operation"], "ReportMachineStatusOffline");
    EXPECT_EQ(reports[0]["fields"]["state"], 99);
    EXPECT_EQ(reports[1]["operation"], "ReportPatchStatusOffline");
    // The number does not fit in 32 bits, so it also checks that the ID reaches the handler at
    // full width.
    EXPECT_EQ(reports[1]["fields"]["statusId"], 1234567890123);
    EXPECT_EQ(reports[1]["fields"]["state"], 1);
    for (const auto& report : reports) {
        EXPECT_EQ(report["fields"]["deploymentId"], Narrow(kId));
        EXPECT_EQ(report["fields"]["machineId"], 7);
        // Zero for both reports, even the one with status Failed: an offline report passes the
        // failure on in its state, not in this flag.
        EXPECT_EQ(report["fields"]["isFailure"], 0);
        EXPECT_EQ(report["fields"]["isFinal"], 1);
    }
    // Reports that the handler accepted leave nothing to retry, so no queue file may appear.
    EXPECT_FALSE(fs::exists(Platform::MapPath(kQueueFile)));
}

TEST_F(PostBootCommandsTest, AnOnlineReportTheHandlerCannotTakeAsksForARetry) {
    // With the clock held still, the retry time can be compared for equality below; a running
    // clock would have moved on between the two readings.
    auto clock = std::make_shared<Platform::ManualClock>(std::chrono::system_clock::time_point(std::chrono::seconds(1'772'323'200)));
    Platform::ScopedClock scopedClock(clock);
    Install(KVDEPLOYMENT_STATUS_HANDLER, kHandler);
    // Makes the handler answer the online report with an error code, which is what sends the
    // report to the queue.
    Configure(kHandler, {{"results", {{"ReportPatchStatusOnline", {1237}}}}});
    const CPostBootTask::Parameters online = {{L"StatusHandler", kHandler}, {L"StatusReportType", L"OnlinePatchStatus"},
                                              {L"PatchId", L"99"}, {L"PatchStatus", L"Finished"},
                                              {L"TrackingService", L"https://track.example/s"}};
    const auto retry = ProcessStatusReport(KVCore::CGuid::Parse(kId), 7, online, kQueueFile);
    ASSERT_TRUE(retry);
    // The retry is asked for 300 seconds after the current time, five minutes later.
    EXPECT_EQ(*retry, KVCore::CDateTime::UtcNow() + KVCore::CTimeSpan::FromSeconds(300));
    // The report itself goes to the queue file, so the returned time only says when to try again.
    const auto queued = StatusQueueFile::Read(kQueueFile);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].statusId, 99);
    EXPECT_TRUE(queued[0].isFinal);
    EXPECT_FALSE(queued[0].isFailure);

    // Only the first letter differs, which shows that report types are compared with regard to
    // case.
    auto misspelt = online;
    misspelt[L"StatusReportType"] = L"onlinePatchStatus";
    const auto e = Testing::Caught<KVCore::CArgumentOutOfRangeException>(
        [&] { ProcessStatusReport(KVCore::CGuid::Parse(kId), 7, misspelt, kQueueFile); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->GetActualValue(), L"onlinePatchStatus");
    // The library was loaded (and its handler made) before the type was examined.
    const auto calls = Calls(kHandler);
    // One handler was created for the accepted type and one for the misspelt type.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const auto& call) { return call["operation"] == "CreateDeployStatusHandler"; }),
              2);
    // The misspelt type added no report; the single one is the online attempt made before it.
    EXPECT_EQ(Reports(kHandler).size(), 1u);
}

TEST_F(PostBootCommandsTest, DeployPatch) {
    const CPostBootActionSequence sequence;
    EXPECT_EQ(Testing::MessageOf<KVCore::CInvalidOperationException>([&] {
                  // The task has no parameters either, yet the error concerns the function: that
                  // check comes before any parameter is read.
                  sequence.DispatchPostRebootTask(nullptr, CPostBootTask(L"DEPLOY_PATCH", {}), kQueueFile);
              }),
              L"Attempt to deploy a patch without a deployment function.");
    // 65535 is the largest value that fits in 16 unsigned bits and is accepted; 65536 is refused
    // with the offending text in the message.
    EXPECT_FALSE(sequence.DispatchPostRebootTask(Recorder(), Deploy(L"65535"), kQueueFile));
    EXPECT_THAT(deployed, ElementsAre(std::wstring(kPatch) + L",65535 SQL2019"));
    EXPECT_THAT(Testing::MessageOf<KVCore::CInvalidOperationException>(
                    [&] { sequence.DispatchPostRebootTask(Recorder(), Deploy(L"65536"), kQueueFile); }),
                HasSubstr(L"65536"));
    // The refused region did not reach the deploy function, so the count is unchanged.
    EXPECT_EQ(deployed.size(), 1u);
    EXPECT_THROW(sequence.DispatchPostRebootTask(Recorder(), CPostBootTask(L"DEPLOY_PATCH", {{L"PatchId", kPatch}}),
                                                 kQueueFile),
                 std::out_of_range);
}

// A sandbox as the launcher has it after a reboot: the executable with the post-reboot tool
// and the status handler beside it, and the task file.
class PostBootSandboxTest : public Testing::StatusHandlerTest {
protected:
    PostBootSandboxTest() {
        // The root certificate must be trusted before the host checks the tool, or even a
        // correctly signed RZ4.exe would be refused.
        Orvena::Testing::TrustRootCertificate(Orvena::Testing::GetCodeSigningCertificates().Der("root"));
        fs::create_directories(Platform::MapPath(kSandbox));
        fs::copy_file(KVDEPLOYMENT_POST_BOOT_HOST, Platform::MapPath(kSandbox) / "KVDeploy.exe");
        Install(KVDEPLOYMENT_STATUS_HANDLER, std::wstring(kSandbox) + L"\\StatusHandler.dll");
    }
    // Kept out of the constructor so that a test can first put an unsigned tool in its place.
    void SignedTool() {
        Orvena::Testing::SignElf(KVDEPLOYMENT_POST_REBOOT_TOOL, Platform::MapPath(kSandbox) / "RZ4.exe", "publisher");
    }
    // Saves the tasks and lets the host process them in a process of its own. The host is started
    // from within the sandbox, so relative names such as PostBootTasks.xml and StatusHandler.dll
    // resolve there. The directory is passed as "$1" in quotes because it contains a space, and
    // `exec` lets the host take over the shell's process, so the exit status is the host's own.
    Orvena::Testing::ProcessResult Process(std::initializer_list<CPostBootTask> tasks) {
        CPostBootActionSequence sequence;
        sequence.SetDeploymentId(KVCore::CGuid::Parse(kId));
        sequence.SetMachineId(7);
        for (const auto& task : tasks) sequence.AddTask(task);
        sequence.Save(std::wstring(kSandbox) + L"\\" + CPostBootActionSequence::GetFileName());
        return Orvena::Testing::RunProcess("/bin/sh", {"-c", "cd \"$1\" && exec ./KVDeploy.exe process PostBootTasks.xml r2.txt",
                                                       "sh", Platform::MapPath(kSandbox).string()});
    }
    // The numbered parameters have a gap at 4. Arguments are taken from 2 upwards until a number
    // is missing, so "a" and "b" are passed and "c" is not, giving "/x a b".
    static CPostBootTask Rz4() {
        return CPostBootTask(L"RZ4_COMMAND", {{L"CommandId", L"/x"}, {L"2", L"a"}, {L"3", L"b"}, {L"5", L"c"}});
    }
    std::vector<nlohmann::json> ToolCalls() { return Orvena::Outside::ReadFakeCalls(root.Path(), "RZ4.exe"); }

    static constexpr const wchar_t* kSandbox = L"C:\\ProgramData\\Deploy\\Sandbox 1";
};

TEST_F(PostBootSandboxTest, ATaskOfEachCommandRunsAgainstTheFakes) {
    SignedTool();
    // The generic command in the middle names a missing program on purpose: the tasks behind it
    // must run all the same.
    const auto first = Process(
        {BreadCrumb(L"Executed", L"SQL2019"), Rz4(),
         CPostBootTask(L"GENERIC_COMMAND", {{L"Program", L"C:\\Missing\\tool.exe"}, {L"Arguments", L"tool"}}),
         CPostBootTask(L"STATUS_REPORT", {{L"StatusHandler", L"StatusHandler.dll"},
                                          {L"StatusReportType", L"OfflineMachineStatus"}, {L"MachineStatus", L"Finished"},
                                          {L"Message", L"TBD"}}),
         Deploy()});
    ASSERT_EQ(first.exitStatus, 0) << first.output;
    EXPECT_THAT(first.output, HasSubstr("deploy " + Narrow(kPatch) + ",1033 'SQL2019'"));
    EXPECT_THAT(first.output, HasSubstr("Post-reboot invocation of RZ4 returned 0. RZ4 invoked with '/x a b'"));
    // An empty list after the run means that the task which could not start was removed as well.
    EXPECT_THAT(first.output, HasSubstr("no retry\nleft 0"));
    EXPECT_EQ(InstallState(L"SQL2019"), L"Executed");
    const auto calls = ToolCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["arguments"], nlohmann::json({"/x", "a", "b"}));
    EXPECT_EQ(fs::path(calls[0]["currentDirectory"].get<std::string>()), Platform::MapPath(kSandbox));
    const auto reports = Reports(std::wstring(kSandbox) + L"\\StatusHandler.dll");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["fields"]["isFinal"], 1);

    // A second process sees the breadcrumb left by the first, so the registry state outlives the
    // host that wrote it.
    const auto second = Process({BreadCrumb(L"Uninstalled", L"SQL2019")});
    ASSERT_EQ(second.exitStatus, 0) << second.output;
    EXPECT_EQ(InstallState(L"SQL2019"), L"<no key>");
}

TEST_F(PostBootSandboxTest, AnUnsignedOrAlteredToolIsRefusedAndStopsTheProcessing) {
    const fs::path tool = Platform::MapPath(kSandbox) / "RZ4.exe";
    fs::copy_file(KVDEPLOYMENT_POST_REBOOT_TOOL, tool);
    auto result = Process({Rz4(), Deploy()});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_THAT(result.output, HasSubstr("RunSignedExe error executable file is unsigned"));
    // The deployment behind the refused tool did not run, and both tasks are still listed.
    EXPECT_THAT(result.output, Not(HasSubstr("deploy ")));
    EXPECT_THAT(result.output, HasSubstr("left 2"));

    fs::remove(tool);
    SignedTool();
    {
        // Opened for reading and writing so that the contents are kept, then one byte in the
        // middle is replaced: the file keeps its size and its signature, but the contents no
        // longer match. The block closes the file, so the byte is written out before the host
        // starts.
        std::fstream file(tool, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(fs::file_size(tool) / 2));
        file.put('\x5a');
    }
    result = Process({Rz4(), Deploy()});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_THAT(result.output, HasSubstr("RunSignedExe error executable file is corrupt"));
    EXPECT_THAT(result.output, HasSubstr("left 2"));
    // Covers both attempts: neither the unsigned nor the altered tool was started.
    EXPECT_TRUE(ToolCalls().empty());
}

TEST_F(PostBootSandboxTest, AKillWhileSavingLeavesAFileThatLoadsWhole) {
    const std::wstring file = std::wstring(kSandbox) + L"\\PostBootTasks.xml";
    std::wstring commandLine = L"\"" + KVCore::CString::FromUtf8(KVDEPLOYMENT_POST_BOOT_HOST) + L"\" save \"" + file + L"\"";
    for (int round = 0; round < 12; ++round) {
        // Removes the file of the previous round, because its appearance is the sign below that
        // this round's first save has finished.
        fs::remove(Platform::MapPath(file));
        // CreateProcessW may write to the command line it is given, so it gets a writable,
        // null-terminated copy made anew each round.
        std::vector<wchar_t> text(commandLine.begin(), commandLine.end());
        text.push_back(L'\0');
        Platform::STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        Platform::PROCESS_INFORMATION process{};
        ASSERT_TRUE(Platform::CreateProcessW(nullptr, text.data(), nullptr, nullptr, 0, 0, nullptr, nullptr, &startup,
                                             &process));
        // Once the first save has ended, the host is saving by turns: the kill lands at a
        // different point of a later save each round, however slow the machine.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        // The time limit keeps the test from hanging if the host never saves; the check for the
        // file further down then reports it.
        while (!fs::exists(Platform::MapPath(file)) && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The delay grows from 0 to 77 milliseconds over the twelve rounds.
        std::this_thread::sleep_for(std::chrono::milliseconds(7 * round));
        Platform::TerminateProcess(process.hProcess, 9);
        // Termination is asynchronous, so without this wait the host might still be saving while
        // Load reads the file.
        Platform::WaitForSingleObject(process.hProcess, Platform::INFINITE);
        Platform::CloseHandle(process.hThread);
        Platform::CloseHandle(process.hProcess);
        ASSERT_TRUE(fs::exists(Platform::MapPath(file)));
        const auto loaded = CPostBootActionSequence::Load(file);
        // The host saves lists of these two sizes in turn, so any other number would mean a partly
        // written file had been accepted.
        EXPECT_TRUE(loaded.GetTasks().size() == 1 || loaded.GetTasks().size() == 200) << loaded.GetTasks().size();
    }
}

}  // namespace
}  // namespace KVDeployment
