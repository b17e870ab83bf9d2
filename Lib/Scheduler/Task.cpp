// The scheduler engine's two task interfaces and the factory that picks one.
#include "Lib/Scheduler/Scheduler.h"

#include "NativeFramework/KVCore/KVCore/DateTime.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/ImpersonationContext.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"

namespace scheduler {
namespace {

using KVCore::Diagnostics::TraceEventKind;
using KVCore::Diagnostics::TraceSources::Scheduler;
using namespace Platform;

// Success codes other than S_OK pass through as well, since FAILED tests for failure only.
// CreateJob throws through it straight to the caller, while CTask2::SaveJob catches the exception
// and reports false.
void ThrowIfFailed(HRESULT hr) {
    if (FAILED(hr)) KV_THROW(KVWin32::CComException, hr, L"");
}

// "yyyy-MM-ddTHH:mm:ss" of the trigger's begin date and start time moved by `days` and `minutes`.
std::wstring Boundary(const TriggerInfo& t, std::int32_t days, std::int32_t minutes) {
    KVWin32::SYSTEMTIME fields;
    fields.wYear = t.wBeginYear;
    fields.wMonth = t.wBeginMonth;
    fields.wDay = t.wBeginDay;
    fields.wHour = t.wStartHour;
    fields.wMinute = t.wStartMinute;
    // Going through CDateTime lets the shift carry into the next hour, day, month or year: 31
    // December 23:58 plus 5 minutes gives 00:03 on 1 January. The kind is Unspecified because the
    // trigger's fields name no time zone.
    KVCore::CDateTime time(fields, KVCore::DateTimeKind::Unspecified);
    if (days != 0) time.AddDays(days);
    if (minutes != 0) time.AddMinutes(minutes);
    return time.ToString(L"s");
}

std::wstring StartBoundary(const TriggerInfo& t) {
    // The begin fields go out unshifted, with no calendar arithmetic and the seconds fixed at 00:
    // 5 March 2024, 7:05 becomes "2024-03-05T07:05:00". The shape must match what Boundary
    // returns, as both end up in the same trigger.
    return KVCore::CString::Format(L"%4hu-%02hu-%02huT%02hu:%02hu:00", t.wBeginYear, t.wBeginMonth, t.wBeginDay,
                                   t.wStartHour, t.wStartMinute);
}

}  // namespace

// ---- factory ---------------------------------------------------------------------------------

std::unique_ptr<CTask> CTask::CreateTask(const std::wstring& targetMachine, std::int32_t& interfaceVersion,
                                         const std::wstring& taskFolderPath) {
    // The constructors report trouble through m_status instead of throwing, so the status has to
    // be read before the object is handed out.
    auto task2 = std::make_unique<CTask2>(targetMachine, taskFolderPath);
    switch (task2->GetStatus()) {
        case Connected:
            KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"Task connected MS 2.0 scheduler");
            interfaceVersion = 2;
            return task2;
        // Only a missing 2.0 interface leads on to 1.0. One that is installed but fails ends the
        // search here, and interfaceVersion keeps the caller's value.
        case Unusable:
            KV_THROW(KVCore::CInvalidOperationException, L"Task 2.0 scheduler exists, but unable to connect to it");
        case NotAvailable: {
            task2.reset();
            auto task1 = std::make_unique<CTask1>(targetMachine);
            switch (task1->GetStatus()) {
                case Connected:
                    KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"Task connected to the MS 1.0 scheduler");
                    interfaceVersion = 1;
                    return task1;
                // The caller gets an object here, not null, but it holds no scheduler interface.
                // It has to look at interfaceVersion or IsConnected() before calling a job method,
                // because those go straight through m_scheduler.
                case NotAvailable:
                    KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"Task MS scheduler 1.0 is not available either");
                    interfaceVersion = 0;
                    return task1;
                case Unusable:
                    KV_THROW(KVCore::CInvalidOperationException, L"Task 1.0 scheduler exists, but unable to connect to it");
            }
            break;
        }
    }
    // Reached only when a status lies outside the three enumerators; each listed case returns or
    // throws before this.
    KV_THROW(KVCore::CInvalidOperationException, L"Task hit default in CreateTask unknown problem");
}

// ---- Task Scheduler 2.0 ----------------------------------------------------------------------

CTask2::CTask2(const std::wstring& targetMachine, const std::wstring& taskFolderPath) {
    HRESULT hr = CreateTaskService(m_service);
    // These two codes mean that the class or its interface is not registered, so they count as
    // "not installed" and let the factory try 1.0. Any other failure is Unusable, which makes the
    // factory throw.
    if (hr == REGDB_E_CLASSNOTREG || hr == E_NOINTERFACE) {
        KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"Task2 unable to get the scheduler 2.0 interface error: %ld.",
                 static_cast<long>(hr));
        m_status = NotAvailable;
        return;
    }
    if (FAILED(hr)) {
        KV_TRACE(Scheduler(), TraceEventKind::Error,
                 L"Task2 error getting scheduler 2.0 interface, it could exist, but an error still occurred error: %ld.",
                 static_cast<long>(hr));
        m_status = Unusable;
        return;
    }
    if (hr = m_service->Connect(targetMachine); FAILED(hr)) {
        KV_TRACE(Scheduler(), TraceEventKind::Error, L"Task2 failed to connect to the task service error: %ld.",
                 static_cast<long>(hr));
        m_service.reset();
        m_status = Unusable;
        return;
    }
    std::shared_ptr<TaskFolder> root;
    if (hr = m_service->GetFolder(L"\\", root); FAILED(hr)) {
        KV_TRACE(Scheduler(), TraceEventKind::Error, L"Task2 failed to get folder '%s': %ld.", L"\\", static_cast<long>(hr));
        m_service.reset();
        m_status = Unusable;
        return;
    }
    // With no folder path the jobs live in the root folder, and nothing is created.
    if (taskFolderPath.empty()) {
        m_folder = root;
        return;
    }
    // Creating comes first and opening second, so one path serves both the first run and later
    // ones. ERROR_ALREADY_EXISTS (183, as an HRESULT 0x800700B7) leads to GetFolder; if that in
    // turn answers "file not found", the folder is built level by level.
    hr = root->CreateFolder(taskFolderPath, m_folder);
    if (hr == HResultFromWin32(ERROR_ALREADY_EXISTS)) {
        hr = root->GetFolder(taskFolderPath, m_folder);
        if (hr == HResultFromWin32(ERROR_FILE_NOT_FOUND)) hr = FallbackCreateFolder(*root, taskFolderPath);
    }
    // hr now holds the result of the last attempt made, be it the create, the open or the
    // fallback, so one check covers all three.
    if (FAILED(hr)) {
        KV_TRACE(Scheduler(), TraceEventKind::Error, L"Task2 failed to create folder '%s': %ld.", taskFolderPath.c_str(),
                 static_cast<long>(hr));
        m_service.reset();
        m_folder.reset();
        m_status = Unusable;
    }
}

// Builds the path from the root down, one level per pass, then opens the full path. For
// "Vendor\Jobs" it asks for "\Vendor" and then "\Vendor\Jobs". The closing GetFolder alone decides
// the result and fills m_folder.
HRESULT CTask2::FallbackCreateFolder(TaskFolder& rootFolder, const std::wstring& path) {
    KV_TRACE(Scheduler(), TraceEventKind::Warning, L"Creating folder '%s' with fallback method.", path.c_str());
    std::wstring running = L"\\";
    for (const auto& part : KVCore::CString::Split(path, L"\\")) {
        // A leading, trailing or doubled backslash yields empty parts, which name no folder level.
        if (part.empty()) continue;
        running = KVCore::IO::CPath::Combine(running, part);
        std::shared_ptr<TaskFolder> created;
        const HRESULT hr = rootFolder.CreateFolder(running, created);
        // A failure is only logged and the loop goes on, since an upper level may be there
        // already. A real failure shows up in the GetFolder after the loop.
        if (FAILED(hr))
            KV_TRACE(Scheduler(), TraceEventKind::Warning, L"Creating folder '%s' claimed to fail: %ld", running.c_str(),
                     static_cast<long>(hr));
    }
    return rootFolder.GetFolder(path, m_folder);
}

CTask2::~CTask2() {
    KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"Task2 destructor");
    // The service goes last because the folder was obtained from it. The resets also hold for an
    // object whose constructor stopped early, where the pointers are still empty.
    m_folder.reset();
    m_definition.reset();
    m_service.reset();
}

// Has to run before SetRegistration, SetAction, CreateTrigger and SaveJob, which all dereference
// m_definition. The name is kept for SaveJob and RunJob. Nothing reaches the scheduler's folder
// until SaveJob registers the definition.
void CTask2::CreateJob(const std::wstring& jobName) {
    m_jobName = jobName;
    auto definition = std::make_unique<TaskDefinition>();
    ThrowIfFailed(m_service->NewTask(*definition));
    // Moved in only after NewTask succeeded, so a throw never leaves a half-made definition in the
    // member.
    m_definition = std::move(definition);
}

// The name is looked up in the folder the constructor opened, so a job is found only under the
// same taskFolderPath it was saved with. No CreateJob is needed first.
bool CTask2::DeleteJob(const std::wstring& jobName) { return SUCCEEDED(m_folder->DeleteTask(jobName)); }

void CTask2::SetRegistration(const std::wstring& creator, const std::wstring& comment) {
    // An empty string leaves the definition's own value in place instead of blanking it.
    if (!creator.empty()) m_definition->author = creator;
    if (!comment.empty()) m_definition->description = comment;
}

void CTask2::SetAction(const std::wstring& application, const std::wstring& arguments,
                       const std::wstring& workingDirectory) {
    m_definition->path = application;
    m_definition->arguments = arguments;
    m_definition->workingDirectory = workingDirectory;
}

void CTask2::CreateTrigger(const TriggerInfo& trigger) {
    // These settings belong to the whole definition, not to the one trigger. startWhenAvailable
    // lets a start missed while the machine was off happen later, and allowDemandStart is what
    // permits RunJob to start the task by hand.
    m_definition->startWhenAvailable = true;
    m_definition->allowDemandStart = true;
    m_definition->idleWaitTimeout = L"PT1M";
    TaskTrigger created;
    switch (trigger.type) {
        case kTriggerRegistration:
            created.type = TASK_TRIGGER_REGISTRATION;
            // A registration trigger fires when the task is registered, so it gets no start time,
            // only an end one day after the begin time: 28 February 2024 10:00 ends on 29 February
            // 10:00.
            created.endBoundary = Boundary(trigger, 1, 0);
            break;
        case kTriggerOnce:
            // The scheduler deletes an expired task by itself only if a trigger has an end, hence
            // the end boundary below. A start at 23:58 expires at 00:03 the next day, and the task
            // may be removed five minutes after that, from 00:08.
            m_definition->deleteExpiredTaskAfter = L"PT5M";
            created.type = TASK_TRIGGER_TIME;
            created.startBoundary = StartBoundary(trigger);
            created.endBoundary = Boundary(trigger, 0, 5);
            break;
        case 1:
            created.type = TASK_TRIGGER_DAILY;
            created.startBoundary = StartBoundary(trigger);
            created.daysInterval = static_cast<std::int16_t>(trigger.DaysInterval);
            break;
        case kTriggerWeekly:
            created.type = TASK_TRIGGER_WEEKLY;
            created.startBoundary = StartBoundary(trigger);
            // The mask carries over unchanged, because 2.0 also counts Sunday as bit 0: Monday and
            // Friday are 2 + 32 = 34.
            created.daysOfWeek = static_cast<std::int16_t>(trigger.rgfDaysOfTheWeek);
            created.weeksInterval = static_cast<std::int16_t>(trigger.WeeksInterval);
            break;
        case kTriggerMonthlyDate:
            created.type = TASK_TRIGGER_MONTHLY;
            created.startBoundary = StartBoundary(trigger);
            // Bit 0 is day 1 on both sides, so the 15th is 1 << 14 = 0x4000 and needs no
            // conversion.
            created.daysOfMonth = static_cast<std::int32_t>(trigger.rgfDays);
            created.monthsOfYear = static_cast<std::int16_t>(trigger.rgfMonths);
            break;
        case kTriggerMonthlyDow:
            created.type = TASK_TRIGGER_MONTHLYDOW;
            created.startBoundary = StartBoundary(trigger);
            created.daysOfWeek = static_cast<std::int16_t>(trigger.rgfDaysOfTheWeek);
            created.monthsOfYear = static_cast<std::int16_t>(trigger.rgfMonths);
            // TriggerInfo holds a week number while 2.0 wants a bit mask: week 1 becomes 1, week 3
            // becomes 4. wWhichWeek must be at least 1, or the shift count turns negative; a
            // zero-filled trigger needs it set first.
            created.weeksOfMonth = static_cast<std::int16_t>(1 << (trigger.wWhichWeek - 1));
            break;
        case kTriggerIdle:
            KV_THROW(KVCore::CInvalidOperationException, L"Task2 Idle trigger not supported");
        case kTriggerBoot:
            created.type = TASK_TRIGGER_BOOT;
            // A zero delay starts the task as soon as the boot trigger fires. The begin date and
            // time of the trigger are not used for this type.
            created.delay = L"PT0S";
            break;
        case 7:
            created.type = TASK_TRIGGER_LOGON;
            break;
        default:
            KV_THROW(KVCore::CInvalidOperationException, L"Hit default for trigger type in Task2::CreateTrigger()");
    }
    // Each call adds a trigger, so several calls on one job give it several start conditions. The
    // unsupported types have thrown before this point and add nothing.
    m_definition->triggers.push_back(created);
}

// An empty password selects the SYSTEM service account; otherwise the job is registered under the
// given account with its password. KVCore exceptions from any step, including the one
// ThrowIfFailed raises, are logged and become false.
bool CTask2::SaveJob(const std::wstring& account, const KVCore::Security::Cryptography::CProtectedString& password) {
    try {
        const bool localSystem = password.IsEmpty();
        // Stays without a value for SYSTEM, which keeps "no password" distinct from an empty one
        // when the task is registered.
        std::optional<std::wstring> plain;
        if (!localSystem) password.GetValue(plain.emplace());
        const std::int32_t logonType = localSystem ? TASK_LOGON_SERVICE_ACCOUNT : TASK_LOGON_PASSWORD;
        const std::wstring normalized = KVWin32::CWindowsAccount::NormalizeLocalAccount(account);
        m_definition->runLevel = TASK_RUNLEVEL_HIGHEST;
        m_definition->logonType = logonType;
        m_definition->userId = normalized;
        // TASK_CREATE_OR_UPDATE replaces a task of the same name, so CreateJob here has no need to
        // delete an older one as the 1.0 class does.
        const HRESULT hr = m_folder->RegisterTaskDefinition(m_jobName, *m_definition, TASK_CREATE_OR_UPDATE,
                                                            localSystem ? std::wstring(L"SYSTEM") : normalized,
                                                            localSystem ? std::nullopt : plain, logonType);
        // The plain text is overwritten before hr is checked, because ThrowIfFailed would
        // otherwise leave the block first.
        if (plain) std::fill(plain->begin(), plain->end(), L'\0');
        ThrowIfFailed(hr);
        return true;
    } catch (const KVCore::CException& e) {
        KV_TRACE(Scheduler(), TraceEventKind::Error, L"Task2 failed to save the job with an exception: 0x%08x, %s.",
                 static_cast<unsigned int>(e.GetCode()), e.GetMessage().c_str());
        return false;
    }
}

bool CTask2::RunJob() {
    TaskDefinition registered;
    // Works on the registered task, so SaveJob must have succeeded before. The fetched definition
    // is not used further; the lookup separates a missing task from one that fails to start in the
    // log.
    HRESULT hr = m_folder->GetTask(m_jobName, registered);
    if (FAILED(hr)) {
        KV_TRACE(Scheduler(), TraceEventKind::Error, L"Task2 failed to get the task hr: %d", static_cast<int>(hr));
        return false;
    }
    if (hr = m_folder->RunTask(m_jobName); FAILED(hr)) {
        KV_TRACE(Scheduler(), TraceEventKind::Error, L"Task2 failed to run the task hr: %d", static_cast<int>(hr));
        return false;
    }
    return true;
}

// ---- Task Scheduler 1.0 ----------------------------------------------------------------------

CTask1::CTask1(const std::wstring& targetMachine) {
    // The 1.0 interface requires a trigger to state its own size. It is set once here, as
    // CreateTrigger overwrites the other fields but not this one.
    m_trigger.cbTriggerSize = sizeof(TASK_TRIGGER);
    HRESULT hr = CreateJobScheduler(m_scheduler);
    if (hr == REGDB_E_CLASSNOTREG || hr == E_NOINTERFACE) {
        KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"Task1 unable to get the scheduler 1.0 interface error: %ld.",
                 static_cast<long>(hr));
        m_status = NotAvailable;
        return;
    }
    if (FAILED(hr)) {
        KV_TRACE(Scheduler(), TraceEventKind::Error,
                 L"Task1 error getting scheduler 1.0 interface, it could exist, but an error still occurred error: %ld.",
                 static_cast<long>(hr));
        m_status = Unusable;
        return;
    }
    // Without a machine name the scheduler object stays on its default target, the local machine.
    if (!targetMachine.empty()) {
        if (hr = m_scheduler->SetTargetComputer(targetMachine); FAILED(hr)) {
            KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"Task1 failed to set target computer error: %ld.",
                     static_cast<long>(hr));
            m_status = Unusable;
        }
    }
}

CTask1::~CTask1() {
    KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"Task1 destructor");
    m_job.reset();
    m_scheduler.reset();
}

void CTask1::CreateJob(const std::wstring& jobName) {
    m_jobName = jobName;
    // The result is ignored because usually there is no such job. The deletion is needed since
    // NewWorkItem refuses a name already in use; it also means the older job is gone even when a
    // later step fails.
    m_scheduler->Delete(jobName);  // an older job of the same name goes
    auto job = std::make_unique<JobDefinition>();
    ThrowIfFailed(m_scheduler->NewWorkItem(jobName, *job));
    m_job = std::move(job);
}

bool CTask1::DeleteJob(const std::wstring& jobName) { return SUCCEEDED(m_scheduler->Delete(jobName)); }

void CTask1::SetRegistration(const std::wstring& creator, const std::wstring& comment) {
    if (!creator.empty()) m_job->creator = creator;
    if (!comment.empty()) m_job->comment = comment;
}

void CTask1::SetAction(const std::wstring& application, const std::wstring& arguments,
                       const std::wstring& workingDirectory) {
    m_job->application = application;
    m_job->parameters = arguments;
    m_job->workingDirectory = workingDirectory;
}

// Fills the member m_trigger and appends a copy to the job, so CreateJob has to come first.
void CTask1::CreateTrigger(const TriggerInfo& t) {
    m_trigger.wBeginYear = t.wBeginYear;
    m_trigger.wBeginMonth = t.wBeginMonth;
    m_trigger.wBeginDay = t.wBeginDay;
    m_trigger.wEndYear = t.wEndYear;
    m_trigger.wEndMonth = t.wEndMonth;
    m_trigger.wEndDay = t.wEndDay;
    m_trigger.wStartHour = t.wStartHour;
    m_trigger.wStartMinute = t.wStartMinute;
    m_trigger.MinutesDuration = t.MinutesDuration;
    m_trigger.MinutesInterval = t.MinutesInterval;
    // 1.0 has no registration trigger, so -1 turns into a one-time start at the begin date and
    // time. The other numbers already follow 1.0's own: 0 is once, 6 is boot.
    m_trigger.TriggerType = t.type == kTriggerRegistration ? TASK_TIME_TRIGGER_ONCE : t.type;
    switch (t.type) {
        case TASK_TIME_TRIGGER_DAILY: m_trigger.Type.Daily.DaysInterval = t.DaysInterval; break;
        case TASK_TIME_TRIGGER_WEEKLY:
            m_trigger.Type.Weekly.WeeksInterval = t.WeeksInterval;
            m_trigger.Type.Weekly.rgfDaysOfTheWeek = t.rgfDaysOfTheWeek;
            break;
        case TASK_TIME_TRIGGER_MONTHLYDATE:
            m_trigger.Type.MonthlyDate.rgfDays = t.rgfDays;
            m_trigger.Type.MonthlyDate.rgfMonths = t.rgfMonths;
            break;
        case TASK_TIME_TRIGGER_MONTHLYDOW:
            m_trigger.Type.MonthlyDOW.wWhichWeek = t.wWhichWeek;
            m_trigger.Type.MonthlyDOW.rgfDaysOfTheWeek = t.rgfDaysOfTheWeek;
            m_trigger.Type.MonthlyDOW.rgfMonths = t.rgfMonths;
            break;
        // Once, idle, boot and logon triggers have no type-specific fields to fill.
        default: break;
    }
    KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"trigger.wStartHour = **%hu**", m_trigger.wStartHour);
    KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"trigger.wStartMinute = **%hu**", m_trigger.wStartMinute);
    KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"trigger.wBeginDay = **%hu**", m_trigger.wBeginDay);
    KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"trigger.wBeginMonth = **%hu**", m_trigger.wBeginMonth);
    KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"trigger.wBeginYear = **%hu**", m_trigger.wBeginYear);
    KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"trigger.MinutesDuration = **%hu**",
             static_cast<std::uint16_t>(m_trigger.MinutesDuration));
    KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"trigger.MinutesInterval = **%hu**",
             static_cast<std::uint16_t>(m_trigger.MinutesInterval));
    KV_TRACE(Scheduler(), TraceEventKind::Verbose, L"trigger.TriggerType = **%d**", static_cast<int>(m_trigger.TriggerType));
    m_job->triggers.push_back(m_trigger);
}

// The account is set before the job is saved, and a failure there returns without saving. Unlike
// the setup methods, this one reports failing scheduler calls by returning false.
bool CTask1::SaveJob(const std::wstring& account, const KVCore::Security::Cryptography::CProtectedString& password) {
    HRESULT hr = S_OK;
    if (!password.IsEmpty()) {
        std::wstring plain;
        password.GetValue(plain);
        hr = m_scheduler->SetAccountInformation(*m_job, KVWin32::CWindowsAccount::NormalizeLocalAccount(account), &plain);
        // Done on success and failure alike, since hr is not looked at until after the branch.
        std::fill(plain.begin(), plain.end(), L'\0');
    } else {
        // An empty account name with a null password is how Task Scheduler 1.0 is told to run a
        // job as the local system account.
        hr = m_scheduler->SetAccountInformation(*m_job, L"", nullptr);
    }
    if (FAILED(hr)) {
        KV_TRACE(Scheduler(), TraceEventKind::Error, L"Task1 failed to set account information SaveJob hr: %ld.",
                 static_cast<long>(hr));
        return false;
    }
    if (hr = m_scheduler->Save(m_jobName, *m_job); FAILED(hr)) {
        KV_TRACE(Scheduler(), TraceEventKind::Error, L"ERROR: Task1::SaveJob Save scheduled task = **0x%lx**",
                 static_cast<unsigned long>(hr));
        return false;
    }
    return true;
}

bool CTask1::RunJob() {
    JobDefinition active;
    // Activate only proves that a saved job of this name exists; what it loads is not used. The
    // start itself goes by name, so SaveJob must have come first.
    HRESULT hr = m_scheduler->Activate(m_jobName, active);
    if (FAILED(hr)) {
        KV_TRACE(Scheduler(), TraceEventKind::Error, L"Task1 failed to activate the job: %ld.", static_cast<long>(hr));
        return false;
    }
    if (hr = m_scheduler->Run(m_jobName); FAILED(hr)) {
        KV_TRACE(Scheduler(), TraceEventKind::Error, L"Task1 failed to run the job: %ld.", static_cast<long>(hr));
        return false;
    }
    return true;
}

}  // namespace scheduler
