#pragma once
// Scheduling the orchestrator's own relaunches with the machine's task scheduler: once at the
// next boot, or once some minutes from now, and deleting such a task again. The client
// (CSchedClt) describes one job; the engine (CScheduler) makes it with Task Scheduler 2.0,
// else 1.0, and falls back to an AT job when neither made it.
#include <ctime>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Security/Cryptography/ProtectedMemory.h"
#include "Platform/Windows/Tasks/TaskScheduler.h"

namespace scheduler {

// A trigger in the program's own layout (Task Scheduler 1.0's fields); zero-filled before use.
struct TriggerInfo {
    std::uint16_t wBeginYear;
    std::uint16_t wBeginMonth;
    std::uint16_t wBeginDay;
    std::uint16_t wEndYear;
    std::uint16_t wEndMonth;
    std::uint16_t wEndDay;
    std::uint16_t wStartHour;
    std::uint16_t wStartMinute;
    std::uint32_t MinutesDuration;
    std::uint32_t MinutesInterval;
    std::uint32_t rgFlags;
    std::int32_t type;  // -1 registration, 0 once .. 4 monthly by day of week, 5 idle, 6 boot, 7 logon
    std::uint16_t DaysInterval;
    std::uint16_t WeeksInterval;
    std::uint16_t rgfDaysOfTheWeek;  // bit 0 Sunday
    std::uint32_t rgfDays;           // bit 0 day 1
    std::uint16_t rgfMonths;         // bit 0 January
    std::uint16_t wWhichWeek;
};

inline constexpr std::int32_t kTriggerRegistration = -1;
inline constexpr std::int32_t kTriggerOnce = 0;
inline constexpr std::int32_t kTriggerWeekly = 2;
inline constexpr std::int32_t kTriggerMonthlyDate = 3;
inline constexpr std::int32_t kTriggerMonthlyDow = 4;
inline constexpr std::int32_t kTriggerIdle = 5;
inline constexpr std::int32_t kTriggerBoot = 6;
inline constexpr std::uint32_t kTriggerFlagKillAtDurationEnd = 2;

// One job on one task-scheduler interface. CreateJob, SetRegistration, SetAction and
// CreateTrigger throw KVWin32::CComException; the rest report by their result.
class CTask {
public:
    enum Status : std::int32_t { Connected = 0, NotAvailable = 1, Unusable = 2 };

    virtual ~CTask() = default;
    virtual void CreateJob(const std::wstring& jobName) = 0;
    virtual bool DeleteJob(const std::wstring& jobName) = 0;
    virtual void SetRegistration(const std::wstring& creator, const std::wstring& comment) = 0;
    virtual void SetAction(const std::wstring& application, const std::wstring& arguments,
                           const std::wstring& workingDirectory) = 0;
    virtual void CreateTrigger(const TriggerInfo& trigger) = 0;
    virtual bool SaveJob(const std::wstring& account, const KVCore::Security::Cryptography::CProtectedString& password) = 0;
    virtual bool RunJob() = 0;

    // 2.0 when it connects; 1.0 when 2.0 is not installed; an unconnected 1.0 object (version
    // 0) when neither is. An installed interface that does not connect throws
    // KVCore::CInvalidOperationException.
    static std::unique_ptr<CTask> CreateTask(const std::wstring& targetMachine, std::int32_t& interfaceVersion,
                                             const std::wstring& taskFolderPath);

    Status GetStatus() const { return m_status; }
    bool IsConnected() const { return m_status == Connected; }

protected:
    std::wstring m_jobName;
    Status m_status = Connected;
};

class CTask2 final : public CTask {
public:
    CTask2(const std::wstring& targetMachine, const std::wstring& taskFolderPath);
    ~CTask2() override;
    void CreateJob(const std::wstring& jobName) override;
    bool DeleteJob(const std::wstring& jobName) override;
    void SetRegistration(const std::wstring& creator, const std::wstring& comment) override;
    void SetAction(const std::wstring& application, const std::wstring& arguments,
                   const std::wstring& workingDirectory) override;
    void CreateTrigger(const TriggerInfo& trigger) override;
    bool SaveJob(const std::wstring& account, const KVCore::Security::Cryptography::CProtectedString& password) override;
    bool RunJob() override;

    Platform::HRESULT FallbackCreateFolder(Platform::TaskFolder& rootFolder, const std::wstring& path);

private:
    std::shared_ptr<Platform::TaskService> m_service;
    std::shared_ptr<Platform::TaskFolder> m_folder;
    std::unique_ptr<Platform::TaskDefinition> m_definition;
};

class CTask1 final : public CTask {
public:
    explicit CTask1(const std::wstring& targetMachine);
    ~CTask1() override;
    void CreateJob(const std::wstring& jobName) override;
    bool DeleteJob(const std::wstring& jobName) override;
    void SetRegistration(const std::wstring& creator, const std::wstring& comment) override;
    void SetAction(const std::wstring& application, const std::wstring& arguments,
                   const std::wstring& workingDirectory) override;
    void CreateTrigger(const TriggerInfo& trigger) override;
    bool SaveJob(const std::wstring& account, const KVCore::Security::Cryptography::CProtectedString& password) override;
    bool RunJob() override;

private:
    std::shared_ptr<Platform::JobScheduler> m_scheduler;
    std::unique_ptr<Platform::JobDefinition> m_job;
    Platform::TASK_TRIGGER m_trigger{};
};

// A trigger's AT form.
struct AtValues {
    std::uint16_t year = 0;
    std::uint16_t month = 0;
    std::uint32_t minutesOfDay = 0;
    std::uint32_t daysOfMonth = 0;
    std::uint8_t daysOfWeek = 0;
};
AtValues ToAtValues(const TriggerInfo& trigger);

class CScheduler {
public:
    explicit CScheduler(std::wstring taskFolderPath);
    ~CScheduler();

    bool AddJob();
    bool CreateTask();
    bool CreateTrigger(const TriggerInfo& trigger);
    bool DeleteJob(const std::wstring& jobName);
    bool RenameTask();
    bool Rename(const std::wstring& oldName, const std::wstring& newName);
    bool isTimeInPast(std::uint16_t year, std::uint16_t month, std::uint32_t minutesOfDay, std::uint32_t daysOfMonth,
                      std::int32_t type);
    bool GetTodayDateTime(std::int32_t minutes, std::tm& time);
    bool AddMinutes(std::int32_t minutes, std::tm& time);
    bool ScheduleWithATInterface(const TriggerInfo& trigger);
    bool IsTimeLessThanOneMonthOut(const TriggerInfo& trigger);
    bool ScheduleATTypeJob(const TriggerInfo& trigger, std::uint16_t year, std::uint16_t month, std::uint32_t minutesOfDay,
                           std::uint32_t daysOfMonth, std::uint8_t daysOfWeek, std::uint8_t flags);
    bool MinutesSinceMidnight(std::uint32_t& minutes);

    bool success = false;
    std::wstring taskFolderPath;
    std::unique_ptr<CTask> task;
    std::vector<TriggerInfo> triggers;
    std::int32_t interfaceVersion = -1;
    bool useTaskScheduler = true;
    bool runImmediately = false;
    std::uint32_t atJobId = 0;
    std::int32_t pastStartStatus = 0;
    std::wstring application;
    std::wstring comment;
    std::wstring creator;
    std::wstring jobName;
    std::wstring jobsFolder;
    std::wstring targetMachine;
    std::wstring arguments;
    std::wstring workingDirectory;
    std::wstring account;
    KVCore::Security::Cryptography::CProtectedString password;
    std::wstring alternateAddress;
    bool useCredentials = false;
    bool local = false;
    bool useLocalSystem = false;
    std::int32_t delayMinutes = 0;

private:
    const std::wstring& ClockMachine() const { return alternateAddress.empty() ? targetMachine : alternateAddress; }
};

class CSchedClt {
public:
    // Throws what the jobs-folder lookup throws.
    CSchedClt(const std::wstring& taskFolderPath, const std::wstring& jobCreator, const std::wstring& jobName,
              const std::wstring& comment);

    // True or throws: KVCore::CInvalidOperationException "ScheduleAtReboot CScheduler.AddJob()
    // Failed", KVWin32::CWin32Exception "AddJob() Failed", or the failing step's exception.
    bool ScheduleAtReboot();
    bool ScheduleMinutesFromNow(std::int32_t minutes);
    // True or throws KVCore::CInvalidOperationException "NativeOS scheduler: Failed to delete
    // jobName='%s'.".
    bool DeleteJob();

    CScheduler& Engine() { return *m_scheduler; }

    std::wstring arguments;
    std::wstring application;

private:
    void BuildParams();

    std::unique_ptr<CScheduler> m_scheduler;
    std::wstring m_creator;
    std::wstring m_jobName;
    std::wstring m_comment;
    std::wstring m_jobsFolder;
    std::wstring m_executableFolder;
};

}  // namespace scheduler
