/*
 * Exercises the end of a deployment: deleting aged patch files, running the saved post-boot tasks,
 * and finishing with or without a reboot. The fixture lays out folders under mapped paths,
 * installs a status handler whose received reports can be read back, and replaces the platform
 * clock with one the test sets. Tests put files, queued reports and scheduled tasks in place, call
 * the code under test, then check what is left on disk, in the task list, in the trace and at the
 * handler. Where no reboot follows, order matters: the job is scheduled, then a report is queued
 * for after the reboot, and only then does FinishPackageDeployment run, which must use up both.
 */
#include "Deployment/KVDeploy/FinalActions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Deployment/KVDeploy/DeployStatusReporter.h"
#include "Deployment/KVDeploy/PostBootLauncher.h"
#include "Deployment/KVDeploy/ScheduledRelaunch.h"
#include "Deployment/KVDeploy/SingleInstanceLock.h"
#include "Deployment/KVDeployment/CoreDeploymentOptions.h"
#include "Deployment/KVDeployment/NonCoreDeploymentOptions.h"
#include "Deployment/KVDeployment/PostBootActionSequence.h"
#include "Deployment/KVDeployment/Sandbox.h"
#include "Deployment/KVDeployment/StatusRetryQueue.h"
#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "Deployment/KVDeployment/tests/StatusTestSupport.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/Tasks/TaskScheduler.h"

namespace KVDeploy {
namespace {

using KVDeployment::CNonCoreDeploymentOptions;
using KVDeployment::CPostBootActionSequence;
using KVDeployment::CPostBootTask;
using KVDeployment::Testing::DeployTraceCapture;
using ::testing::Contains;
using ::testing::HasSubstr;

const KVCore::CGuid kId = KVCore::CGuid::Parse(L"6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50");
const std::wstring kFolder = L"\\Orvena\\Deploy";
// Has to stay the same path as the sandbox folder that the fixture's constructor creates, since
// the tests write into it directly.
const std::wstring kSandbox = L"C:\\KV\\Installation\\Sandbox";
// One day in 100-nanosecond ticks: 86,400 seconds times 10,000,000. Ages and offsets below are
// built from it.
constexpr std::int64_t kDay = 864'000'000'000;
constexpr std::int64_t kUnixEpochTicks = 621'355'968'000'000'000;
const std::wstring kUri = L"https://track.example/s";
// 2026-03-01T10:00:00Z
const KVCore::CDateTime kMorning(kUnixEpochTicks + 1'772'359'200LL * 10'000'000, KVCore::DateTimeKind::Utc);

// Tests use the Windows-style paths when they call the code under test, and Host() when they look
// at the same files through std::filesystem.
class FinalActionsTest : public KVDeployment::Testing::StatusHandlerTest {
protected:
    // Patches and Logs are created as siblings because the patch clean-up deletes nothing when
    // Logs is absent. The handler path is kept for Options() and Reports().
    FinalActionsTest() {
        for (const wchar_t* folder : {L"C:\\KV\\Patches", L"C:\\KV\\Logs", L"C:\\KV\\Installation\\Sandbox"}) {
            std::filesystem::create_directories(Platform::MapPath(folder));
        }
        handler = Install(KVDEPLOY_STATUS_HANDLER, L"C:\\Handlers\\Offline.dll");
    }
    static std::filesystem::path Host(const std::wstring& path) { return Platform::MapPath(path); }
    static void Write(const std::wstring& path) { Orvena::Testing::WriteFile(Host(path), "x"); }
    // Reads the creation time through the platform's own file call, so a test can place the clock
    // relative to the file's real age. EXPECT is used because ASSERT cannot return from a function
    // with a result; if the call fails, the zeroed data still gives a defined value.
    static KVCore::CDateTime Created(const std::wstring& path) {
        Platform::WIN32_FILE_ATTRIBUTE_DATA data{};
        EXPECT_TRUE(Platform::GetFileAttributesExW(path.c_str(), Platform::GetFileExInfoStandard, &data));
        // The two 32-bit halves form one 64-bit count. The high half is widened before the shift,
        // as shifting a 32-bit value by 32 is undefined.
        const std::int64_t fileTime =
            (static_cast<std::int64_t>(data.ftCreationTime.dwHighDateTime) << 32) | data.ftCreationTime.dwLowDateTime;
        return KVCore::CDateTime(fileTime + KVCore::CDateTime::FileTimeOffset, KVCore::DateTimeKind::Utc);
    }
    // Returns an unfinished builder so that each test can add its own reboot settings before
    // Build().
    CNonCoreDeploymentOptions::Builder Options() {
        CNonCoreDeploymentOptions::Builder builder;
        builder.SetTaskFolderPath(kFolder);
        builder.SetOfflineStatusHandlerPath(handler);
        builder.SetVendorPatchFileAgeBeforeDelete(7 * kDay);
        return builder;
    }
    // Freezes time at the given moment. Ticks since the Unix epoch are divided by 10 to get
    // microseconds, so a last digit below one microsecond is dropped. It may be called again
    // within a test: emplace ends the earlier clock override before the new one starts.
    void UseClockAt(const KVCore::CDateTime& utc) {
        clock = std::make_shared<Platform::ManualClock>(std::chrono::system_clock::time_point(
            std::chrono::microseconds((utc.GetTicks() - kUnixEpochTicks) / 10)));
        scopedClock.emplace(clock);
    }
    // The job name constants are format strings completed with the deployment id, so a task is
    // found only if both its folder and its id match exactly. No match gives nullopt.
    static std::optional<Platform::StoredTask> FindTask(const wchar_t* format) {
        const std::wstring name = kFolder + L"\\" + KVCore::CString::Format(format, kId.ToString(L"D"));
        for (auto& task : Platform::ListTasks()) {
            if (task.name == name) return task;
        }
        return std::nullopt;
    }
    static bool HasTask(const wchar_t* format) { return FindTask(format).has_value(); }
    // Builds the saved form of an online Finished report. The handler path is a parameter so that
    // two tasks in one sequence can go to handlers that answer differently.
    static CPostBootTask OnlineFinishedReport(const std::wstring& handlerPath) {
        return CPostBootTask(L"STATUS_REPORT", {{L"StatusReportType", L"OnlineMachineStatus"},
                                                {L"StatusHandler", handlerPath},
                                                {L"TrackingService", kUri},
                                                {L"MachineStatus", L"Finished"},
                                                {L"Message", L"TBD"}});
    }

    std::wstring handler;
    std::shared_ptr<Platform::ManualClock> clock;
    // Declared after clock, so it is destroyed first and the override ends before the fixture lets
    // go of its clock.
    std::optional<Platform::ScopedClock> scopedClock;
};

TEST_F(FinalActionsTest, PatchStoreLosesOnlyFilesPastTheAgeLimit) {
    Write(L"C:\\KV\\Patches\\old.exe");
    // Separates the creation times by at least 1.2 seconds. The clock is then set 0.6 seconds
    // (6,000,000 ticks) past old.exe's seven days, so old.exe is over the limit while the other
    // two are at least 0.6 seconds short of it. A shorter sleep would narrow that margin.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    Write(L"C:\\KV\\Patches\\young.exe");
    Write(L"C:\\KV\\Patches\\locked.exe");
    // The old file is a little over seven days old on the driven clock, the others not yet.
    UseClockAt(Created(L"C:\\KV\\Patches\\old.exe") + KVCore::CTimeSpan(7 * kDay + 6'000'000));
    const CNonCoreDeploymentOptions options = Options().Build();
    {
        // The run cleans the store while it holds the single-instance lock: the clean-up's own
        // take of it must not wait for this thread.
        CSingleInstanceLock held(KVCore::CTimeSpan::FromMinutes(60));
        DeployTraceCapture trace;
        DoPatchStoreCleanup(L"C:\\KV\\Patches", options);
        EXPECT_FALSE(std::filesystem::exists(Host(L"C:\\KV\\Patches\\old.exe")));
        EXPECT_TRUE(std::filesystem::exists(Host(L"C:\\KV\\Patches\\young.exe")));
        // Matched only up to the start of the age, because the rest of the text depends on the
        // exact time.
        EXPECT_THAT(trace.Messages(), Contains(HasSubstr(L"deleting old patch file 'C:\\KV\\Patches\\old.exe', age '7.0")));
    }
    // Wrong structure: nothing goes, however old.
    UseClockAt(Created(L"C:\\KV\\Patches\\young.exe") + KVCore::CTimeSpan(30 * kDay));
    // Only the letter case of the last folder differs, and that is enough for the structure check
    // to turn the path down.
    DoPatchStoreCleanup(L"C:\\KV\\patches", options);
    std::filesystem::remove(Host(L"C:\\KV\\Logs"));
    DoPatchStoreCleanup(L"C:\\KV\\Patches", options);
    // Covers both calls above. The same file at the same clock time is deleted further down once
    // Logs is back, which shows that the structure, and not the age, kept it here.
    EXPECT_TRUE(std::filesystem::exists(Host(L"C:\\KV\\Patches\\young.exe")));
    std::filesystem::create_directories(Host(L"C:\\KV\\Logs"));

    // A read-only file is a warning, and the others are still examined.
    ASSERT_TRUE(Platform::SetFileAttributesW(L"C:\\KV\\Patches\\locked.exe", Platform::FILE_ATTRIBUTE_READONLY));
    DeployTraceCapture trace;
    DoPatchStoreCleanup(L"C:\\KV\\Patches", options);
    EXPECT_TRUE(std::filesystem::exists(Host(L"C:\\KV\\Patches\\locked.exe")));
    EXPECT_FALSE(std::filesystem::exists(Host(L"C:\\KV\\Patches\\young.exe")));
    EXPECT_THAT(trace.Messages(), Contains(HasSubstr(L"Failed to delete old patch file C:\\KV\\Patches\\locked.exe")));
}

TEST_F(FinalActionsTest, LauncherRunsTheTasksAndLeavesTheFile) {
    const std::wstring taskFile = kSandbox + L"\\PostBootTasks.xml";
    CPostBootActionSequence().Save(taskFile);
    const std::string before = Orvena::Testing::ReadFile(Host(taskFile));
    // An empty sequence asks for no retry, and the file must come through byte for byte the same.
    EXPECT_FALSE(CPostBootLauncher::LaunchPostBootActions(L"PostBootTasks.xml", kSandbox).has_value());
    EXPECT_EQ(Orvena::Testing::ReadFile(Host(taskFile)), before);

    CPostBootActionSequence sequence;
    sequence.AddTask(CPostBootTask(L"DEPLOY_PATCH", {}));
    sequence.AddTask(CPostBootTask(L"STATUS_REPORT", {{L"StatusReportType", L"OfflineMachineStatus"},
                                                      {L"StatusHandler", handler},
                                                      {L"MachineStatus", L"Finished"},
                                                      {L"Message", L"TBD"}}));
    sequence.Save(taskFile);
    // The patch task comes first and throws, which ends the run: the status task behind it must
    // not reach the handler.
    EXPECT_EQ(KVDeployment::Testing::MessageOf<KVCore::CException>(
                  [&] { CPostBootLauncher::LaunchPostBootActions(L"PostBootTasks.xml", kSandbox); }),
              L"Attempt to deploy a patch without a deployment function.");
    EXPECT_TRUE(Reports(handler).empty());
}

TEST_F(FinalActionsTest, LauncherReturnsTheEarlierOfTwoStatusRetryTimes) {
    UseClockAt(kMorning);
    using KVDeployment::StatusRetryLimits::FastRetryInterval;
    using KVDeployment::StatusRetryLimits::SlowRetryInterval;
    const std::wstring first = Install(KVDEPLOY_STATUS_HANDLER, L"C:\\Handlers\\First.dll");
    const std::wstring second = Install(KVDEPLOY_STATUS_HANDLER, L"C:\\Handlers\\Second.dll");
    // The queue holds a fresh machine report, then a patch report an hour old. The first task's
    // handler takes nothing: the fresh report waits the short interval. The second's takes the
    // machine report and refuses the old one, which moves its pass to the long interval.
    Configure(first, {{"defaultResult", 1237}});
    Configure(second, {{"results", {{"ReportMachineStatusOnline", {0}}}}, {"defaultResult", 1237}});
    KVDeployment::StatusQueueFile::Append(
        kSandbox + L"\\r2.txt",
        {KVDeployment::CPingRecord{1, kUri, kId, 7, 0, 35, false, false, L"NR", kMorning},
         KVDeployment::CPingRecord{0, kUri, kId, 7, 11, 5, false, true, L"0", kMorning - KVCore::CTimeSpan::FromSeconds(3600)}});
    CPostBootActionSequence sequence;
    // The deployment id and machine id match those in the queued records above.
    sequence.SetDeploymentId(kId);
    sequence.SetMachineId(7);
    sequence.AddTask(OnlineFinishedReport(first));
    sequence.AddTask(OnlineFinishedReport(second));
    sequence.Save(kSandbox + L"\\PostBootTasks.xml");

    DeployTraceCapture trace;
    const auto retry = CPostBootLauncher::LaunchPostBootActions(L"PostBootTasks.xml", kSandbox);

    ASSERT_TRUE(retry.has_value());
    // The first task yields the earlier time and the second the later one, so a launcher that
    // simply kept the last answer would fail here.
    EXPECT_EQ(*retry, kMorning + FastRetryInterval);
    const std::wstring asked = L"Command STATUS_REPORT requested status retry at ";
    EXPECT_THAT(trace.Messages(),
                Contains(asked + (kMorning + FastRetryInterval).ToString(nullptr, KVWin32::LOCALE_INVARIANT) + L"."));
    EXPECT_THAT(trace.Messages(),
                Contains(asked + (kMorning + SlowRetryInterval).ToString(nullptr, KVWin32::LOCALE_INVARIANT) + L"."));
    EXPECT_EQ(Reports(first).size(), 1u);
    // Two calls: the machine report that was accepted, then the hour-old patch report that was
    // refused and ended the pass.
    EXPECT_EQ(Reports(second).size(), 2u);
}

TEST_F(FinalActionsTest, NoRebootRunsTheFinalActionsAndCleansTheSandbox) {
    setenv("TZ", "UTC", 1);
    // Makes the C runtime reread TZ, so local time equals UTC whatever the host's zone is.
    tzset();
    UseClockAt(KVCore::CDateTime::UtcNow());
    const CNonCoreDeploymentOptions options = [&] {
        auto builder = Options();
        builder.SetPostDeployRebootOption(3);
        builder.SetPostDeployExternalRebootOption(3);
        return builder.Build();
    }();
    KVDeployment::CCoreDeploymentOptions::Builder core;
    core.SetRemoveTempFilesFlag(true);
    const KVDeployment::CCoreDeploymentOptions coreOptions = core.Build();
    ScheduleJobToLaunchKVDeploy(kId, CDeployLaunchContext{}, kSandbox, L"p.zip", options);
    // Checked beforehand so that its absence at the end proves a removal and not a task that was
    // never made.
    ASSERT_TRUE(HasTask(kPostBootActionsJobName));
    Write(kSandbox + L"\\temp.bin");
    KVDeployment::CSandbox::QueueFileForTempFileCleanup(kSandbox, kSandbox + L"\\temp.bin");

    CDeployStatusReporter reporter(7, kId, options, kSandbox, false);
    // A status report queued for after a reboot that does not come runs now.
    reporter.ReportMachineStatus(KVDeployment::MachineStateTarget::ExternalRebootRequested);
    FinishPackageDeployment(kId, false, CDeployLaunchContext{}, kSandbox, L"p.zip", options, coreOptions, reporter);

    EXPECT_FALSE(HasTask(kPostBootActionsJobName));
    EXPECT_FALSE(std::filesystem::exists(Host(kSandbox + L"\\PostBootTasks.xml")));
    EXPECT_FALSE(std::filesystem::exists(Host(kSandbox + L"\\temp.bin")));
    const auto reports = Reports(handler);
    // Guards the index below: with fewer than two reports, size() - 2 would wrap around. Reports
    // are counted from the end because the number of earlier ones is not fixed.
    ASSERT_GE(reports.size(), 2u);
    // Finished final from the reboot decision, then Finished from the queued post-boot task.
    EXPECT_EQ(reports[reports.size() - 2]["fields"]["state"], 99);
    EXPECT_EQ(reports.back()["fields"]["state"], 99);
}

TEST_F(FinalActionsTest, PendingOnlineReportsLeaveTheSandboxToTheFinalStatusRetry) {
    setenv("TZ", "UTC", 1);
    tzset();
    UseClockAt(kMorning);
    const std::wstring online = Install(KVDEPLOY_STATUS_HANDLER, L"C:\\Handlers\\Online.dll");
    Configure(online, {{"defaultResult", 1237}});
    // Starts from a bare builder instead of Options(), which would add the offline handler. Here
    // only the refusing online handler is set, so reports stay in the queue file.
    CNonCoreDeploymentOptions::Builder builder;
    builder.SetTaskFolderPath(kFolder);
    builder.SetOnlineStatusHandlerPath(online);
    builder.SetOnlineTrackingServiceUri(kUri);
    builder.SetPostDeployRebootOption(3);
    builder.SetPostDeployExternalRebootOption(3);
    const CNonCoreDeploymentOptions options = builder.Build();
    KVDeployment::CCoreDeploymentOptions::Builder core;
    core.SetRemoveTempFilesFlag(true);
    const KVDeployment::CCoreDeploymentOptions coreOptions = core.Build();
    ScheduleJobToLaunchKVDeploy(kId, CDeployLaunchContext{}, kSandbox, L"p.zip", options);
    Write(kSandbox + L"\\temp.bin");
    KVDeployment::CSandbox::QueueFileForTempFileCleanup(kSandbox, kSandbox + L"\\temp.bin");

    CDeployStatusReporter reporter(7, kId, options, kSandbox, false);
    reporter.ReportMachineStatus(KVDeployment::MachineStateTarget::ExternalRebootRequested);
    DeployTraceCapture trace;
    FinishPackageDeployment(kId, false, CDeployLaunchContext{}, kSandbox, L"p.zip", options, coreOptions, reporter);

    // The post-boot actions ran now and their file is gone, as is the task that would run them.
    EXPECT_FALSE(HasTask(kPostBootActionsJobName));
    EXPECT_FALSE(std::filesystem::exists(Host(kSandbox + L"\\PostBootTasks.xml")));
    const std::string queue = Orvena::Testing::ReadFile(Host(kSandbox + L"\\r2.txt"));
    // The report made before finishing is still queued, which is what makes the pingbacks pending.
    EXPECT_THAT(queue, HasSubstr("|ExternalRebootRequested|false|false|NR|"));
    // Finished from the reboot decision, and again from the post-boot report.
    EXPECT_EQ(std::count(queue.begin(), queue.end(), '\n'), 3);
    EXPECT_THAT(queue, ::testing::EndsWith("|Finished|false|true|NR|2026-03-01T10:00:00.0000000Z\r\n"));
    // The retry relaunch is the final one, and it finds the sandbox's files still there.
    const auto retryTask = FindTask(kOnlineStatusRetryJobName);
    ASSERT_TRUE(retryTask.has_value());
    EXPECT_THAT(retryTask->definition.arguments, HasSubstr(L"finalStatusRetry"));
    // The file was queued for clean-up and the remove flag is set, yet it stays because reports
    // are still pending.
    EXPECT_TRUE(std::filesystem::exists(Host(kSandbox + L"\\temp.bin")));
    EXPECT_THAT(trace.Messages(),
                Contains(L"Remove temp files flag is set. Pingbacks pending='true'. Sandbox cleanup deferred if true."));
}

TEST_F(FinalActionsTest, ScheduledRebootKeepsThePostBootTaskAndRunsNoFinalActions) {
    setenv("TZ", "UTC", 1);
    tzset();
    UseClockAt(kMorning);
    auto builder = Options();
    builder.SetPostDeployRebootOption(3);
    // 12 * 60 minutes is twelve hours. With the clock at 10:00 and the zone set to UTC, noon is
    // still two hours ahead.
    builder.SetPostDeployRebootTod(KVCore::CTimeSpan::FromMinutes(12 * 60));
    builder.SetPostDeploymentVorlentaOptions(KVDeployment::VorlentaOptions::Builder().Build());
    const CNonCoreDeploymentOptions options = builder.Build();
    const KVDeployment::CCoreDeploymentOptions coreOptions = KVDeployment::CCoreDeploymentOptions::Builder().Build();
    ScheduleJobToLaunchKVDeploy(kId, CDeployLaunchContext{}, kSandbox, L"p.zip", options);
    CDeployStatusReporter reporter(7, kId, options, kSandbox, false);
    // Passes true where the two tests above pass false; together with the reboot options this
    // leads to the path where the post-boot work is left for later.
    FinishPackageDeployment(kId, true, CDeployLaunchContext{}, kSandbox, L"p.zip", options, coreOptions, reporter);
    EXPECT_TRUE(HasTask(kPostBootActionsJobName));
    EXPECT_TRUE(HasTask(kVorlentaPostDeploymentJobName));
    // The pending reboot's Finished report waits for the reboot.
    EXPECT_TRUE(std::filesystem::exists(Host(kSandbox + L"\\PostBootTasks.xml")));
    // The last report carries 34 and not the 99 that Finished has in the no-reboot test, so
    // Finished has not been sent early.
    EXPECT_EQ(Reports(handler).back()["fields"]["state"], 34);
}

}  // namespace
}  // namespace KVDeploy
