// Directory searches: FindFirstFileW, FindFirstFileExW, FindNextFileW and FindClose.
#include <dirent.h>

#include <algorithm>
#include <vector>

#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Files/FilePaths.h"
#include "Platform/Windows/System/WideText.h"
#include "Platform/Windows/Files/Wildcard.h"

namespace Platform {
namespace {

// `sortKey` holds the upper-cased name, built once so that sorting need not convert names at every
// comparison. The "." and ".." entries leave it empty, as they are placed without sorting.
struct FoundEntry {
    std::wstring name;
    FileInfo info;
    std::wstring sortKey;
};

// The search's entries are read when it starts; later changes of the folder are not seen.
class FindObject final : public HandleObject {
public:
    // A search is ended by FindClose, which unregisters the handle.
    bool ClosedByCloseHandle() const override { return false; }
    std::vector<FoundEntry> entries;
    // Index of the entry that the next FindNextFileW call hands out; at `entries.size()` the
    // search is exhausted.
    size_t next = 0;
};

BOOL Fail(DWORD error) {
    SetLastError(error);
    return 0;
}

// Clearing first leaves zero in the fields not set here. The size is split into halves:
// 0x140000000 bytes gives high 1 and low 0x40000000. A name longer than MAX_PATH - 1 is cut to
// leave room for the terminator.
void Fill(const FoundEntry& entry, WIN32_FIND_DATAW& data) {
    data = WIN32_FIND_DATAW{};
    data.dwFileAttributes = entry.info.Attributes();
    data.ftCreationTime = entry.info.creationTime;
    data.ftLastAccessTime = entry.info.lastAccessTime;
    data.ftLastWriteTime = entry.info.lastWriteTime;
    data.nFileSizeHigh = static_cast<DWORD>(entry.info.size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(entry.info.size & 0xFFFFFFFFu);
    size_t length = std::min<size_t>(entry.name.size(), MAX_PATH - 1);
    std::copy(entry.name.begin(), entry.name.begin() + static_cast<std::ptrdiff_t>(length), data.cFileName);
    data.cFileName[length] = L'\0';
}

// The pattern does not pass through ResolvePath, so its characters are checked here. Unlike in a
// folder name, '*' and '?' are allowed.
bool ValidPattern(std::wstring_view pattern) {
    for (wchar_t c : pattern) {
        if (c < 0x20 || c == L'<' || c == L'>' || c == L'"' || c == L'|' || c == L':') return false;
    }
    return true;
}

std::wstring UpcaseName(const std::wstring& name) {
    std::wstring upper = name;
    for (auto& c : upper) c = UpcaseChar(c);
    return upper;
}

}  // namespace

// Reads and sorts the whole folder up front and registers a handle only once there is a first
// entry to deliver, so failures leave no handle behind. FindExSearchLimitToDirectories is
// accepted, but files are listed for it as well.
HANDLE FindFirstFileExW(const wchar_t* lpFileName, FINDEX_INFO_LEVELS fInfoLevelId, void* lpFindFileData,
                        FINDEX_SEARCH_OPS fSearchOp, void* lpSearchFilter, DWORD dwAdditionalFlags) {
    auto fail = [](DWORD error) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    };
    if (lpFileName == nullptr || lpFindFileData == nullptr || lpSearchFilter != nullptr ||
        (fInfoLevelId != FindExInfoStandard && fInfoLevelId != FindExInfoBasic) ||
        (fSearchOp != FindExSearchNameMatch && fSearchOp != FindExSearchLimitToDirectories))
        return fail(ERROR_INVALID_PARAMETER);

    // The folder part and the name pattern after the last separator.
    std::wstring_view text(lpFileName);
    std::wstring folder;
    std::wstring pattern;
    size_t last = text.find_last_of(L"\\/");
    if (last != std::wstring_view::npos) {
        // The separator stays with the folder: "C:\*" must search "C:\", whereas "C:" would mean
        // the current directory on that drive.
        folder = text.substr(0, last + 1);
        pattern = text.substr(last + 1);
    } else if (text.size() >= 2 && text[1] == L':') {
        // "C:*.c" searches "C:", which ParseFullPath reads as the current directory if that is on
        // C, else as the drive's root.
        folder = text.substr(0, 2);
        pattern = text.substr(2);
    } else {
        folder = L".";
        pattern = text;
    }
    if (!ValidPattern(pattern)) return fail(ERROR_INVALID_NAME);

    ResolvedPath directory;
    // Wildcards are not allowed in this call, so "C:\a*\b" fails with ERROR_INVALID_NAME.
    if (DWORD error = ResolvePath(folder, directory)) return fail(error);
    if (!directory.exists || !directory.info.isDirectory) return fail(ERROR_PATH_NOT_FOUND);

    const bool caseSensitive = (dwAdditionalFlags & FIND_FIRST_EX_CASE_SENSITIVE) != 0;
    std::vector<FoundEntry> entries;
    DIR* dir = ::opendir(directory.host.c_str());
    if (dir == nullptr) return fail(ErrorFromErrno(errno));
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        FoundEntry found{FromUtf8(name), {}, {}};
        // Names are matched before any attributes are read, so entries that do not match cost no
        // statx call.
        if (MatchesSearchPattern(pattern, found.name, caseSensitive)) {
            found.sortKey = UpcaseName(found.name);
            entries.push_back(std::move(found));
        }
    }
    ::closedir(dir);
    // readdir promises no order; sorting by the upper-cased key lists names alike whatever their
    // case.
    std::sort(entries.begin(), entries.end(),
              [](const FoundEntry& a, const FoundEntry& b) { return a.sortKey < b.sortKey; });
    std::vector<FoundEntry> result;
    // A folder below a root lists itself and its parent first, as NTFS does.
    if (!directory.full.IsRoot()) {
        for (const wchar_t* dots : {L".", L".."}) {
            // The dot entries must match the pattern like other names.
            if (!MatchesSearchPattern(pattern, dots, caseSensitive)) continue;
            FoundEntry found{dots, {}, {}};
            const auto host = std::wstring_view(dots) == L"." ? directory.host : directory.host.parent_path();
            if (StatPath(host, found.info)) result.push_back(std::move(found));
        }
    }
    for (auto& entry : entries) {
        // An entry that vanished meanwhile, or a link to nothing, is not reported.
        if (StatPath(directory.host / ToUtf8(entry.name), entry.info)) result.push_back(std::move(entry));
    }
    // Guarantees that entry 0 exists for the Fill call below.
    if (result.empty()) return fail(ERROR_FILE_NOT_FOUND);

    auto search = std::make_shared<FindObject>();
    search->entries = std::move(result);
    Fill(search->entries[0], *static_cast<WIN32_FIND_DATAW*>(lpFindFileData));
    // Entry 0 has just been delivered, so the next call starts at 1.
    search->next = 1;
    return RegisterHandle(std::move(search));
}

HANDLE FindFirstFileW(const wchar_t* lpFileName, WIN32_FIND_DATAW* lpFindFileData) {
    return FindFirstFileExW(lpFileName, FindExInfoStandard, lpFindFileData, FindExSearchNameMatch, nullptr, 0);
}

// At the end the index stays put, so further calls keep failing with ERROR_NO_MORE_FILES, and the
// handle remains open until FindClose.
BOOL FindNextFileW(HANDLE hFindFile, WIN32_FIND_DATAW* lpFindFileData) {
    auto search = LookupHandleAs<FindObject>(hFindFile);
    if (!search) return 0;
    if (lpFindFileData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (search->next >= search->entries.size()) return Fail(ERROR_NO_MORE_FILES);
    Fill(search->entries[search->next++], *lpFindFileData);
    return 1;
}

BOOL FindClose(HANDLE hFindFile) {
    // Confirms that the handle is a search before unregistering it, so a handle of another type is
    // not removed here.
    if (!LookupHandleAs<FindObject>(hFindFile)) return 0;
    UnregisterHandle(hFindFile);
    return 1;
}

}  // namespace Platform
