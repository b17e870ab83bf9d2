/*
 * Checks how CSchedClt and CScheduler turn a requested start into a stored task, using Task
 * Scheduler 2.0, 1.0 job files or AT jobs. Tests work in their own platform root under a clock
 * that stands still, write settings that make a scheduler absent or failing, schedule something,
 * and read the store back. StartBootTasks and StartDueTasks then play the part of the machine and
 * start what was stored, while a small shell script leaves a record file showing that it ran and
 * with which arguments. The last test goes through the command-line tool instead.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "Lib/Scheduler/Scheduler.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVWin32/PEModule.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/PendingFileRenames.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/Process/Synchronization.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/WideText.h"

namespace {

namespace fs = std::filesystem;
using namespace Platform;
using Orvena::Testing::ReadFile;
using Orvena::Testing::RunProcess;
using Orvena::Testing::ScopedPlatformRoot;
using Orvena::Testing::TempDir;
using Orvena::Testing::WriteFile;
using scheduler::CScheduler;
using scheduler::CSchedClt;
using scheduler::TriggerInfo;

// 2026-03-01 10:00:00 UTC, a Sunday.
const auto kInstant = std::chrono::system_clock::time_point(std::chrono::seconds(1772359200));

// Gives each test a fresh platform root, a temporary folder and a clock fixed at kInstant, so
// expected times can be written as literals. Within one test, stored tasks and settings persist
// from block to block.
class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Local time has to equal UTC, or expected boundaries such as 10:05 would shift with the
        // zone of the machine running the tests. tzset makes the C library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
        // The script writes its working directory and then one argument per line. The braces send
        // all of it through one redirection, so a later run overwrites the record instead of
        // adding to it.
        WriteFile(temp.Path() / "record.sh",
                  "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > \"" + (temp.Path() / "record").string() +
                      "\"\n");
    }
    // The text is the complete settings: a caller repeats the lines that should still hold, as
    // Deletion does when it adds fail=Delete to v2=absent.
    void Settings(const std::string& text) { WriteFile(root.Path() / "machine" / "taskscheduler", text); }

    // Builds a new client at each call, so scheduling with one and deleting with another shows
    // that the task is found again without state kept in the object. The quoted argument contains
    // a space to show that quoting survives up to the started program.
    CSchedClt Client(const std::wstring& name = L"Relaunch {1}") {
        CSchedClt client(L"\\Orvena\\Deploy", L"KVPackageDeployer", name, L"relaunch after reboot");
        client.application = L"/bin/sh";
        client.arguments = L"\"" + FromUtf8((temp.Path() / "record.sh").string()) + L"\" /relaunch \"two words\"";
        return client;
    }

    // Reads a 2.0 task back through the service, independently of the client under test. The
    // checks are EXPECT because ASSERT needs a function returning void; without the folder the
    // result is an empty definition.
    static TaskDefinition Task(const std::wstring& folder, const std::wstring& name) {
        std::shared_ptr<TaskService> service;
        EXPECT_EQ(CreateTaskService(service), S_OK);
        EXPECT_EQ(service->Connect(L""), S_OK);
        std::shared_ptr<TaskFolder> taskFolder;
        TaskDefinition definition;
        EXPECT_EQ(service->GetFolder(folder, taskFolder), S_OK);
        if (taskFolder) {
            EXPECT_EQ(taskFolder->GetTask(name, definition), S_OK);
        }
        return definition;
    }

    fs::path Jobs() const { return root.Path() / "drive_c" / "Windows" / "Tasks"; }

    // Waits for every started program and expects all of them started.
    static void WaitAll(std::vector<StartedTask> started) {
        for (auto& task : started) {
            EXPECT_EQ(task.error, 0u) << ToUtf8(task.name);
            // The handles belong to this function, which closes them after the wait. The script
            // writes its record in its own time, so a test may look at the record only after this
            // wait.
            if (task.process) {
                WaitForSingleObject(task.process, INFINITE);
                CloseHandle(task.process);
            }
        }
    }

    // The test program's own folder, expected as the working directory of a task for which the
    // client names none.
    std::string ExeFolder() const {
        return ToUtf8(KVCore::IO::CPath::GetDirectoryName(KVWin32::CPEModule::GetModuleFileNameW()));
    }

    ScopedPlatformRoot root;
    TempDir temp;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kInstant);
    // Initialised from clock, so it must stay declared after it. Destruction runs in reverse
    // order, which ends this object while the fixture still holds the clock.
    ScopedClock scopedClock{clock};
};

TEST_F(SchedulerTest, AtRebootStoresABootTaskThatTheSimulatedBootStarts) {
    EXPECT_TRUE(Client().ScheduleAtReboot());
    const TaskDefinition task = Task(L"\\Orvena\\Deploy", L"Relaunch {1}");
    EXPECT_EQ(task.author, L"KVPackageDeployer");
    EXPECT_EQ(task.description, L"relaunch after reboot");
    // ASSERT ends the test here; indexing an empty list in the next lines would be undefined.
    ASSERT_EQ(task.triggers.size(), 1u);
    EXPECT_EQ(task.triggers[0].type, TASK_TRIGGER_BOOT);
    EXPECT_EQ(task.triggers[0].delay, L"PT0S");
    EXPECT_EQ(task.path, L"/bin/sh");
    // The client set only the application and its arguments. The folder, account, run level and
    // idle limit checked from here on are values the scheduler filled in.
    EXPECT_EQ(ToUtf8(task.workingDirectory), ExeFolder());
    EXPECT_EQ(task.userId, L"SYSTEM");
    EXPECT_EQ(task.logonType, TASK_LOGON_SERVICE_ACCOUNT);
    EXPECT_EQ(task.runLevel, TASK_RUNLEVEL_HIGHEST);
    EXPECT_TRUE(task.startWhenAvailable);
    EXPECT_TRUE(task.allowDemandStart);
    EXPECT_EQ(task.idleWaitTimeout, L"PT1M");

    WaitAll(StartBootTasks());
    // The record holds the working directory and then the arguments; "two words" is a single line
    // because its quotes reached the shell.
    EXPECT_EQ(ReadFile(temp.Path() / "record"), ExeFolder() + "\n/relaunch\ntwo words\n");
}

TEST_F(SchedulerTest, MinutesFromNowRunsOnceWhenDueAndGoesAfterExpiry) {
    EXPECT_TRUE(Client().ScheduleMinutesFromNow(5));
    const TaskDefinition task = Task(L"\\Orvena\\Deploy", L"Relaunch {1}");
    ASSERT_EQ(task.triggers.size(), 1u);
    EXPECT_EQ(task.triggers[0].type, TASK_TRIGGER_TIME);
    EXPECT_EQ(task.triggers[0].startBoundary, L"2026-03-01T10:05:00");
    // Start, end and removal are five minutes apart: 10:05, 10:10, and 10:15 once the PT5M after
    // the end has passed.
    EXPECT_EQ(task.triggers[0].endBoundary, L"2026-03-01T10:10:00");
    EXPECT_EQ(task.deleteExpiredTaskAfter, L"PT5M");

    std::vector<std::wstring> removed;
    EXPECT_TRUE(StartDueTasks(L"2026-03-01T10:04", &removed)->empty());
    auto started = *StartDueTasks(L"2026-03-01T10:05", &removed);
    EXPECT_EQ(started.size(), 1u);
    WaitAll(std::move(started));
    EXPECT_TRUE(fs::exists(temp.Path() / "record"));
    // A minute after its run the one-time trigger does not fire again, yet the task stays stored,
    // since it has not expired.
    EXPECT_TRUE(StartDueTasks(L"2026-03-01T10:06", &removed)->empty());
    EXPECT_TRUE(removed.empty());
    // 10:10 plus five minutes: this pass removes the task and reports its full path.
    StartDueTasks(L"2026-03-01T10:15", &removed);
    EXPECT_EQ(removed, std::vector<std::wstring>{L"\\Orvena\\Deploy\\Relaunch {1}"});
    EXPECT_TRUE(ListTasks().empty());
}

TEST_F(SchedulerTest, WithoutTaskScheduler2AJob1ReplacesTheOneOfTheSameName) {
    Settings("v2=absent\n");
    std::shared_ptr<JobScheduler> jobs;
    ASSERT_EQ(CreateJobScheduler(jobs), S_OK);
    // The older job runs /bin/false, so a leftover can be told from the new job, which runs
    // /bin/sh. One entry in the list afterwards means it was replaced, not joined.
    JobDefinition older;
    older.application = L"/bin/false";
    older.triggers.push_back(TASK_TRIGGER{});
    ASSERT_EQ(jobs->Save(L"Relaunch {1}", older), S_OK);

    EXPECT_TRUE(Client().ScheduleAtReboot());
    const auto tasks = ListTasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].kind, StoredTask::Kind::Job1);
    EXPECT_EQ(tasks[0].name, L"Relaunch {1}.job");
    EXPECT_EQ(tasks[0].job.application, L"/bin/sh");
    EXPECT_EQ(tasks[0].job.creator, L"KVPackageDeployer");
    ASSERT_EQ(tasks[0].job.triggers.size(), 1u);
    EXPECT_EQ(tasks[0].job.triggers[0].TriggerType, TASK_EVENT_TRIGGER_AT_SYSTEMSTART);
    EXPECT_EQ(tasks[0].job.triggers[0].cbTriggerSize, 48);
    WaitAll(StartBootTasks());
    EXPECT_TRUE(fs::exists(temp.Path() / "record"));
}

TEST_F(SchedulerTest, WithNeitherSchedulerAnAtJobTakesTheJobsName) {
    Settings("v2=absent\nv1=absent\n");
    CSchedClt client = Client();
    EXPECT_TRUE(client.ScheduleMinutesFromNow(5));
    // Version 0 means that the AT interface took the job.
    EXPECT_EQ(client.Engine().interfaceVersion, 0);
    const auto tasks = ListTasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].kind, StoredTask::Kind::AtJob);
    // Submitted AT jobs get numbered file names such as At8.job; finding the job's own name here
    // shows that the file was renamed afterwards.
    EXPECT_EQ(tasks[0].name, L"Relaunch {1}.job");
    EXPECT_EQ(tasks[0].nextRun, L"2026-03-01T10:05:00");
    // An AT job has one command text, so application and arguments are joined by a space.
    EXPECT_EQ(tasks[0].command, L"/bin/sh " + client.arguments);

    std::vector<std::wstring> removed;
    // The AT job is removed in the same pass that starts it, unlike the 2.0 task, which stays
    // until it expires.
    WaitAll(*StartDueTasks(L"2026-03-01T10:05", &removed));
    EXPECT_EQ(removed, std::vector<std::wstring>{L"Relaunch {1}.job"});
    EXPECT_TRUE(fs::exists(temp.Path() / "record"));
}

TEST_F(SchedulerTest, TheLatestAtJobFileIsRenamed) {
    Settings("v2=absent\nv1=absent\n");
    // A job that is already there under number 7. The new one gets number 8, and the renaming has
    // to pick that file and leave this one alone.
    WriteFile(Jobs() / "At7.job", "{\"kind\":\"at\",\"command\":\"other\",\"nextRun\":\"2026-03-01T11:00:00\"}");
    // Creation times are kept to the second; the submitted job must be the later one.
    ::sleep(1);
    CSchedClt client = Client();
    EXPECT_TRUE(client.ScheduleMinutesFromNow(5));
    EXPECT_TRUE(fs::exists(Jobs() / "At7.job"));
    EXPECT_TRUE(fs::exists(Jobs() / "Relaunch {1}.job"));
    EXPECT_EQ(client.Engine().atJobId, 8u);
}

TEST_F(SchedulerTest, FailuresThatEndScheduling) {
    {
        // A 2.0 scheduler that is present but failing does not count as absent: the call throws
        // and no older scheduler is tried.
        Settings("v2=failing\n");
        try {
            Client().ScheduleMinutesFromNow(5);
            // FAIL returns from the test, so it is reached only if the call did not throw.
            FAIL();
        } catch (const KVCore::CInvalidOperationException& e) {
            EXPECT_EQ(e.GetMessage(), L"Task 2.0 scheduler exists, but unable to connect to it");
        }
        EXPECT_TRUE(ListTasks().empty());
    }
    {
        // With only AT left, a start at boot cannot be arranged, and the call throws instead of
        // storing a job for some time of day.
        Settings("v2=absent\nv1=absent\n");
        try {
            Client().ScheduleAtReboot();
            FAIL();
        } catch (const KVCore::CInvalidOperationException& e) {
            EXPECT_EQ(e.GetMessage(), L"ScheduleAtReboot CScheduler.AddJob() Failed");
        }
        EXPECT_TRUE(ListTasks().empty());
    }
    {
        // The AT service refusing the job is a failure whatever the start time was.
        Settings("v2=absent\nv1=absent\nat=failing\n");
        // Minus ten minutes puts the start at 09:50, already past on the fixed clock.
        EXPECT_THROW(Client().ScheduleMinutesFromNow(-10), KVWin32::CWin32Exception);
    }
}

TEST_F(SchedulerTest, RunImmediatelyUsesARegistrationTriggerWith2AndAnExplicitRunWith1) {
    {
        CSchedClt client = Client(L"Now2");
        // The flag overrides the requested time: despite the 60 minutes, the trigger fires on
        // registration, so storing the task also starts it.
        client.Engine().runImmediately = true;
        EXPECT_TRUE(client.ScheduleMinutesFromNow(60));
        const TaskDefinition task = Task(L"\\Orvena\\Deploy", L"Now2");
        ASSERT_EQ(task.triggers.size(), 1u);
        EXPECT_EQ(task.triggers[0].type, TASK_TRIGGER_REGISTRATION);
        // One day after the clock's 10:00; the 60 minutes play no part in it.
        EXPECT_EQ(task.triggers[0].endBoundary, L"2026-03-02T10:00:00");
        // The start happens while the task is being registered and yields no process handle to
        // wait on, so the test polls for the record for up to five seconds.
        EXPECT_TRUE(Orvena::Testing::Eventually([&] { return fs::exists(temp.Path() / "record"); },
                                                std::chrono::seconds(5), std::chrono::milliseconds(10)));
        fs::remove(temp.Path() / "record");
    }
    {
        // Saving the 1.0 job still works and only running it fails, so the change to AT comes
        // after a job has already been stored.
        Settings("v2=absent\nfail=Run\n");
        CSchedClt client = Client(L"Now1");
        client.Engine().runImmediately = true;
        EXPECT_TRUE(client.ScheduleMinutesFromNow(60));
        // The stored 1.0 job did not run, so an AT job was submitted and took the job's name.
        EXPECT_EQ(client.Engine().interfaceVersion, 0);
        const auto tasks = ListTasks();
        // Two entries and not three: the AT job has taken the place of the 1.0 job of the same
        // name.
        ASSERT_EQ(tasks.size(), 2u);  // with the 2.0 task above
        EXPECT_EQ(tasks[0].name, L"Now1.job");
        EXPECT_EQ(tasks[0].kind, StoredTask::Kind::AtJob);
        EXPECT_EQ(tasks[0].nextRun, L"2026-03-01T11:00:00");  // the job's own trigger
    }
}

TEST_F(SchedulerTest, AFolderReportedBothPresentAndMissingIsCreatedLevelByLevel) {
    fs::create_directories(root.Path() / "drive_c" / "Windows" / "System32" / "Tasks" / "Orvena" / "Deploy");
    // The folder exists on disk, but GetFolder is made to report 0x80070002, file not found.
    // Creating its levels then meets folders that are already there, which must not make
    // scheduling fail.
    Settings("fail=GetFolder 0x80070002 1\n");
    EXPECT_TRUE(Client().ScheduleAtReboot());
    EXPECT_EQ(Task(L"\\Orvena\\Deploy", L"Relaunch {1}").author, L"KVPackageDeployer");
}

TEST_F(SchedulerTest, APastStartBecomesNowPlusTheDelay) {
    // The start is 09:00, an hour before the clock. A delay of 10 gives 10:10, while a delay of 0
    // still leaves three minutes and gives 10:03.
    for (const int delay : {0, 10}) {
        // An empty folder name puts the task in the root folder, where it is looked up as "\\"
        // below.
        CScheduler engine(L"");
        engine.jobName = L"Past" + std::to_wstring(delay);
        engine.application = L"/bin/true";
        engine.local = true;
        engine.delayMinutes = delay;
        TriggerInfo trigger{};
        trigger.type = scheduler::kTriggerOnce;
        trigger.wBeginYear = 2026;
        trigger.wBeginMonth = 3;
        trigger.wBeginDay = 1;
        trigger.wStartHour = 9;
        engine.triggers.push_back(trigger);
        EXPECT_TRUE(engine.AddJob());
        EXPECT_EQ(engine.pastStartStatus, -1);
        const TaskDefinition task = Task(L"\\", engine.jobName);
        ASSERT_EQ(task.triggers.size(), 1u);
        EXPECT_EQ(task.triggers[0].startBoundary, delay == 0 ? L"2026-03-01T10:03:00" : L"2026-03-01T10:10:00");
    }
}

TEST_F(SchedulerTest, TriggersInAtForm) {
    struct Case {
        std::int32_t type;
        std::uint16_t day, hour, minute, daysOfWeek;
        std::uint32_t days;
        std::uint32_t minutesOfDay, daysOfMonth;
        std::uint8_t atDaysOfWeek;
    };
    // Each row holds the trigger's fields, then the expected AT values. In the first, 1:02 becomes
    // minute 62 and day 4 sets bit 3. Trigger weekdays start with Sunday in bit 0 but AT weekdays
    // with Monday, so 0x03 becomes 0x40 plus 0x01. The monthly trigger passes its day mask on
    // unchanged, the registration trigger yields zeros whatever its fields say, and the boot
    // trigger keeps only its time, 12:30 or 750 minutes.
    const Case cases[] = {
        {scheduler::kTriggerWeekly, 4, 1, 2, 0x03, 0, 62, 1u << 3, 0x41},   // Sunday and Monday
        {scheduler::kTriggerOnce, 31, 0, 0, 0, 0, 0, 1u << 30, 0},           // the 31st
        {scheduler::kTriggerMonthlyDate, 0, 23, 59, 0, 0x5, 1439, 0x5, 0},
        {scheduler::kTriggerRegistration, 5, 12, 30, 0x7F, 0, 0, 0, 0},
        {scheduler::kTriggerBoot, 5, 12, 30, 0, 0, 750, 0, 0},
    };
    for (const auto& c : cases) {
        TriggerInfo t{};
        t.type = c.type;
        t.wBeginYear = 2026;
        t.wBeginMonth = 3;
        t.wBeginDay = c.day;
        t.wStartHour = c.hour;
        t.wStartMinute = c.minute;
        t.rgfDaysOfTheWeek = c.daysOfWeek;
        t.rgfDays = c.days;
        const auto at = scheduler::ToAtValues(t);
        EXPECT_EQ(at.minutesOfDay, c.minutesOfDay) << c.type;
        EXPECT_EQ(at.daysOfMonth, c.daysOfMonth) << c.type;
        EXPECT_EQ(at.daysOfWeek, c.atDaysOfWeek) << c.type;
    }
}

TEST_F(SchedulerTest, AtJobsAroundMidnightAndAMonthOut) {
    Settings("v2=absent\nv1=absent\n");
    clock->Advance(std::chrono::hours(13) + std::chrono::minutes(59));  // 23:59
    CScheduler engine(L"");
    engine.jobName = L"Late";
    engine.application = L"/bin/true";
    engine.local = true;
    TriggerInfo registration{};
    registration.type = scheduler::kTriggerRegistration;
    registration.wBeginYear = 2026;
    registration.wBeginMonth = 3;
    registration.wBeginDay = 1;
    EXPECT_TRUE(engine.ScheduleATTypeJob(registration, 2026, 3, 0, 0, 0, 0));
    const std::string late = ReadFile(Jobs() / ("At" + std::to_string(engine.atJobId) + ".job"));
    // 120000 milliseconds after midnight is 00:02, three minutes after 23:59: the time wraps into
    // the next day instead of passing 24 hours.
    EXPECT_NE(late.find("\"jobTime\": 120000"), std::string::npos) << late;
    EXPECT_NE(late.find("\"flags\": 8"), std::string::npos) << late;

    // inDays(29) is 30 March, while inDays(31) asks for 32 March, which the calendar turns into 1
    // April, both at 23:59.
    auto inDays = [&](int days) {
        TriggerInfo t{};
        t.type = scheduler::kTriggerOnce;
        t.wBeginYear = 2026;
        t.wBeginMonth = 3;
        t.wBeginDay = static_cast<std::uint16_t>(1 + days);  // normalised by the calendar
        t.wStartHour = 23;
        t.wStartMinute = 59;
        return t;
    };
    // An AT job stores days of the month without naming a month, so a start too far ahead could
    // run a month early. 29 days are accepted; 31 are refused, also by ScheduleWithATInterface.
    EXPECT_TRUE(engine.IsTimeLessThanOneMonthOut(inDays(29)));
    EXPECT_FALSE(engine.IsTimeLessThanOneMonthOut(inDays(31)));
    EXPECT_FALSE(engine.ScheduleWithATInterface(inDays(31)));
}

TEST_F(SchedulerTest, TheTargetsWholeZoneOffsetIsApplied) {
    struct Case {
        const char* zone;
        std::uint32_t minutes;  // at 10:00 UTC
        int hour, minute;
    };
    // Offsets with a half hour expose any rounding to whole hours: 10:00 UTC is 15:30 at +5:30,
    // minute 930, and 00:30 at -9:30, minute 30.
    for (const Case& c : {Case{"Asia/Kolkata", 15 * 60 + 30, 15, 30}, Case{"Pacific/Marquesas", 30, 0, 30}}) {
        // This is the zone of the target machine; the test process itself stays on UTC.
        WriteFile(root.Path() / "machine" / "timezone", c.zone);
        CScheduler engine(L"");
        engine.local = true;
        std::uint32_t minutes = 0;
        ASSERT_TRUE(engine.MinutesSinceMidnight(minutes));
        EXPECT_EQ(minutes, c.minutes) << c.zone;
        std::tm now{};
        ASSERT_TRUE(engine.GetTodayDateTime(0, now));
        EXPECT_EQ(now.tm_hour, c.hour) << c.zone;
        EXPECT_EQ(now.tm_min, c.minute) << c.zone;
    }
}

TEST_F(SchedulerTest, ALongAtCommandIsRefusedNotCut) {
    Settings("v2=absent\nv1=absent\n");
    CSchedClt client = Client();
    // A shortened command would run something other than what was asked for, so the call must
    // throw and leave no job behind.
    client.arguments = std::wstring(300, L'x');
    EXPECT_THROW(client.ScheduleMinutesFromNow(5), KVWin32::CWin32Exception);
    EXPECT_TRUE(ListTasks().empty());
}

TEST_F(SchedulerTest, Deletion) {
    EXPECT_TRUE(Client().ScheduleAtReboot());
    EXPECT_TRUE(Client().DeleteJob());
    EXPECT_TRUE(ListTasks().empty());
    try {
        Client(L"Unknown").DeleteJob();
        FAIL();
    } catch (const KVCore::CInvalidOperationException& e) {
        EXPECT_EQ(e.GetMessage(), L"NativeOS scheduler: Failed to delete jobName='Unknown'.");
    }
    // 2.0 failing to delete tries nothing else.
    EXPECT_TRUE(Client().ScheduleAtReboot());
    // The exception and the one remaining task together show that a failed 2.0 deletion leaves the
    // store as it was.
    Settings("fail=DeleteTask\n");
    EXPECT_THROW(Client().DeleteJob(), KVCore::CInvalidOperationException);
    EXPECT_EQ(ListTasks().size(), 1u);
    // 1.0 failing to delete: the job file goes instead.
    Settings("v2=absent\n");
    EXPECT_TRUE(Client().ScheduleAtReboot());
    Settings("v2=absent\nfail=Delete\n");
    EXPECT_TRUE(Client().DeleteJob());
    // The 2.0 task from the previous step is still stored, so the check looks at the job file and
    // not at the length of the list.
    EXPECT_FALSE(fs::exists(Jobs() / "Relaunch {1}.job"));
}

TEST_F(SchedulerTest, APasswordDecidesTheLogonAndIsStoredNowhere) {
    CScheduler engine(L"Creds");
    engine.jobName = L"WithPassword";
    engine.application = L"/bin/true";
    engine.local = true;
    engine.account = L"deployer";
    engine.password = KVCore::Security::Cryptography::CProtectedString(L"s3cret-Pa55");
    TriggerInfo boot{};
    boot.type = scheduler::kTriggerBoot;
    engine.triggers.push_back(boot);
    EXPECT_TRUE(engine.AddJob());
    // The name given to the constructor has no leading backslash; the task ends up in the folder
    // "\\Creds".
    const TaskDefinition task = Task(L"\\Creds", L"WithPassword");
    EXPECT_EQ(task.userId, L"deployer");
    EXPECT_EQ(task.logonType, TASK_LOGON_PASSWORD);
    // Searches the files below the root for just the beginning of the password, so a shortened
    // copy would be found too.
    for (const auto& entry : fs::recursive_directory_iterator(root.Path())) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(ReadFile(entry.path()).find("s3cret"), std::string::npos) << entry.path();
        }
    }

    // Credentials requested without a password lead to the SYSTEM account, even though account
    // still names another user. The second AddJob also has to overwrite the first task, or the old
    // logon would be read back.
    engine.password = {};
    engine.useCredentials = true;
    EXPECT_TRUE(engine.AddJob());
    const TaskDefinition system = Task(L"\\Creds", L"WithPassword");
    EXPECT_EQ(system.userId, L"SYSTEM");
    EXPECT_EQ(system.logonType, TASK_LOGON_SERVICE_ACCOUNT);
}

TEST_F(SchedulerTest, TheToolBootsTheMachine) {
    EXPECT_TRUE(Client().ScheduleAtReboot());
    WriteFile(root.Path() / "drive_c" / "old.txt", "x");
    // The empty second name asks for deletion at the next boot rather than a rename.
    ASSERT_EQ(AddPendingFileRename({L"C:\\old.txt", L""}), 0u);
    WriteFile(root.Path() / "boot" / "reboot-requested", "by test\n");
    // The tool is a separate process: it finds the test's state only on disk, through
    // PLATFORM_ROOT, and does not share the fixed clock.
    const auto result = RunProcess(ORV_TASK_SCHEDULER_TOOL, {"boot", "--wait"}, {{"PLATFORM_ROOT", root.Path().string()}});
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    // The output follows the order of the boot: the reason taken from the request file, then the
    // pending file operations, then the boot tasks.
    EXPECT_TRUE(std::regex_search(result.output, std::regex("^reboot by test\ndelete C:\\\\old.txt error=0\n"
                                                            "started \\\\Orvena\\\\Deploy\\\\Relaunch \\{1\\} pid=[0-9]+ exit=0\n$")))
        << result.output;
    EXPECT_FALSE(fs::exists(root.Path() / "drive_c" / "old.txt"));
    EXPECT_FALSE(fs::exists(root.Path() / "boot" / "reboot-requested"));
    EXPECT_TRUE(fs::exists(temp.Path() / "record"));

    const auto list = RunProcess(ORV_TASK_SCHEDULER_TOOL, {"list"}, {{"PLATFORM_ROOT", root.Path().string()}});
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(list.output.rfind("task\t\\Orvena\\Deploy\\Relaunch {1}\tboot\t/bin/sh ", 0), 0u) << list.output;
}

}  // namespace
