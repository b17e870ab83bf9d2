/*
 * Takes a picture of the running processes and hands it out one entry at a time.
 * CreateToolhelp32Snapshot walks /proc once and stores the finished list in a Snapshot behind a
 * handle. Process32FirstW and Process32NextW both go through Fill, which moves the cursor kept in
 * that object, so callers using the same handle share one position.
 */
#include "Platform/Windows/Process/Toolhelp.h"

#include <algorithm>
#include <charconv>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Windows/Process/ProcessFiles.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WideText.h"

namespace Platform {
namespace {

constexpr LONG kErrorBadLength = 24;  // ERROR_BAD_LENGTH

struct Entry {
    DWORD pid = 0;
    DWORD parent = 0;
    DWORD threads = 0;
    std::wstring exe;
};

class Snapshot final : public HandleObject {
public:
    explicit Snapshot(std::vector<Entry> entries) : _entries(std::move(entries)) {}

    // The entry at the cursor after moving it to the start or one on; false at the end.
    bool Next(bool first, Entry& out) {
        // The lock covers both the cursor and the copy, so two threads on one handle do not get
        // the same entry from a single step.
        std::lock_guard lock(_mutex);
        _next = first ? 0 : _next;
        // The cursor stays at the end, so further calls keep failing until one with `first`
        // rewinds it.
        if (_next >= _entries.size()) return false;
        out = _entries[_next++];
        return true;
    }

private:
    std::mutex _mutex;
    std::vector<Entry> _entries;
    std::size_t _next = 0;
};

// The entry of one process; false when it ended at any step of the reading.
bool ReadEntry(pid_t pid, Entry& entry) {
    const auto stat = ReadProcessStat(pid);
    if (!stat) return false;
    entry.parent = static_cast<DWORD>(stat->parent);
    entry.threads = static_cast<DWORD>(stat->threads);
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    // The link cannot be read for kernel threads or, without the privilege, for other users'
    // processes; the name from stat, which the kernel cuts short, stands in.
    entry.exe = FromUtf8(ec ? stat->name : program.filename().string());
    // A program replaced on disk shows as "name (deleted)".
    constexpr std::wstring_view deleted = L" (deleted)";
    // "app (deleted)" has 13 characters and loses 10, leaving "app". A name that is nothing but
    // the suffix is kept, so the result is not empty.
    if (entry.exe.size() > deleted.size() && entry.exe.ends_with(deleted)) entry.exe.resize(entry.exe.size() - deleted.size());
    return true;
}

BOOL Fill(HANDLE snapshot, PROCESSENTRY32W* entry, bool first) {
    auto object = LookupHandleAs<Snapshot>(snapshot);
    if (!object) return 0;
    // Checked before the cursor moves, so a call with a wrong size skips no process.
    if (entry == nullptr || entry->dwSize != sizeof(PROCESSENTRY32W)) {
        SetLastError(kErrorBadLength);
        return 0;
    }
    Entry next;
    if (!object->Next(first, next)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return 0;
    }
    const DWORD size = entry->dwSize;
    *entry = PROCESSENTRY32W{};
    entry->dwSize = size;
    entry->th32ProcessID = next.pid;
    entry->th32ParentProcessID = next.parent;
    entry->cntThreads = next.threads;
    // 259 characters leave room for the terminator in the 260 of szExeFile; longer names are cut.
    const std::size_t length = std::min<std::size_t>(next.exe.size(), 259);
    std::wmemcpy(entry->szExeFile, next.exe.c_str(), length);
    entry->szExeFile[length] = L'\0';
    return 1;
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD /*th32ProcessID*/) {
    if (dwFlags != TH32CS_SNAPPROCESS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<Entry> entries;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        Entry entry;
        const auto [last, error] = std::from_chars(name.data(), name.data() + name.size(), entry.pid);
        // Only names that are a number from end to end are processes; this passes over entries
        // such as "self" and "meminfo".
        if (error != std::errc() || last != name.data() + name.size()) continue;
        // A process that ended while the folder was read is simply not in the snapshot.
        if (ReadEntry(static_cast<pid_t>(entry.pid), entry)) entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.pid < b.pid; });
    return RegisterHandle(std::make_shared<Snapshot>(std::move(entries)));
}

BOOL Process32FirstW(HANDLE hSnapshot, PROCESSENTRY32W* lppe) { return Fill(hSnapshot, lppe, true); }

BOOL Process32NextW(HANDLE hSnapshot, PROCESSENTRY32W* lppe) { return Fill(hSnapshot, lppe, false); }

}  // namespace Platform
