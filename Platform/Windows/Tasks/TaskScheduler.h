#pragma once
// The machine's task service: Task Scheduler 2.0 tasks, Task Scheduler 1.0 jobs and AT jobs, as
// far as the orchestrator makes, deletes and runs them. Calls keep the Windows result codes;
// objects are plain C++ (a definition is a record, not a chain of property interfaces).
//
// How this machine stands in for Windows:
// - 2.0 tasks are XML files in the task schema's shape (Task, RegistrationInfo, Triggers,
//   Principals, Settings, Actions/Exec) under "<SystemRoot>\System32\Tasks\<folder>\<name>".
// - 1.0 jobs and AT jobs are one file per job in "<SystemRoot>\Tasks\" (our own JSON format),
//   1.0 jobs as "<name>.job", AT jobs as "At<N>.job", so renaming or deleting the file acts on
//   the job. <SystemRoot> is the registry's "SystemRoot", "C:\Windows" when it has none.
// - A password handed to a registration decides the logon type; it is never written anywhere.
// - Only this machine is served: another server name gives ERROR_BAD_NETPATH.
// - The file "<root>/machine/taskscheduler" shapes the service, one setting a line:
//     v2=absent | v2=failing       2.0 not installed (REGDB_E_CLASSNOTREG) / Connect fails
//     v1=absent | v1=failing       1.0 not installed / its creation fails (E_FAIL)
//     at=absent | at=failing       NetScheduleJobAdd gives ERROR_NOT_SUPPORTED / ACCESS_DENIED
//     fail=<Call> [<hresult>] [<times>]
//   The last makes one call fail (E_FAIL unless given), every time or the given number of
//   times. Calls: Connect, GetFolder, CreateFolder, NewTask, RegisterTaskDefinition,
//   DeleteTask, GetTask, RunTask, SetTargetComputer, Delete, NewWorkItem,
//   SetAccountInformation, Save, Activate, Run.
// - Starting a task starts its program with CreateProcessW and returns at once; a task with
//   a registration trigger starts when it is registered. Boot and due runs are the tool's
//   (Platform/Outside/TaskSchedulerTool), over StartDueTasks and SimulateBoot.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Windows/NetApi/NetApi.h"
#include "Platform/Windows/System/ComClasses.h"
#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

inline constexpr HRESULT HResultFromWin32(DWORD error) {
    return error == 0 ? 0 : static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}

// ---- Task Scheduler 2.0 --------------------------------------------------------------------

inline constexpr std::int32_t TASK_TRIGGER_TIME = 1;
inline constexpr std::int32_t TASK_TRIGGER_DAILY = 2;
inline constexpr std::int32_t TASK_TRIGGER_WEEKLY = 3;
inline constexpr std::int32_t TASK_TRIGGER_MONTHLY = 4;
inline constexpr std::int32_t TASK_TRIGGER_MONTHLYDOW = 5;
inline constexpr std::int32_t TASK_TRIGGER_REGISTRATION = 7;
inline constexpr std::int32_t TASK_TRIGGER_BOOT = 8;
inline constexpr std::int32_t TASK_TRIGGER_LOGON = 9;
inline constexpr std::int32_t TASK_LOGON_PASSWORD = 1;
inline constexpr std::int32_t TASK_LOGON_SERVICE_ACCOUNT = 5;
inline constexpr std::int32_t TASK_RUNLEVEL_HIGHEST = 1;
inline constexpr std::int32_t TASK_CREATE_OR_UPDATE = 6;

struct TaskTrigger {
    std::int32_t type = 0;
    std::wstring startBoundary;  // "yyyy-MM-ddTHH:mm:ss", local time
    std::wstring endBoundary;
    std::wstring delay;          // boot triggers
    std::int16_t daysInterval = 0;
    std::int16_t weeksInterval = 0;
    std::int16_t daysOfWeek = 0;
    std::int32_t daysOfMonth = 0;
    std::int16_t monthsOfYear = 0;
    std::int16_t weeksOfMonth = 0;
};

struct TaskDefinition {
    std::wstring author;
    std::wstring description;
    std::wstring path;  // the Exec action; empty: none
    std::wstring arguments;
    std::wstring workingDirectory;
    std::vector<TaskTrigger> triggers;
    bool startWhenAvailable = false;
    bool allowDemandStart = false;
    std::wstring idleWaitTimeout;
    std::wstring deleteExpiredTaskAfter;
    std::wstring userId;
    std::int32_t logonType = 0;
    std::int32_t runLevel = 0;
};

class TaskFolder {
public:
    explicit TaskFolder(std::wstring path) : m_path(std::move(path)) {}
    // "\" for the root, else "\a\b".
    const std::wstring& Path() const { return m_path; }
    // Relative to this folder or, with a leading "\", to the root. An existing folder gives
    // ERROR_ALREADY_EXISTS; a missing parent is created.
    HRESULT CreateFolder(const std::wstring& path, std::shared_ptr<TaskFolder>& folder);
    HRESULT GetFolder(const std::wstring& path, std::shared_ptr<TaskFolder>& folder);
    // Only TASK_CREATE_OR_UPDATE. `user` becomes the principal's user id; a password (never
    // stored) is required for a password logon.
    HRESULT RegisterTaskDefinition(const std::wstring& name, const TaskDefinition& definition, std::int32_t flags,
                                   const std::wstring& user, const std::optional<std::wstring>& password,
                                   std::int32_t logonType);
    HRESULT DeleteTask(const std::wstring& name);
    HRESULT GetTask(const std::wstring& name, TaskDefinition& definition);
    // Starts the task's program now; the process id goes to `processId` when given.
    HRESULT RunTask(const std::wstring& name, DWORD* processId = nullptr);

private:
    std::wstring m_path;
};

class TaskService {
public:
    HRESULT Connect(const std::wstring& serverName);
    HRESULT GetFolder(const std::wstring& path, std::shared_ptr<TaskFolder>& folder);
    HRESULT NewTask(TaskDefinition& definition);

private:
    bool m_connected = false;
};

// CoCreateInstance of the 2.0 class: REGDB_E_CLASSNOTREG when 2.0 is not installed.
HRESULT CreateTaskService(std::shared_ptr<TaskService>& service);

// ---- Task Scheduler 1.0 --------------------------------------------------------------------

inline constexpr std::int32_t TASK_TIME_TRIGGER_ONCE = 0;
inline constexpr std::int32_t TASK_TIME_TRIGGER_DAILY = 1;
inline constexpr std::int32_t TASK_TIME_TRIGGER_WEEKLY = 2;
inline constexpr std::int32_t TASK_TIME_TRIGGER_MONTHLYDATE = 3;
inline constexpr std::int32_t TASK_TIME_TRIGGER_MONTHLYDOW = 4;
inline constexpr std::int32_t TASK_EVENT_TRIGGER_AT_SYSTEMSTART = 6;

struct DAILY {
    WORD DaysInterval;
};
struct WEEKLY {
    WORD WeeksInterval;
    WORD rgfDaysOfTheWeek;
};
struct MONTHLYDATE {
    DWORD rgfDays;
    WORD rgfMonths;
};
struct MONTHLYDOW {
    WORD wWhichWeek;
    WORD rgfDaysOfTheWeek;
    WORD rgfMonths;
};
union TRIGGER_TYPE_UNION {
    DAILY Daily;
    WEEKLY Weekly;
    MONTHLYDATE MonthlyDate;
    MONTHLYDOW MonthlyDOW;
};
struct TASK_TRIGGER {
    WORD cbTriggerSize;
    WORD Reserved1;
    WORD wBeginYear;
    WORD wBeginMonth;
    WORD wBeginDay;
    WORD wEndYear;
    WORD wEndMonth;
    WORD wEndDay;
    WORD wStartHour;
    WORD wStartMinute;
    DWORD MinutesDuration;
    DWORD MinutesInterval;
    DWORD rgFlags;
    std::int32_t TriggerType;
    TRIGGER_TYPE_UNION Type;
    WORD Reserved2;
    WORD wRandomMinutesInterval;
};
static_assert(sizeof(TASK_TRIGGER) == 48);

struct JobDefinition {
    std::wstring creator;
    std::wstring comment;
    std::wstring application;
    std::wstring parameters;
    std::wstring workingDirectory;
    std::vector<TASK_TRIGGER> triggers;
    std::wstring account;  // empty: the local system account
};

class JobScheduler {
public:
    HRESULT SetTargetComputer(const std::wstring& computer);
    // Deletes "<name>.job" (ERROR_FILE_NOT_FOUND when there is none).
    HRESULT Delete(const std::wstring& name);
    HRESULT NewWorkItem(const std::wstring& name, JobDefinition& job);
    // The password only has to be there for an account; it is not kept.
    HRESULT SetAccountInformation(JobDefinition& job, const std::wstring& account, const std::wstring* password);
    // IPersistFile::Save: writes "<name>.job".
    HRESULT Save(const std::wstring& name, const JobDefinition& job);
    HRESULT Activate(const std::wstring& name, JobDefinition& job);
    HRESULT Run(const std::wstring& name, DWORD* processId = nullptr);
};

// CoCreateInstance of the 1.0 class: REGDB_E_CLASSNOTREG when 1.0 is not installed.
HRESULT CreateJobScheduler(std::shared_ptr<JobScheduler>& scheduler);

// ---- AT jobs -------------------------------------------------------------------------------

inline constexpr BYTE JOB_ADD_CURRENT_DATE = 0x08;

struct AT_INFO {
    std::uintptr_t JobTime;  // milliseconds after midnight
    DWORD DaysOfMonth;       // bit 0 day 1
    BYTE DaysOfWeek;         // bit 0 Monday
    BYTE Flags;
    wchar_t* Command;
};

// Writes "At<N>.job" with the next run worked out from this machine's local time; N is the
// job id.
NET_API_STATUS NetScheduleJobAdd(const wchar_t* Servername, BYTE* Buffer, DWORD* JobId);

// ---- the store, for the tool and tests -------------------------------------------------------

// The folders the tasks live in, on this machine's file system.
std::filesystem::path TasksFolderHost();  // 2.0
std::filesystem::path JobsFolderHost();   // 1.0 and AT

struct StoredTask {
    enum class Kind { Task2, Job1, AtJob } kind = Kind::Task2;
    std::wstring name;  // "\folder\name" for 2.0, the file name for jobs
    std::filesystem::path file;
    TaskDefinition definition;  // 2.0
    JobDefinition job;          // 1.0
    std::wstring command;       // AT
    std::wstring nextRun;       // AT: "yyyy-MM-ddTHH:mm:ss"
};

std::vector<StoredTask> ListTasks();

struct StartedTask {
    std::wstring name;
    DWORD processId = 0;
    HANDLE process = nullptr;  // the caller closes it
    DWORD error = 0;           // 0 when started
};

// Starts every boot task (2.0 boot triggers, 1.0 at-system-start triggers).
std::vector<StartedTask> StartBootTasks();
// Starts what is due at local time `now` ("yyyy-MM-ddTHH:mm[:ss]"): 2.0 time triggers whose
// start has come and end has not, 1.0 one-time triggers, AT jobs (which then go); a task runs
// once per trigger start. Removes 2.0 tasks expired for longer than their
// DeleteExpiredTaskAfter. Returns nothing for a time it cannot read.
std::optional<std::vector<StartedTask>> StartDueTasks(const std::wstring& now, std::vector<std::wstring>* removed);

}  // namespace Platform
