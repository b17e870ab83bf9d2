/*
 * Answers questions about a local or remote Windows machine and turns its drive paths into network
 * paths. CSystemTasksFolder asks CSystemInformation for the system root read from the registry,
 * and that class hands the value to a CMachine, when it was given one, to be rewritten through a
 * share. CMachine remembers the shares it creates and deletes them in its destructor, so a path
 * resolved through a temporary share is usable only while the descriptor lives. The time check and
 * the two process lookups keep no state between calls. Failed system calls mostly surface as
 * CWin32Exception, while deleting a share and asking for the time report failure by trace.
 */
#include "Lib/MachineUtils/MachineUtils.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <random>

#include "Lib/NetworkUtils/Shares.h"
#include "Lib/RegistryUtils/Registry.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Guid.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVNet/Dns.h"
#include "NativeFramework/KVCore/KVWin32/PEModule.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/NetApi/NetApi.h"
#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/Process/Toolhelp.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WideText.h"

namespace MachineUtils {
namespace {

using KVCore::Diagnostics::TraceEventKind;
using KVCore::Diagnostics::TraceSources::Core;
using namespace Platform;

// A busy remote registry is asked again after a short random pause, at most this often.
constexpr int kBusyRetries = 3;
constexpr const wchar_t* kTasksFolder = L"\\tasks\\";
constexpr const wchar_t* kShareRemark =
    L"This is a temp share - You should delete it this if no connections are active. It should have already been "
    L"deleted by the Tolvarine.";

// 1 to 256 ms: a random byte plus one.
std::chrono::milliseconds BusyPause() {
    // One generator per thread, seeded on that thread's first call, so concurrent callers need no
    // lock around it.
    thread_local std::mt19937 random{std::random_device{}()};
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 255)(random) + 1);
}

// Closes a handle however the function leaves.
struct HandleGuard {
    // Both values are tested because the two users fail differently: CreateToolhelp32Snapshot
    // returns INVALID_HANDLE_VALUE and OpenProcess returns null. A copy of the guard would close
    // the same handle twice, so it must stay in the scope that made it.
    HANDLE handle;
    ~HandleGuard() {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

// The local broken-down time of `time` as "Www Mmm dd hh:mm:ss yyyy\n".
std::wstring ConvertToString(time_t time) {
    struct tm local {};
    if (localtime_r(&time, &local) == nullptr) KV_THROW(KVCore::CInvalidOperationException, L"Failed to get local time");
    // asctime_r needs room for at least 26 characters, terminator included.
    char text[32] = {};
    if (asctime_r(&local, text) == nullptr) {
        KV_THROW(KVCore::CInvalidOperationException, L"Failed to convert local time to a string");
    }
    return FromUtf8(text);
}

// A calendar time as the framework's time class builds one: fields checked, then normalised as
// local time with the daylight-saving flag left to the system.
time_t CalendarTime(int year, int month, int day, int hour, int minute, int second) {
    // The last day of 1969 is let through because west of UTC its late hours already lie after the
    // epoch: at UTC-5, 19:00 on that day is time 0.
    const bool lastDayOf1969 = year == 1969 && month == 12 && day == 31;
    if ((year < 1970 && !lastDayOf1969) || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 59) {
        KVWin32::AtlThrow(static_cast<KVWin32::HRESULT>(0x80070057));  // E_INVALIDARG
    }
    struct tm fields {};
    // struct tm counts years from 1900 and months from 0, so 2025-03 is stored as 125 and 2.
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // A negative flag makes mktime work out from the zone rules whether daylight saving time
    // applies; 0 would shift summer times by the saving.
    fields.tm_isdst = -1;
    const time_t time = mktime(&fields);
    if (time == static_cast<time_t>(-1)) KVWin32::AtlThrow(static_cast<KVWin32::HRESULT>(0x80004005));  // E_FAIL
    return time;
}

// Scans upwards and lets later bits overwrite earlier ones, so the highest wins: 258 has bits 1
// and 8 set and gives day 9. Bit 31, the sign, is not looked at, and a mask without days gives 0.
int HighestDay(std::int32_t daysOfMonth) {
    int day = 0;
    for (int bit = 0; bit < 31; ++bit) {
        if ((daysOfMonth >> bit) & 1) day = bit + 1;
    }
    return day;
}

}  // namespace

// ---- descriptor ------------------------------------------------------------------------------

CMachine::CMachine(std::wstring nameOrAddress) : m_name(std::move(nameOrAddress)) {}

// Must not throw, which is why DeleteShare traces a failure instead of raising it; one share that
// cannot be deleted does not stop the next from being tried.
CMachine::~CMachine() {
    for (const std::wstring& share : m_createdShares) DeleteShare(share);
}

// The optional tells "not asked yet" from a false answer, so the name lookup runs once per
// descriptor, for remote machines too.
bool CMachine::IsLocalMachine() {
    if (!m_local) {
        if (m_name.empty()) {
            KV_TRACE(Core(), TraceEventKind::Verbose, L"IP is empty, assume local.");
            m_local = true;
        } else {
            m_local = KVNet::CDns::IsLocalMachine(m_name.c_str());
        }
    }
    return *m_local;
}

// For a machine with a share D$ on "D:\", the text "  D:\x\" loses its blanks, its drive becomes
// "D$" and the result is "\\srv\D$\x". The path is changed in place. Text made of blanks alone
// becomes empty, since erasing up to npos removes everything.
void CMachine::ResolvePathToMachine(std::wstring& path) {
    path.erase(0, path.find_first_not_of(L' '));
    if (path.size() < 3 || !std::iswalpha(path[0]) || path[1] != L':' || path[2] != L'\\') return;
    // Asked before GetShare, so that no share is listed or created for a path that is already
    // usable here. Returning at this point also leaves trailing separators of local paths in
    // place.
    if (IsLocalMachine()) return;
    const std::wstring original = path;
    // Can throw when the shares cannot be listed or a new one is refused; `path` has then lost its
    // leading blanks but is otherwise unchanged.
    const std::wstring share = GetShare(path[0]);
    path = KVCore::CString::Format(L"\\\\%s\\%s", KVCore::IO::CPath::MakeUncHostName(m_name).c_str(),
                                   (share + path.substr(2)).c_str());
    KV_TRACE(Core(), TraceEventKind::Verbose, L"resolving %s to %s", original.c_str(), path.c_str());
    while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
}

// Compares whole share paths with the root, so a share of "C:\Temp" does not serve for drive C. A
// temporary share made here has the root as its path, which lets a later call find it in the list
// instead of making another.
std::wstring CMachine::GetShare(wchar_t driveLetter) {
    const std::wstring root = std::wstring(1, driveLetter) + L":\\";
    for (const auto& share : NetworkUtils::CShares::EnumerateShares(m_name)) {
        if (FileNamesEqual(std::wstring_view(share.path), std::wstring_view(root))) return share.name;
    }
    return CreateShare(root);
}

std::wstring CMachine::CreateShare(const std::wstring& volume) {
    // The new GUID keeps names from different descriptors and processes from colliding on the same
    // machine.
    std::wstring name = L"patch-" + KVCore::CGuid::NewGuid().ToString(L"B") + L"-patch";
    // SHARE_INFO_502 takes pointers to writable text, hence these copies; they have to stay alive
    // until NetShareAdd returns.
    std::wstring path = volume;
    std::wstring remark = kShareRemark;
    SHARE_INFO_502 info{};
    info.shi502_netname = name.data();
    info.shi502_type = STYPE_DISKTREE;
    info.shi502_remark = remark.data();
    // All bits set means no limit on the number of connections.
    info.shi502_max_uses = 0xFFFFFFFF;
    info.shi502_path = path.data();
    const NET_API_STATUS status = NetShareAdd(m_name.c_str(), 502, reinterpret_cast<BYTE*>(&info), nullptr);
    if (status != NERR_Success) {
        KV_THROW(KVWin32::CWin32Exception, status,
                 KVCore::CString::Format(L"NetShareAdd() failed. Network share name='%s', volume='%s'", name.c_str(),
                                         volume.c_str()));
    }
    // Recorded only after success, so the destructor does not try to delete a share that was never
    // made.
    m_createdShares.push_back(name);
    KV_TRACE(Core(), TraceEventKind::Verbose, L"Created network share='%s' for volume='%s'", name.c_str(), volume.c_str());
    return name;
}

void CMachine::DeleteShare(const std::wstring& name) {
    const NET_API_STATUS status = NetShareDel(m_name.c_str(), name.c_str(), 0);
    if (status != NERR_Success) {
        KV_TRACE(Core(), TraceEventKind::Error, L"error in NetShareDel [%s][%s], status: %lu.", m_name.c_str(),
                 name.c_str(), static_cast<unsigned long>(status));
    }
}

// ---- system folders --------------------------------------------------------------------------

CSystemInformation::CSystemInformation(std::wstring machineName, std::wstring registryBasePath, CMachine* machine)
    : m_machineName(std::move(machineName)), m_registryBasePath(std::move(registryBasePath)), m_machine(machine) {}

// The result takes one of three forms: through the descriptor's shares when there is one, through
// the drive's "$" share when there is none and the registry is remote, or else the value as
// stored. With `localForm` the stored value is returned even for another machine.
std::wstring CSystemInformation::GetDirectory(bool localForm) {
    RegistryUtils::CRegistryEx registry(m_machineName);
    std::wstring key = m_registryBasePath;
    // Accepts the base path with or without its closing backslash, as "SOFTWARE" and "SOFTWARE\"
    // both occur among callers.
    if (key.empty() || key.back() != L'\\') key += L'\\';
    key += L"Microsoft\\Windows NT\\CurrentVersion";
    // Makes at most four opens with three pauses between them. Only the two RPC errors that can
    // pass are tried again; any other error, or a busy answer on the fourth open, is thrown with
    // the key as its text.
    for (int retry = 0;; ++retry) {
        if (registry.Open(key.c_str(), HKEY_LOCAL_MACHINE, false)) break;
        const DWORD error = registry.GetLastError();
        const bool busy = error == static_cast<DWORD>(RPC_S_SERVER_TOO_BUSY) || error == static_cast<DWORD>(RPC_S_CALL_FAILED);
        if (!busy || retry == kBusyRetries) KV_THROW(KVWin32::CWin32Exception, error, key);
        KV_TRACE(Core(), TraceEventKind::Warning, L"Registry Too busy. Retrying... ");
        GetClock().SleepFor(BusyPause());
    }
    std::wstring value;
    if (!registry.Query(value)) return std::wstring();
    if (m_machine != nullptr && !localForm) {
        m_machine->ResolvePathToMachine(value);
        return value;
    }
    if (m_machine == nullptr && !localForm && !registry.IsLocal() && value.size() >= 2 && value[1] == L':') {
        // Replacing the colon is enough to form the administrative share: "C:\Windows" becomes
        // "C$\Windows", to which the host is then prefixed.
        value[1] = L'$';
        // A name may come as "srv" or "\\srv". The min covers a name of backslashes alone, where
        // npos would make substr throw; the host is then empty.
        const std::wstring host = m_machineName.substr(std::min(m_machineName.find_first_not_of(L'\\'), m_machineName.size()));
        return KVCore::CString::Format(L"\\\\%s\\%s", KVCore::IO::CPath::MakeUncHostName(host).c_str(), value.c_str());
    }
    return value;
}

// The descriptor is borrowed, not owned: it may be null, and otherwise must outlive this object
// because GetPath passes it on.
CSystemTasksFolder::CSystemTasksFolder(std::wstring machineName, CMachine* machine)
    : m_machine(machine), m_machineName(std::move(machineName)) {}

// An empty cache text means "not read yet". That works because the suffix is always appended, so a
// finished read is never empty, even when the system root is. If GetDirectory throws, the cache
// stays empty and the next call reads again.
std::wstring CSystemTasksFolder::GetPath() {
    CSystemInformation information(m_machineName, L"SOFTWARE\\", m_machine);
    if (!m_machineName.empty() && !KVNet::CDns::IsLocalMachine(m_machineName.c_str())) {
        if (m_remotePath.empty()) m_remotePath = information.GetDirectory(false) + kTasksFolder;
        return m_remotePath;
    }
    if (m_localPath.empty()) m_localPath = information.GetDirectory(true) + kTasksFolder;
    return m_localPath;
}

// ---- time --------------------------------------------------------------------------------------

bool CMachineTime::IsTimeInThePast(const std::wstring& machineName, bool local, WORD year, WORD month,
                                   DWORD minutesOfDay, std::int32_t daysOfMonth) {
    BYTE* buffer = nullptr;
    const NET_API_STATUS status = NetRemoteTOD(local ? nullptr : machineName.c_str(), &buffer);
    // Takes over the buffer before the status is looked at, so it is freed on every return below
    // and also when CalendarTime throws. `tod` points into it and must not be used after the
    // guard.
    struct BufferGuard {
        BYTE* buffer;
        ~BufferGuard() { NetApiBufferFree(buffer); }
    } guard{buffer};
    if (status != NERR_Success) {
        KV_TRACE(Core(), TraceEventKind::Error, L"Could not get machine time status: %lu.", static_cast<unsigned long>(status));
        return false;
    }
    const auto& tod = *reinterpret_cast<const TIME_OF_DAY_INFO*>(buffer);
    // The machine's wall clock: its UTC time moved by its offset at that instant. Compared as
    // wall times, without this machine's zone rules, so that the hours around a daylight-saving
    // change compare right too.
    const time_t nowWall = static_cast<time_t>(tod.tod_elapsedt) - static_cast<time_t>(tod.tod_timezone) * 60;
    struct tm nowFields {};
    gmtime_r(&nowWall, &nowFields);
    // Reads the wall-clock fields as local time of this process so that ConvertToString, which
    // converts back with localtime_r, can print them for the trace. The comparison does not use
    // this value.
    const time_t now = CalendarTime(nowFields.tm_year + 1900, nowFields.tm_mon + 1, nowFields.tm_mday, nowFields.tm_hour,
                                    nowFields.tm_min, nowFields.tm_sec);
    // Negative masks are refused along with 0, so HighestDay returns at least 1 below.
    if (daysOfMonth <= 0) {
        KV_TRACE(Core(), TraceEventKind::Error, L"Error: Day Value is 0.");
        return false;
    }
    if (month == 0) {
        KV_TRACE(Core(), TraceEventKind::Error, L"Error: Month Value is 0.");
        return false;
    }
    if (year == 0) {
        KV_TRACE(Core(), TraceEventKind::Error, L"Error: Year Value is 0.");
        return false;
    }
    const int day = HighestDay(daysOfMonth);
    // Serves the trace text and, through CalendarTime, rejects years before the epoch and months
    // above 12. The minutes are added afterwards, so they escape the hour check and 1440 would
    // mean midnight of the next day.
    const time_t requested = CalendarTime(year, month, day, 0, 0, 0) + static_cast<time_t>(minutesOfDay) * 60;
    struct tm requestedFields {};
    requestedFields.tm_year = year - 1900;
    requestedFields.tm_mon = month - 1;
    requestedFields.tm_mday = day;
    // timegm applies no zone rules, which puts this value on the same scale as nowWall.
    const time_t requestedWall = timegm(&requestedFields) + static_cast<time_t>(minutesOfDay) * 60;
    const std::wstring requestedText = ConvertToString(requested);
    const std::wstring nowText = ConvertToString(now);
    // An equal time is not past. With the clock at 01:59:30, minute 119 (01:59:00) is past and
    // minute 120 is not.
    if (requestedWall >= nowWall) {
        KV_TRACE(Core(), TraceEventKind::Verbose, L"OK ScheduleTime(%s), ActualRemoteTime(%s).", requestedText.c_str(),
                 nowText.c_str());
        return false;
    }
    KV_TRACE(Core(), TraceEventKind::Warning, L"Error: Cannot schedule in the past ScheduleTime(%s), ActualRemoteTime(%s).",
             requestedText.c_str(), nowText.c_str());
    return true;
}

// ---- processes ---------------------------------------------------------------------------------

std::optional<DWORD> GetParentProcessId(DWORD processId) {
    // Searches a snapshot of all processes, so the answer describes the moment it was taken.
    HandleGuard snapshot{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
    if (snapshot.handle == INVALID_HANDLE_VALUE) KV_THROW(KVWin32::CWin32Exception, GetLastError(), L"");
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.handle, &entry); more; more = Process32NextW(snapshot.handle, &entry)) {
        if (entry.th32ProcessID == processId) return entry.th32ParentProcessID;
    }
    return std::nullopt;
}

std::wstring GetProcessName(DWORD processId) {
    HandleGuard process{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, 0, processId)};
    if (process.handle == nullptr) {
        // Saved at once, before another call can replace it. ERROR_INVALID_PARAMETER is how
        // OpenProcess reports an unknown number; other errors, such as denied access, are thrown.
        const DWORD error = GetLastError();
        if (error == static_cast<DWORD>(ERROR_INVALID_PARAMETER)) return std::wstring();
        KV_THROW(KVWin32::CWin32Exception, error, L"");
    }
    try {
        return KVCore::IO::CPath::GetFileName(KVWin32::CPEModule::GetProcessImageName(process.handle));
    } catch (const KVWin32::CWin32Exception& e) {
        // It ended between its opening and the read of its program.
        if (e.GetCode() == static_cast<std::int32_t>(ERROR_INVALID_PARAMETER)) return std::wstring();
        throw;
    }
}

}  // namespace MachineUtils
