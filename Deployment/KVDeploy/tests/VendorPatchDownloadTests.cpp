/*
 * Checks the download of vendor patches from a distribution server into the patch store, and what
 * follows when downloads fail: relaunch tasks, status reports and result codes. The fixture
 * imitates a machine with a manual clock, its own address list, mapped folders, a local HTTP
 * server and a status handler whose reports can be read back. A test makes options, builds a
 * reporter from them, runs the download and then inspects tasks, reports, store files and trace. A
 * table of cases runs one all-failing scenario through the combinations of retry option and launch
 * context.
 */
#include "Deployment/KVDeploy/VendorPatchDownload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "Deployment/KVDeploy/DeployStatusReporter.h"
#include "Deployment/KVDeploy/ScheduledRelaunch.h"
#include "Deployment/KVDeployment/NonCoreDeploymentOptions.h"
#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "Deployment/KVDeployment/tests/StatusTestSupport.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "Platform/TestSupport/TestServer.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Net/Winsock.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/Tasks/TaskScheduler.h"

// POSIX leaves the declaration of environ to the program; it is handed to posix_spawn so that the
// child inherits this environment.
extern char** environ;

namespace KVDeploy {
namespace {

namespace fs = std::filesystem;
using KVDeployment::CDistributionClientBinding;
using KVDeployment::CDistributionServer;
using KVDeployment::CDownloadInformation;
using KVDeployment::CNonCoreDeploymentOptions;
using KVDeployment::Testing::DeployTraceCapture;
using KVDeployment::Testing::MessageOf;
using nlohmann::json;
using Orvena::Testing::ReadFile;
using Orvena::Testing::TempDir;
using Orvena::Testing::TestServer;
using Orvena::Testing::TestServerOptions;
using Orvena::Testing::WriteFile;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A fixed id lets Named() rebuild the exact task names that the download code registers.
const KVCore::CGuid kDeploymentId = KVCore::CGuid::Parse(L"0f8fad5b-d9cb-469f-a165-70867728950e");
const std::wstring kStore = L"C:\\KV\\PatchStore";
const std::wstring kSandbox = L"C:\\KV\\Installation\\InstallationSandbox#2026-03-01-T-10-00-00";
const std::wstring kFolder = L"\\Orvena\\Deploy";
// 2026-03-01 10:00:00 UTC.
const auto kInstant = std::chrono::system_clock::time_point(std::chrono::seconds(1772359200));

// The job name constants are formats with a place for the deployment id, so they have to pass
// through here before they can be compared with a registered task.
std::wstring Named(const wchar_t* format) { return KVCore::CString::Format(format, kDeploymentId.ToString(L"D")); }

// Builds the command line a relaunch task must carry. For "nextBootDownloadRetry=1" it ends in
// relaunchReason="nextBootDownloadRetry=1". The package name has to match the L"p.zip" that the
// tests pass in.
std::wstring Arguments(const std::wstring& reasonAndCount) {
    return L"package=\"p.zip\" relaunchSandbox=\"" + kSandbox + L"\" relaunchReason=\"" + reasonAndCount + L"\"";
}

KVNet::CIPAddress Address(const wchar_t* text) {
    KVNet::CIPAddress address;
    KVNet::CIPAddress::TryParse(text, address);
    return address;
}

// A machine in the office network, whose one distribution server answers from `served`
// (nothing: every file is missing), with an offline status handler.
class VendorPatchDownloadTest : public KVDeployment::Testing::StatusHandlerTest {
protected:
    // The members below are initialised before this body runs, so the clock is already in place
    // when the handler and folders are set up.
    VendorPatchDownloadTest() {
        // Start times are compared as text such as 2026-03-01T10:15:00, so the result must not
        // depend on the time zone of the test machine. tzset makes the C library take up the new
        // value.
        setenv("TZ", "UTC", 1);
        tzset();
        clock->SetAutoAdvance(true);
        handler = Install(KVDEPLOY_STATUS_HANDLER, L"C:\\Handlers\\Offline.dll");
        for (const auto& folder : {kStore, kSandbox}) fs::create_directories(Platform::MapPath(folder));
        WriteFile(Platform::OwnAddressesPath(), "10.1.2.3\n");
    }

    // Call this before Options(), which copies the server's address into the options: a later call
    // would replace the server and leave the options pointing at the old one. The content "patch
    // <name>" lets a test tell a downloaded file from one that was already in the store.
    void Serve(const std::vector<std::string>& names) {
        for (const auto& name : names) WriteFile(served.Path() / name, "patch " + name);
        server = std::make_unique<TestServer>(
            TestServerOptions::Http({{"rules", json::array({{{"prefix", "/patches/"}, {"serveFolder", served.Path().string()}}})}}));
    }

    // Builds options in which the distribution server is the only source of patches, as
    // downloading from the vendor is switched off. The retry option is passed on unchecked, so a
    // test can also hand in an unknown value such as 4.
    CNonCoreDeploymentOptions Options(std::uint8_t retryOption, bool withServers = true) {
        CNonCoreDeploymentOptions::Builder builder;
        builder.SetOfflineStatusHandlerPath(handler);
        builder.SetTaskFolderPath(kFolder);
        builder.SetDownloadFailedRetryOption(retryOption);
        builder.SetDownloadStartDelay(0);
        builder.SetDownloadFromVendor(false);
        if (withServers) {
            // A test that did not call Serve() gets a server with an empty folder, so every
            // download fails.
            if (!server) Serve({});
            builder.SetDistributionServers(
                {{L"office", CDistributionServer(L"office", KVCore::CString::FromUtf8(server->Url("/patches/")))}});
            // The binding refers to the server by the same name, "office", as the server entry
            // above; the two must stay equal.
            builder.SetDistributionClientBindings(
                {CDistributionClientBinding(L"office", L"", Address(L"10.1.0.0"), Address(L"10.1.255.255"))});
        }
        return builder.Build();
    }

    // Three files; c.exe serves two patches.
    std::unique_ptr<CDeployStatusReporter> Reporter(const CNonCoreDeploymentOptions& options, bool withMaps = true) {
        // The reporter takes the same options as the download under test. Without the two maps it
        // counts as not prepared, and the download returns before it contacts a server.
        auto reporter = std::make_unique<CDeployStatusReporter>(7, kDeploymentId, options, kSandbox, false);
        if (withMaps) {
            // c.exe appears twice on purpose: one failed file must then produce two reports, with
            // ids 13 and 14.
            reporter->SetFileStatusIds({{L"a.exe", 11}, {L"b.exe", 12}, {L"c.exe", 13}, {L"c.exe", 14}});
            CPatchSpecifierEntry entry;
            entry.statusId = 11;
            // One entry is enough for the reporter to count as prepared. The ids 12 to 14 in the
            // expected reports have no entry here and come from the file map.
            reporter->SetPatchStatusIds({{entry, 11}});
        }
        return reporter;
    }

    // Returns new records on each call with only the file name set, since DownloadVendorPatchFiles
    // changes the list it is given.
    static std::vector<CDownloadInformation> Downloads() {
        std::vector<CDownloadInformation> downloads;
        for (const wchar_t* name : {L"a.exe", L"b.exe", L"c.exe"}) {
            CDownloadInformation record;
            record.fileName = name;
            downloads.push_back(record);
        }
        return downloads;
    }

    // The tasks of the folder by name, without the folder.
    static std::map<std::wstring, Platform::TaskDefinition> Tasks() {
        std::map<std::wstring, Platform::TaskDefinition> tasks;
        for (const auto& task : Platform::ListTasks()) {
            // The extra one skips the backslash after the folder: "\Orvena\Deploy\X" becomes "X".
            // This relies on all registered tasks being in kFolder.
            tasks.emplace(task.name.substr(kFolder.size() + 1), task.definition);
        }
        return tasks;
    }

    // Just the fields that the tests compare; the defaulted equality lets whole lists be compared
    // in order.
    struct Report {
        int state;
        std::int64_t statusId;
        bool isFinal;
        bool operator==(const Report&) const = default;
    };
    std::vector<Report> Reports() {
        std::vector<Report> reports;
        for (const auto& report : StatusHandlerTest::Reports(handler)) {
            // A report without a statusId gets -1, which marks the one about the machine rather
            // than a patch. isFinal arrives as a number and becomes a bool.
            reports.push_back({report["fields"]["state"].get<int>(), report["fields"].value("statusId", std::int64_t{-1}),
                               report["fields"]["isFinal"].get<int>() != 0});
        }
        return reports;
    }

    // Must be declared before scopedClock, which takes it in its initialiser; members are
    // initialised in declaration order.
    std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>(kInstant);
    Platform::ScopedClock scopedClock{clock};
    // Declared before the server, so the folder is still there while the server is being
    // destroyed.
    TempDir served;
    std::unique_ptr<TestServer> server;
    std::wstring handler;
};

// One row of the retry table: the configured option and the kind of launch go in, the result code
// and the registered tasks come out. The map of tasks is keyed by pointer, so it is only iterated
// and not searched by text.
struct RetryCase {
    // Becomes part of the test name, so it must be unique and consist of letters, digits and
    // underscores.
    const char* name;
    std::uint8_t option;
    // The first number is the reason of this launch, the second the retries counted so far. {2, 2}
    // is a relaunch at boot after two retries, so the next task carries nextBootDownloadRetry=3.
    CDeployLaunchContext context;
    std::uint32_t result;
    // Task name format -> relaunch reason and count, and the start ("boot" for at-boot tasks).
    std::map<const wchar_t*, std::pair<const wchar_t*, const wchar_t*>> tasks;
};

class VendorPatchRetryTest : public VendorPatchDownloadTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(VendorPatchRetryTest, AllDownloadsFailing) {
    const RetryCase& c = GetParam();
    // Serve() was not called, so the server has no files and all three downloads fail.
    const CNonCoreDeploymentOptions options = Options(c.option);
    const auto reporter = Reporter(options);
    DeployTraceCapture trace;
    EXPECT_EQ(TryDownloadVendorPatches(kStore, kSandbox, L"p.zip", options, *reporter, Downloads(), c.context), c.result);

    const auto tasks = Tasks();
    // Comparing the counts first means that a surplus task fails the test too; the loop below only
    // looks for the expected ones.
    ASSERT_EQ(tasks.size(), c.tasks.size());
    for (const auto& [format, expected] : c.tasks) {
        SCOPED_TRACE(KVCore::CString::ToMultiByte(Named(format)));
        const auto task = tasks.find(Named(format));
        ASSERT_NE(task, tasks.end());
        EXPECT_EQ(task->second.path, kSandbox + L"\\KVDeploy.exe");
        EXPECT_EQ(task->second.arguments, Arguments(expected.first));
        ASSERT_EQ(task->second.triggers.size(), 1u);
        // The conversion to std::wstring compares the text; two plain pointers would be compared
        // by address.
        if (std::wstring(expected.second) == L"boot") {
            EXPECT_EQ(task->second.triggers[0].type, Platform::TASK_TRIGGER_BOOT);
            EXPECT_EQ(task->second.description, L"All patch file downloads failed - retry with KVDeploy.exe at reboot");
        } else {
            EXPECT_EQ(task->second.triggers[0].type, Platform::TASK_TRIGGER_TIME);
            EXPECT_EQ(task->second.triggers[0].startBoundary, expected.second);
            EXPECT_EQ(task->second.description,
                      L"All patch file downloads failed - retry KVDeploy.exe at progressively more distant times.");
        }
    }

    // The machine once, then every patch of every file, all final only when giving up.
    const bool final = c.result == VendorDownloadResult::AllFailedNoRetry;
    std::vector<Report> reports = Reports();
    // States 37 and 38 are left out of the comparison; any other unexpected state still fails it.
    std::erase_if(reports, [](const Report& report) { return report.state == 37 || report.state == 38; });
    // Three files give four patch reports because c.exe has two status ids. While a retry is
    // scheduled none of them is final, as a later launch may still succeed.
    EXPECT_EQ(reports, (std::vector<Report>{{42, -1, final}, {39, 11, final}, {39, 12, final}, {39, 13, final},
                                            {39, 14, final}}));
    if (final) {
        EXPECT_THAT(trace.Messages(), Contains(HasSubstr(L"All patch file downloads failed and ")));
    }
}

// For option 3 the distance grows with the count: from 10:00, count 0 gives 10:15, count 1 gives
// 10:30 and count 3 gives 12:00, while count 4 gives up. Retries at boot give up at count 3. A
// first launch or one with reason 1 registers a timed and a boot task; a relaunch with reason 3
// registers only the timed one, and one with reason 2 only the boot one.
INSTANTIATE_TEST_SUITE_P(
    Table, VendorPatchRetryTest,
    ::testing::Values(
        RetryCase{"NextBootOnFirstLaunch", 2, {0, 0}, 1237,
                  {{kRetryDownloadsAtBootupJobName, {L"nextBootDownloadRetry=1", L"boot"}}}},
        RetryCase{"NextBootAgain", 2, {2, 2}, 1237, {{kRetryDownloadsAtBootupJobName, {L"nextBootDownloadRetry=3", L"boot"}}}},
        RetryCase{"NextBootExhausted", 2, {2, 3}, 996, {}},
        RetryCase{"AtBootRelaunchOfProgressiveOption", 3, {2, 1}, 1237,
                  {{kRetryDownloadsAtBootupJobName, {L"nextBootDownloadRetry=2", L"boot"}}}},
        RetryCase{"ProgressiveOnFirstLaunch", 3, {0, 0}, 1237,
                  {{kRetryDownloadsAtNextProgressiveTimeJobName, {L"progressiveDownloadRetry=1", L"2026-03-01T10:15:00"}},
                   {kRetryDownloadsAtBootupJobName, {L"nextBootDownloadRetry=1", L"boot"}}}},
        RetryCase{"ProgressiveAfterPreDeploymentReboot", 3, {1, 1}, 1237,
                  {{kRetryDownloadsAtNextProgressiveTimeJobName, {L"progressiveDownloadRetry=2", L"2026-03-01T10:30:00"}},
                   {kRetryDownloadsAtBootupJobName, {L"nextBootDownloadRetry=2", L"boot"}}}},
        RetryCase{"ProgressiveSecond", 3, {3, 1}, 1237,
                  {{kRetryDownloadsAtNextProgressiveTimeJobName, {L"progressiveDownloadRetry=2", L"2026-03-01T10:30:00"}}}},
        RetryCase{"ProgressiveLast", 3, {3, 3}, 1237,
                  {{kRetryDownloadsAtNextProgressiveTimeJobName, {L"progressiveDownloadRetry=4", L"2026-03-01T12:00:00"}}}},
        RetryCase{"ProgressiveExhausted", 3, {3, 4}, 996, {}},
        RetryCase{"NoRetry", 1, {0, 0}, 996, {}}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

// One missing file does not stop the deployment: the result is 0 and, although option 2 would
// permit a retry at boot, no task is registered.
TEST_F(VendorPatchDownloadTest, SomeFailedGoesOnWithTheOthers) {
    Serve({"a.exe", "b.exe"});
    const CNonCoreDeploymentOptions options = Options(2);
    const auto reporter = Reporter(options);
    DeployTraceCapture trace;
    std::vector<CDownloadInformation> downloads = Downloads();
    EXPECT_EQ(DownloadVendorPatchFiles(kStore, kSandbox, L"p.zip", options, *reporter, downloads, CDeployLaunchContext{}),
              0u);
    // The list is also an output: the files that arrived are removed and only the failed c.exe is
    // left.
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].fileName, L"c.exe");
    EXPECT_EQ(ReadFile(Platform::MapPath(kStore + L"\\b.exe")), "patch b.exe");
    EXPECT_TRUE(Tasks().empty());
    EXPECT_THAT(trace.Messages(),
                Contains(L"Partial patch download success. Number of downloads tried='3', number of downloads "
                         L"failed='1'. Proceeding to deploy successful downloads"));
    std::vector<Report> reports = Reports();
    // State 40 is dropped as well here. The all-failing test does not filter it, so there it would
    // count as an unexpected report.
    std::erase_if(reports, [](const Report& report) { return report.state == 37 || report.state == 38 || report.state == 40; });
    // The machine report is not final because the deployment goes on, but both patches of c.exe
    // are, since nothing will fetch them again.
    EXPECT_EQ(reports, (std::vector<Report>{{42, -1, false}, {39, 13, true}, {39, 14, true}}));
}

TEST_F(VendorPatchDownloadTest, NothingMissingIsSuccessWithoutFailureReports) {
    Serve({"a.exe"});
    // The server does not have these two, so the success below shows that files already in the
    // store are not counted as failed downloads.
    for (const wchar_t* name : {L"b.exe", L"c.exe"}) WriteFile(Platform::MapPath(kStore + L"\\" + name), "here");
    const CNonCoreDeploymentOptions options = Options(2);
    const auto reporter = Reporter(options);
    EXPECT_EQ(TryDownloadVendorPatches(kStore, kSandbox, L"p.zip", options, *reporter, Downloads(), CDeployLaunchContext{}),
              0u);
    EXPECT_EQ(ReadFile(Platform::MapPath(kStore + L"\\a.exe")), "patch a.exe");
    // State 42 is the machine report that heads the list whenever a download fails, so it must be
    // absent here.
    for (const Report& report : Reports()) EXPECT_NE(report.state, 42);
    EXPECT_TRUE(Tasks().empty());
}

// The options can be built with the value 4; it is the download that rejects it, with an exception
// instead of a result code and without leaving a task behind.
TEST_F(VendorPatchDownloadTest, AnUnknownRetryOptionIsALogicError) {
    const CNonCoreDeploymentOptions options = Options(4);
    const auto reporter = Reporter(options);
    EXPECT_EQ(MessageOf<KVCore::CInvalidOperationException>([&] {
                  TryDownloadVendorPatches(kStore, kSandbox, L"p.zip", options, *reporter, Downloads(), CDeployLaunchContext{});
              }),
              L"Logic error: Deployment retry option '4' unrecognized");
    EXPECT_TRUE(Tasks().empty());
}

// Both maps are required. The first reporter has neither and the second has only the file map, and
// both end in the same result.
TEST_F(VendorPatchDownloadTest, AReporterWithoutMapsIsNotPrepared) {
    const CNonCoreDeploymentOptions options = Options(2);
    DeployTraceCapture trace;
    const auto withoutMaps = Reporter(options, false);
    EXPECT_EQ(TryDownloadVendorPatches(kStore, kSandbox, L"p.zip", options, *withoutMaps, Downloads(), CDeployLaunchContext{}),
              VendorDownloadResult::ReporterNotPrepared);
    const auto withoutPatchMap = Reporter(options, false);
    withoutPatchMap->SetFileStatusIds({{L"a.exe", 11}});
    EXPECT_EQ(TryDownloadVendorPatches(kStore, kSandbox, L"p.zip", options, *withoutPatchMap, Downloads(),
                                       CDeployLaunchContext{}),
              VendorDownloadResult::ReporterNotPrepared);
    EXPECT_THAT(trace.Messages(), Contains(L"Logic error: Failed to setup status reporter for patch download reporting"));
    // Options() did start a server, so the empty record list shows that the check comes before any
    // request is sent.
    EXPECT_TRUE(server->Records().empty());
    EXPECT_TRUE(Reports().empty());
}

TEST_F(VendorPatchDownloadTest, AFailedAddressLookupBecomesItsErrorCode) {
    // An empty address list: the machine has no address the resolver could give.
    WriteFile(Platform::OwnAddressesPath(), "");
    const CNonCoreDeploymentOptions options = Options(2);
    const auto reporter = Reporter(options);
    DeployTraceCapture trace;
    // The lookup error comes back as the result code itself, so the caller sees a number and no
    // exception.
    EXPECT_EQ(TryDownloadVendorPatches(kStore, kSandbox, L"p.zip", options, *reporter, Downloads(), CDeployLaunchContext{}),
              static_cast<std::uint32_t>(Platform::WSAHOST_NOT_FOUND));
    EXPECT_THAT(trace.Messages(),
                Contains(HasSubstr(L"Failed to download vendor patch files from the distro server(s). ")));
}

// Without distribution servers nothing is fetched and the lock is not even asked for; with
// them the download waits for the deployment that holds it.
TEST_F(VendorPatchDownloadTest, OnlyADownloadTakesTheLock) {
    // Two files in this folder are the handshake with the lock holder: it creates "ready" once it
    // holds the lock and lets go when "release" appears.
    const TempDir temp;
    pid_t holder = 0;
    const std::string host = KVDEPLOY_LOCK_HOST;
    std::vector<std::string> arguments{host, "hold", (temp.Path() / "ready").string(), (temp.Path() / "release").string()};
    // These pointers refer to the strings in arguments, which must stay unchanged until the spawn.
    // The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&holder, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    // Going on before the lock is really held would let the second download run through without
    // waiting.
    ASSERT_TRUE(Orvena::Testing::Eventually([&] { return fs::exists(temp.Path() / "ready"); },
                                            std::chrono::seconds(30), std::chrono::milliseconds(10)));

    DeployTraceCapture trace;
    // The lock is held during this whole call, so returning 0 without the waiting message shows
    // that the lock was not requested.
    const CNonCoreDeploymentOptions withoutServers = Options(2, false);
    const auto reporter = Reporter(withoutServers);
    EXPECT_EQ(TryDownloadVendorPatches(kStore, kSandbox, L"p.zip", withoutServers, *reporter, Downloads(),
                                       CDeployLaunchContext{}),
              0u);
    EXPECT_THAT(trace.Messages(), Contains(L"Not using distribution servers. Not downloading patches"));
    EXPECT_THAT(trace.Messages(), Not(Contains(L"Waiting for another deployment to finish.")));
    EXPECT_TRUE(Reports().empty());

    // The holder lets go once the download has said it waits, however long it takes to get there.
    std::thread release([&] {
        // Uses the real steady clock, not the manual one. After two minutes the holder is released
        // anyway, so a missing message fails the test instead of blocking it for good.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        const auto waiting = [&] {
            const auto messages = trace.Messages();
            return std::find(messages.begin(), messages.end(), L"Waiting for another deployment to finish.") !=
                   messages.end();
        };
        while (!waiting() && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Reached both when the message was seen and when time ran out; the main thread is blocked
        // in the download and could not write the file itself.
        WriteFile(temp.Path() / "release", "");
    });
    const CNonCoreDeploymentOptions withServers = Options(2);
    const auto downloadingReporter = Reporter(withServers);
    EXPECT_EQ(TryDownloadVendorPatches(kStore, kSandbox, L"p.zip", withServers, *downloadingReporter, Downloads(),
                                       CDeployLaunchContext{}),
              VendorDownloadResult::AllFailedRetryScheduled);
    // A std::thread that is still joinable when destroyed ends the process, and this one uses
    // trace and temp, which must outlive it.
    release.join();
    int status = 0;
    // Collects the child, so that it has ended before the temporary folder is removed.
    waitpid(holder, &status, 0);
    EXPECT_THAT(trace.Messages(), Contains(L"Waiting for another deployment to finish."));
}

}  // namespace
}  // namespace KVDeploy
