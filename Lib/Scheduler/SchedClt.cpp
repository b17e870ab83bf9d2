// The client the orchestrator schedules its relaunches with.
#include <chrono>
#include <ctime>

#include "Lib/MachineUtils/MachineUtils.h"
#include "Lib/Scheduler/Scheduler.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/PEModule.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/LastError.h"

namespace scheduler {
namespace {

using KVCore::Diagnostics::TraceEventKind;
using KVCore::Diagnostics::TraceSources::Scheduler;

}  // namespace

// Creates the engine at once but hands it nothing except the task folder. The other settings stay
// in this object until BuildParams or DeleteJob copies them over.
CSchedClt::CSchedClt(const std::wstring& taskFolderPath, const std::wstring& jobCreator, const std::wstring& jobName,
                     const std::wstring& comment)
    : m_scheduler(std::make_unique<CScheduler>(taskFolderPath)),
      m_creator(jobCreator),
      m_jobName(jobName),
      m_comment(comment) {
    // The helper is needed only for its path, which is kept because the engine looks there for
    // .job files when it deletes or renames a job.
    MachineUtils::CSystemTasksFolder jobs(KVCore::CEnvironment::GetMachineName(KVWin32::ComputerNameDnsHostname), nullptr);
    m_jobsFolder = jobs.GetPath();
    KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"CSchedClt():  jobCreator=%s, jobName=%s, comment=%s.",
             jobCreator.c_str(), jobName.c_str(), comment.c_str());
}

// Copies the client's settings into the engine. Both scheduling methods call it first, so
// `application` and `arguments` must be set before either of them runs; later changes do not reach
// the engine until the next call.
void CSchedClt::BuildParams() {
    try {
        m_executableFolder = KVCore::IO::CPath::GetDirectoryName(KVWin32::CPEModule::GetModuleFileNameW());
        // This changes the directory of the whole process: relative paths used afterwards, by
        // other code too, resolve against the executable's folder.
        KVCore::CEnvironment::SetCurrentDirectoryW(m_executableFolder);
        CScheduler& engine = *m_scheduler;
        engine.creator = m_creator;
        engine.jobName = m_jobName;
        engine.comment = m_comment;
        engine.jobsFolder = m_jobsFolder;
        engine.application = application;
        engine.arguments = arguments;
        engine.local = true;
        // With this set, AddJob saves the task under the local system account and does not look at
        // an account or password.
        engine.useLocalSystem = true;
    } catch (const KVCore::CException& e) {
        KV_TRACE(Scheduler(), TraceEventKind::Error, L"ScheduleRZ4() exception: %s", e.GetMessage().c_str());
        throw;
    }
}

// Returns true or throws, never false. A failure is traced here and passed on with its original
// exception type.
bool CSchedClt::ScheduleAtReboot() {
    try {
        BuildParams();
        CScheduler& engine = *m_scheduler;
        engine.local = true;
        // AddJob tests `useLocalSystem` before the credentials, so the task is still saved under
        // the local system account.
        engine.useCredentials = true;
        engine.useLocalSystem = true;
        engine.workingDirectory = m_executableFolder;
        TriggerInfo trigger{};
        trigger.rgFlags = kTriggerFlagKillAtDurationEnd;
        // A boot trigger has no start time to fill in. AddJob skips it in its AT fallback, so this
        // job depends on the task scheduler alone.
        trigger.type = kTriggerBoot;
        engine.triggers.push_back(trigger);
        if (!engine.AddJob())
            KV_THROW(KVCore::CInvalidOperationException, L"ScheduleAtReboot CScheduler.AddJob() Failed");
        return true;
    } catch (const KVCore::CException& e) {
        KV_TRACE(Scheduler(), TraceEventKind::Error, L"ScheduleAtReboot() exception: %s", e.GetMessage().c_str());
        throw;
    }
}

// Schedules one run at the local wall clock time `minutes` ahead. Seconds are dropped: five
// minutes from 10:00:45 gives 10:05. Like ScheduleAtReboot, it returns true or throws.
bool CSchedClt::ScheduleMinutesFromNow(std::int32_t minutes) {
    try {
        BuildParams();
        CScheduler& engine = *m_scheduler;
        const time_t now = std::chrono::system_clock::to_time_t(Platform::GetClock().Now());
        std::tm later{};
        localtime_r(&now, &later);
        // The sum may leave the range 0 to 59, and mktime carries it over: 23:50 plus 20 is minute
        // 70, which becomes 00:10 on the next day.
        later.tm_min += minutes;
        // A negative value lets mktime work out whether daylight saving time applies at the new
        // time, instead of keeping the setting of the current moment.
        later.tm_isdst = -1;
        mktime(&later);
        TriggerInfo trigger{};
        trigger.wBeginYear = static_cast<std::uint16_t>(later.tm_year + 1900);
        trigger.wBeginMonth = static_cast<std::uint16_t>(later.tm_mon + 1);
        trigger.wBeginDay = static_cast<std::uint16_t>(later.tm_mday);
        trigger.wStartHour = static_cast<std::uint16_t>(later.tm_hour);
        trigger.wStartMinute = static_cast<std::uint16_t>(later.tm_min);
        trigger.rgFlags = kTriggerFlagKillAtDurationEnd;
        trigger.type = kTriggerOnce;
        engine.triggers.push_back(trigger);
        engine.workingDirectory = m_executableFolder;
        if (!engine.AddJob()) KV_THROW(KVWin32::CWin32Exception, Platform::GetLastError(), L"AddJob() Failed");
        return true;
    } catch (const KVCore::CException& e) {
        KV_TRACE(Scheduler(), TraceEventKind::Error, L"ScheduleMinutesFromNow() exception: %s", e.GetMessage().c_str());
        throw;
    }
}

// Turns the engine's false into an exception, so a caller that gets a result at all gets true.
bool CSchedClt::DeleteJob() {
    // Deleting does not go through BuildParams, so the folder is set here; the engine needs it
    // when it falls back to removing the .job file.
    m_scheduler->jobsFolder = m_jobsFolder;
    if (!m_scheduler->DeleteJob(m_jobName)) {
        KV_THROW(KVCore::CInvalidOperationException,
                 KVCore::CString::Format(L"NativeOS scheduler: Failed to delete jobName='%s'.", m_jobName.c_str()));
    }
    return true;
}

}  // namespace scheduler
