/*
 * Keeps scheduled tasks as files and starts their programs, behind calls modelled on the two
 * Windows scheduler interfaces and NetScheduleJobAdd. On the 2.0 side a client creates a service,
 * connects it, gets a folder and registers or runs tasks there; on the 1.0 side it goes from
 * NewWorkItem through Save to Run. The objects hold next to no state, so the files are what the
 * calls share. ListTasks merges both stores for StartBootTasks and StartDueTasks, and programs are
 * launched through Start. Times are local wall-clock seconds passed through UTC functions, so no
 * time zone shifts them.
 */
#include "Platform/Windows/Tasks/TaskScheduler.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"
#include "Platform/Windows/Tasks/TaskStore.h"

namespace Platform {
namespace {

namespace fs = std::filesystem;
using namespace TaskStoreDetail;
using nlohmann::json;

bool LocalServer(const std::wstring& name) {
    // Leading backslashes are dropped, so \\HOST and HOST compare alike. For an empty or
    // all-backslash name the search gives npos, which min() cuts to the length; the host is then
    // empty and means this machine.
    const std::wstring host = name.substr(std::min(name.find_first_not_of(L'\\'), name.size()));
    if (host.empty()) return true;
    // One byte less than the buffer is offered, so the zero fill still ends the text when the name
    // is cut off.
    char own[256] = {};
    gethostname(own, sizeof(own) - 1);
    return FileNamesEqual(host, FromUtf8(own)) || FileNamesEqual(host, L"localhost") || host == L"127.0.0.1";
}

// ---- times: local wall-clock text, compared as plain calendar values -----------------------

std::optional<std::int64_t> ParseTime(const std::wstring& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    const std::string narrow = ToUtf8(text);
    const int fields = std::sscanf(narrow.c_str(), "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute, &second);
    // Five fields are enough: "2024-05-01T08:30" reads as 08:30:00. sscanf ignores what follows
    // the last field, so a zone suffix has no effect.
    if (fields < 5) return std::nullopt;
    struct tm value {};
    value.tm_year = year - 1900;
    value.tm_mon = month - 1;
    value.tm_mday = day;
    value.tm_hour = hour;
    value.tm_min = minute;
    value.tm_sec = second;
    // timegm applies no zone or daylight saving, which keeps two local times comparable as plain
    // numbers. It also carries fields that are out of range, so month 13 becomes January of the
    // next year.
    return static_cast<std::int64_t>(timegm(&value));
}

// The inverse of ParseTime: gmtime_r undoes timegm, so local seconds come out as the same local
// text, and 0 gives 1970-01-01T00:00:00.
std::wstring FormatTime(std::int64_t seconds) {
    const time_t value = static_cast<time_t>(seconds);
    struct tm fields {};
    gmtime_r(&value, &fields);
    char text[32] = {};
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &fields);
    return FromUtf8(text);
}

// "P1D", "PT5M", "PT1H30M": seconds; nothing for another form.
std::optional<std::int64_t> ParseDuration(const std::wstring& text) {
    // Groups 1 to 4 are days, hours, minutes and seconds, each optional. Weeks, months and years
    // do not match, so a duration using them counts as unreadable.
    static const std::wregex form(L"P(?:(\\d+)D)?(?:T(?:(\\d+)H)?(?:(\\d+)M)?(?:(\\d+)S)?)?");
    std::wsmatch match;
    if (text.empty() || !std::regex_match(text, match, form)) return std::nullopt;
    auto part = [&](int index) { return match[index].matched ? std::stoll(match[index].str()) : 0LL; };
    // "PT1H30M" gives 1 * 3600 + 30 * 60 = 5400, and "P1D" gives 86400.
    return part(1) * 86400 + part(2) * 3600 + part(3) * 60 + part(4);
}

// This machine's local wall clock, from the same time of day the programs read.
std::int64_t LocalNow() {
    BYTE* buffer = nullptr;
    std::int64_t now = 0;
    if (NetRemoteTOD(nullptr, &buffer) == NERR_Success) {
        const auto& tod = *reinterpret_cast<const TIME_OF_DAY_INFO*>(buffer);
        // tod_timezone counts minutes west of UTC, so it is subtracted: two hours east is -120 and
        // adds 7200 seconds. The result is on the same scale as ParseTime; it stays 0 when the
        // time cannot be read.
        now = static_cast<std::int64_t>(tod.tod_elapsedt) - static_cast<std::int64_t>(tod.tod_timezone) * 60;
    }
    NetApiBufferFree(buffer);
    return now;
}

// ---- job files ----------------------------------------------------------------------------

json TriggerToJson(const TASK_TRIGGER& t) {
    // The union is stored through MonthlyDOW whatever the trigger type is. Its three WORDs cover
    // the first six bytes, which hold all the fields of the other members too, so a daily interval
    // or a DWORD day mask survives the round trip.
    return json{{"type", t.TriggerType},           {"beginYear", t.wBeginYear},     {"beginMonth", t.wBeginMonth},
                {"beginDay", t.wBeginDay},         {"endYear", t.wEndYear},         {"endMonth", t.wEndMonth},
                {"endDay", t.wEndDay},             {"startHour", t.wStartHour},     {"startMinute", t.wStartMinute},
                {"minutesDuration", t.MinutesDuration}, {"minutesInterval", t.MinutesInterval},
                {"flags", t.rgFlags},              {"typeData", {t.Type.MonthlyDOW.wWhichWeek, t.Type.MonthlyDOW.rgfDaysOfTheWeek,
                                                                  t.Type.MonthlyDOW.rgfMonths}}};
}

TASK_TRIGGER TriggerFromJson(const json& j) {
    // Starting from zeros matters for the fields the file does not carry, such as the reserved
    // ones, and for the union when "typeData" is absent.
    TASK_TRIGGER t{};
    t.cbTriggerSize = sizeof(TASK_TRIGGER);
    t.TriggerType = j.value("type", 0);
    t.wBeginYear = j.value("beginYear", 0);
    t.wBeginMonth = j.value("beginMonth", 0);
    t.wBeginDay = j.value("beginDay", 0);
    t.wEndYear = j.value("endYear", 0);
    t.wEndMonth = j.value("endMonth", 0);
    t.wEndDay = j.value("endDay", 0);
    t.wStartHour = j.value("startHour", 0);
    t.wStartMinute = j.value("startMinute", 0);
    t.MinutesDuration = j.value("minutesDuration", 0u);
    t.MinutesInterval = j.value("minutesInterval", 0u);
    t.rgFlags = j.value("flags", 0u);
    // The three WORDs go back as written by TriggerToJson; a list of another length is ignored as
    // a whole rather than read in part.
    if (j.contains("typeData") && j["typeData"].size() == 3) {
        t.Type.MonthlyDOW.wWhichWeek = j["typeData"][0].get<WORD>();
        t.Type.MonthlyDOW.rgfDaysOfTheWeek = j["typeData"][1].get<WORD>();
        t.Type.MonthlyDOW.rgfMonths = j["typeData"][2].get<WORD>();
    }
    return t;
}

bool WriteJson(const fs::path& file, const json& document) {
    // The text goes to a neighbour file that is then renamed over the target, so a reader finds
    // the old document or the new one, not a half-written one. The same folder means the same file
    // system, which rename needs. ListTasks does not pick up the ".tmp" name.
    const fs::path temporary = file.string() + ".tmp";
    {
        // The inner block closes the stream, and so flushes it, before the rename.
        std::ofstream out(temporary, std::ios::trunc);
        out << document.dump(2) << '\n';
        if (!out) return false;
    }
    std::error_code error;
    fs::rename(temporary, file, error);
    return !error;
}

std::optional<json> ReadJson(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    // With exceptions turned off, bad JSON comes back as a discarded value. Anything but an object
    // is refused as well, because callers use value() on the result, which throws for other JSON
    // types.
    json document = json::parse(in, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    return document;
}

fs::path JobFile(const std::wstring& name) { return FindCaseInsensitive(JobsFolder() / ToUtf8(name + L".job")); }

// ---- starting programs ----------------------------------------------------------------------

StartedTask Start(const std::wstring& name, const std::wstring& commandLine, const std::wstring& directory) {
    // Failure is reported in the record instead of being thrown or returned as an HRESULT, so a
    // batch run can carry on with its next program.
    StartedTask started;
    started.name = name;
    // CreateProcessW may write into its command line, so it gets a copy that can be changed. As no
    // application name is passed, the program is taken from the start of this line.
    std::wstring line = commandLine;
    PROCESS_INFORMATION information{};
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, 0, 0, nullptr,
                        directory.empty() ? nullptr : directory.c_str(), &startup, &information)) {
        // Read at once, before another call can replace the thread's last error.
        started.error = GetLastError();
        return started;
    }
    // Only the process handle is handed on; the thread handle would leak if it stayed open.
    if (information.hThread) CloseHandle(information.hThread);
    started.processId = information.dwProcessId;
    started.process = information.hProcess;
    return started;
}

std::wstring CommandLine(const std::wstring& program, const std::wstring& arguments) {
    // Only the program goes through ArgvToCommandLine, which makes it one argument even with
    // spaces in its path. The arguments are command line text already; passing "/a /b" through as
    // well would turn two arguments into one.
    std::wstring line = ArgvToCommandLine({program});
    if (!arguments.empty()) line += L" " + arguments;
    return line;
}

StartedTask StartTask(const std::wstring& name, const TaskDefinition& definition) {
    return Start(name, CommandLine(definition.path, definition.arguments), definition.workingDirectory);
}

StartedTask StartJob(const std::wstring& name, const JobDefinition& job) {
    return Start(name, CommandLine(job.application, job.parameters), job.workingDirectory);
}

// Which trigger starts of which task ran already, so that a due run starts each once.
fs::path RunsFile() { return Root() / "machine" / "taskscheduler-runs.json"; }

}  // namespace

// ---- 2.0 ------------------------------------------------------------------------------------

HRESULT CreateTaskService(std::shared_ptr<TaskService>& service) {
    // Cleared first, so that after a failure the caller holds null and not an earlier service.
    service.reset();
    if (ReadSettings().v2 == "absent") return REGDB_E_CLASSNOTREG;
    service = std::make_shared<TaskService>();
    return S_OK;
}

HRESULT TaskService::Connect(const std::wstring& serverName) {
    // Tested before TakeFailure, so a service set to fail does not use up one of the counted
    // failures.
    if (ReadSettings().v2 == "failing") return HResultFromWin32(ERROR_ACCESS_DENIED);
    if (const HRESULT hr = TakeFailure("Connect"); FAILED(hr)) return hr;
    if (!LocalServer(serverName)) return HResultFromWin32(ERROR_BAD_NETPATH);
    // Set only after all checks have passed; GetFolder and NewTask refuse to work until then.
    m_connected = true;
    return S_OK;
}

HRESULT TaskService::GetFolder(const std::wstring& path, std::shared_ptr<TaskFolder>& folder) {
    if (!m_connected) return HResultFromWin32(ERROR_NOT_SUPPORTED);
    // Failures set up for "GetFolder" are the folder's (TaskFolder::GetFolder), not the service's.
    const std::wstring full = path.empty() || path[0] != L'\\' ? L"\\" + path : path;
    // No host path means the name itself is unusable and gives ERROR_INVALID_NAME; a usable name
    // without a directory gives ERROR_FILE_NOT_FOUND. The other folder calls keep the same
    // distinction.
    const auto host = FolderHost(full);
    if (!host) return HResultFromWin32(ERROR_INVALID_NAME);
    if (!fs::is_directory(*host)) return HResultFromWin32(ERROR_FILE_NOT_FOUND);
    folder = std::make_shared<TaskFolder>(full);
    return S_OK;
}

HRESULT TaskService::NewTask(TaskDefinition& definition) {
    if (!m_connected) return HResultFromWin32(ERROR_NOT_SUPPORTED);
    if (const HRESULT hr = TakeFailure("NewTask"); FAILED(hr)) return hr;
    // Only clears the caller's record. Nothing reaches the disk before RegisterTaskDefinition.
    definition = {};
    return S_OK;
}

namespace {
// From "\A", "B" gives "\A\B", while "\C" stays as it is. The root needs its own case, since it
// already ends in the separator: "B" must give "\B", not "\\B".
std::wstring JoinFolder(const std::wstring& base, const std::wstring& path) {
    if (!path.empty() && path[0] == L'\\') return path;
    return base == L"\\" ? L"\\" + path : base + L"\\" + path;
}
}  // namespace

HRESULT TaskFolder::CreateFolder(const std::wstring& path, std::shared_ptr<TaskFolder>& folder) {
    if (const HRESULT hr = TakeFailure("CreateFolder"); FAILED(hr)) return hr;
    const std::wstring full = JoinFolder(m_path, path);
    const auto host = FolderHost(full);
    if (!host) return HResultFromWin32(ERROR_INVALID_NAME);
    std::error_code error;
    // Tested first because create_directories reports no error for a directory that is already
    // there.
    if (fs::is_directory(*host)) return HResultFromWin32(ERROR_ALREADY_EXISTS);
    fs::create_directories(*host, error);
    if (error) return HResultFromWin32(ERROR_ACCESS_DENIED);
    folder = std::make_shared<TaskFolder>(full);
    return S_OK;
}

HRESULT TaskFolder::GetFolder(const std::wstring& path, std::shared_ptr<TaskFolder>& folder) {
    if (const HRESULT hr = TakeFailure("GetFolder"); FAILED(hr)) return hr;
    const std::wstring full = JoinFolder(m_path, path);
    const auto host = FolderHost(full);
    if (!host) return HResultFromWin32(ERROR_INVALID_NAME);
    if (!fs::is_directory(*host)) return HResultFromWin32(ERROR_FILE_NOT_FOUND);
    folder = std::make_shared<TaskFolder>(full == L"\\" || full.empty() ? L"\\" : full);
    return S_OK;
}

HRESULT TaskFolder::RegisterTaskDefinition(const std::wstring& name, const TaskDefinition& definition,
                                           std::int32_t flags, const std::wstring& user,
                                           const std::optional<std::wstring>& password, std::int32_t logonType) {
    if (const HRESULT hr = TakeFailure("RegisterTaskDefinition"); FAILED(hr)) return hr;
    if (flags != TASK_CREATE_OR_UPDATE || !ValidName(name)) return HResultFromWin32(ERROR_INVALID_PARAMETER);
    // A password logon needs both a user and a password that is not empty. Other logon types pass
    // without either.
    if (logonType == TASK_LOGON_PASSWORD && (!password || password->empty() || user.empty()))
        return HResultFromWin32(ERROR_INVALID_PARAMETER);
    const auto host = FolderHost(m_path);
    if (!host || !fs::is_directory(*host)) return HResultFromWin32(ERROR_FILE_NOT_FOUND);
    // Works on a copy, so the caller's definition keeps its own user id and logon type. An empty
    // user leaves the id that came with the definition.
    TaskDefinition stored = definition;
    if (!user.empty()) stored.userId = user;
    stored.logonType = logonType;
    if (!WriteTask(*host / ToUtf8(name), stored)) return HResultFromWin32(ERROR_ACCESS_DENIED);
    // Looked at only after the file is written, so a program started by its registration can
    // already find its own task.
    const bool onRegistration = std::any_of(stored.triggers.begin(), stored.triggers.end(),
                                            [](const TaskTrigger& t) { return t.type == TASK_TRIGGER_REGISTRATION; });
    if (onRegistration) {
        // The outcome of the start does not change the result: the task is registered even when
        // its program cannot run. Closing the handle does not end the program.
        StartedTask started = StartTask(JoinFolder(m_path, name), stored);
        if (started.process) CloseHandle(started.process);
    }
    return S_OK;
}

HRESULT TaskFolder::DeleteTask(const std::wstring& name) {
    if (const HRESULT hr = TakeFailure("DeleteTask"); FAILED(hr)) return hr;
    const auto host = FolderHost(m_path);
    if (!host || !ValidName(name)) return HResultFromWin32(ERROR_INVALID_NAME);
    std::error_code error;
    const fs::path file = FindCaseInsensitive(*host / ToUtf8(name));
    // Insisting on a regular file keeps a subfolder of the same name from being deleted, as
    // fs::remove also takes empty directories.
    if (!fs::is_regular_file(file)) return HResultFromWin32(ERROR_FILE_NOT_FOUND);
    fs::remove(file, error);
    return error ? HResultFromWin32(ERROR_ACCESS_DENIED) : S_OK;
}

HRESULT TaskFolder::GetTask(const std::wstring& name, TaskDefinition& definition) {
    if (const HRESULT hr = TakeFailure("GetTask"); FAILED(hr)) return hr;
    const auto host = FolderHost(m_path);
    if (!host || !ValidName(name)) return HResultFromWin32(ERROR_INVALID_NAME);
    const fs::path file = FindCaseInsensitive(*host / ToUtf8(name));
    // A file that ReadTask cannot read is reported like a missing one.
    if (!fs::is_regular_file(file) || !ReadTask(file, definition)) return HResultFromWin32(ERROR_FILE_NOT_FOUND);
    return S_OK;
}

HRESULT TaskFolder::RunTask(const std::wstring& name, DWORD* processId) {
    TaskDefinition definition;
    // Loading goes through GetTask, so a failure set up for "GetTask" shows here too, ahead of one
    // for "RunTask".
    if (const HRESULT hr = GetTask(name, definition); FAILED(hr)) return hr;
    if (const HRESULT hr = TakeFailure("RunTask"); FAILED(hr)) return hr;
    StartedTask started = StartTask(JoinFolder(m_path, name), definition);
    if (started.error != 0) return HResultFromWin32(started.error);
    if (processId) *processId = started.processId;
    // The program runs on by itself; without this the handle would stay open, as the caller gets
    // just the process id.
    CloseHandle(started.process);
    return S_OK;
}

// ---- 1.0 ------------------------------------------------------------------------------------

HRESULT CreateJobScheduler(std::shared_ptr<JobScheduler>& scheduler) {
    scheduler.reset();
    const std::string state = ReadSettings().v1;
    if (state == "absent") return REGDB_E_CLASSNOTREG;
    if (state == "failing") return E_FAIL;
    scheduler = std::make_shared<JobScheduler>();
    return S_OK;
}

HRESULT JobScheduler::SetTargetComputer(const std::wstring& computer) {
    if (const HRESULT hr = TakeFailure("SetTargetComputer"); FAILED(hr)) return hr;
    // The name is only checked, not remembered: the other calls work on this machine's job folder
    // either way.
    return LocalServer(computer) ? S_OK : HResultFromWin32(ERROR_BAD_NETPATH);
}

HRESULT JobScheduler::Delete(const std::wstring& name) {
    if (const HRESULT hr = TakeFailure("Delete"); FAILED(hr)) return hr;
    if (!ValidName(name)) return HResultFromWin32(ERROR_INVALID_NAME);
    std::error_code error;
    // fs::remove returns false both when there is no file and when removal fails, so either case
    // ends as ERROR_FILE_NOT_FOUND.
    return fs::remove(JobFile(name), error) ? S_OK : HResultFromWin32(ERROR_FILE_NOT_FOUND);
}

HRESULT JobScheduler::NewWorkItem(const std::wstring& name, JobDefinition& job) {
    if (const HRESULT hr = TakeFailure("NewWorkItem"); FAILED(hr)) return hr;
    if (!ValidName(name)) return HResultFromWin32(ERROR_INVALID_NAME);
    // This checks that the name is free but does not reserve it; the file appears with Save.
    if (fs::exists(JobFile(name))) return HResultFromWin32(ERROR_FILE_EXISTS);
    job = {};
    return S_OK;
}

HRESULT JobScheduler::SetAccountInformation(JobDefinition& job, const std::wstring& account, const std::wstring* password) {
    if (const HRESULT hr = TakeFailure("SetAccountInformation"); FAILED(hr)) return hr;
    // A null password and an empty one are refused alike for a named account. The empty account
    // stands for the local system and needs none.
    if (!account.empty() && (password == nullptr || password->empty())) return HResultFromWin32(ERROR_INVALID_PARAMETER);
    job.account = account;
    return S_OK;
}

HRESULT JobScheduler::Save(const std::wstring& name, const JobDefinition& job) {
    if (const HRESULT hr = TakeFailure("Save"); FAILED(hr)) return hr;
    if (!ValidName(name)) return HResultFromWin32(ERROR_INVALID_NAME);
    json triggers = json::array();
    for (const auto& trigger : job.triggers) triggers.push_back(TriggerToJson(trigger));
    // "kind" tells this file from an AT job, which shares the folder and the extension.
    // JobFromJson accepts only "job" here, so the two sides must stay in step.
    const json document{{"kind", "job"},
                        {"creator", ToUtf8(job.creator)},
                        {"comment", ToUtf8(job.comment)},
                        {"application", ToUtf8(job.application)},
                        {"parameters", ToUtf8(job.parameters)},
                        {"workingDirectory", ToUtf8(job.workingDirectory)},
                        {"account", ToUtf8(job.account)},
                        {"triggers", triggers}};
    return WriteJson(JobsFolder() / ToUtf8(name + L".job"), document) ? S_OK : HResultFromWin32(ERROR_ACCESS_DENIED);
}

namespace {
std::optional<JobDefinition> JobFromJson(const json& document) {
    // An AT job is turned away here, so Activate or Run on the name "At1" reports that the file
    // was not found. Other missing fields merely read as empty.
    if (document.value("kind", "") != "job") return std::nullopt;
    JobDefinition job;
    job.creator = FromUtf8(document.value("creator", ""));
    job.comment = FromUtf8(document.value("comment", ""));
    job.application = FromUtf8(document.value("application", ""));
    job.parameters = FromUtf8(document.value("parameters", ""));
    job.workingDirectory = FromUtf8(document.value("workingDirectory", ""));
    job.account = FromUtf8(document.value("account", ""));
    if (document.contains("triggers") && document["triggers"].is_array())
        for (const auto& trigger : document["triggers"]) job.triggers.push_back(TriggerFromJson(trigger));
    return job;
}
}  // namespace

HRESULT JobScheduler::Activate(const std::wstring& name, JobDefinition& job) {
    if (const HRESULT hr = TakeFailure("Activate"); FAILED(hr)) return hr;
    const auto document = ReadJson(JobFile(name));
    const auto read = document ? JobFromJson(*document) : std::nullopt;
    if (!read) return HResultFromWin32(ERROR_FILE_NOT_FOUND);
    // Assigned only on success; after an error the caller's job is as it was.
    job = *read;
    return S_OK;
}

HRESULT JobScheduler::Run(const std::wstring& name, DWORD* processId) {
    JobDefinition job;
    // As with RunTask, a failure set up for the loading call, here "Activate", strikes before one
    // for "Run".
    if (const HRESULT hr = Activate(name, job); FAILED(hr)) return hr;
    if (const HRESULT hr = TakeFailure("Run"); FAILED(hr)) return hr;
    StartedTask started = StartJob(name, job);
    if (started.error != 0) return HResultFromWin32(started.error);
    if (processId) *processId = started.processId;
    CloseHandle(started.process);
    return S_OK;
}

// ---- AT -------------------------------------------------------------------------------------

NET_API_STATUS NetScheduleJobAdd(const wchar_t* Servername, BYTE* Buffer, DWORD* JobId) {
    const std::string state = ReadSettings().at;
    if (state == "absent") return ERROR_NOT_SUPPORTED;
    if (state == "failing") return ERROR_ACCESS_DENIED;
    if (Buffer == nullptr || JobId == nullptr) return ERROR_INVALID_PARAMETER;
    if (Servername != nullptr && !LocalServer(Servername)) return ERROR_BAD_NETPATH;
    const auto& info = *reinterpret_cast<const AT_INFO*>(Buffer);
    // A day has 24 * 3600 * 1000 = 86400000 milliseconds, so the last time accepted is
    // 23:59:59.999.
    if (info.Command == nullptr || info.Command[0] == L'\0' || info.JobTime >= 86400000u) return ERROR_INVALID_PARAMETER;
    // The next start: the first day from today (at or after now) that the masks allow, or any
    // day when they allow none.
    const std::int64_t now = LocalNow();
    // Works because now counts local seconds: 1000000 % 86400 is 49600, so midnight is 950400.
    const std::int64_t midnight = now - now % 86400;
    std::int64_t next = -1;
    // The longest wait is for day 31, at most 61 days, as from August 31 to October 31. Offsets 0
    // to 61 therefore reach any day a mask can name.
    for (int day = 0; day < 62 && next < 0; ++day) {
        const std::int64_t start = midnight + day * 86400 + static_cast<std::int64_t>(info.JobTime / 1000);
        // Today's time has passed, so the search moves to tomorrow; a start equal to now still
        // counts.
        if (start < now) continue;
        const time_t value = static_cast<time_t>(start);
        struct tm fields {};
        gmtime_r(&value, &fields);
        const bool anyDay = info.DaysOfMonth == 0 && info.DaysOfWeek == 0;
        // Day 1 is bit 0, hence the minus one.
        const bool dayOfMonth = (info.DaysOfMonth >> (fields.tm_mday - 1)) & 1u;
        // tm_wday has Sunday as 0 but the mask has Monday as bit 0: Monday gives (1 + 6) % 7 = 0
        // and Sunday 6. With both masks set, a match in either is enough.
        const bool dayOfWeek = (info.DaysOfWeek >> ((fields.tm_wday + 6) % 7)) & 1u;
        if (anyDay || dayOfMonth || dayOfWeek) next = start;
    }
    // Reached when the masks hold only bits that belong to no day, such as bit 31 of DaysOfMonth
    // or bit 7 of DaysOfWeek.
    if (next < 0) return ERROR_INVALID_PARAMETER;
    // The id is one above the highest number found, so At1 and At7 give 8 and gaps are not filled;
    // an empty folder gives 1.
    DWORD id = 1;
    for (const auto& entry : fs::directory_iterator(JobsFolder())) {
        unsigned long number = 0;
        // sscanf returns 1 as soon as the number is read, whatever comes after it. A name like
        // "At5 old.job" thus counts too, which can only push the new id higher.
        if (std::sscanf(entry.path().filename().c_str(), "At%lu.job", &number) == 1 ||
            std::sscanf(entry.path().filename().c_str(), "at%lu.job", &number) == 1)
            id = std::max<DWORD>(id, static_cast<DWORD>(number + 1));
    }
    // Running the job later depends on "command" and "nextRun"; ListTasks does not read the masks,
    // the flags or the time of day back.
    const json document{{"kind", "at"},
                        {"id", id},
                        {"command", ToUtf8(info.Command)},
                        {"jobTime", static_cast<std::uint64_t>(info.JobTime)},
                        {"daysOfMonth", info.DaysOfMonth},
                        {"daysOfWeek", info.DaysOfWeek},
                        {"flags", info.Flags},
                        {"nextRun", ToUtf8(FormatTime(next))}};
    // Written before the id is handed out, so a caller that gets an id has a stored job behind it.
    if (!WriteJson(JobsFolder() / ("At" + std::to_string(id) + ".job"), document)) return ERROR_ACCESS_DENIED;
    *JobId = id;
    return NERR_Success;
}

// ---- the store ------------------------------------------------------------------------------

fs::path TasksFolderHost() { return TasksFolder(); }
fs::path JobsFolderHost() { return JobsFolder(); }

std::vector<StoredTask> ListTasks() {
    std::vector<StoredTask> tasks;
    const fs::path tasksRoot = TasksFolder();
    // With an error code the iterators do not throw when a folder is missing; that store then
    // simply adds no tasks.
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(tasksRoot, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        // Directories are not tasks themselves but are still walked into. A ".tmp" file may be an
        // unfinished write.
        if (!it->is_regular_file() || it->path().extension() == ".tmp") continue;
        StoredTask task;
        task.kind = StoredTask::Kind::Task2;
        task.file = it->path();
        // The path below the tasks folder becomes the task name: "Backup/Daily" turns into
        // "\Backup\Daily".
        task.name = L"\\" + FromUtf8(fs::relative(it->path(), tasksRoot).string());
        std::replace(task.name.begin(), task.name.end(), L'/', L'\\');
        if (ReadTask(task.file, task.definition)) tasks.push_back(std::move(task));
    }
    for (const auto& entry : fs::directory_iterator(JobsFolder(), error)) {
        if (entry.path().extension() != ".job") continue;
        const auto document = ReadJson(entry.path());
        if (!document) continue;
        StoredTask task;
        task.file = entry.path();
        // The name keeps its extension, as in "nightly.job". The JobScheduler calls add ".job"
        // themselves, so it must be cut off before being passed to them.
        task.name = FromUtf8(entry.path().filename().string());
        // The stored kind decides and not the file name, so a renamed AT job is still one.
        if (document->value("kind", "") == "at") {
            task.kind = StoredTask::Kind::AtJob;
            task.command = FromUtf8(document->value("command", ""));
            task.nextRun = FromUtf8(document->value("nextRun", ""));
        } else if (auto job = JobFromJson(*document)) {
            task.kind = StoredTask::Kind::Job1;
            task.job = *job;
        } else {
            continue;
        }
        tasks.push_back(std::move(task));
    }
    // Directory order is not defined; sorting by name makes the order in which tasks are started
    // repeatable.
    std::sort(tasks.begin(), tasks.end(), [](const StoredTask& a, const StoredTask& b) { return a.name < b.name; });
    return tasks;
}

std::vector<StartedTask> StartBootTasks() {
    std::vector<StartedTask> started;
    for (const auto& task : ListTasks()) {
        if (task.kind == StoredTask::Kind::Task2) {
            const auto& triggers = task.definition.triggers;
            // any_of starts a task once however many boot triggers it has. No run is recorded, so
            // the next call starts it again.
            if (std::any_of(triggers.begin(), triggers.end(), [](const TaskTrigger& t) { return t.type == TASK_TRIGGER_BOOT; }))
                started.push_back(StartTask(task.name, task.definition));
        } else if (task.kind == StoredTask::Kind::Job1) {
            const auto& triggers = task.job.triggers;
            if (std::any_of(triggers.begin(), triggers.end(),
                            [](const TASK_TRIGGER& t) { return t.TriggerType == TASK_EVENT_TRIGGER_AT_SYSTEMSTART; }))
                started.push_back(StartJob(task.name, task.job));
        }
    }
    return started;
}

std::optional<std::vector<StartedTask>> StartDueTasks(const std::wstring& nowText, std::vector<std::wstring>* removed) {
    const auto now = ParseTime(nowText);
    if (!now) return std::nullopt;
    // A runs file that is missing or unreadable counts as no runs yet.
    json runs = ReadJson(RunsFile()).value_or(json::object());
    std::vector<StartedTask> started;
    auto startOnce = [&](const StoredTask& task, const std::wstring& startText, auto start) {
        // File and start text together name a run. Giving a trigger a new start lets the task run
        // again, while storing it again with the old start does not; two triggers with the same
        // start share one run.
        const std::string key = task.file.string() + "|" + ToUtf8(startText);
        if (runs.contains(key)) return;
        // Marked before starting, so a program that fails to start is not tried again. Its error
        // is still in the returned list.
        runs[key] = true;
        started.push_back(start());
    };
    std::error_code error;
    // ListTasks returns a finished list, so files can be removed inside the loop without
    // disturbing it.
    for (const auto& task : ListTasks()) {
        if (task.kind == StoredTask::Kind::Task2) {
            bool expired = false;
            for (const auto& trigger : task.definition.triggers) {
                if (trigger.type != TASK_TRIGGER_TIME) continue;
                const auto start = ParseTime(trigger.startBoundary);
                const auto end = ParseTime(trigger.endBoundary);
                // The start is inclusive and the end exclusive: with an end of 08:00 the task no
                // longer starts at 08:00. Without a readable end the window stays open.
                if (start && *start <= *now && (!end || *now < *end))
                    startOnce(task, trigger.startBoundary, [&] { return StartTask(task.name, task.definition); });
                const auto keep = ParseDuration(task.definition.deleteExpiredTaskAfter);
                // With an end of 08:00 and "PT5M" the task goes from 08:05 on. An empty or
                // unreadable duration keeps it for good.
                if (end && keep && *end + *keep <= *now) expired = true;
            }
            // This comes after the trigger loop, so a start that is due in the same call still
            // happens before the file goes. Only a task whose file was really removed is listed.
            if (expired && fs::remove(task.file, error) && removed) removed->push_back(task.name);
        } else if (task.kind == StoredTask::Kind::Job1) {
            for (const auto& trigger : task.job.triggers) {
                if (trigger.TriggerType != TASK_TIME_TRIGGER_ONCE) continue;
                wchar_t text[32] = {};
                // Builds the form ParseTime reads, such as 2024-05-01T08:30:00. The same text is
                // the key for startOnce, so changing the format would let past jobs run again.
                std::swprintf(text, 32, L"%04u-%02u-%02uT%02u:%02u:00", trigger.wBeginYear, trigger.wBeginMonth,
                              trigger.wBeginDay, trigger.wStartHour, trigger.wStartMinute);
                const auto start = ParseTime(text);
                if (start && *start <= *now) startOnce(task, text, [&] { return StartJob(task.name, task.job); });
            }
        } else {
            const auto start = ParseTime(task.nextRun);
            // A next run that cannot be read leaves the job in place without starting it.
            if (!start || *now < *start) continue;
            // Left empty, so Start passes no directory and the program gets the current one of
            // this process.
            std::wstring directory;
            // The stored command is a whole command line already, so it bypasses CommandLine.
            // startOnce is not needed, since removing the file is what prevents a second run.
            started.push_back(Start(task.name, task.command, directory));
            // An AT job without a repeat runs once and goes, as the AT service's do.
            if (fs::remove(task.file, error) && removed) removed->push_back(task.name);
        }
    }
    // WriteJson does not create folders, so the one for the runs file has to exist first.
    fs::create_directories(RunsFile().parent_path(), error);
    // Saved once after all starts; without it the next call would start the same triggers again.
    WriteJson(RunsFile(), runs);
    return started;
}

}  // namespace Platform
