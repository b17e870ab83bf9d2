/*
 * Checks how a deployment arranges to be started again, from the text of the relaunch command to
 * the stored task and its removal. A requested reason and the current launch context give a
 * command line with a new reason and count; this is stored as a task for the next boot or for a
 * set time, or written as an offline job for a deployment tool. Later launches then clear away
 * tasks that are no longer needed. The fixture tests share a temporary platform root and a fixed
 * clock, and one of them simulates a boot to see the arguments arrive in a real process.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Deployment/KVDeploy/ScheduledRelaunch.h"
#include "Deployment/KVDeployment/NonCoreDeploymentOptions.h"
#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "Platform/TestSupport/OwnProcess.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/Process/Synchronization.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"
#include "Platform/Windows/Tasks/TaskScheduler.h"

namespace {

namespace fs = std::filesystem;
using namespace KVDeploy;
using KVDeployment::Testing::DeployTraceCapture;
using KVDeployment::Testing::MessageOf;
using Orvena::Testing::ReadFile;
using Orvena::Testing::ScopedPlatformRoot;
using Orvena::Testing::TempDir;
using Orvena::Testing::WriteFile;

const std::wstring kSandbox = L"C:\\KV\\Installation\\InstallationSandbox#2024-01-31-T-10-05-07";
const KVCore::CGuid kId = KVCore::CGuid::Parse(L"0f8fad5b-d9cb-469f-a165-70867728950e");
const std::wstring kFolder = L"\\Orvena\\Deploy";
// 2026-03-01 10:00:00 UTC.
const auto kInstant = std::chrono::system_clock::time_point(std::chrono::seconds(1772359200));

// The two numbers used throughout are the reason and the count of the launch that is now running,
// not of the one being scheduled.
CDeployLaunchContext Launch(std::int32_t reason, std::uint32_t count) { return CDeployLaunchContext{reason, count}; }

// The caller passes reason and count as one text, such as preDeploymentReboot=1, because both sit
// inside the same pair of quotes. Each value is quoted, so a sandbox path with spaces would stay
// whole.
std::wstring Arguments(const wchar_t* reasonAndCount) {
    return L"package=\"p.zip\" relaunchSandbox=\"" + kSandbox + L"\" relaunchReason=\"" + reasonAndCount + L"\"";
}

TEST(LaunchReasonTest, KeysReadWithoutRegardToCaseAndFirstLaunchHasNone) {
    std::int32_t reason = 0;
    EXPECT_TRUE(LaunchReasonFromKey(L"PREDEPLOYMENTREBOOT", reason));
    EXPECT_EQ(reason, PreDeploymentReboot);
    EXPECT_TRUE(LaunchReasonFromKey(L"finalStatusRetry", reason));
    EXPECT_EQ(reason, FinalStatusRetry);
    // The initial launch is never the target of a relaunch, so it has no key in either direction:
    // reading fails and writing gives a null pointer.
    EXPECT_FALSE(LaunchReasonFromKey(L"initialLaunch", reason));
    EXPECT_EQ(LaunchReasonKey(InitialLaunch), nullptr);
    EXPECT_STREQ(LaunchReasonKey(AfterPostDeploymentReboot), L"afterPostDeploymentReboot");
    // The count of zero is what makes the first relaunch come out as number 1.
    const CDeployLaunchContext first;
    EXPECT_EQ(first.LaunchReason, 0);
    EXPECT_EQ(first.LaunchCount, 0u);
}

// Pins the permitted steps from one reason to the next and how the count moves on.
TEST(RelaunchCommandTest, ReasonsAndCounts) {
    struct Case {
        std::int32_t requested;
        CDeployLaunchContext current;
        const wchar_t* reasonAndCount;
        std::size_t count;
    };
    // The new count is the current one plus 1, even when the reason changes: reason 1 with count 1
    // leads to nextBootDownloadRetry=2. The post-deployment reboot starts afresh, so from count 7
    // it gets 1 and not 8.
    const Case cases[] = {
        {PreDeploymentReboot, Launch(0, 0), L"preDeploymentReboot=1", 1},
        {NextBootDownloadRetry, Launch(1, 1), L"nextBootDownloadRetry=2", 2},
        {ProgressiveDownloadRetry, Launch(3, 4), L"progressiveDownloadRetry=5", 5},
        {ProgressiveDownloadRetry, Launch(1, 1), L"progressiveDownloadRetry=2", 2},
        {AfterPostDeploymentReboot, Launch(2, 7), L"afterPostDeploymentReboot=1", 1},
    };
    for (const Case& c : cases) {
        const CRelaunchCommand command = MakeKVDeployRelaunchCommand(c.requested, L"p.zip", kSandbox, c.current);
        // The count is checked twice, as text in the command and as a field, because callers can
        // use either and the two must agree.
        EXPECT_EQ(command.CommandLine, Arguments(c.reasonAndCount));
        EXPECT_EQ(command.LaunchCount, c.count);
    }
}

// Covers the refused steps. Each one throws before a command exists, so a wrong step cannot end up
// in a task.
TEST(RelaunchCommandTest, LogicErrors) {
    struct Case {
        std::int32_t requested;
        CDeployLaunchContext current;
        const wchar_t* message;
    };
    // A launch with reason 3 cannot go back to 2, nor 2 back to 1, and the post-boot launch cannot
    // ask for itself again. In the first two messages the requested reason comes before the
    // current one. Reason 4 is refused here although ScheduleKVDeployExeForStatusRetry does
    // produce relaunches for it.
    const Case cases[] = {
        {NextBootDownloadRetry, Launch(3, 1),
         L"Logic error: KVDeploy.exe relaunch reason '2' inconsistent with current launch reason '3'"},
        {PreDeploymentReboot, Launch(2, 1),
         L"Logic error: KVDeploy.exe relaunch reason '1' inconsistent with current launch reason '2'"},
        {AfterPostDeploymentReboot, Launch(5, 1),
         L"Logic error: Attempt to schedule retry of AfterPostDeploymentReboot processing."},
        {OnlineStatusRetry, Launch(0, 0), L"Logic error: Invalid launch reason on scheduled job '4'"},
        {0, Launch(0, 0), L"Logic error: Invalid launch reason on scheduled job '0'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MessageOf<KVCore::CInvalidOperationException>(
                      [&] { MakeKVDeployRelaunchCommand(c.requested, L"p.zip", kSandbox, c.current); }),
                  c.message);
    }
}

// Gives each test its own empty task store and a clock fixed at 10:00:00, so start times can be
// compared as plain text.
class ScheduledRelaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Start boundaries are written without a zone. With local time set to UTC they can be
        // compared with the instant above on every machine.
        setenv("TZ", "UTC", 1);
        tzset();
    }

    static std::vector<Platform::StoredTask> Tasks() { return Platform::ListTasks(); }

    // The job name constants are format strings. Filling them with the id in the same "D" form as
    // the code under test is what makes the lookups match.
    static std::wstring Named(const wchar_t* format) { return KVCore::CString::Format(format, kId.ToString(L"D")); }

    // Returns a pointer into the given list, which is why callers first store the result of
    // Tasks() in a variable.
    static const Platform::StoredTask* Find(const std::vector<Platform::StoredTask>& tasks, const std::wstring& name) {
        for (const auto& task : tasks) {
            if (task.name == kFolder + L"\\" + name)
                return &task;
        }
        return nullptr;
    }

    // With useTool false the tests leave the tool folder empty and expect a scheduled task; with
    // true they expect a job file in that folder.
    static KVDeployment::CNonCoreDeploymentOptions Options(bool useTool, const std::wstring& toolFolder = L"") {
        KVDeployment::CNonCoreDeploymentOptions::Builder builder;
        builder.SetTaskFolderPath(kFolder);
        builder.SetUseDeploymentToolForPostDeployRelaunch(useTool);
        builder.SetDeploymentToolFolderPath(toolFolder);
        return builder.Build();
    }

    // Declared first and so destroyed last: the clock override and the temporary folder are gone
    // before the root is taken down.
    ScopedPlatformRoot root;
    TempDir temp;
    std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>(kInstant);
    Platform::ScopedClock scopedClock{clock};
};

TEST_F(ScheduledRelaunchTest, PostBootTaskStartsTheSandboxCopyAtBoot) {
    // The sandbox copy schedules its own relaunch; a stand-in for the next copy records how the
    // simulated boot starts it.
    const fs::path sandbox = Platform::MapPath(kSandbox);
    fs::create_directories(sandbox);
    // The helper is copied into the sandbox and run from there, so that the scheduling process is
    // itself a sandbox copy, as in a real deployment.
    fs::copy_file(KVDEPLOY_LOCK_HOST, sandbox / "Scheduler");
    const fs::path record = temp.Path() / "record";
    // Writes the working directory first and then each argument on its own line. The quoted "$@"
    // keeps an argument whole even if it contains spaces, so a wrong split on the way would show
    // up as an extra line.
    WriteFile(sandbox / "KVDeploy.exe",
              "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > \"" + record.string() + "\"\n");
    // A freshly written file has no execute permission, and without it the simulated boot could
    // not start the script.
    fs::permissions(sandbox / "KVDeploy.exe", fs::perms::owner_all);
    const auto run = Orvena::Testing::RunProcess(sandbox / "Scheduler",
                                                 {"postboot", Platform::ToUtf8(kSandbox), Platform::ToUtf8(kFolder)});
    ASSERT_EQ(run.exitStatus, 0) << run.output;

    const auto tasks = Tasks();
    ASSERT_EQ(tasks.size(), 1u);
    const Platform::StoredTask* task = Find(tasks, Named(kPostBootActionsJobName));
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->definition.author, L"KVPackageDeployer");
    EXPECT_EQ(task->definition.description, L"Schedule KVDeploy.exe to run at next bootup to perform post-boot actions");
    EXPECT_EQ(task->definition.path, kSandbox + L"\\KVDeploy.exe");
    // The helper's launch has not been through this reboot yet, so the count starts at 1.
    EXPECT_EQ(task->definition.arguments, Arguments(L"afterPostDeploymentReboot=1"));
    ASSERT_EQ(task->definition.triggers.size(), 1u);
    EXPECT_EQ(task->definition.triggers[0].type, Platform::TASK_TRIGGER_BOOT);

    // Each started process is waited for before the record is read, since the script may still be
    // writing. The handles belong to the caller and are closed here.
    for (auto& started : Platform::StartBootTasks()) {
        ASSERT_EQ(started.error, 0u);
        Platform::WaitForSingleObject(started.process, Platform::INFINITE);
        Platform::CloseHandle(started.process);
    }
    // The working directory has to be the sandbox. The quotes of the command line are gone because
    // they were used up when it was split into arguments.
    EXPECT_EQ(ReadFile(record), sandbox.string() + "\npackage=p.zip\nrelaunchSandbox=" + Platform::ToUtf8(kSandbox) +
                                    "\nrelaunchReason=afterPostDeploymentReboot=1\n");
}

TEST_F(ScheduledRelaunchTest, AtBootTaskIsTracedWithItsCommandLine) {
    DeployTraceCapture trace;
    ScheduleKVDeployExeAtRebootWithMSScheduler(L"p.zip", PreDeploymentReboot, Named(kDeployAfterPreDeployRebootJobName),
                                               L"pre", kSandbox, Launch(0, 0), kFolder);
    const auto tasks = Tasks();
    const Platform::StoredTask* task = Find(tasks, Named(kDeployAfterPreDeployRebootJobName));
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->definition.arguments, Arguments(L"preDeploymentReboot=1"));
    // The trace shows the program name and the full arguments, so a log alone tells what the next
    // boot will run.
    EXPECT_EQ(trace.Messages().back(),
              L"'KVDeploy.exe " + Arguments(L"preDeploymentReboot=1") + L"' scheduled to run on next boot-up.");
}

TEST_F(ScheduledRelaunchTest, PostBootRelaunchAfterThePostBootRebootIsALogicErrorAndNoTask) {
    // Reason 5 is the post-boot launch itself. The command is refused before the scheduler is
    // touched, so the empty list below proves that no half-made task stays behind.
    EXPECT_THROW(ScheduleJobToLaunchKVDeploy(kId, Launch(5, 1), kSandbox, L"p.zip", Options(false)),
                 KVCore::CInvalidOperationException);
    EXPECT_TRUE(Tasks().empty());
}

TEST_F(ScheduledRelaunchTest, DeploymentToolGetsTheOfflineJobInItsExpandedFolder) {
    // The folder option may contain environment variables; this one becomes C:\Tools, which
    // together with the rest gives C:\Tools\Deploy.
    setenv("KVDEPLOY_TEST_TOOLS", "C:\\Tools", 1);
    fs::create_directories(Platform::MapPath(L"C:\\Tools\\Deploy"));
    ScheduleJobToLaunchKVDeploy(kId, Launch(0, 0), kSandbox, L"p.zip", Options(true, L"%KVDEPLOY_TEST_TOOLS%\\Deploy"));
    // The two ways exclude each other: if a task were stored as well, the post-boot actions would
    // be started twice.
    EXPECT_TRUE(Tasks().empty());
    // The file starts with the three bytes of the UTF-8 byte order mark. The quotes inside the
    // parameters have to appear as &quot;, or they would end the XML attribute too early.
    EXPECT_EQ(ReadFile(Platform::MapPath(L"C:\\Tools\\Deploy\\offlineDeploymentToolCommand.xml")),
              "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
              "<offlineJob parameters=\"package=&quot;p.zip&quot; relaunchSandbox=&quot;" +
                  Platform::ToUtf8(kSandbox) +
                  "&quot; relaunchReason=&quot;afterPostDeploymentReboot=1&quot;\" command=\"" +
                  Platform::ToUtf8(kSandbox) + "\\KVDeploy.exe\" currentDirectory=\"" + Platform::ToUtf8(kSandbox) +
                  "\" />");
    // A folder that names an unset variable is refused with an exception and not used as literal
    // text.
    EXPECT_THROW(ScheduleJobToLaunchKVDeploy(kId, Launch(0, 0), kSandbox, L"p.zip",
                                             Options(true, L"%KVDEPLOY_TEST_NO_SUCH_VARIABLE%")),
                 KVCore::CArgumentException);
}

TEST_F(ScheduledRelaunchTest, StatusRetryRunsInTheMinutesLeftAtLeastOne) {
    struct Case {
        std::int64_t secondsAhead;
        bool final;
        const wchar_t* start;
        const wchar_t* reasonAndCount;
    };
    // The time left is cut to whole minutes and raised to at least 1. A retry 600 s overdue and
    // one 30 s ahead both start at 10:01, while 20 min 59 s gives 20 minutes and so 10:20. The
    // current count of 2 becomes 3 in each case.
    const Case cases[] = {
        {-600, false, L"2026-03-01T10:01:00", L"onlineStatusRetry=3"},
        {30, false, L"2026-03-01T10:01:00", L"onlineStatusRetry=3"},
        {20 * 60 + 59, true, L"2026-03-01T10:20:00", L"finalStatusRetry=3"},
    };
    for (const Case& c : cases) {
        CPendingStatusRetry retry;
        retry.Pending = true;
        // The retry time is given in UTC, so the code has to compare it with the UTC clock and not
        // with local time.
        retry.NextRetryTime = KVCore::CDateTime::UtcNow() + KVCore::CTimeSpan::FromSeconds(c.secondsAhead);
        ScheduleKVDeployExeForStatusRetry(kId, retry, L"p.zip", kSandbox, Launch(4, 2), c.final, kFolder);
        const auto tasks = Tasks();
        // Online and final retries use the same task name; only the reason in the arguments tells
        // them apart.
        const Platform::StoredTask* task = Find(tasks, Named(kOnlineStatusRetryJobName));
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(task->definition.description, L"Schedule KVDeploy.exe to retry status reports.");
        EXPECT_EQ(task->definition.arguments, Arguments(c.reasonAndCount));
        ASSERT_EQ(task->definition.triggers.size(), 1u);
        EXPECT_EQ(task->definition.triggers[0].startBoundary, c.start);
        // Leaves the store empty for the next case and for the check after the loop.
        DeleteScheduledTask(Named(kOnlineStatusRetryJobName), L"deleting job", kFolder);
    }
    // A default record has no retry pending, so the call returns without storing a task.
    ScheduleKVDeployExeForStatusRetry(kId, CPendingStatusRetry{}, L"p.zip", kSandbox, Launch(0, 0), false, kFolder);
    EXPECT_TRUE(Tasks().empty());
}

TEST_F(ScheduledRelaunchTest, AFailedDeletionIsAWarning) {
    DeployTraceCapture trace;
    // Deleting a task that does not exist must not throw, because cleaning up is no reason to stop
    // a deployment.
    DeleteScheduledTask(L"No such task", L"deleting job", kFolder);
    const auto messages = trace.Messages();
    // Guards front() and back() below. More messages may stand between the two, so just the first
    // and the last are compared.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.front(), L"Deleting the scheduled task 'No such task' since it is not required...");
    EXPECT_EQ(messages.back(), L"Failed to delete scheduled job No such task.");
}

// The first call that removes redundant tasks fixes the deployment id and task folder for the
// process, and other tests of this program may make it first: the test runs in a process of
// its own, where its call is the first.
TEST_F(ScheduledRelaunchTest, ALaunchRemovesEveryEarlierTaskButTheOneThatStartedIt) {
    const auto body = [&] {
        // Creates one task of each kind: a download retry at boot, the post-boot actions and a
        // timed status retry. The deletions below are measured against these three.
        ScheduleKVDeployExeAtRebootWithMSScheduler(L"p.zip", NextBootDownloadRetry, Named(kRetryDownloadsAtBootupJobName),
                                                   L"retry", kSandbox, Launch(0, 0), kFolder);
        ScheduleJobToLaunchKVDeploy(kId, Launch(0, 0), kSandbox, L"p.zip", Options(false));
        CPendingStatusRetry retry{true, KVCore::CDateTime::UtcNow()};
        ScheduleKVDeployExeForStatusRetry(kId, retry, L"p.zip", kSandbox, Launch(0, 0), false, kFolder);
        ASSERT_EQ(Tasks().size(), 3u);

        DeployTraceCapture trace;
        // A status retry leaves the post-boot and download tasks their work, and keeps its own task
        // until it has sent or handed on the reports.
        DeleteRedundantScheduledJobs(kId, OnlineStatusRetry, kFolder);
        // Nothing may be gone yet: the other two tasks still have work to do, and the third
        // started this launch.
        EXPECT_EQ(Tasks().size(), 3u);

        // The post-boot launch keeps the task that started it until its final report is handed on.
        DeleteRedundantScheduledJobs(kId, AfterPostDeploymentReboot, L"\\Ignored");
        // The tasks in kFolder are removed although the call named another folder, since the
        // folder of the first call stays in force.
        auto tasks = Tasks();
        ASSERT_EQ(tasks.size(), 1u);
        EXPECT_NE(Find(tasks, Named(kPostBootActionsJobName)), nullptr);
        // The launching task is taken away by a separate call, so that it can start the work again
        // if the process ends before its final report is handed on.
        DeleteLaunchingTask(kId, AfterPostDeploymentReboot, kFolder);
        EXPECT_TRUE(Tasks().empty());
        std::size_t warnings = 0;
        // The warning names the deployment and not the task, so the warnings can only be counted.
        // Each match adds 1.
        for (const auto& message : trace.Messages())
            warnings += message == L"Failed to delete scheduled job. DeploymentId=" + kId.ToString(L"D") + L".";
        EXPECT_EQ(warnings, 5u);  // the five names never made

        // Both kinds of status retry are started by the same task, so a final retry has to keep
        // the online one.
        EXPECT_STREQ(LaunchingTaskName(FinalStatusRetry), kOnlineStatusRetryJobName);
        // For these reasons no task has to be kept for later, so the lookup gives a null pointer.
        for (const std::int32_t reason : {InitialLaunch, PreDeploymentReboot, NextBootDownloadRetry, ProgressiveDownloadRetry})
            EXPECT_EQ(LaunchingTaskName(reason), nullptr) << reason;
    };
    Orvena::Testing::ExpectInOwnProcess(body);
}

}  // namespace
