/*
 * Drives complete launches of the package deployer against mapped Windows folders, with a
 * configurable deployer core, status handlers that record their calls, and packages built for the
 * case at hand. A test shapes a PackageParts, MakePackage turns it into package.zip in the staging
 * folder or the sandbox, and Run starts the deployer with a launch reason. The outcome is then
 * read from the return code, the core's operations, the handler's reports, the lines the custom
 * actions wrote, the scheduled tasks and the trace. The core's and the handler's records grow
 * across runs within a test, so tests with several runs compare against an earlier size or clear
 * the record first.
 */
#include "Deployment/KVDeploy/PackageDeployer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "Deployment/KVDeploy/EntryPoint.h"
#include "Deployment/KVDeploy/ScheduledRelaunch.h"
#include "Deployment/KVDeploy/tests/DeploymentRunTestSupport.h"
#include "Deployment/KVDeployment/PostBootActionSequence.h"
#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "NativeFramework/KVCore/KVWin32/RegistryKey.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/TestSupport/CodeSigningCertificates.h"
#include "Platform/TestSupport/ElfImageMaker.h"
#include "Platform/TestSupport/PackageMaker.h"
#include "Platform/TestSupport/TestServer.h"
#include "Platform/Windows/Tasks/TaskScheduler.h"

namespace KVDeploy {
namespace {

namespace fs = std::filesystem;
using KVDeployment::CPostBootActionSequence;
using KVDeployment::CPostBootTask;
using KVDeployment::Testing::DeployTraceCapture;
using nlohmann::json;
using namespace KVDeploy::Testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const wchar_t* kSandbox = L"C:\\KV\\Installation\\Sandbox1";
constexpr const wchar_t* kStaging = L"C:\\Staging";
constexpr const wchar_t* kStore = L"C:\\KV\\Patches";
constexpr const wchar_t* kCoreLog = L"C:\\KV\\Logs\\KVDeployerCore.log";
constexpr const wchar_t* kPackage = L"package.zip";
// Must equal the taskFolderPath that MakePackage writes into nonCoreDeploymentOptions.xml, because
// HasTask looks up tasks by their full path under this folder and TaskFolderVariable is compared
// with it.
constexpr const wchar_t* kTaskFolder = L"\\Orvena\\Deploy";
// The same id as kDeploymentId below, in narrow text for the package's XML. Change both together:
// the deployer takes the id from externalIdentifiers.xml, while HasTask formats task names from
// the parsed one.
constexpr const char* kDeploymentIdText = "6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50";
const KVCore::CGuid kDeploymentId = KVCore::CGuid::Parse(L"6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50");

// A patch as the machine manifest lists it, with uid and regionId. EntryXml below gives the
// matching patchSpecifiers entry, which uses patchId instead and adds the status id; the deployer
// has to find the same guid and region in both.
std::string PatchXml(const char* guid, int region) {
    return std::string("<patch uid=\"") + guid + "\" regionId=\"" + std::to_string(region) + "\"/>";
}
// The statusId is the number that handler reports carry after the colon, so an entry made with 11
// shows up as "4:11". `extra` is pasted in as raw attribute text and needs its own leading space.
std::string EntryXml(const char* guid, int region, int statusId, const std::string& extra = "") {
    return std::string("<patch patchId='") + guid + "' regionId='" + std::to_string(region) + "' statusId='" +
           std::to_string(statusId) + "'" + extra + "/>";
}
// The file name the configured core suggests for a patch, and the name PutVendorFiles gives the
// file in the store. Both sides go through this function, so a patch is found on disk exactly when
// its file was put there.
std::string SuggestedName(const char* guid, int region) { return std::string(guid) + "_" + std::to_string(region) + ".msp"; }
// A custom action that appends one line to actions.txt: "t2" for trigger 2, or "t2 1a2b3c4d" when
// it is tied to patch C, using the first eight characters of the guid. The redirection is written
// as &gt;&gt; because the command sits in an XML attribute.
std::string Action(int trigger, const std::string& patchId = "") {
    return "<customAction trigger='" + std::to_string(trigger) + "' commandString='echo t" + std::to_string(trigger) +
           (patchId.empty() ? "" : " " + patchId.substr(0, 8)) + " &gt;&gt; actions.txt'" +
           (patchId.empty() ? "" : " patchId='" + patchId + "'") + "/>";
}

// What a package holds, as the parts' texts; tests change what their case needs.
struct PackageParts {
    // Group A with member B, plain patch C, product instance SQL01 with patch D.
    std::string manifest = "<machineManifest machineName=\"HOST01\"><groupPatches><groupPatch uid=\"" +
                           std::string(kGuidA) + "\" regionId=\"1\">" + PatchXml(kGuidB, 2) +
                           "</groupPatch></groupPatches><patchesToDeploy>" + PatchXml(kGuidC, 3) +
                           "</patchesToDeploy><productInstances><instance name=\"SQL01\">" + PatchXml(kGuidD, 4) +
                           "</instance></productInstances></machineManifest>";
    // Status ids 11 to 14 belong to A to D in that order. D needs its instanceName here, since the
    // manifest lists it under the instance SQL01. B has an entry of its own although it is
    // deployed as part of group A.
    std::string specifiers = "<patchSpecifiers>" + EntryXml(kGuidA, 1, 11) + EntryXml(kGuidB, 2, 12) +
                             EntryXml(kGuidC, 3, 13) + EntryXml(kGuidD, 4, 14, " instanceName='SQL01'") +
                             "</patchSpecifiers>";
    std::string identifiers = std::string("<externalIdentifiers><deployment id='") + kDeploymentIdText +
                              "'/><machine id='7'/><deployerCore version='7.3.120.4'/></externalIdentifiers>";
    std::string core = "removeTempFilesFlag=\"false\"";
    std::string nonCore = "";
    std::string composite = "";
    // Triggers 2 and 3 each come in a general form and one bound to patch C. For trigger 2 the
    // general action is listed first, for trigger 3 the bound one, so the expected lines show that
    // listed order is what decides, not the binding.
    std::string actions = Action(1) + Action(2) + Action(2, kGuidC) + Action(3, kGuidC) + Action(3) + Action(4) + Action(5);
    // Part name to content. MakePackage applies these after its own parts, so an entry here can
    // also replace a standard part, such as the empty deployer core.
    std::map<std::string, std::string> extra;
    // Part names to leave out; they are erased last, so they win over `extra` as well.
    std::vector<std::string> omit;
    bool sign = true;
};

// Sets up the machine each launch expects: a trusted signing root, a command interpreter for the
// custom actions, the online status handler, the folders, the environment variables and a deployer
// core already waiting in the sandbox.
class PackageDeployerTest : public DeploymentRunTest {
protected:
    void SetUp() override {
        // The packages are signed with the "signer" certificate, so its root has to be trusted
        // before a run can accept one of them.
        Orvena::Testing::TrustRootCertificate(Orvena::Testing::GetCodeSigningCertificates().Der("root"));
        Orvena::Testing::InstallCommandInterpreter();
        online = Install(KVDEPLOY_STATUS_HANDLER, L"C:\\Handlers\\Online.dll");
        for (const wchar_t* folder : {kSandbox, kStaging, kStore, L"C:\\KV\\Logs"}) fs::create_directories(Host(folder));
        for (const auto& [name, value] : std::map<std::wstring, std::wstring>{
                 {L"DEPLOYMENTSANDBOX", kSandbox}, {L"COMSPEC", L"C:\\Windows\\System32\\cmd.exe"}, {L"windir", L"C:\\Windows"}}) {
            // The old value is kept before it is overwritten, so that TearDown can put it back.
            // These variables belong to the whole test process and would otherwise carry over into
            // later tests.
            m_previous[name] = KVCore::CEnvironment::GetEnvironmentVariableW(name.c_str());
            KVCore::CEnvironment::SetEnvironmentVariableW(name.c_str(), value);
        }
        // The default package carries an empty KVDeployerCore.dll, which means the core was pushed
        // beforehand. Without this file in the sandbox such a package would have no core to load.
        InstallDeployerCore(std::wstring(kSandbox) + L"\\KVDeployerCore.dll");
        ConfigureCore(CoreConfiguration());
    }
    void TearDown() override {
        for (const auto& [name, value] : m_previous) KVCore::CEnvironment::SetEnvironmentVariableW(name.c_str(), value);
    }

    static fs::path Host(const std::wstring& path) { return Platform::MapPath(path); }
    static fs::path InSandbox(const std::string& name) { return Host(kSandbox) / name; }

    // Every interface, download information for each entry, and `cookedResult` for every deploy.
    static json CoreConfiguration(int cookedResult = 5) {
        json downloads = json::array();
        // Naming std::pair in the first element fixes the type of the list; the remaining braces
        // are then converted to it.
        for (const auto& [guid, region] : {std::pair{kGuidA, 1}, {kGuidB, 2}, {kGuidC, 3}, {kGuidD, 4}}) {
            downloads.push_back({{"patchId", guid}, {"fileName", SuggestedName(guid, region)}, {"languageId", region}});
        }
        // A cooked result of 6 stands for a patch that needs a reboot, so it is paired with result
        // code 3010; other values go with 0. The pair shows in the reports: 6 gives "6:11=3010",
        // while the default 5 gives "5:11!".
        return {{"interfaces", {"IDeployer2", "IDeployer3", "IDeployerDownloadInformation"}},
                {"downloads", downloads},
                {"cookedResult", cookedResult},
                {"resultCode", cookedResult == 6 ? 3010 : 0}};
    }

    // Writes the package into `folder` (the staging folder by default).
    void MakePackage(const PackageParts& parts, const std::wstring& folder = kStaging) {
        // A fresh numbered folder for each call, so parts from an earlier package in the same test
        // cannot slip into this one.
        const fs::path dir = m_parts.Path() / std::to_string(m_count++);
        std::map<std::string, std::string> files{
            {"externalIdentifiers.xml", parts.identifiers},
            {"machineManifest.xml", parts.manifest},
            {"patchSpecifiers.xml", parts.specifiers},
            {"coreDeploymentOptions.xml",
             "<coreDeploymentOptions><simpleCoreOptions " + parts.core + "/></coreDeploymentOptions>"},
            {"nonCoreDeploymentOptions.xml",
             "<nonCoreDeploymentOptions><simpleNonCoreOptions offlineStatusHandlerPath='C:\\Handlers\\Offline.dll' "
             "taskFolderPath='\\Orvena\\Deploy' " +
                 parts.nonCore + "/><compositeNonCoreOptions><customActions>" + parts.actions + "</customActions>" +
                 parts.composite + "</compositeNonCoreOptions></nonCoreDeploymentOptions>"},
            {"deployment/KVDeployerCore.dll", ""},  // pushed: the library waits in the sandbox
        };
        for (const char* name : {"deployment/deployActions.obf", "deployment/languages.xml",
                                 "deployment/patchDeployments.obf", "deployment/urls.obf",
                                 "deployment/vendorCertificates.xml"}) {
            files[name] = std::string("content of ") + name;
        }
        for (const auto& [name, content] : parts.extra) files[name] = content;
        for (const auto& name : parts.omit) files.erase(name);
        for (const auto& [name, content] : files) Orvena::Testing::WriteFile(dir / "parts" / name, content);
        const auto& certificates = Orvena::Testing::GetCodeSigningCertificates();
        // The part settings are used for signed and unsigned packages alike; the certificate and
        // key are put in front only when the package is to be signed. The braces that make it a
        // JSON object are added in the call below.
        std::string recipe = R"("parts": {"deployment/KVDeployerCore.dll": {"encode": {}}})";
        if (parts.sign) {
            recipe = "\"certificate\": \"" + certificates.Pem("signer").string() + "\", \"key\": \"" +
                     certificates.Key("signer").string() + "\", " + recipe;
        }
        Orvena::Testing::MakePackage(dir / "parts", "{" + recipe + "}", Host(folder) / "package.zip");
    }
    // The vendor files of every patch, in the patch store.
    static void PutVendorFiles() {
        for (const auto& [guid, region] : {std::pair{kGuidA, 1}, {kGuidB, 2}, {kGuidC, 3}, {kGuidD, 4}}) {
            Orvena::Testing::WriteFile(Host(kStore) / SuggestedName(guid, region), "vendor file");
        }
    }

    // Starts a new deployer for each call, as a separate launch would be, so state passes between
    // runs only through what is on disk, in the registry and in the task scheduler.
    std::int32_t Run(std::int32_t reason, bool removeStaging = false, const std::wstring& staging = kStaging) {
        return CKVPackageDeployer()(kPackage, staging, kStore, kCoreLog, CDeployLaunchContext{reason, 1}, removeStaging);
    }
    // A missing actions.txt means that no action has run, which gives an empty list. The actions
    // append to the file, so lines from several runs in one test add up.
    std::vector<std::string> Actions() {
        if (!fs::exists(InSandbox("actions.txt"))) return {};
        std::vector<std::string> lines;
        std::istringstream in(Orvena::Testing::ReadFile(InSandbox("actions.txt")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // `format` is a job name pattern with a place for the deployment id, written in its "D" form,
    // with hyphens and no braces. The full path has to match, so a task in another folder or for
    // another deployment doesn't count.
    static bool HasTask(const wchar_t* format) {
        const std::wstring name = std::wstring(kTaskFolder) + L"\\" + KVCore::CString::Format(format, kDeploymentId.ToString(L"D"));
        const auto tasks = Platform::ListTasks();
        return std::any_of(tasks.begin(), tasks.end(), [&](const auto& task) { return task.name == name; });
    }
    // The deploy operations the core received, each with the status id or folder it went for.
    std::vector<std::string> Deploys() {
        std::vector<std::string> out;
        for (const auto& call : CoreOperations()) {
            const std::string operation = call["operation"];
            if (operation == "Deploy" || operation == "DeployToInstance" || operation == "UninstallPatch") {
                out.push_back(operation + " " + call["patch"]["patchId"].get<std::string>().substr(0, 8));
            } else if (operation == "DeployCheckpointUpdate") {
                out.push_back(operation + " " + call["update"]["patchId"].get<std::string>().substr(0, 8) + " members " +
                              std::to_string(call["count"].get<int>()));
            }
        }
        return out;
    }
    // Reads the machine-wide environment from the registry, not this process's own, so it shows
    // what later processes would be given.
    std::wstring TaskFolderVariable() {
        return KVWin32::CRegistryKey::LocalMachine
            .OpenSubKey(L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", Platform::KEY_READ)
            .GetValueString(L"KVTASKFOLDERPATH");
    }

    std::map<std::wstring, std::wstring> m_previous;
    // Holds the parts of the packages, apart from the mapped folders that the deployer works in.
    Orvena::Testing::TempDir m_parts;
    int m_count = 0;
    // Windows path of the installed online status handler, used both to configure its answers and
    // to name it in post-boot tasks.
    std::wstring online;
};

TEST_F(PackageDeployerTest, FirstLaunchRunsTheWholeDeployment) {
    // Each patch asks for a reboot, with cooked result 6 and code 3010, which is why the run ends
    // with kErrorSuccessRebootRequired and the post-boot task has to survive it.
    ConfigureCore(CoreConfiguration(6));
    MakePackage(PackageParts{});
    PutVendorFiles();
    DeployTraceCapture trace;
    EXPECT_EQ(Run(InitialLaunch), kErrorSuccessRebootRequired);

    EXPECT_TRUE(fs::exists(InSandbox("package.zip")));
    EXPECT_TRUE(fs::exists(Host(kStaging) / "package.zip"));  // copied, not moved
    EXPECT_EQ(TaskFolderVariable(), kTaskFolder);

    std::vector<std::string> order;
    // Neighbouring repeats are folded into one and the file name queries are dropped, so the list
    // shows the phases rather than the number of calls. An operation that comes back after a
    // different one would still appear twice and fail the comparison.
    for (const auto& name : CoreOperationNames()) {
        if (name != "GetSuggestedVendorPatchFileName" && (order.empty() || order.back() != name)) order.push_back(name);
    }
    EXPECT_THAT(order, ElementsAre("InitializeTracing", "Initialize", "GetDownloadInformation", "ProcessPreDeployOptions",
                                   "DeployCheckpointUpdate", "Deploy", "DeployToInstance", "ProcessPostDeployOptions"));
    // Group A goes first with B as its one member, then plain patch C, then D into its instance. B
    // never appears as a deploy of its own.
    EXPECT_THAT(Deploys(), ElementsAre("DeployCheckpointUpdate 6f1c2a3b members 1", "Deploy 1a2b3c4d",
                                       "DeployToInstance 2b3c4d5e"));
    // Installing first, then each patch executing and pending a reboot; no reboot is asked of
    // anybody else by default, so the deployment finishes.
    EXPECT_THAT(HandlerReports(), ElementsAre("machine 43", "4:11", "6:11=3010", "4:13", "6:13=3010", "4:14", "6:14=3010",
                                              "machine 99!"));
    // One t1 opens the run and one t4 closes it. In between each deployed unit has its own block:
    // "t2", "t3" for A, then "t2", "t2 1a2b3c4d", "t3 1a2b3c4d", "t3" for C with its bound
    // actions, then "t2", "t3" for D. Trigger 5 is absent because it belongs to the launch after
    // the reboot.
    EXPECT_THAT(Actions(), ElementsAre("t1", "t2", "t3", "t2", "t2 1a2b3c4d", "t3 1a2b3c4d", "t3", "t2", "t3", "t4"));
    // The relaunch that runs the post-boot actions stays for the reboot.
    EXPECT_TRUE(HasTask(kPostBootActionsJobName));
    EXPECT_THAT(trace.Messages(), Contains(L"Copying files from stagingDirectory 'C:\\Staging' to sandbox directory '" +
                                           std::wstring(kSandbox) + L"'"));
}

TEST_F(PackageDeployerTest, RelaunchesLeaveTheStagingFolderAlone) {
    // The package goes straight into the sandbox, since a relaunch is expected to work from there.
    MakePackage(PackageParts{}, kSandbox);
    PutVendorFiles();
    Orvena::Testing::WriteFile(Host(kStaging) / "staged.txt", "staged");
    for (const std::int32_t reason : {PreDeploymentReboot, NextBootDownloadRetry, ProgressiveDownloadRetry}) {
        SCOPED_TRACE(reason);
        // Removal of staging is asked for on purpose: a relaunch must neither move files nor
        // delete the folder even then.
        EXPECT_EQ(Run(reason, true), 0);
        EXPECT_TRUE(fs::exists(Host(kStaging) / "staged.txt"));
        EXPECT_FALSE(fs::exists(InSandbox("staged.txt")));
    }
    // Three relaunches with three deploys each (A with its member, C and D) give nine, so each run
    // did the full work and not only the first.
    EXPECT_EQ(Deploys().size(), 9u);
}

TEST_F(PackageDeployerTest, StatusRetryLaunchesNeverLoadTheDeployerCore) {
    PackageParts parts;
    // Cleaning has to be switched on here; the default options set this flag to false, and then
    // the final retry would prove nothing about it.
    parts.core = "removeTempFilesFlag=\"true\"";
    MakePackage(parts, kSandbox);
    // The final retry comes second because it cleans the temporary files. The test file is written
    // anew for each launch, so each one has something to keep or remove.
    for (const std::int32_t reason : {OnlineStatusRetry, FinalStatusRetry}) {
        SCOPED_TRACE(reason);
        Orvena::Testing::WriteFile(InSandbox("temp.txt"), "temporary");
        EXPECT_EQ(Run(reason), Platform::ERROR_SUCCESS);
        EXPECT_THAT(CoreOperations(), IsEmpty());
        EXPECT_EQ(TaskFolderVariable(), kTaskFolder);
        // Only the final retry without pending reports cleans the temporary files.
        EXPECT_EQ(fs::exists(InSandbox("temp.txt")), reason == OnlineStatusRetry);
    }
}

TEST_F(PackageDeployerTest, PostRebootLaunchRunsThePostBootTasksThroughTheCallback) {
    // The online handler answers 1237, which is Win32's ERROR_RETRY, so the machine report in the
    // task file cannot be delivered in this launch and has to wait for another one.
    Configure(online, {{"defaultResult", 1237}});
    MakePackage(PackageParts{}, kSandbox);
    CPostBootActionSequence sequence;
    sequence.SetDeploymentId(kDeploymentId);
    sequence.SetMachineId(7);
    // The property names are the ones a DEPLOY_PATCH task is read by. An empty InstanceName stands
    // for a patch that isn't bound to a product instance.
    const auto deploy = [](const char* guid, int region, const wchar_t* instance) {
        return CPostBootTask(L"DEPLOY_PATCH",
                             {{L"PatchId", Wide(guid)}, {L"RegionId", std::to_wstring(region)}, {L"InstanceName", instance}});
    };
    // D, A, C is deliberately not the order of the manifest, so the deploys below show that the
    // task file sets the order after a reboot.
    sequence.AddTask(deploy(kGuidD, 4, L"SQL01"));
    sequence.AddTask(deploy(kGuidA, 1, L""));
    sequence.AddTask(deploy(kGuidC, 3, L""));
    sequence.AddTask(CPostBootTask(L"STATUS_REPORT", {{L"MachineStatus", L"Finished"},
                                                      {L"Message", L"TBD"},
                                                      {L"StatusHandler", online},
                                                      {L"StatusReportType", L"OnlineMachineStatus"},
                                                      {L"TrackingService", L"https://track.example/s"}}));
    sequence.Save(std::wstring(kSandbox) + L"\\PostBootTasks.xml");

    EXPECT_EQ(Run(AfterPostDeploymentReboot), kErrorRetry);
    EXPECT_TRUE(HasTask(kOnlineStatusRetryJobName));  // the relaunch that retries the waiting report
    EXPECT_THAT(Deploys(), ElementsAre("DeployToInstance 2b3c4d5e", "DeployCheckpointUpdate 6f1c2a3b members 1",
                                       "Deploy 1a2b3c4d"));
    // Operations that name a folder must be sent to the patch store. Those without a folder are
    // passed over, because looking one up in a constant call would not be valid.
    for (const auto& call : CoreOperations()) {
        if (call.contains("folder")) {
            EXPECT_EQ(call["folder"], "C:\\KV\\Patches");
        }
    }
    // Only trigger 5 runs after the reboot; the actions of triggers 1 to 4 belong to the launch
    // that did the deployment.
    EXPECT_THAT(Actions(), ElementsAre("t5"));
    // The report task names the online handler, so the offline one, whose calls HandlerReports
    // lists, gets nothing.
    EXPECT_THAT(HandlerReports(), IsEmpty());
}

// The post-boot task goes only once the launch's final report is out: the post-boot report, or
// the failure that ended the launch. The task file is whole, left by a save cut short before
// its rename, missing, or names a task that fails.
TEST_F(PackageDeployerTest, APostBootLaunchRemovesItsTaskOnlyAfterItsFinalReport) {
    MakePackage(PackageParts{}, kSandbox);
    const std::wstring taskFile = std::wstring(kSandbox) + L"\\PostBootTasks.xml";
    // Writes a sequence with a single task for the offline handler. With STATUS_REPORT it is the
    // final machine report; another command name gives a well-formed file whose task cannot be
    // carried out.
    const auto save = [&](const wchar_t* task) {
        CPostBootActionSequence sequence;
        sequence.SetDeploymentId(kDeploymentId);
        sequence.SetMachineId(7);
        sequence.AddTask(CPostBootTask(task, {{L"MachineStatus", L"Finished"},
                                              {L"Message", L"TBD"},
                                              {L"StatusHandler", handler},
                                              {L"StatusReportType", L"OfflineMachineStatus"}}));
        sequence.Save(taskFile);
    };
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::int64_t thrown;  // the code of the exception that leaves the run; 0 for none
        std::string report;
    };
    const Case cases[] = {
        {"a whole task file", [&] { save(L"STATUS_REPORT"); }, 0, "machine 99!"},
        {"only the temporary file of a save cut short",
         [&] {
             save(L"STATUS_REPORT");
             // Recreates the state in which the temporary file was fully written but never
             // renamed. The run has to read the tasks from it, and it must be gone afterwards.
             fs::rename(Host(taskFile), Host(taskFile + L".tmp"));
         },
         0, "machine 99!"},
        {"no task file", [] {}, Platform::ERROR_FILE_NOT_FOUND, "machine 1=2!"},
        {"a task that fails", [&] { save(L"NO_SUCH_COMMAND"); }, kErrorGenericFailure, "machine 1=14109!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both forms of the task file and the handler's call record are cleared, so each case
        // starts without files from the one before and ElementsAre sees only its own report.
        fs::remove(Host(taskFile));
        fs::remove(Host(taskFile + L".tmp"));
        fs::remove(Orvena::Outside::OutsideFolder() / "Offline.dll.calls.jsonl");
        // Registers the post-boot task as the launch before the reboot would. Without it the later
        // check that the task is gone would pass even if the run never removed anything.
        ScheduleKVDeployExeAtRebootWithMSScheduler(
            kPackage, AfterPostDeploymentReboot, KVCore::CString::Format(kPostBootActionsJobName, kDeploymentId.ToString(L"D")),
            L"post-boot", kSandbox, CDeployLaunchContext{}, kTaskFolder);
        c.prepare();
        if (c.thrown == 0) {
            EXPECT_EQ(Run(AfterPostDeploymentReboot), Platform::ERROR_SUCCESS);
        } else {
            // Stays 0 when nothing is thrown, which then fails the comparison with the expected
            // code.
            std::int64_t code = 0;
            try {
                Run(AfterPostDeploymentReboot);
            } catch (const KVWin32::CWin32Exception& e) {
                code = e.GetCode();
            } catch (const KVCore::CException&) {
                // An exception without a Win32 code counts as the generic failure, the same 14109
                // that the report "machine 1=14109!" carries. The Win32 handler stands first so
                // that exceptions with a code of their own keep it.
                code = kErrorGenericFailure;
            }
            EXPECT_EQ(code, c.thrown);
        }
        EXPECT_THAT(HandlerReports(), ElementsAre(c.report));
        EXPECT_FALSE(HasTask(kPostBootActionsJobName));
        EXPECT_FALSE(fs::exists(Host(taskFile + L".tmp")));
    }
}

TEST_F(PackageDeployerTest, AcceptanceFailuresEndTheRunBeforeAnyReport) {
    const auto unsigned_ = [] {
        PackageParts parts;
        parts.sign = false;
        return parts;
    }();
    const auto missingPart = [] {
        PackageParts parts;
        parts.omit = {"patchSpecifiers.xml"};
        return parts;
    }();
    const auto badIdentifiers = [] {
        PackageParts parts;
        parts.identifiers = "<externalIdentifiers><machine id='7'/></externalIdentifiers>";
        return parts;
    }();
    // The package itself is signed here and only the content of these programs is not, so the
    // refusal shows that support files are checked on their own as well as the package around
    // them.
    const auto unsignedSupportFile = [] {
        PackageParts parts;
        for (const char* name : {"supportFiles/7z.dll", "supportFiles/RZ4.exe", "supportFiles/Vorlenta.exe",
                                 "supportFiles/Vorlenta64.exe"}) {
            parts.extra[name] = "not a signed program";
        }
        return parts;
    }();
    const struct {
        const char* name;
        PackageParts parts;
        std::int32_t code;
    } cases[] = {
        {"unsigned package", unsigned_, 1011},
        {"required part missing", missingPart, 573},
        {"identifiers incomplete", badIdentifiers, 13},
        {"support file unsigned", unsignedSupportFile, 1006},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MakePackage(c.parts, kSandbox);
        // The code comes back as the return value and not as an exception. A run that throws would
        // end the test here.
        EXPECT_EQ(Run(PreDeploymentReboot), c.code);
    }
    // Nothing is cleared between the cases, so these two checks at the end cover all four runs.
    EXPECT_THAT(HandlerReports(), IsEmpty());
    EXPECT_THAT(CoreOperations(), IsEmpty());
}

// Another library renamed over `target`, as a process that can write to the sandbox would.
void PutAnotherLibraryInPlaceOf(const fs::path& target) {
    const fs::path other = target.parent_path() / "other.tmp";
    fs::copy_file(KVDEPLOY_STATUS_HANDLER, other, fs::copy_options::overwrite_existing);
    fs::rename(other, target);
}

// The deployer core written from the package is read back through the handle it is loaded
// through: a library put in its place as it is written is refused, and nothing of it runs.
TEST_F(PackageDeployerTest, ALibraryPutInPlaceOfTheWrittenDeployerCoreIsRefused) {
    const fs::path core = InSandbox("KVDeployerCore.dll");
    // The core pushed by SetUp is taken away, so the only one that can be found is the one this
    // run writes from the package.
    fs::remove(core);
    PackageParts parts;
    parts.extra["deployment/KVDeployerCore.dll"] = Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE);
    MakePackage(parts, kSandbox);
    PutVendorFiles();

    int swaps = 0;
    // The hook calls the function when the deployer traces that the core has been written, which
    // places the swap between the writing and the reading back. The message has to stay in step
    // with the deployer's own wording.
    DeployTraceCapture trace(std::make_shared<KVDeployment::Testing::TraceHook>(
        L"DeployerCore DLL extracted to disk as '" + std::wstring(kSandbox) + L"\\KVDeployerCore.dll'", [&] {
            ++swaps;
            PutAnotherLibraryInPlaceOf(core);
        }));
    const std::int32_t code = Run(PreDeploymentReboot);

    // Proves that the swap took place, and only once. If the trace text changed, the hook would
    // never fire and the test would be checking an ordinary run.
    ASSERT_EQ(swaps, 1);
    EXPECT_EQ(code, 1006);
    EXPECT_THAT(trace.Messages(), Contains(L"'" + std::wstring(kSandbox) +
                                              L"\\KVDeployerCore.dll' on disk is not the deployer core the package carries"));
    EXPECT_THAT(CoreOperations(), IsEmpty());
}

// Once checked, the deployer core stays held until the client has loaded it: a library renamed
// over its path in between is refused by the loader, and nothing of it runs.
TEST_F(PackageDeployerTest, ADeployerCoreReplacedAfterItsCheckIsNeverLoaded) {
    class Deployer final : public CKVPackageDeployer {
    public:
        std::unique_ptr<KVDeployment::CDeployerClient> CreateDeployerClient(
            const wchar_t* log, const wchar_t* core, const wchar_t* package, const KVDeployment::PatchSpecifierList& patches,
            const KVCore::CGuid& deploymentId) const override {
            // The client is created after the core has been checked, so swapping here falls
            // between the check and the load. The base method then carries on with the same path.
            PutAnotherLibraryInPlaceOf(Platform::MapPath(core));
            return CKVPackageDeployer::CreateDeployerClient(log, core, package, patches, deploymentId);
        }
    };
    for (const bool carried : {false, true}) {
        SCOPED_TRACE(carried ? "written from the package" : "pushed beforehand");
        // The previous round left the other library under the core's name, so the real one is put
        // back before each round.
        InstallDeployerCore(std::wstring(kSandbox) + L"\\KVDeployerCore.dll");
        PackageParts parts;
        if (carried) parts.extra["deployment/KVDeployerCore.dll"] = Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE);
        MakePackage(parts, kSandbox);
        PutVendorFiles();
        DeployTraceCapture trace;
        EXPECT_EQ(Deployer()(kPackage, kStaging, kStore, kCoreLog, CDeployLaunchContext{PreDeploymentReboot, 1}, false),
                  1006);
        EXPECT_THAT(CoreOperations(), IsEmpty());
    }
}

// Writes `bytes` over the start of the file at `target`, in place: the same file, written by a
// process that can write to the sandbox, not another one renamed over it.
void WriteInPlace(const fs::path& target, const std::string& bytes) {
    // Opened without O_TRUNC or O_CREAT: the file keeps its identity and length, and a handle or
    // mapping made earlier refers to the very file being changed. Bytes beyond the end of `bytes`
    // stay as they were.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << target << ": " << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// A deployer core written in place after its check, just before the client loads it or all the
// while it does (other bytes of the same length: another library's, and back), is never what
// runs: the checked core is, logged with its own version.
TEST_F(PackageDeployerTest, ADeployerCoreWrittenInPlaceAfterItsCheckIsNeverWhatRuns) {
    class Deployer final : public CKVPackageDeployer {
    public:
        explicit Deployer(bool whileLoading) : m_whileLoading(whileLoading) {}
        std::unique_ptr<KVDeployment::CDeployerClient> CreateDeployerClient(
            const wchar_t* log, const wchar_t* core, const wchar_t* package, const KVDeployment::PatchSpecifierList& patches,
            const KVCore::CGuid& deploymentId) const override {
            const fs::path file = Platform::MapPath(core);
            const std::string checked = Orvena::Testing::ReadFile(file);
            std::string other = Orvena::Testing::ReadFile(KVDEPLOY_STATUS_HANDLER);
            // The other library has to be the smaller one: resize then only pads it with zeros to
            // the core's length. If it were larger, resize would cut it off and it would no longer
            // be a whole library.
            EXPECT_LT(other.size(), checked.size());
            other.resize(checked.size(), '\0');
            if (!m_whileLoading) {
                WriteInPlace(file, other);
                return CKVPackageDeployer::CreateDeployerClient(log, core, package, patches, deploymentId);
            }
            std::atomic<bool> loaded = false;
            // Alternates between the two contents for as long as the load lasts. Each pass ends
            // with the checked bytes, so the file is whole again once the thread has stopped.
            std::thread writer([&] {
                while (!loaded) {
                    WriteInPlace(file, other);
                    WriteInPlace(file, checked);
                }
            });
            // Stops and joins the writer on the way out, also when the base method throws; a
            // std::thread destroyed while still joinable ends the process. The return value is
            // made before this destructor runs, so the writes go on through the whole load.
            struct Joined {
                std::atomic<bool>& loaded;
                std::thread& writer;
                ~Joined() {
                    loaded = true;
                    writer.join();
                }
            } joined{loaded, writer};
            return CKVPackageDeployer::CreateDeployerClient(log, core, package, patches, deploymentId);
        }

    private:
        bool m_whileLoading;
    };
    const std::wstring core = std::wstring(kSandbox) + L"\\KVDeployerCore.dll";
    for (const bool carried : {false, true}) {
        for (const bool whileLoading : {false, true}) {
            SCOPED_TRACE(std::string(carried ? "written from the package" : "pushed beforehand") +
                         (whileLoading ? ", written while it loads" : ", written before it loads"));
            InstallDeployerCore(core);
            PackageParts parts;
            if (carried) parts.extra["deployment/KVDeployerCore.dll"] = Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE);
            MakePackage(parts, kSandbox);
            PutVendorFiles();
            // The core's record also holds the operations of earlier rounds, so only growth beyond
            // this size shows that the checked core ran in this one.
            const std::size_t before = CoreOperations().size();
            DeployTraceCapture trace;
            EXPECT_EQ(Deployer(whileLoading)(kPackage, kStaging, kStore, kCoreLog,
                                             CDeployLaunchContext{PreDeploymentReboot, 1}, false),
                      0);
            EXPECT_THAT(trace.Messages(), Contains(L"Loaded '" + core + L"' (7.3.120.4)."));
            EXPECT_GT(CoreOperations().size(), before);
        }
    }
}

// A deployer core that finds a library of its own beside it through $ORIGIN loads from the
// sandbox with it, pushed beforehand or written from the package, and runs.
TEST_F(PackageDeployerTest, ADeployerCoreFindsTheLibraryBesideItThroughItsOrigin) {
    const std::wstring core = std::wstring(kSandbox) + L"\\KVDeployerCore.dll";
    // The support library is placed under its own file name, because that is the name the loader
    // searches for beside the core. It is installed once and serves both rounds; only the core is
    // replaced.
    Install(KVDEPLOY_DEPLOYER_CORE_SUPPORT,
            std::wstring(kSandbox) + L"\\" + fs::path(KVDEPLOY_DEPLOYER_CORE_SUPPORT).filename().wstring());
    for (const bool carried : {false, true}) {
        SCOPED_TRACE(carried ? "written from the package" : "pushed beforehand");
        Install(KVDEPLOY_DEPLOYER_CORE_BESIDE, core);
        PackageParts parts;
        if (carried) parts.extra["deployment/KVDeployerCore.dll"] = Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE_BESIDE);
        MakePackage(parts, kSandbox);
        PutVendorFiles();
        const std::size_t before = CoreOperationNames().size();
        DeployTraceCapture trace;
        EXPECT_EQ(Run(PreDeploymentReboot), 0);
        EXPECT_THAT(trace.Messages(), Contains(L"Loaded '" + core + L"' (7.3.120.4)."));
        const auto names = CoreOperationNames();
        // Looks only at the operations added in this round, since a Deploy from the first round
        // would otherwise satisfy the second.
        EXPECT_THAT(std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(before), names.end()),
                    Contains("Deploy"));
    }
}

// A deployer core whose library beside it is cut short is refused in words that name that
// library, as the core itself would be, instead of the loader mapping it and the run dying of it.
TEST_F(PackageDeployerTest, ADeployerCoreWhoseLibraryBesideItIsCutShortIsRefusedInWords) {
    const std::wstring core = std::wstring(kSandbox) + L"\\KVDeployerCore.dll";
    const std::string support = fs::path(KVDEPLOY_DEPLOYER_CORE_SUPPORT).filename().string();
    const std::string whole = Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE_SUPPORT);
    // Half of the file under its expected name: the loader would find it, but its content ends too
    // early.
    Orvena::Testing::WriteFile(Host(kSandbox) / support, whole.substr(0, whole.size() / 2));
    Install(KVDEPLOY_DEPLOYER_CORE_BESIDE, core);
    MakePackage(PackageParts{}, kSandbox);
    PutVendorFiles();
    DeployTraceCapture trace;
    EXPECT_NE(Run(PreDeploymentReboot), 0);
    EXPECT_THAT(trace.Messages(), Contains(::testing::HasSubstr(fs::path(support + " is cut short: ").wstring())));
    EXPECT_THAT(CoreOperationNames(), Not(Contains("Deploy")));
}

// A deployer core whose library beside it names a filtee (DT_AUXILIARY or DT_FILTER) is refused
// with a bad image's code and an Error line that names the entry and the library, never loaded
// with whatever the filtee would bring.
TEST_F(PackageDeployerTest, ADeployerCoreWhoseLibraryBesideItNamesAFilteeIsRefusedInWords) {
    const std::wstring core = std::wstring(kSandbox) + L"\\KVDeployerCore.dll";
    const std::string support = fs::path(KVDEPLOY_DEPLOYER_CORE_SUPPORT).filename().string();
    // Both tags name another library that is to answer for this one's symbols, so loading the
    // library could bring in a file that was never looked at. The text beside each tag is the form
    // the trace must show.
    for (const auto& [tag, name] : {std::pair<Elf64_Sxword, const char*>{DT_AUXILIARY, "DT_AUXILIARY (0x7ffffffd)"},
                                    std::pair<Elf64_Sxword, const char*>{DT_FILTER, "DT_FILTER (0x7fffffff)"}}) {
        SCOPED_TRACE(name);
        const std::string filter = Orvena::Testing::WithItsFinalizerEntryNamingItself(
            Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE_SUPPORT), tag);
        // An empty result means the support library could not be turned into such a filter, and
        // the rest of the round would then test an ordinary library.
        ASSERT_FALSE(filter.empty()) << "the support library lacks its DT_SONAME or DT_FINI";
        Orvena::Testing::WriteFile(Host(kSandbox) / support, filter);
        Install(KVDEPLOY_DEPLOYER_CORE_BESIDE, core);
        MakePackage(PackageParts{}, kSandbox);
        PutVendorFiles();
        const std::size_t before = CoreOperationNames().size();
        DeployTraceCapture trace;
        // 193 is ERROR_BAD_EXE_FORMAT, the Win32 code for an image that isn't valid.
        EXPECT_EQ(Run(PreDeploymentReboot), 193);
        const std::wstring said = fs::path("Published deployer core is a library for this machine, but its load was refused: " +
                                           std::string("C:\\KV\\Installation\\Sandbox1\\") + support +
                                           " is not a library this platform can load: its dynamic segment holds " + name)
                                      .wstring();
        EXPECT_THAT(trace.Messages(), Contains(::testing::HasSubstr(said)));
        // The library is present, so the trace must not suggest that something is missing and send
        // a reader looking for the wrong cause.
        EXPECT_THAT(trace.Messages(), Not(Contains(::testing::HasSubstr(L"may be missing"))));
        EXPECT_EQ(CoreOperationNames().size(), before);
    }
}

TEST_F(PackageDeployerTest, PackageThatCannotBeDeployedAsAWholeEndsBeforeDownloadsOrActions) {
    // Group A still lists B as its member in the manifest, but the specifiers have no entry for B.
    PackageParts missingEntry;
    missingEntry.specifiers = "<patchSpecifiers>" + EntryXml(kGuidA, 1, 11) + EntryXml(kGuidC, 3, 13) +
                              EntryXml(kGuidD, 4, 14, " instanceName='SQL01'") + "</patchSpecifiers>";
    const struct {
        const char* name;
        PackageParts parts;
        json core;
        std::int32_t code;
    } cases[] = {
        {"unresolved patches", PackageParts{},
         [] {
             // The package is complete in this case; it is the core that reports patch C as
             // unresolved.
             json core = CoreConfiguration();
             core["unresolved"] = {{{"patchId", kGuidC}, {"regionId", 3}}};
             return core;
         }(),
         1301},
        {"group member without entry", missingEntry, CoreConfiguration(), 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigureCore(c.core);
        MakePackage(c.parts, kSandbox);
        const std::size_t before = HandlerReports().size();
        EXPECT_EQ(Run(PreDeploymentReboot), c.code);
        // Only the reports added by this case are compared, and there must be exactly one: the
        // machine failure with the same code the run returns, such as "machine 1=1301!". No patch
        // report may come before it.
        auto reports = HandlerReports();
        EXPECT_EQ(std::vector<std::string>(reports.begin() + static_cast<std::ptrdiff_t>(before), reports.end()),
                  std::vector<std::string>{"machine 1=" + std::to_string(c.code) + "!"});
        EXPECT_THAT(CoreOperationNames(), Not(Contains("GetDownloadInformation")));
        // Not even trigger 1 has run, so the package is turned down before the first custom
        // action.
        EXPECT_THAT(Actions(), IsEmpty());
    }
}

TEST_F(PackageDeployerTest, MissingVendorFileFailsOnlyItsPatch) {
    MakePackage(PackageParts{}, kSandbox);
    PutVendorFiles();
    fs::remove(Host(kStore) / SuggestedName(kGuidC, 3));
    DeployTraceCapture trace;
    EXPECT_EQ(Run(ProgressiveDownloadRetry), 0);
    // C gets the single report "193:13!" without the "4:13" that would mark it as executing, while
    // A and D run through as usual. The machine still finishes with 99 and the run returns 0.
    EXPECT_THAT(HandlerReports(), ElementsAre("machine 43", "4:11", "5:11!", "193:13!", "4:14", "5:14!", "machine 99!"));
    EXPECT_THAT(Deploys(), ElementsAre("DeployCheckpointUpdate 6f1c2a3b members 1", "DeployToInstance 2b3c4d5e"));
    EXPECT_FALSE(HasTask(kPostBootActionsJobName));  // no reboot: the post-boot relaunch is removed
}

TEST_F(PackageDeployerTest, DiskFullReportsThePatchAndTheMachineAndRemovesThePostBootTask) {
    json core = CoreConfiguration();
    // 0x80070070 is the HRESULT form of ERROR_DISK_FULL (112). The cast keeps its bits in a signed
    // value. In the reports it is printed unsigned, as 2147942512, which is 0x80070000
    // (2147942400) plus 112.
    core["results"] = {{"DeployCheckpointUpdate", static_cast<std::int32_t>(0x80070070u)}};
    ConfigureCore(core);
    MakePackage(PackageParts{}, kSandbox);
    PutVendorFiles();
    try {
        Run(PreDeploymentReboot);
        // Reached only if the run comes back normally; a full disk has to leave it as an
        // exception.
        ADD_FAILURE() << "nothing thrown";
    } catch (const KVWin32::CWin32Exception& e) {
        EXPECT_EQ(static_cast<std::uint32_t>(e.GetCode()), 0x80070070u);
    }
    // A is the first unit and its failure ends the run: C and D are never reported as executing,
    // and the machine gets the same code as the patch.
    EXPECT_THAT(HandlerReports(), ElementsAre("machine 43", "4:11", "1:11=2147942512!", "machine 1=2147942512!"));
    EXPECT_FALSE(HasTask(kPostBootActionsJobName));
}

// The patch store lacks vendor files: the run fetches them from the distribution server before
// it deploys, and ends with the download step's code when none could be fetched.
TEST_F(PackageDeployerTest, MissingVendorFilesAreFetchedFromTheDistributionServer) {
    // Declared before the server so that the folder outlives it.
    const Orvena::Testing::TempDir served;
    // The content differs from what PutVendorFiles writes, so reading it back from the store
    // proves that the file came from the server.
    Orvena::Testing::WriteFile(served.Path() / SuggestedName(kGuidC, 3), "vendor file from the server");
    const Orvena::Testing::TestServer server(Orvena::Testing::TestServerOptions::Http(
        {{"rules", json::array({{{"prefix", "/patches/"}, {"serveFolder", served.Path().string()}}})}}));
    PackageParts parts;
    // defaultDistributionServerName has to match the serverName of the entry in the composite
    // options below, which supplies the address of the test server.
    parts.nonCore = "defaultDistributionServerName='distro' downloadStartDelayIntervalTicks='0' "
                    "downloadFailedRetryOption='1'";
    parts.composite = "<distributionServers><distroServer serverName='distro' uri='" + server.Url("/patches/") +
                      "'/></distributionServers>";
    MakePackage(parts, kSandbox);
    PutVendorFiles();
    fs::remove(Host(kStore) / SuggestedName(kGuidC, 3));
    EXPECT_EQ(Run(NextBootDownloadRetry), 0);
    EXPECT_EQ(Orvena::Testing::ReadFile(Host(kStore) / SuggestedName(kGuidC, 3)), "vendor file from the server");
    EXPECT_THAT(Deploys(), Contains("Deploy 1a2b3c4d"));

    // For the second run the store is emptied, including the file just fetched, and the server
    // loses its only file. None of the four can be had then, and the run ends with 996 and no
    // further deploys.
    for (const auto& [guid, region] : {std::pair{kGuidA, 1}, {kGuidB, 2}, {kGuidC, 3}, {kGuidD, 4}}) {
        fs::remove(Host(kStore) / SuggestedName(guid, region));
    }
    fs::remove(served.Path() / SuggestedName(kGuidC, 3));
    const std::size_t deploys = Deploys().size();
    EXPECT_EQ(Run(NextBootDownloadRetry), 996);
    EXPECT_EQ(Deploys().size(), deploys);
    EXPECT_THAT(HandlerReports(), Contains("machine 42!"));
}

TEST_F(PackageDeployerTest, UninstallRemovesGroupAndPlainPatchesAndSkipsInstances) {
    // Cooked result 100 takes the place of the 5 of a normal deploy and shows up in the reports as
    // "100:11!" and "100:13!".
    ConfigureCore(CoreConfiguration(100));
    PackageParts parts;
    parts.core = "uninstallModeFlag=\"true\"";
    MakePackage(parts, kSandbox);
    PutVendorFiles();  // the members' files are needed, the removed patches' own are not
    fs::remove(Host(kStore) / SuggestedName(kGuidA, 1));
    fs::remove(Host(kStore) / SuggestedName(kGuidC, 3));
    DeployTraceCapture trace;
    EXPECT_EQ(Run(PreDeploymentReboot), Platform::ERROR_SUCCESS);
    EXPECT_THAT(CoreOperationNames(), Not(Contains("GetDownloadInformation")));
    // The group is removed by a single UninstallPatch for A, with no separate call for its member
    // B. D belongs to an instance, so it is skipped with a trace line and gets no report either.
    EXPECT_THAT(Deploys(), ElementsAre("UninstallPatch 6f1c2a3b", "UninstallPatch 1a2b3c4d"));
    EXPECT_THAT(HandlerReports(), ElementsAre("machine 43", "4:11", "100:11!", "4:13", "100:13!", "machine 99!"));
    EXPECT_THAT(trace.Messages(), Contains(L"Instance patch uninstall is not supported. Patch '" + Wide(kGuidD) +
                                           L",4', Instance 'SQL01'"));
}

TEST_F(PackageDeployerTest, StagingFolderIsCopiedMovedOrLeftAsItNames) {
    {
        SCOPED_TRACE("staging is the sandbox");
        MakePackage(PackageParts{}, kSandbox);
        PutVendorFiles();
        DeployTraceCapture trace;
        // Removal is asked for although both folders are one and the same. The package has to
        // survive, because moving a folder onto itself and then deleting it would take the sandbox
        // with it.
        EXPECT_EQ(Run(InitialLaunch, true, kSandbox), 0);
        EXPECT_THAT(trace.Messages(), Contains(L"Staging and sandbox are same directory '" + std::wstring(kSandbox) + L"'."));
        EXPECT_TRUE(fs::exists(InSandbox("package.zip")));
    }
    {
        SCOPED_TRACE("moved, with a sub-folder left");
        // Without this the package from the block above would make the later check true even if
        // nothing had been moved.
        fs::remove(InSandbox("package.zip"));
        MakePackage(PackageParts{}, kStaging);
        // Only the files directly in the staging folder are moved. A sub-folder stays behind with
        // its content, and the folder around it is then kept.
        Orvena::Testing::WriteFile(Host(kStaging) / "sub" / "keep.txt", "kept");
        DeployTraceCapture trace;
        EXPECT_EQ(Run(InitialLaunch, true), 0);
        EXPECT_TRUE(fs::exists(InSandbox("package.zip")));
        EXPECT_FALSE(fs::exists(Host(kStaging) / "package.zip"));
        EXPECT_TRUE(fs::exists(Host(kStaging) / "sub" / "keep.txt"));
        EXPECT_THAT(trace.Messages(),
                    Contains(L"Staging directory 'C:\\Staging' is not empty after the move. It is not removed."));
    }
    {
        SCOPED_TRACE("moved and removed");
        fs::remove(InSandbox("package.zip"));
        // With the sub-folder gone, the move leaves the staging folder empty, and this time it is
        // removed as well.
        fs::remove_all(Host(kStaging) / "sub");
        MakePackage(PackageParts{}, kStaging);
        EXPECT_EQ(Run(InitialLaunch, true), 0);
        EXPECT_TRUE(fs::exists(InSandbox("package.zip")));
        EXPECT_FALSE(fs::exists(Host(kStaging)));
    }
    // The package name, the staging folder and the patch store are each required: an empty one is
    // refused with an argument exception and not with a return code.
    EXPECT_THROW(CKVPackageDeployer()(L"", kStaging, kStore, kCoreLog, {}, false), KVCore::CArgumentException);
    EXPECT_THROW(CKVPackageDeployer()(kPackage, L"", kStore, kCoreLog, {}, false), KVCore::CArgumentException);
    EXPECT_THROW(CKVPackageDeployer()(kPackage, kStaging, L"", kCoreLog, {}, false), KVCore::CArgumentException);
}

}  // namespace
}  // namespace KVDeploy
