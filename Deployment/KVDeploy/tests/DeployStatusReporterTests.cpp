/*
 * Drives a status reporter against fake handler libraries and reads back what it leaves behind:
 * the handlers' call logs, trace messages, the r2.txt retry queue and the PostBootTasks.xml task
 * file. The fixture installs one handler per channel and a manual clock, and Make builds a
 * reporter with a path for just one of them, so a test knows which log to read. Reports go to the
 * handler at once; when the online handler asks for a retry they also land in the queue, and a
 * pending reboot leaves a task for a later process to run.
 */
#include "Deployment/KVDeploy/DeployStatusReporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Deployment/KVDeployment/PostBootActionSequence.h"
#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "Deployment/KVDeployment/tests/StatusTestSupport.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/WideText.h"

namespace KVDeploy {
namespace {

using KVDeployment::CNonCoreDeploymentOptions;
using KVDeployment::CPostBootActionSequence;
using KVDeployment::CPostBootTask;
using KVDeployment::MachineStateTarget;
using KVDeployment::PatchStateTarget;
using ::testing::HasSubstr;

constexpr const wchar_t* kSandbox = L"C:\\Sandbox";
constexpr const wchar_t* kUri = L"https://track.example/s";
// The lower-case hyphenated text matters: the queue test spells the same id out in its expected
// line, so the two must change together.
const KVCore::CGuid kDeploymentId = KVCore::CGuid::Parse(L"6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50");

enum class Channel { Offline, Online };

// The fake logs the record's flag bytes as numbers.
bool IsFinal(const nlohmann::json& report) { return report["fields"]["isFinal"].get<int>() != 0; }

class DeployStatusReporterTest : public KVDeployment::Testing::StatusHandlerTest {
protected:
    // The same fake library is installed under two paths, which gives each channel a call log of
    // its own. The sandbox folder has to exist before a reporter runs, since the queue and task
    // files live in it.
    DeployStatusReporterTest() {
        offline = Install(KVDEPLOY_STATUS_HANDLER, L"C:\\Handlers\\Offline.dll");
        online = Install(KVDEPLOY_STATUS_HANDLER, L"C:\\Handlers\\Online.dll");
        std::filesystem::create_directories(Platform::MapPath(kSandbox));
    }

    // An empty path stands for a channel without a handler. The tracking service URI is set in
    // either case, so an offline reporter is built with one too.
    CNonCoreDeploymentOptions Options(const std::wstring& offlinePath, const std::wstring& onlinePath) {
        CNonCoreDeploymentOptions::Builder builder;
        builder.SetOfflineStatusHandlerPath(offlinePath);
        builder.SetOnlineStatusHandlerPath(onlinePath);
        builder.SetOnlineTrackingServiceUri(kUri);
        return builder.Build();
    }
    // Gives the reporter exactly one handler path, so the options alone decide the channel. The 7
    // is the machine id that later shows up in queue lines, task files and handler fields.
    CDeployStatusReporter Make(Channel channel) {
        return CDeployStatusReporter(7, kDeploymentId,
                                     channel == Channel::Offline ? Options(offline, L"") : Options(L"", online),
                                     kSandbox, false);
    }
    std::wstring Handler(Channel channel) const { return channel == Channel::Offline ? offline : online; }
    std::wstring TaskFile() const { return std::wstring(kSandbox) + L"\\PostBootTasks.xml"; }
    // Reads the whole queue file through the mapped host path. Tests compare its raw text because
    // the separators and the line ending belong to the format.
    std::string QueueText() {
        return Orvena::Testing::ReadFile(Platform::MapPath(std::wstring(kSandbox) + L"\\r2.txt"));
    }

    // The GUID is all zero, so entries made here differ only by region and status id.
    static CPatchSpecifierEntry Entry(std::uint16_t region, std::int64_t statusId) {
        CPatchSpecifierEntry entry;
        entry.patchSpecifier = patchCatalogData::CPatchSpecifier(KVWin32::GUID{}, region);
        entry.statusId = statusId;
        return entry;
    }

    // 1,772,323,200 seconds after the Unix epoch is 2026-03-01T00:00:00Z, the creation time the
    // queue lines are expected to carry. Time moves only when a test moves it, which lets retry
    // intervals be compared exactly.
    std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>(
        std::chrono::system_clock::time_point(std::chrono::seconds(1'772'323'200)));
    // Has to stay below clock: members are initialised in declaration order, and this one is built
    // from it.
    Platform::ScopedClock scopedClock{clock};
    std::wstring offline;
    std::wstring online;
};

// One report and what either channel should log for it. An empty resultCode means the case makes
// no claim about that field.
struct ReportCase {
    const char* name;
    std::function<void(CDeployStatusReporter&)> report;
    std::string offlineOperation;
    std::string onlineOperation;
    std::int32_t state;
    bool isFinal;
    std::optional<std::int32_t> resultCode;
};

TEST_F(DeployStatusReporterTest, EachOperationReachesTheHandlerOfTheChannelThatExists) {
    // Finality does not follow from the call alone: a patch result of state 6 with code 3010 is
    // not final, while state 5 with code 0 is, and a machine failure is reported as state 1 and
    // final although the caller passes only the code.
    const ReportCase cases[] = {
        {"machine state, not final", [](auto& r) { r.ReportMachineStatus(MachineStateTarget::Installing); },
         "ReportMachineStatusOffline", "ReportMachineStatusOnline", 43, false, {}},
        {"finished final", [](auto& r) { r.ReportMachineStatus(MachineStateTarget::Finished, true); },
         "ReportMachineStatusOffline", "ReportMachineStatusOnline", 99, true, {}},
        {"machine failure", [](auto& r) { r.ReportMachineFailure(1603); }, "ReportMachineStatusOffline",
         "ReportMachineStatusOnline", 1, true, 1603},
        {"pending reboot result", [](auto& r) { r.ReportPatchResult({6, 3010}, Entry(1, 11)); },
         "ReportPatchStatusOffline", "ReportPatchStatusOnline", 6, false, 3010},
        {"executed result", [](auto& r) { r.ReportPatchResult({5, 0}, Entry(1, 11)); },
         "ReportPatchStatusOffline", "ReportPatchStatusOnline", 5, true, 0},
        {"patch progress", [](auto& r) { r.ReportPatchProgress(PatchStateTarget::Executing, Entry(1, 11), false); },
         "ReportPatchStatusOffline", "ReportPatchStatusOnline", 4, false, {}},
    };
    for (const Channel channel : {Channel::Offline, Channel::Online}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (channel == Channel::Offline ? " offline" : " online"));
            // The call logs grow across cases because the handlers are installed once per test.
            // Counting first shows that the case added exactly one report, and that back() is that
            // report.
            const std::size_t before = Reports(Handler(channel)).size();
            {
                // A fresh reporter per case keeps state from one report out of the next; the block
                // ends its life before the log is read.
                CDeployStatusReporter reporter = Make(channel);
                PatchStatusIds ids;
                // The key carries status id 0 while the mapped value is 11, the id that the
                // reported entry carries itself.
                ids.emplace(Entry(1, 0), 11);
                reporter.SetPatchStatusIds(std::move(ids));
                c.report(reporter);
            }
            const auto reports = Reports(Handler(channel));
            ASSERT_EQ(reports.size(), before + 1);
            const auto& last = reports.back();
            EXPECT_EQ(last["operation"], channel == Channel::Offline ? c.offlineOperation : c.onlineOperation);
            EXPECT_EQ(last["fields"]["state"], c.state);
            EXPECT_EQ(IsFinal(last), c.isFinal);
            // Result codes are compared here for the offline channel only; the queue test below
            // checks them for the online one.
            if (channel == Channel::Offline && c.resultCode) {
                EXPECT_EQ(last["fields"]["resultCode"], *c.resultCode);
            }
        }
    }
}

TEST_F(DeployStatusReporterTest, VendorFileReportsOncePerWaitingStatusId) {
    CDeployStatusReporter reporter = Make(Channel::Offline);
    EXPECT_FALSE(reporter.IsDownloadReportingSetUp());
    // a.exe waits under two ids, so one progress call has to fan out into two reports. Setting the
    // ids is also what turns IsDownloadReportingSetUp from false to true.
    reporter.SetFileStatusIds({{L"a.exe", 21}, {L"a.exe", 22}, {L"b.exe", 23}});
    EXPECT_TRUE(reporter.IsDownloadReportingSetUp());
    reporter.ReportVendorFileProgress(PatchStateTarget::FileDownloading, L"a.exe", false);
    // This name differs from the registered one only in case and adds nothing: after both calls
    // the log holds two reports, 21 and 22 in the order they were given, and none for b.exe.
    reporter.ReportVendorFileProgress(PatchStateTarget::FileDownloading, L"A.exe", false);
    const auto reports = Reports(offline);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0]["fields"]["statusId"], 21);
    EXPECT_EQ(reports[1]["fields"]["statusId"], 22);
    EXPECT_EQ(reports[1]["fields"]["state"], 38);
}

TEST_F(DeployStatusReporterTest, BothPathsLoadOnlyTheOfflineLibrary) {
    // The capture is opened before the reporter so that a message written during construction is
    // caught as well.
    KVDeployment::Testing::DeployTraceCapture trace;
    // Make always leaves one path empty, so the reporter is built by hand to name both libraries.
    CDeployStatusReporter reporter(7, kDeploymentId, Options(offline, online), kSandbox, false);
    reporter.ReportMachineStatus(MachineStateTarget::Installing);
    EXPECT_EQ(Reports(offline).size(), 1u);
    EXPECT_TRUE(Calls(online).empty());
    EXPECT_THAT(trace.Messages(), ::testing::Contains(HasSubstr(L"only the offline client will be utilized")));
}

TEST_F(DeployStatusReporterTest, RebootPendingQueuesTheFinishedReportAndKeepsEarlierTasks) {
    // A task already on disk shows that the reporter adds to the sequence and does not replace it:
    // DEPLOY_PATCH has to stay in front, with the new STATUS_REPORT behind it.
    CPostBootActionSequence earlier;
    earlier.AddTask(CPostBootTask(L"DEPLOY_PATCH", {{L"PatchId", L"x"}}));
    earlier.Save(TaskFile());

    CDeployStatusReporter reporter = Make(Channel::Online);
    reporter.ReportMachineStatus(MachineStateTarget::VorlentaPending);
    // Pending goes to the handler at once as a non-final report; the closing one is only written
    // down for later.
    EXPECT_FALSE(IsFinal(Reports(online).back()));

    const auto sequence = CPostBootActionSequence::Load(TaskFile());
    ASSERT_EQ(sequence.GetTasks().size(), 2u);
    EXPECT_EQ(sequence.GetTasks().front().GetId(), L"DEPLOY_PATCH");
    const CPostBootTask& task = sequence.GetTasks().back();
    EXPECT_EQ(task.GetId(), L"STATUS_REPORT");
    const CPostBootTask::Parameters expected{{L"MachineStatus", L"Finished"},
                                             {L"Message", L"TBD"},
                                             {L"StatusHandler", online},
                                             {L"StatusReportType", L"OnlineMachineStatus"},
                                             {L"TrackingService", kUri}};
    // The whole parameter map is compared, so an added, dropped or renamed parameter fails here.
    // The later process is given only the sandbox path, so the handler path and the service URI
    // have to travel in this task.
    EXPECT_EQ(task.GetParameters(), expected);
    EXPECT_EQ(sequence.GetMachineId(), 7);

    // Reporting Finished directly sends a final report and leaves the stored sequence at two
    // tasks.
    reporter.ReportMachineStatus(MachineStateTarget::Finished, true);
    EXPECT_EQ(CPostBootActionSequence::Load(TaskFile()).GetTasks().size(), 2u);
    EXPECT_TRUE(IsFinal(Reports(online).back()));
}

TEST_F(DeployStatusReporterTest, RefusedOnlineFailureWaitsInTheQueueFiveMinutes) {
    // 1237 is the answer by which the handler asks for a retry, so the report stays in the queue.
    Configure(online, {{"defaultResult", 1237}});
    CDeployStatusReporter reporter = Make(Channel::Online);
    reporter.ReportMachineFailure(1603);
    EXPECT_THAT(QueueText(), HasSubstr("|Failed|true|true|1603|"));
    const auto next = reporter.GetNextOnlineRetryTime();
    ASSERT_TRUE(next.has_value());
    // Exact equality holds because the clock stands still: five minutes are 5 * 60 * 1000 =
    // 300,000 ms.
    EXPECT_EQ((*next - KVCore::CDateTime::UtcNow()).GetTotalMilliseconds(), 300'000);
}

// The result overloads, as the queue file keeps them while the handler asks for a retry: the
// cooked result is the state (with its failure flag), the result code the result text.
TEST_F(DeployStatusReporterTest, OnlinePatchResultsAreQueuedWithStateAndResultCode) {
    Configure(online, {{"defaultResult", 1237}});
    // The last two numbers are the machine id 7 and the status id 11; each case adds its own
    // fields after them and the creation time follows.
    const std::string prefix = "0|https://track.example/s|6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50|7|11|";
    const std::string created = "|2026-03-01T00:00:00.0000000Z\r\n";
    struct Case {
        const char* name;
        // The direct calls pass status id, finality, state and code in that order: 11, false, 10,
        // 1602 becomes Canceled, a failure, not final, 1602.
        std::function<void(CDeployStatusReporter&)> report;
        std::string fields;  // state|isFailure|isFinal|result
    } cases[] = {
        {"pending reboot", [](auto& r) { r.ReportPatchResult({6, 3010}, Entry(1, 11)); }, "PendingReboot|false|false|3010"},
        {"executed", [](auto& r) { r.ReportPatchResult({5, 0}, Entry(1, 11)); }, "Executed|false|true|0"},
        {"failed", [](auto& r) { r.ReportPatchResult({1, 1603}, Entry(1, 11)); }, "Failed|true|true|1603"},
        {"direct, not final", [](auto& r) { r.ReportOnlinePatchProgress(11, false, 10, 1602); }, "Canceled|true|false|1602"},
        // An error code with the high bit set is written as the handler receives it, signed:
        // unsigned, the queue could not read it back and every later report would fail.
        {"direct, error code", [](auto& r) { r.ReportOnlinePatchProgress(11, true, 1, 0x80070005u); },
         "Failed|true|true|-2147024891"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an empty queue: a line left by the case before would still be in the
        // file, and the comparison with a single line would fail.
        std::filesystem::remove(Platform::MapPath(std::wstring(kSandbox) + L"\\r2.txt"));
        CDeployStatusReporter reporter = Make(Channel::Online);
        PatchStatusIds ids;
        ids.emplace(Entry(1, 0), 11);
        reporter.SetPatchStatusIds(std::move(ids));
        c.report(reporter);
        EXPECT_EQ(QueueText(), prefix + c.fields + created);
        const auto sent = Reports(online).back();
        EXPECT_EQ(sent["operation"], "ReportPatchStatusOnline");
        // The text after the last bar is parsed as a signed int. 0x80070005 is 2,147,942,405
        // unsigned, and minus 2^32 that gives -2,147,024,891; the unsigned text would not fit and
        // std::stoi would throw.
        EXPECT_EQ(sent["fields"]["resultCode"], std::stoi(c.fields.substr(c.fields.rfind('|') + 1)));
    }
}

// The run before the reboot queues the report; the run after it, another process, sends it.
TEST_F(DeployStatusReporterTest, TheFinishedReportQueuedBeforeTheRebootReachesTheSameHandlerFromTheNextRun) {
    {
        // The block destroys the reporter first, so it holds nothing when the other process opens
        // the sandbox.
        CDeployStatusReporter reporter = Make(Channel::Online);
        reporter.ReportMachineStatus(MachineStateTarget::VorlentaPending);
    }
    const std::size_t before = Reports(online).size();
    ASSERT_EQ(before, 1u);
    EXPECT_EQ(Reports(online).back()["fields"]["state"], 34);

    // Only the sandbox path is handed over. The handler, service URI, deployment id and machine id
    // checked below therefore have to come from the files in it.
    const auto run = Orvena::Testing::RunProcess(KVDEPLOY_POSTBOOT_HOST, {Platform::ToUtf8(kSandbox)});
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_EQ(run.output, "none\n");

    // Read again because the other process has appended to the same log; exactly one report may be
    // new.
    const auto reports = Reports(online);
    ASSERT_EQ(reports.size(), before + 1);
    const auto& finished = reports.back();
    EXPECT_EQ(finished["operation"], "ReportMachineStatusOnline");
    EXPECT_EQ(finished["uri"], Platform::ToUtf8(kUri));
    EXPECT_EQ(finished["fields"]["state"], 99);
    EXPECT_EQ(finished["fields"]["deploymentId"], Platform::ToUtf8(kDeploymentId.ToString(L"D")));
    EXPECT_EQ(finished["fields"]["machineId"], 7);
    EXPECT_TRUE(IsFinal(finished));
    // Nothing waits any more: no queue file is left.
    EXPECT_FALSE(std::filesystem::exists(Platform::MapPath(std::wstring(kSandbox) + L"\\r2.txt")));
}

TEST_F(DeployStatusReporterTest, ExternalRebootAsksOnlineWhenOfflineHasNoHandler) {
    {
        KVDeployment::Testing::DeployTraceCapture trace;
        // With neither path set the request has nowhere to go. It ends in trace messages and not
        // in an exception, and leaves no online retry time behind.
        CDeployStatusReporter reporter(7, kDeploymentId, Options(L"", L""), kSandbox, false);
        reporter.RequestExternalReboot();
        EXPECT_THAT(trace.Messages(), ::testing::Contains(HasSubstr(L"No handler for external reboot!")));
        EXPECT_THAT(trace.Messages(), ::testing::Contains(HasSubstr(L"Error 50 returned from external reboot request.")));
        EXPECT_FALSE(reporter.GetNextOnlineRetryTime().has_value());
    }
    // Scripts the handler's answer to this one operation as 0.
    Configure(online, {{"results", {{"RequestExternalReboot", {0}}}}});
    CDeployStatusReporter reporter = Make(Channel::Online);
    reporter.RequestExternalReboot();
    EXPECT_EQ(Calls(online).back()["operation"], "RequestExternalReboot");
}

}  // namespace
}  // namespace KVDeploy
