/*
 * Exercises the reboot steps around a deployment: building the reboot tool's command line, and
 * then running, scheduling or skipping that tool. The command-line test is pure text comparison,
 * while the fixture tests work inside a temporary platform root with a sandbox folder, a copied
 * tool that logs its calls, a status handler and a fixed clock. A fixture test builds options,
 * calls one handling function and then reads back what it left behind: tool calls, handler
 * reports, stored tasks and files. The tool runs as a separate process, so its traces are polled
 * for and not read at once.
 */
#include "Deployment/KVDeploy/RebootHandling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Deployment/KVDeploy/DeployStatusReporter.h"
#include "Deployment/KVDeploy/ScheduledRelaunch.h"
#include "Deployment/KVDeployment/NonCoreDeploymentOptions.h"
#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "Deployment/KVDeployment/tests/StatusTestSupport.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/Tasks/TaskScheduler.h"

namespace KVDeploy {
namespace {

using KVDeployment::CNonCoreDeploymentOptions;
using KVDeployment::VorlentaOptions;
using KVDeployment::VorlentaTimeouts;
using ::testing::HasSubstr;

const KVCore::CGuid kId = KVCore::CGuid::Parse(L"6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50");
const std::wstring kFolder = L"\\Orvena\\Deploy";
// 2026-03-01T10:00:00, local time is UTC in these tests.
const auto kInstant = std::chrono::system_clock::time_point(std::chrono::seconds(1772359200));

// Shared by the golden-line test and the reboot tests, so a change here moves the expected text of
// the first and the compared task arguments of the others. No forced reboot time is set, and that
// is why its command line carries a date and time in place of -m.
VorlentaOptions Example() {
    VorlentaTimeouts::Builder timeouts(false);
    // With both flags on, the expected line has -o 5, -s 15 and -i 10. The case further down with
    // extension off and the cancel flag left alone gets -o 0 and no -i.
    timeouts.SetExtendTimeToRebootAllowedFlag(true).SetCanCancelRebootFlag(true).SetInitialRebootCountdownMinutes(15)
        .SetExtendRebootIncrementMinutes(10);
    VorlentaOptions::Builder builder;
    builder.SetTimeouts(timeouts.Build()).SetRebootRequestor(2).SetRebootWarningTime(KVCore::CTimeSpan::FromSeconds(30))
        .SetPostRebootPowerOption(3);
    return builder.Build();
}

TEST(VorlentaCommandLine, GoldenLines) {
    const VorlentaOptions example = Example();
    // Example() leaves this date unset, so the expected text takes it from the same options object
    // and holds whatever value the builder put there.
    const KVCore::CDateTime defaultDate = example.GetTimeouts().GetForceRebootDateTime();
    // The month comes first and %d does not pad: the first of March would read 3/1, not 03/01.
    const std::wstring dateAndTime =
        KVCore::CString::Format(L" -d %d/%d/%d -t %d:%d:%d", defaultDate.GetMonth(), defaultDate.GetDay(),
                                defaultDate.GetYear(), defaultDate.GetHour(), defaultDate.GetMinute(),
                                defaultDate.GetSecond());
    // The program path is quoted because it contains a space. The last argument decides whether
    // -rb is put at the end.
    EXPECT_EQ(MakeVorlentaCommandLine(L"C:\\S b\\Vorlenta.exe", example, false),
              L"\"C:\\S b\\Vorlenta.exe\" -o 5 -requestor 2 -s 15 -i 10" + dateAndTime + L" -w 30 -power 3 -nr");
    // An empty path leaves out the program and its quotes but keeps the space before -o. The
    // scheduled task further down stores its arguments in this same form.
    EXPECT_EQ(MakeVorlentaCommandLine(L"", example, true),
              L" -o 5 -requestor 2 -s 15 -i 10" + dateAndTime + L" -w 30 -power 3 -nr -rb");

    // Builder(true) gives -o 8 and drops the countdown, date, warning and -nr switches. The title
    // and the initiator are set on purpose to show that they are dropped too, while requestor and
    // power option stay.
    VorlentaOptions::Builder inhibited;
    inhibited.SetTimeouts(VorlentaTimeouts::Builder(true).Build()).SetRebootRequestor(4).SetPostRebootPowerOption(1)
        .SetDialogTitleText(L"T").SetRebootInitiatedBy(L"U");
    EXPECT_EQ(MakeVorlentaCommandLine(L"", inhibited.Build(), false), L" -o 8 -requestor 4 -power 1");

    VorlentaTimeouts::Builder after(false);
    // A time span of 90 appears as -m 90 and takes the place of the -d and -t pair. With extension
    // off there is no -i. The values in -s 2 and -w 60 are not set here, so they pin the defaults.
    after.SetExtendTimeToRebootAllowedFlag(false).SetForceRebootAfterTimeSpan(90);
    VorlentaOptions::Builder titled;
    titled.SetTimeouts(after.Build()).SetDialogTitleText(L"Title").SetRebootInitiatedBy(L"Admin")
        .SetPostRebootPowerOption(7);
    EXPECT_EQ(MakeVorlentaCommandLine(L"", titled.Build(), false),
              L" -o 0 -requestor 0 -s 2 -m 90 -w 60 -n \"Title\" -u \"Admin\" -power 7 -nr");
}

// Adds the reboot tool, a sandbox and a fixed clock to the status handler fixture. Its members are
// ready before the constructor body runs, so the clock is already in force when the files are set
// up.
class RebootHandlingTest : public KVDeployment::Testing::StatusHandlerTest {
protected:
    RebootHandlingTest() {
        // Scheduled times are worked out in local time. tzset() makes the C library read the
        // changed variable, and without it the expected minutes could depend on the machine's
        // zone.
        setenv("TZ", "UTC", 1);
        tzset();
        std::filesystem::create_directories(Platform::MapPath(sandbox));
        // The tests pass the sandbox folder to the code, and the tool is started from there.
        // copy_file fails if the target exists, so each test needs a fresh root, and the folder
        // has to be made first.
        std::filesystem::copy_file(KVDEPLOY_REBOOT_TOOL, Platform::MapPath(sandbox + L"\\Vorlenta.exe"));
        handler = Install(KVDEPLOY_STATUS_HANDLER, L"C:\\Handlers\\Offline.dll");
    }

    // Returns the builder and not finished options, so that a test can add its own reboot settings
    // before Build().
    CNonCoreDeploymentOptions::Builder Options() {
        CNonCoreDeploymentOptions::Builder builder;
        builder.SetTaskFolderPath(kFolder);
        builder.SetOfflineStatusHandlerPath(handler);
        return builder;
    }
    // The reboot tool runs on its own: wait until it has logged its start.
    std::vector<nlohmann::json> ToolCalls(std::size_t expected) {
        // The result of the wait is ignored on purpose: after ten seconds the shorter list is
        // returned and the caller's size check fails with the real count. With expected 0 the
        // condition holds at the first look.
        Orvena::Testing::Eventually(
            [&] { return Orvena::Outside::ReadFakeCalls(root.Path(), "Vorlenta.exe").size() >= expected; },
            std::chrono::seconds(10), std::chrono::milliseconds(20));
        return Orvena::Outside::ReadFakeCalls(root.Path(), "Vorlenta.exe");
    }
    // The tool logs its start before it records the reboot request.
    bool RebootRequested() {
        const auto request = root.Path() / "boot" / "reboot-requested";
        return Orvena::Testing::Eventually([&] { return std::filesystem::exists(request); }, std::chrono::seconds(10),
                                           std::chrono::milliseconds(20));
    }
    const Platform::StoredTask* Find(const std::vector<Platform::StoredTask>& tasks, const wchar_t* format) {
        // Task names are the folder, a backslash and the format filled with the deployment id, so
        // two deployments do not share a task.
        const std::wstring name = kFolder + L"\\" + KVCore::CString::Format(format, kId.ToString(L"D"));
        for (const auto& task : tasks) {
            // The pointer leads into the caller's vector. Keep that vector alive while the task is
            // read; a temporary list is good for a null check only.
            if (task.name == name) return &task;
        }
        return nullptr;
    }

    // The space in the folder name makes the tests fail if a path is put on a command line without
    // quotes.
    std::wstring sandbox = L"C:\\KV\\Sand box";
    std::wstring handler;
    std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>(kInstant);
    // Declared after clock because it is built from it, and removed before it for the same reason.
    Platform::ScopedClock scopedClock{clock};
};

TEST_F(RebootHandlingTest, DialogArgumentsArriveWhole) {
    auto builder = Options();
    builder.SetRemoteDialogRequested(true);
    // A quote inside an argument has to be escaped on the command line, or the tool would receive
    // the title without it or split at the wrong place.
    builder.SetRemoteDialogTitleText(L"Say \"hi\"");
    builder.SetRemoteDialogCaptionText(L"Two words");
    LaunchProcessToPresentDialogBoxDuringPatchPeployments(builder.Build(), sandbox);
    const auto calls = ToolCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    const auto& arguments = calls[0]["arguments"];
    // The exact count catches a title or caption that was split at its space; the indexes below
    // rely on it.
    ASSERT_EQ(arguments.size(), 9u);
    EXPECT_EQ(arguments[4], "-showDlg");
    EXPECT_EQ(arguments[6], "Say \"hi\"");
    EXPECT_EQ(arguments[8], "Two words");
    EXPECT_FALSE(std::filesystem::exists(root.Path() / "boot" / "reboot-requested"));
}

TEST_F(RebootHandlingTest, PreDeploymentRebootOnlyOnTheFirstLaunch) {
    auto builder = Options();
    builder.SetPreDeploymentVorlentaOptions(Example());
    const CNonCoreDeploymentOptions options = builder.Build();
    // This launch is already the one that follows the pre-deployment reboot. Going through the
    // reboot again would loop, so the result is false and no task is stored.
    EXPECT_FALSE(DoOptionalPreDeployRebootProcessing(kId, options, CDeployLaunchContext{PreDeploymentReboot, 1},
                                                     L"p.zip", sandbox));
    EXPECT_TRUE(Platform::ListTasks().empty());

    // A default context means the first launch. The relaunch task has to be stored along with the
    // reboot request, since nothing else here would start the deployment again afterwards.
    EXPECT_TRUE(DoOptionalPreDeployRebootProcessing(kId, options, CDeployLaunchContext{}, L"p.zip", sandbox));
    EXPECT_NE(Find(Platform::ListTasks(), kDeployAfterPreDeployRebootJobName), nullptr);
    const auto calls = ToolCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["arguments"].back(), "-rb");
    EXPECT_TRUE(RebootRequested());
}

// Runs all option combinations in one root, so the tool log and handler reports grow from case to
// case and are compared by count.
TEST_F(RebootHandlingTest, PostDeploymentRebootRunsNowOrIsScheduled) {
    struct Case {
        const char* name;
        // With 1 the reboot takes place whatever the deployer says; with 3 it depends on
        // deployerRequested, as the first and fourth rows show.
        std::uint8_t rebootOption;
        bool deployerRequested;
        std::uint8_t scheduleOption;  // 2 time of day, 3 date
        std::int64_t secondsAhead;
        // Expected return value: true when the tool was started at once, false both when it was
        // scheduled and when no reboot was wanted.
        bool startedNow;
        int minutes;  // of the scheduled task; 0 none
    };
    // Less than a whole minute ahead counts as now for a date, but a time of day moves on to the
    // next day: 30 s ahead becomes 24 hours and 30 s, which is 1440 whole minutes. 120 s gives 2.
    const Case cases[] = {
        {"not asked for", 3, false, 1, 0, false, 0},
        {"now", 1, false, 1, 0, true, 0},
        {"time of day 30 s ahead is tomorrow", 1, false, 2, 30, false, 1440},
        {"time of day 2 min ahead", 3, true, 2, 120, false, 2},
        {"date 59 s ahead is now", 1, false, 3, 59, true, 0},
        {"date in the past is now", 1, false, 3, -3600, true, 0},
    };
    std::size_t started = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KVDeployment::Testing::DeployTraceCapture trace;
        auto builder = Options();
        builder.SetPostDeploymentVorlentaOptions(Example());
        builder.SetPostDeployRebootOption(c.rebootOption);
        // The clock is not moved during the test, so this time and the one read by the code under
        // test agree and the minute counts are exact.
        const KVCore::CDateTime at = KVCore::CDateTime::Now() + KVCore::CTimeSpan::FromSeconds(c.secondsAhead);
        if (c.scheduleOption == 2) {
            // A tick is 100 ns and a day has 864,000,000,000 of them, so the remainder is the time
            // since midnight. For 10:00:30 that is 360,300,000,000 ticks.
            builder.SetPostDeployRebootTod(KVCore::CTimeSpan(at.GetTicks() % 864'000'000'000));
        } else if (c.scheduleOption == 3) {
            builder.SetPostDeployRebootDateTime(KVCore::CDateTime(at.GetTicks(), KVCore::DateTimeKind::Unspecified),
                                                L"text");
        }
        const CNonCoreDeploymentOptions options = builder.Build();
        CDeployStatusReporter reporter(7, kId, options, sandbox, false);
        const std::size_t before = Reports(handler).size();
        EXPECT_EQ(ReportRemediationCompleteAndRunOrScheduleVorlenta(options, reporter, kId, sandbox,
                                                                    c.deployerRequested),
                  c.startedNow);
        const auto reports = Reports(handler);
        ASSERT_EQ(reports.size(), before + 1);
        // State 99 is expected when no reboot follows, and 34 when one does, whether it runs now
        // or is scheduled.
        EXPECT_EQ(reports.back()["fields"]["state"], c.rebootOption == 3 && !c.deployerRequested ? 99 : 34);
        // Raised before the call below, so that ToolCalls waits for the new start. Over the six
        // cases it goes 0, 1, 1, 1, 2, 3.
        if (c.startedNow) ++started;
        EXPECT_EQ(ToolCalls(started).size(), started);
        const auto tasks = Platform::ListTasks();
        const auto* task = Find(tasks, kVorlentaPostDeploymentJobName);
        if (c.minutes == 0) {
            EXPECT_EQ(task, nullptr);
        } else {
            ASSERT_NE(task, nullptr);
            EXPECT_EQ(task->definition.arguments, MakeVorlentaCommandLine(L"", Example(), false));
            EXPECT_THAT(trace.Messages(),
                        ::testing::Contains(KVCore::CString::Format(
                            L"Vorlenta.exe has been scheduled to run in %d minutes. ", c.minutes)));
            // Without this the next case would find the old task, and the 59 s case, which expects
            // none, would fail.
            DeleteScheduledTask(KVCore::CString::Format(kVorlentaPostDeploymentJobName, kId.ToString(L"D")), L"x",
                                kFolder);
        }
    }
}

TEST_F(RebootHandlingTest, ExternalRebootIsReportedAndRequested) {
    // Sets the handler's answer to the reboot request, and has to come before the call that
    // triggers it.
    Configure(handler, {{"results", {{"RequestExternalReboot", {50}}}}});
    auto builder = Options();
    const CNonCoreDeploymentOptions options = builder.Build();
    CDeployStatusReporter reporter(7, kId, options, sandbox, false);
    // Option 3 without a request from the deployer ends with the plain final state and no external
    // reboot.
    EXPECT_FALSE(ReportRemediationCompleteAndRebootRequired(reporter, 3, false));
    EXPECT_EQ(Reports(handler).back()["fields"]["state"], 99);
    EXPECT_TRUE(ReportRemediationCompleteAndRebootRequired(reporter, 1, false));
    const auto calls = Reports(handler);
    // The order matters: the state is reported first and the reboot is requested last, since the
    // machine may go down after the request.
    EXPECT_EQ(calls[calls.size() - 2]["fields"]["state"], 35);
    EXPECT_EQ(calls.back()["operation"], "RequestExternalReboot");
    // The finished report after the reboot waits in the sandbox's post-boot tasks.
    EXPECT_TRUE(std::filesystem::exists(Platform::MapPath(sandbox + L"\\PostBootTasks.xml")));
}

}  // namespace
}  // namespace KVDeploy
