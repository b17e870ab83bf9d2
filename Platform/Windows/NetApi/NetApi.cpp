/*
 * Answers the time-of-day and share calls from folders below the platform root. A server name is
 * first resolved to a Machine, whose folder leads to its time zone, its drives and its share
 * table. Listing joins the shares implied by existing drive folders with those in the table;
 * adding and deleting keep a link and a table row in step. Results leave as raw pointers, while
 * the objects that own them wait in a process-wide map until NetApiBufferFree removes them.
 */
#include "Platform/Windows/NetApi/NetApi.h"

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cwctype>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/Machine.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"

namespace Platform {
namespace {

constexpr NET_API_STATUS kErrorInvalidLevel = 124;  // ERROR_INVALID_LEVEL

// ---- buffers handed out --------------------------------------------------------------------

struct Buffer {
    // Virtual, because the map destroys time and share buffers alike through this base.
    virtual ~Buffer() = default;
};

// Guards the map in Buffers(), which takes no lock itself: callers hold this one while they use
// it.
std::mutex g_buffersMutex;
// Keyed by the pointer the caller was given, which is the address of the data inside the buffer
// and not of the Buffer object.
std::map<void*, std::unique_ptr<Buffer>>& Buffers() {
    static std::map<void*, std::unique_ptr<Buffer>> buffers;
    return buffers;
}

// `data` must point into what `buffer` owns. Moving the unique_ptr leaves the object where it is,
// so the pointer stays good until the entry is erased.
BYTE* HandOut(std::unique_ptr<Buffer> buffer, void* data) {
    std::lock_guard lock(g_buffersMutex);
    Buffers()[data] = std::move(buffer);
    return static_cast<BYTE*>(data);
}

struct TimeBuffer final : Buffer {
    TIME_OF_DAY_INFO info{};
};

// The entries hold bare pointers into `texts`, so both must live and die together. One of the two
// entry vectors is filled, according to the level asked for.
struct ShareBuffer final : Buffer {
    std::vector<std::wstring> texts;  // filled before the entries point into them
    std::vector<SHARE_INFO_2> entries2;
    std::vector<SHARE_INFO_502> entries502;
};

// ---- machines ------------------------------------------------------------------------------

struct Machine {
    bool local = true;
    std::filesystem::path folder;  // the root for this machine, <root>/unc/<host> for another
};

// Null, an empty name and backslashes alone all mean this machine; "\\HOST" is looked up as
// "HOST". No result means the host has no folder, which callers report as ERROR_BAD_NETPATH.
std::optional<Machine> FindMachine(const wchar_t* serverName) {
    std::wstring name = serverName != nullptr ? serverName : L"";
    const std::size_t start = name.find_first_not_of(L'\\');
    name = start == std::wstring::npos ? std::wstring() : name.substr(start);
    if (name.empty() || FileNamesEqual(std::wstring_view(name), std::wstring_view(HostComputerName())) ||
        FileNamesEqual(std::wstring_view(name), std::wstring_view(L"localhost")) || name == L"127.0.0.1") {
        return Machine{true, Root()};
    }
    const auto folder = FindCaseInsensitive(Root() / "unc" / ToUtf8(name));
    std::error_code ec;
    // The error_code form makes a missing folder a plain false instead of an exception.
    if (!std::filesystem::is_directory(folder, ec)) return std::nullopt;
    return Machine{false, folder};
}

// Drive C is "drive_c" on this machine and "C$" on another.
std::filesystem::path DriveFolder(const Machine& machine, wchar_t letter) {
    const char lower = static_cast<char>(std::towlower(letter));
    if (machine.local) return machine.folder / (std::string("drive_") + lower);
    return FindCaseInsensitive(machine.folder / (std::string(1, static_cast<char>(std::towupper(letter))) + "$"));
}

// "X:\rest" on the machine; nothing for another form.
std::optional<std::filesystem::path> FolderOf(const Machine& machine, const std::wstring& path) {
    // The separator is required: "C:\" names the drive's folder itself, while "C:" and "C:temp"
    // are turned down.
    if (path.size() < 3 || !std::iswalpha(path[0]) || path[1] != L':' || (path[2] != L'\\' && path[2] != L'/')) {
        return std::nullopt;
    }
    std::filesystem::path folder = DriveFolder(machine, path[0]);
    std::wstring rest = path.substr(3);
    std::size_t begin = 0;
    // Takes the path apart at either slash, dropping empty elements and ".": "D:\a\\b/." gives the
    // elements "a" and "b" below drive D's folder.
    while (begin < rest.size()) {
        const std::size_t end = rest.find_first_of(L"\\/", begin);
        const std::wstring element = rest.substr(begin, end == std::wstring::npos ? end : end - begin);
        // Refused, not resolved, so the path's text cannot climb above the drive's folder.
        if (element == L"..") return std::nullopt;
        if (!element.empty() && element != L".") folder /= ToUtf8(element);
        if (end == std::wstring::npos) break;
        begin = end + 1;
    }
    // Whether the folder exists is not decided here; NetShareAdd checks that.
    return FindCaseInsensitive(folder);
}

// ---- time zones ----------------------------------------------------------------------------

// Minutes west of UTC in `zone` (this process's TZ when empty) at `instant`. The C library
// answers for the zone in TZ only, so TZ is set for the question and put back under a lock.
LONG MinutesWest(const std::string& zone, time_t instant) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const char* current = std::getenv("TZ");
    // A copy, since setenv may invalidate what getenv returned. The optional also tells an unset
    // TZ from an empty one, so that each is put back as it was.
    const std::optional<std::string> saved = current ? std::optional<std::string>(current) : std::nullopt;
    if (!zone.empty()) {
        setenv("TZ", zone.c_str(), 1);
        // localtime_r is not required to notice a changed TZ by itself, hence tzset after each
        // change.
        tzset();
    }
    struct tm local {};
    localtime_r(&instant, &local);
    if (!zone.empty()) {
        if (saved) {
            setenv("TZ", saved->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // tm_gmtoff counts seconds east of UTC, so the sign turns: Asia/Kolkata has 19800, which gives
    // -330.
    return static_cast<LONG>(-local.tm_gmtoff / 60);
}

// The first line of the file, without a trailing carriage return or spaces. A missing file gives
// an empty zone, which MinutesWest takes as this process's own TZ.
std::string ZoneOf(const Machine& machine) {
    std::ifstream in(machine.folder / "machine" / "timezone");
    std::string zone;
    std::getline(in, zone);
    while (!zone.empty() && (zone.back() == '\r' || zone.back() == ' ')) zone.pop_back();
    return zone;
}

// ---- share table ---------------------------------------------------------------------------

struct Share {
    std::wstring name;
    std::wstring path;
    std::wstring remark;
    DWORD type = STYPE_DISKTREE;
};

std::filesystem::path TableFile(const Machine& machine) { return machine.folder / "machine" / "shares.txt"; }

// One share a line: name, tab, path, tab, remark. A line with fewer than two tabs is skipped, and
// further tabs stay in the remark. No file means no added shares.
std::vector<Share> ReadTable(const Machine& machine) {
    std::vector<Share> shares;
    std::ifstream in(TableFile(machine));
    for (std::string line; std::getline(in, line);) {
        const std::size_t first = line.find('\t');
        const std::size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
        if (second == std::string::npos) continue;
        shares.push_back({FromUtf8(line.substr(0, first)), FromUtf8(line.substr(first + 1, second - first - 1)),
                          FromUtf8(line.substr(second + 1))});
    }
    return shares;
}

// Writes the whole table to a temporary file beside the real one and renames it into place, so a
// reader meets either the old table or the new one.
bool WriteTable(const Machine& machine, const std::vector<Share>& shares) {
    std::error_code ec;
    std::filesystem::create_directories(TableFile(machine).parent_path(), ec);
    const auto temporary = TableFile(machine).string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const Share& share : shares) {
            out << ToUtf8(share.name) << '\t' << ToUtf8(share.path) << '\t' << ToUtf8(share.remark) << '\n';
        }
        // Checked before the rename: a failed write leaves the existing table as it was.
        if (!out.flush()) return false;
    }
    std::filesystem::rename(temporary, TableFile(machine), ec);
    return !ec;
}

// Drive shares come from the folders that exist now, in letter order, and are not stored: a folder
// for drive C yields "C$" with the path "C:\". The table's shares follow.
std::vector<Share> AllShares(const Machine& machine) {
    std::vector<Share> shares;
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        std::error_code ec;
        if (std::filesystem::is_directory(DriveFolder(machine, letter), ec)) {
            shares.push_back({std::wstring(1, letter) + L"$", std::wstring(1, letter) + L":\\", L"Default share",
                              STYPE_DISKTREE | STYPE_SPECIAL});
        }
    }
    for (Share& share : ReadTable(machine)) shares.push_back(std::move(share));
    return shares;
}

// Another machine's folder is already <root>/unc/<host>, so both branches place a share below its
// host's folder there.
std::filesystem::path ShareFolder(const Machine& machine, const std::wstring& name) {
    return machine.local ? machine.folder / "unc" / ToUtf8(HostComputerName()) / ToUtf8(name)
                         : machine.folder / ToUtf8(name);
}

}  // namespace

// Null succeeds. The pointer is only compared with the map's keys, so one that was not handed out,
// or was freed before, gives ERROR_INVALID_PARAMETER.
NET_API_STATUS NetApiBufferFree(void* Buffer) {
    if (Buffer == nullptr) return NERR_Success;
    std::lock_guard lock(g_buffersMutex);
    return Buffers().erase(Buffer) == 1 ? NERR_Success : ERROR_INVALID_PARAMETER;
}

// Each machine shares the platform clock's time; only tod_timezone depends on which one was asked.
NET_API_STATUS NetRemoteTOD(const wchar_t* UncServerName, BYTE** BufferPtr) {
    if (BufferPtr == nullptr) return ERROR_INVALID_PARAMETER;
    *BufferPtr = nullptr;
    const auto machine = FindMachine(UncServerName);
    if (!machine) return ERROR_BAD_NETPATH;
    const auto now = GetClock().Now();
    const time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    auto buffer = std::make_unique<TimeBuffer>();
    TIME_OF_DAY_INFO& info = buffer->info;
    info.tod_elapsedt = static_cast<DWORD>(seconds);
    // Taken from the steady clock, so changes to the wall clock do not move it. In 32 bits the
    // count starts again after about 49.7 days.
    info.tod_msecs = static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(GetClock().SteadyNow().time_since_epoch()).count());
    info.tod_hours = static_cast<DWORD>(utc.tm_hour);
    info.tod_mins = static_cast<DWORD>(utc.tm_min);
    info.tod_secs = static_cast<DWORD>(utc.tm_sec);
    // Whole hundredths, rounded down: 987 ms gives 98.
    info.tod_hunds = static_cast<DWORD>(millis / 10);
    info.tod_timezone = MinutesWest(ZoneOf(*machine), seconds);
    info.tod_tinterval = 310;  // clock ticks of 31 ms, as Windows reports them
    info.tod_day = static_cast<DWORD>(utc.tm_mday);
    // The C library counts months from 0 and years from 1900, so 0 becomes 1 and 124 becomes 2024.
    info.tod_month = static_cast<DWORD>(utc.tm_mon + 1);
    info.tod_year = static_cast<DWORD>(utc.tm_year + 1900);
    info.tod_weekday = static_cast<DWORD>(utc.tm_wday);
    // Taken before the move below empties `buffer`.
    void* data = &buffer->info;
    *BufferPtr = HandOut(std::move(buffer), data);
    return NERR_Success;
}

NET_API_STATUS NetShareEnum(const wchar_t* servername, DWORD level, BYTE** bufptr, DWORD /*prefmaxlen*/,
                            DWORD* entriesread, DWORD* totalentries, DWORD* resume_handle) {
    if (bufptr == nullptr || entriesread == nullptr || totalentries == nullptr) return ERROR_INVALID_PARAMETER;
    if (level != 2 && level != 502) return kErrorInvalidLevel;
    *bufptr = nullptr;
    const auto machine = FindMachine(servername);
    if (!machine) return ERROR_BAD_NETPATH;
    const std::vector<Share> shares = AllShares(*machine);
    auto buffer = std::make_unique<ShareBuffer>();
    buffer->texts.reserve(shares.size() * 3);
    for (const Share& share : shares) {
        buffer->texts.push_back(share.name);
        buffer->texts.push_back(share.remark);
        buffer->texts.push_back(share.path);
    }
    // A second loop, because a short string keeps its characters inside the string object:
    // pointers taken while `texts` could still grow might be left dangling. Share i has its name
    // at i * 3, then its remark and its path, so share 2 uses 6, 7 and 8.
    for (std::size_t i = 0; i < shares.size(); ++i) {
        wchar_t* name = buffer->texts[i * 3].data();
        wchar_t* remark = buffer->texts[i * 3 + 1].data();
        wchar_t* path = buffer->texts[i * 3 + 2].data();
        if (level == 2) {
            buffer->entries2.push_back({name, shares[i].type, remark, 0, 0xFFFFFFFF, 0, path, nullptr});
        } else {
            buffer->entries502.push_back({name, shares[i].type, remark, 0, 0xFFFFFFFF, 0, path, nullptr, 0, nullptr});
        }
    }
    *entriesread = *totalentries = static_cast<DWORD>(shares.size());
    if (resume_handle != nullptr) *resume_handle = 0;
    // The first entry's address is both the caller's array and the key for freeing it, so no entry
    // may be added after this.
    void* data = level == 2 ? static_cast<void*>(buffer->entries2.data()) : static_cast<void*>(buffer->entries502.data());
    if (data == nullptr) return NERR_Success;  // no shares: no buffer
    *bufptr = HandOut(std::move(buffer), data);
    return NERR_Success;
}

NET_API_STATUS NetShareAdd(const wchar_t* servername, DWORD level, const BYTE* buf, DWORD* parm_err) {
    if (parm_err != nullptr) *parm_err = 0;
    if (buf == nullptr) return ERROR_INVALID_PARAMETER;
    if (level != 2 && level != 502) return kErrorInvalidLevel;
    const auto* info = reinterpret_cast<const SHARE_INFO_2*>(buf);  // 502 begins as 2 does
    if (info->shi2_netname == nullptr || info->shi2_path == nullptr || *info->shi2_netname == L'\0') {
        return ERROR_INVALID_PARAMETER;
    }
    const auto machine = FindMachine(servername);
    if (!machine) return ERROR_BAD_NETPATH;
    const std::wstring name = info->shi2_netname;
    // Drive shares count too: while drive C's folder exists, "C$" cannot be added.
    for (const Share& share : AllShares(*machine)) {
        if (FileNamesEqual(std::wstring_view(share.name), std::wstring_view(name))) return NERR_DuplicateShare;
    }
    const auto folder = FolderOf(*machine, info->shi2_path);
    std::error_code ec;
    if (!folder || !std::filesystem::is_directory(*folder, ec)) return NERR_UnknownDevDir;
    const auto link = ShareFolder(*machine, name);
    std::filesystem::create_directories(link.parent_path(), ec);
    // The target is made absolute because a relative one would be read from the link's own folder.
    std::filesystem::create_directory_symlink(std::filesystem::absolute(*folder), link, ec);
    if (ec) return ERROR_ACCESS_DENIED;
    std::vector<Share> table = ReadTable(*machine);
    table.push_back({name, info->shi2_path, info->shi2_remark != nullptr ? info->shi2_remark : L""});
    // Without its table row the share would not be listed or deletable, so the link is taken back.
    if (!WriteTable(*machine, table)) {
        std::filesystem::remove(link, ec);
        return ERROR_ACCESS_DENIED;
    }
    return NERR_Success;
}

NET_API_STATUS NetShareDel(const wchar_t* servername, const wchar_t* netname, DWORD /*reserved*/) {
    if (netname == nullptr) return ERROR_INVALID_PARAMETER;
    const auto machine = FindMachine(servername);
    if (!machine) return ERROR_BAD_NETPATH;
    // Only the table is searched, so a drive share such as "C$" that has no row there gives
    // NERR_NetNameNotFound.
    std::vector<Share> table = ReadTable(*machine);
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (!FileNamesEqual(std::wstring_view(it->name), std::wstring_view(netname))) continue;
        std::error_code ec;
        // Uses the table's spelling, with which the link was made, as the caller's may differ in
        // case. The result is not looked at, so a link already gone does not keep the row.
        std::filesystem::remove(ShareFolder(*machine, it->name), ec);  // the link, not what it reaches
        // `it` is invalid from here on, and the loop is left at once.
        table.erase(it);
        return WriteTable(*machine, table) ? NERR_Success : ERROR_ACCESS_DENIED;
    }
    return NERR_NetNameNotFound;
}

}  // namespace Platform
