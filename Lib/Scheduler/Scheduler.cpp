// The scheduler engine: task scheduler first, AT service as the fallback.
#include "Lib/Scheduler/Scheduler.h"

#include <time.h>

#include <algorithm>

#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Lib/MachineUtils/MachineUtils.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/NetApi/NetApi.h"
#include "Platform/Windows/System/LastError.h"

namespace scheduler {
namespace {

using KVCore::Diagnostics::TraceEventKind;
using KVCore::Diagnostics::TraceSources::Scheduler;
using namespace Platform;

// Lower limit for a start that is moved to shortly after now: a `delayMinutes` of 0 becomes 3,
// while 10 stays 10.
constexpr std::int32_t kMinimumDelayMinutes = 3;
// A month counts as 30 days: 30 * 86,400 seconds.
constexpr std::int64_t kOneMonthSeconds = 2'592'000;
// A longer command line is refused: cut short, it would run something else.
constexpr std::size_t kMaxAtCommand = 255;

// Releases a NetApi buffer however the function leaves.
struct NetBuffer {
    // Tod() reads through this pointer, so it may be called only after NetRemoteTOD has succeeded.
    // Keep the struct a plain local: a copy would free the same buffer twice.
    BYTE* data = nullptr;
    ~NetBuffer() { NetApiBufferFree(data); }
    const TIME_OF_DAY_INFO& Tod() const { return *reinterpret_cast<const TIME_OF_DAY_INFO*>(data); }
};

// "h:mm AM" on a 12-hour clock.
std::wstring TwelveHour(std::uint32_t minutesOfDay) {
    // Hours 0 and 12 are both written as 12: minute 0 gives "12:00 AM", 720 gives "12:00 PM" and
    // 785 gives "1:05 PM".
    const std::uint32_t hour = (minutesOfDay / 60) % 24;
    return KVCore::CString::Format(L"%u:%02u %s", static_cast<unsigned int>(hour % 12 == 0 ? 12 : hour % 12),
                                   static_cast<unsigned int>(minutesOfDay % 60), hour < 12 ? L"AM" : L"PM");
}

// A new trigger of `type` at the date and time of `time`, every other field zero.
TriggerInfo TriggerAt(std::int32_t type, const std::tm& time) {
    TriggerInfo trigger{};
    trigger.type = type;
    // std::tm counts years from 1900 and months from 0, so 125 and 0 become 2025 and 1.
    trigger.wBeginYear = static_cast<std::uint16_t>(time.tm_year + 1900);
    trigger.wBeginMonth = static_cast<std::uint16_t>(time.tm_mon + 1);
    trigger.wBeginDay = static_cast<std::uint16_t>(time.tm_mday);
    trigger.wStartHour = static_cast<std::uint16_t>(time.tm_hour);
    trigger.wStartMinute = static_cast<std::uint16_t>(time.tm_min);
    return trigger;
}

// Joins the two halves into one 64-bit number before comparing. Equal times are not later, so
// RenameTask keeps the first of two files created at the same moment.
bool Later(const FILETIME& a, const FILETIME& b) {
    const auto ticks = [](const FILETIME& t) { return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return ticks(a) > ticks(b);
}

}  // namespace

// Reduces a trigger to what the AT service can express: a minute of the day and two day masks.
// Year and month are carried along only for the check against the past. Types not named in the
// switch leave both masks as AtValues initializes them.
AtValues ToAtValues(const TriggerInfo& t) {
    AtValues values;
    values.year = t.wBeginYear;
    values.month = t.wBeginMonth;
    // 13:30 becomes 13 * 60 + 30 = 810.
    values.minutesOfDay = static_cast<std::uint32_t>(t.wStartHour) * 60 + t.wStartMinute;
    // Bit 0 stands for day 1, so day 15 gives 1 << 14. Day 0 means no date and is caught first,
    // because a shift by -1 is undefined.
    const std::uint32_t beginDayBit = t.wBeginDay == 0 ? 0 : 1u << (t.wBeginDay - 1);
    switch (t.type) {
        case kTriggerRegistration: values.minutesOfDay = 0; break;
        case kTriggerOnce:
        case 1: values.daysOfMonth = beginDayBit; break;
        case kTriggerWeekly:
        case kTriggerMonthlyDow:
            values.daysOfMonth = beginDayBit;
            // Triggers keep Sunday in bit 0, while AT keeps Monday there and Sunday in bit 6. The
            // mask is rotated by one: Sunday and Monday, 0x03, become 0x01 | 0x40 = 0x41.
            values.daysOfWeek = static_cast<std::uint8_t>((t.rgfDaysOfTheWeek >> 1) | ((t.rgfDaysOfTheWeek & 1) ? 0x40 : 0));
            break;
        // `rgfDays` is already a mask with one bit per day of the month, so it is taken over
        // unchanged.
        case kTriggerMonthlyDate: values.daysOfMonth = t.rgfDays; break;
        default: break;
    }
    return values;
}

CScheduler::CScheduler(std::wstring taskFolderPath_) : taskFolderPath(std::move(taskFolderPath_)) {}
CScheduler::~CScheduler() = default;

// Tries the task scheduler first and, if that does not end in success, submits the triggers one by
// one to the AT service. Exceptions from the task scheduler do not leave this method; they lead to
// the fallback. The settings and triggers must be filled in before the call.
bool CScheduler::AddJob() {
    success = false;
    if (useTaskScheduler) {
        // Without a choice by the caller, a given account selects credentials and an empty one
        // selects the local system account.
        if (!useCredentials) {
            if (!account.empty())
                useCredentials = true;
            else
                useLocalSystem = true;
        }
        const bool localMachine = local || targetMachine.empty();
        KV_TRACE(Scheduler(), TraceEventKind::Verbose, localMachine ? L"AddJob A. local machine" : L"AddJob A. remote machine");
        // The task of an earlier call is released before a new connection is made.
        task.reset();
        task = CTask::CreateTask(localMachine ? std::wstring() : targetMachine, interfaceVersion, taskFolderPath);
        // A missing or unconnected task, or interface 0, skips this whole block and leaves the job
        // to the AT part.
        if (task && task->IsConnected() && interfaceVersion != 0) {
            try {
                if (CreateTask()) {
                    bool saved = false;
                    // Local system is tested first, so it wins when both flags are set.
                    // Credentials without an account save nothing, and `success` stays false.
                    if (useLocalSystem) {
                        saved = task->SaveJob(L"", {});
                        KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"Using the local system account");
                    } else if (useCredentials && !account.empty()) {
                        saved = task->SaveJob(account, password);
                        KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"Using the passed in credentials");
                    } else if (useCredentials) {
                        KV_TRACE(Scheduler(), TraceEventKind::Error,
                                 L"Scheduler is not set to use local system and use credentials are set with no credentials");
                    }
                    if (saved) {
                        // Under interface 2 the registration trigger from CreateTrigger starts the
                        // job when it is saved. Under others the saved job must be started here,
                        // and if that fails `success` stays false and AT is tried.
                        if (interfaceVersion != 2 && runImmediately) {
                            if (task->RunJob()) {
                                KV_TRACE(Scheduler(), TraceEventKind::Information, L"Ran immediate job.");
                                success = true;
                            }
                        } else {
                            success = true;
                        }
                    }
                }
            } catch (const KVCore::CException& e) {
                KV_TRACE(Scheduler(), TraceEventKind::Error, L"AddJob task exception: %s.", e.GetMessage().c_str());
            }
        }
    }
    if (!success) {
        for (const auto& trigger : triggers) {
            // AT starts jobs at a time of day and has no notion of a system start.
            if (trigger.type == kTriggerBoot) continue;
            if (ScheduleWithATInterface(trigger)) {
                // Marks the job as one that AT holds. DeleteJob then does not stop at its
                // interface 2 checks and can go on to the .job file.
                interfaceVersion = 0;
                success = true;
            } else {
                // A failed submission is never reported as scheduled, whatever the start was.
                KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"NOT SuccessfullyScheduled with with 1.0 or 2.0, using AT");
                KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"failed scheduling using AT");
                // The result follows the last trigger tried: if the first is accepted and the
                // second refused, the answer is false.
                success = false;
            }
        }
    }
    return success;
}

// Fills in the job but does not save it; AddJob does that only after a true result. One trigger
// that cannot be created therefore keeps the whole job from being saved. `task` must be set before
// the call.
bool CScheduler::CreateTask() {
    if (triggers.empty()) {
        KV_TRACE(Scheduler(), TraceEventKind::Error, L"No triggers defined for task.");
        return false;
    }
    // The job has to exist before registration data, action and triggers can be attached to it.
    task->CreateJob(jobName);
    task->SetRegistration(creator, comment);
    if (!application.empty()) task->SetAction(application, arguments, workingDirectory);
    for (const auto& trigger : triggers)
        if (!CreateTrigger(trigger)) return false;
    return true;
}

// Hands on one of three triggers: one that fires on registration for an immediate run, a single
// run shortly after now when a requested start has passed, or the trigger as given. Returns false
// when the target's clock cannot be read or the task throws.
bool CScheduler::CreateTrigger(const TriggerInfo& trigger) {
    KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"Creating trigger type %d.", static_cast<int>(trigger.type));
    try {
        // Works on a copy, so `triggers` keeps the requested times for the AT fallback.
        TriggerInfo handed = trigger;
        if (runImmediately) {
            std::tm now{};
            if (!GetTodayDateTime(0, now)) return false;
            handed = TriggerAt(kTriggerRegistration, now);
        } else {
            const AtValues at = ToAtValues(trigger);
            if (isTimeInPast(at.year, at.month, at.minutesOfDay, at.daysOfMonth, trigger.type)) {
                std::tm later{};
                // With a `delayMinutes` of 0 and 10:00 on the target, the new start is 10:03.
                if (!GetTodayDateTime(std::max(delayMinutes, kMinimumDelayMinutes), later)) return false;
                handed = TriggerAt(kTriggerOnce, later);
            }
        }
        task->CreateTrigger(handed);
        return true;
    } catch (const KVCore::CException& e) {
        KV_TRACE(Scheduler(), TraceEventKind::Error, L"CreateTrigger task exception: %s.", e.GetMessage().c_str());
        return false;
    }
}

// `daysOfMonth` is the bit mask from ToAtValues, not a day number. A true answer also sets
// `pastStartStatus` to -1 and traces both times.
bool CScheduler::isTimeInPast(std::uint16_t year, std::uint16_t month, std::uint32_t minutesOfDay,
                              std::uint32_t daysOfMonth, std::int32_t type) {
    // Only a single run can be missed for good; a repeating trigger has a next occurrence, so its
    // begin date is not checked.
    if (type != kTriggerOnce) return false;
    if (!MachineUtils::CMachineTime::IsTimeInThePast(ClockMachine(), local, year, month, minutesOfDay,
                                                     static_cast<std::int32_t>(daysOfMonth))) {
        return false;
    }
    pastStartStatus = -1;
    KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"ScheduleATTypeJob Failed - Can not change past\n");
    std::tm now{};
    // Needed just for the trace text. If NetRemoteTOD fails, `now` stays zeroed and the text says
    // 12:00 AM, but the answer is still true.
    GetTodayDateTime(0, now);
    const std::wstring text = L"\tScheduling a deployment for the past on the target machine is not allowed.  It is now " +
                              TwelveHour(static_cast<std::uint32_t>(now.tm_hour * 60 + now.tm_min)) +
                              L" on the target and you have requested " + TwelveHour(minutesOfDay) + L".";
    KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"%s\n", text.c_str());
    return true;
}

// Gives the target's wall clock time plus `minutes`. NetRemoteTOD reports UTC and an offset in
// minutes, which is subtracted to get local time. When the clock cannot be read, `time` is left
// zeroed.
bool CScheduler::GetTodayDateTime(std::int32_t minutes, std::tm& time) {
    time = std::tm{};
    NetBuffer buffer;
    const NET_API_STATUS status = NetRemoteTOD(local ? nullptr : targetMachine.c_str(), &buffer.data);
    if (status != NERR_Success) {
        KV_TRACE(Scheduler(), TraceEventKind::Error, L"Failed NetRemoteTOD: %lu.", static_cast<unsigned long>(status));
        return false;
    }
    const TIME_OF_DAY_INFO& tod = buffer.Tod();
    time.tm_year = static_cast<int>(tod.tod_year) - 1900;
    time.tm_mon = static_cast<int>(tod.tod_month) - 1;
    time.tm_mday = static_cast<int>(tod.tod_day);
    // The whole offset, minutes included: a zone such as UTC+5:30 moves the minute too.
    time.tm_hour = static_cast<int>(tod.tod_hours);
    // The offset is negative east of Greenwich. For UTC+5:30 it is -330, so 20:00 UTC gives hour
    // 20 and minute 330, which the next step turns into 01:30 of the following day.
    time.tm_min = static_cast<int>(tod.tod_mins) - static_cast<int>(tod.tod_timezone);
    time.tm_isdst = -1;
    // Adding nothing still folds the raw minute count into valid hours, days and months before the
    // delay is added.
    if (!AddMinutes(0, time)) return false;
    return AddMinutes(minutes, time);
}

// Brings the fields back into range after adding the minutes. Zero or negative `minutes` add
// nothing, so a negative delay cannot move the time back.
bool CScheduler::AddMinutes(std::int32_t minutes, std::tm& time) {
    if (minutes > 0) time.tm_min += minutes;
    // Calendar arithmetic only: the fields are the target's wall clock, not this machine's.
    std::tm fields = time;
    // timegm treats the fields as UTC, so daylight saving rules of this machine cannot shift them:
    // 01:59 plus 2 is 02:01 on every date.
    fields.tm_isdst = 0;
    const time_t value = timegm(&fields);
    // -1 is the error value but also the valid second before 1 January 1970, so it counts as a
    // failure only if the fields do not show 31 December 1969.
    if (value == static_cast<time_t>(-1) && !(fields.tm_year == 69 && fields.tm_mon == 11 && fields.tm_mday == 31)) {
        KV_TRACE(Scheduler(), TraceEventKind::Error, L"Failed mktime Error = 0x%x", static_cast<unsigned int>(-7));
        return false;
    }
    // Whether the target observes daylight saving time at this moment is unknown, so the flag goes
    // back to undecided.
    fields.tm_isdst = -1;
    time = fields;
    return true;
}

// Asks the task scheduler first, then deletes the .job file directly. Interface 2 ends the attempt
// before the file step, whether the task scheduler refused or could not be reached. `jobsFolder`
// must be set by the caller for the file step.
bool CScheduler::DeleteJob(const std::wstring& name) {
    // A client may delete without having added a job, so the connection is made here when there is
    // none yet.
    if (!task) task = CTask::CreateTask(targetMachine, interfaceVersion, taskFolderPath);
    const auto version = static_cast<unsigned long>(interfaceVersion);
    if (task->IsConnected()) {
        if (task->DeleteJob(name)) {
            KV_TRACE(Scheduler(), TraceEventKind::Information,
                     L"NativeOS scheduler: Successfully deleted jobName='%s', scheduler interface='%lu'", name.c_str(),
                     version);
            return true;
        }
        if (interfaceVersion == 2) {
            KV_TRACE(Scheduler(), TraceEventKind::Error,
                     L"NativeOS scheduler: Failed to delete jobName=%s with the scheduler 2.0 interface installed - will "
                     L"not try AT interface",
                     name.c_str());
            return false;
        }
    } else if (interfaceVersion == 2) {
        KV_TRACE(Scheduler(), TraceEventKind::Error,
                 L"NativeOS scheduler: Failed to delete jobName=%s because the 2.0 interface is installed but unable to "
                 L"connect",
                 name.c_str());
        return false;
    }
    // Trailing backslashes are cut off so that exactly one separator stands before the file name.
    std::wstring folder = jobsFolder;
    while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    const std::wstring path = folder + L"\\" + name + L".job";
    if (DeleteFileW(path.c_str())) {
        KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"NativeOS scheduler: Successfully Deleted job=%s, scheduler interface='%lu'",
                 path.c_str(), version);
        return true;
    }
    KV_TRACE(Scheduler(), TraceEventKind::Error, L"NativeOS scheduler: Failed to delete job=%s - error=%lu, scheduler interface='%lu'",
             path.c_str(), static_cast<unsigned long>(GetLastError()), version);
    return false;
}

bool CScheduler::RenameTask() {
    if (interfaceVersion == 2) {
        KV_TRACE(Scheduler(), TraceEventKind::Error,
                 L"trying to rename a task (at job) with the 2.0 scheduler installed, this will not work");
        return false;
    }
    std::wstring folder = jobsFolder;
    while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((folder + L"\\at*.job").c_str(), &found);
    // An empty search ends here too: FindFirstFileW reports no match in the same way as an error.
    if (search == INVALID_HANDLE_VALUE) {
        KV_TRACE(Scheduler(), TraceEventKind::Warning, L"Invalid file handle: %lu.", static_cast<unsigned long>(GetLastError()));
        return false;
    }
    // The name is copied because the next FindNextFileW overwrites `found`.
    std::wstring latest = found.cFileName;
    FILETIME latestTime = found.ftCreationTime;
    KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"The first job file found is %s", latest.c_str());
    while (FindNextFileW(search, &found)) {
        KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"The next job file found is %s", found.cFileName);
        // With at3.job created at 10:01 and at7.job at 10:05, at7.job is chosen, in whatever order
        // the files are listed.
        if (Later(found.ftCreationTime, latestTime)) {
            KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"Latest has been modified");
            latest = found.cFileName;
            latestTime = found.ftCreationTime;
        }
    }
    const std::wstring target = jobName + L".job";
    KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"Attempt to rename %s to %s", latest.c_str(), target.c_str());
    const bool renamed = Rename(latest, target);
    if (!renamed) KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"Rename of job *%s* to *%s* failed", latest.c_str(), target.c_str());
    // Reached on every path once the search is open; a new early return above would have to close
    // the handle as well.
    FindClose(search);
    return renamed;
}

// Both names are file names inside `jobsFolder`, with their extension.
bool CScheduler::Rename(const std::wstring& oldName, const std::wstring& newName) {
    if (interfaceVersion == 2) {
        KV_TRACE(Scheduler(), TraceEventKind::Error, L"cannot rename job files when the 2.0 scheduler is installed");
        return false;
    }
    std::wstring folder = jobsFolder;
    while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    const std::wstring source = folder + L"\\" + oldName;
    // An existing job file with the new name is replaced, so scheduling under the same name again
    // does not fail here.
    if (!MoveFileExW(source.c_str(), (folder + L"\\" + newName).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        KV_TRACE(Scheduler(), TraceEventKind::Error, L"Failed to rename %s, error=%lu", source.c_str(),
                 static_cast<unsigned long>(GetLastError()));
        return false;
    }
    return true;
}

// ---- AT --------------------------------------------------------------------------------------

bool CScheduler::ScheduleWithATInterface(const TriggerInfo& trigger) {
    // The AT route is closed whenever interface 2 is present, so AddJob's fallback fails at once
    // there.
    if (interfaceVersion == 2) {
        KV_TRACE(Scheduler(), TraceEventKind::Error, L"Not scheduling with AT seeing as the Scheduler 2.0 interface exists.");
        return false;
    }
    // AT gets days of the month but no month or year. On 1 March a job for 15 April would be
    // submitted as day 15 and run in March. An immediate run takes its time from now, so its date
    // does not matter.
    if (!runImmediately && !IsTimeLessThanOneMonthOut(trigger)) {
        KV_TRACE(Scheduler(), TraceEventKind::Error, L"Not scheduling AT job that has a scheduled time more than a month out");
        return false;
    }
    const AtValues at = ToAtValues(trigger);
    if (!ScheduleATTypeJob(trigger, at.year, at.month, at.minutesOfDay, at.daysOfMonth, at.daysOfWeek, 0)) {
        KV_TRACE(Scheduler(), TraceEventKind::Error, L"ScheduleATTypeJob Failed");
        return false;
    }
    if (useTaskScheduler) {
        KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"ScheduleWithATInterface 4 - About to Rename");
        // The job is already submitted at this point. A failed rename leaves it under the name AT
        // gave it, and the method still returns true.
        if (RenameTask())
            KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"Task renamed");
        else
            KV_TRACE(Scheduler(), TraceEventKind::Error, L"ScheduleWithATInterface 5.  Unable to Rename job.");
    }
    return true;
}

// Compares the trigger's start with the target's time plus `delayMinutes`. If either time cannot
// be worked out, the gap stays 0 and the answer is true. A start in the past gives a negative gap
// and is true as well.
bool CScheduler::IsTimeLessThanOneMonthOut(const TriggerInfo& trigger) {
    std::tm now{};
    std::int64_t gap = 0;
    const bool read = GetTodayDateTime(delayMinutes, now);
    std::tm job{};
    job.tm_year = trigger.wBeginYear - 1900;
    job.tm_mon = trigger.wBeginMonth - 1;
    job.tm_mday = trigger.wBeginDay;
    job.tm_hour = trigger.wStartHour;
    job.tm_min = trigger.wStartMinute;
    job.tm_isdst = -1;
    if (read) {
        // timegm normalizes what it is given, so it works on copies and the trace below shows the
        // original fields. Both sides are wall clock times of the target, so reading both as UTC
        // leaves their difference right.
        std::tm a = job;
        std::tm b = now;
        const time_t jobTime = timegm(&a);
        const time_t nowTime = timegm(&b);
        if (jobTime != static_cast<time_t>(-1) && nowTime != static_cast<time_t>(-1)) gap = jobTime - nowTime;
    }
    // A gap of exactly 30 days is already too far.
    const bool lessThanOneMonth = gap < kOneMonthSeconds;
    KV_TRACE(Scheduler(), TraceEventKind::Verbose,
             L"trying to schedule AT job at %d-%d-%d %d:%d:%d, current time is %d-%d-%d %d:%d:%d, greater than one month %s",
             job.tm_mon, job.tm_mday, job.tm_year, job.tm_hour, job.tm_min, job.tm_sec, now.tm_mon, now.tm_mday,
             now.tm_year, now.tm_hour, now.tm_min, now.tm_sec, lessThanOneMonth ? L"false" : L"true");
    return lessThanOneMonth;
}

// Builds the AT_INFO record and submits it. A registration trigger, or a single run whose time has
// passed, is moved to shortly after the target's current time; other triggers keep their own
// minute.
bool CScheduler::ScheduleATTypeJob(const TriggerInfo& trigger, std::uint16_t year, std::uint16_t month,
                                   std::uint32_t minutesOfDay, std::uint32_t daysOfMonth, std::uint8_t daysOfWeek,
                                   std::uint8_t flags) {
    std::uint32_t jobMinute = minutesOfDay;
    if (trigger.type == kTriggerRegistration || isTimeInPast(year, month, minutesOfDay, daysOfMonth, trigger.type)) {
        std::uint32_t nowMinutes = 0;
        if (!MinutesSinceMidnight(nowMinutes)) return false;
        // Wraps past midnight below: 1435 (23:55) plus 10 is 1445, which becomes 5, or 00:05.
        jobMinute = nowMinutes + static_cast<std::uint32_t>(std::max(delayMinutes, kMinimumDelayMinutes));
        while (jobMinute >= 1440) jobMinute -= 1440;
        // Tells AT to add the current date to the days in `DaysOfMonth`.
        flags |= JOB_ADD_CURRENT_DATE;
    }
    // Cleared before the length check, so a refused command does not leave the id of an earlier
    // job behind.
    atJobId = 0;
    std::wstring command = application;
    if (!arguments.empty()) command += L" " + arguments;
    if (command.size() > kMaxAtCommand) {
        KV_TRACE(Scheduler(), TraceEventKind::Error, L"ScheduleATTypeJob command of %Iu characters is longer than %Iu",
                 command.size(), kMaxAtCommand);
        return false;
    }
    AT_INFO info{};
    // AT expects milliseconds since midnight: 810 minutes become 48,600,000.
    info.JobTime = (static_cast<std::uintptr_t>(jobMinute) * 60000u) % 86400000u;
    info.DaysOfMonth = daysOfMonth;
    info.DaysOfWeek = daysOfWeek;
    info.Flags = flags;
    // AT_INFO only points at the text, so `command` must stay alive and unchanged until
    // NetScheduleJobAdd returns.
    info.Command = command.data();
    KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"ScheduleATTypeJob 3 Name = %s.", targetMachine.c_str());
    DWORD jobId = 0;
    NET_API_STATUS status = 0;
    if (local) {
        KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"ScheduleATTypeJob 4 - local.");
        // A null server name means this machine.
        status = NetScheduleJobAdd(nullptr, reinterpret_cast<BYTE*>(&info), &jobId);
    } else {
        KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"ScheduleATTypeJob 4 - remote.");
        status = NetScheduleJobAdd(targetMachine.c_str(), reinterpret_cast<BYTE*>(&info), &jobId);
    }
    atJobId = jobId;
    if (status != 0) {
        KV_TRACE(Scheduler(), TraceEventKind::Error,
                 L"ScheduleATTypeJob 5 %lu, MN = %s, JT = %Iu, DM = %lu, DW = %hu, FL = %x, CM = %s, JID = %lu.",
                 static_cast<unsigned long>(status), targetMachine.c_str(), static_cast<std::size_t>(info.JobTime),
                 static_cast<unsigned long>(info.DaysOfMonth), static_cast<std::uint16_t>(info.DaysOfWeek),
                 static_cast<unsigned int>(info.Flags), command.c_str(), static_cast<unsigned long>(atJobId));
    }
    return status == 0;
}

// Returns the target's local time as 0 to 1439 minutes. On failure `minutes` is left as it was.
bool CScheduler::MinutesSinceMidnight(std::uint32_t& minutes) {
    NetBuffer buffer;
    // For a remote target `alternateAddress` takes precedence over the machine name when it is
    // set.
    const wchar_t* server = local ? nullptr : (alternateAddress.empty() ? targetMachine.c_str() : alternateAddress.c_str());
    if (NetRemoteTOD(server, &buffer.data) != NERR_Success) {
        KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"Failed to read remote time on %s\n", targetMachine.c_str());
        return false;
    }
    const TIME_OF_DAY_INFO& tod = buffer.Tod();
    KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"Remote time: %lu %lu - %ld.", static_cast<unsigned long>(tod.tod_hours),
             static_cast<unsigned long>(tod.tod_mins), static_cast<long>(tod.tod_timezone));
    // The casts to signed come first because hours and minutes are unsigned: 02:00 UTC with an
    // offset of 480 gives 120 - 480 = -360, which must stay negative here.
    const long m = static_cast<long>(tod.tod_hours) * 60 + static_cast<long>(tod.tod_mins) - static_cast<long>(tod.tod_timezone);
    // The remainder of a negative number is negative in C++, so a day is added before the second
    // one: -360 becomes 1080, or 18:00. At the other end, 20:00 UTC with -330 gives 1530, which
    // becomes 90, or 01:30.
    minutes = static_cast<std::uint32_t>(((m % 1440) + 1440) % 1440);
    return true;
}

}  // namespace scheduler
