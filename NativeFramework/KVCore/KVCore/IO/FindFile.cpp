/*
 * Walks one directory through a Win32 find handle, one entry per Next call, and leaves out dot
 * entries and the kinds not asked for. The search opens lazily on the first Next, and an invalid
 * handle stands for "no search open". The iterators hold only a pointer to the finder and a copy
 * of the path, so they all advance the same search, and begin restarts it.
 */
#include "NativeFramework/KVCore/KVCore/IO/FindFile.h"

#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVCore/Resources.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/OSVersion.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Files/FileApi.h"

namespace KVCore::IO {
namespace {

// Win32 find data already holds UTC times, so the value is labelled and not shifted.
CDateTime ToUtc(const Platform::FILETIME& time) {
    return CDateTime(time, DateTimeKind::Utc);
}

// Compares up to the terminator, so names such as ".git" or "..a" are not taken for dot entries.
bool IsDotEntry(const wchar_t* name) {
    return (name[0] == L'.' && name[1] == L'\0') || (name[0] == L'.' && name[1] == L'.' && name[2] == L'\0');
}

}  // namespace

bool CFileSystemEntry::IsDirectory() const { return (attributes & Platform::FILE_ATTRIBUTE_DIRECTORY) != 0; }

// At the end the path becomes empty, which makes the iterator equal to end(). One more increment
// reaches Next after the end and throws.
CFindFileIterator& CFindFileIterator::operator++() {
    const CFileSystemEntry* entry = m_finder->Next();
    m_path = entry ? entry->fullPath : std::wstring();
    return *this;
}

// Only checks and stores the arguments; a missing directory shows up at the first Next.
CFindFile::CFindFile(CTextRef path, CTextRef pattern, bool includeDirectories, bool includeFiles)
    : m_includeDirectories(includeDirectories), m_includeFiles(includeFiles), m_handle(Platform::INVALID_HANDLE_VALUE) {
    if (path.IsNull()) KV_THROW(CArgumentNullException, L"path", nullptr);
    if (pattern.IsNull()) KV_THROW(CArgumentNullException, L"pattern", nullptr);
    if (!includeDirectories && !includeFiles) {
        KV_THROW(CArgumentException, L"includeDirectories",
                 L"Either \"Include directories\" or \"Include files\" must be specified");
    }
    m_root = path.String();
    m_pattern = pattern.String();
    m_directory = m_root;
    // Windows 7 and later can skip short names and fetch in large batches; sandboxes and patch
    // stores may hold many files.
    const KVWin32::COSVersion version;
    // Windows 7 is version 6.1: 6.0 gives false, 6.1 and 10.0 give true.
    m_fastSearch = version.GetMajorVersion() > 6 || (version.GetMajorVersion() == 6 && version.GetMinorVersion() >= 1);
}

CFindFile::~CFindFile() { CloseSearch(); }

// Resetting the handle makes a second call harmless and lets Next open a new search.
void CFindFile::CloseSearch() {
    if (m_handle != Platform::INVALID_HANDLE_VALUE) {
        Platform::FindClose(m_handle);
        m_handle = Platform::INVALID_HANDLE_VALUE;
    }
}

// Clearing m_done is what allows another pass after the enumeration has ended.
void CFindFile::Start() {
    CloseSearch();
    m_done = false;
    m_directory = m_root;
}

const CFileSystemEntry* CFindFile::Next() {
    if (m_done) KV_THROW(CInvalidOperationException, L"Enumeration of file system entries is done");
    Platform::WIN32_FIND_DATAW data;
    while (true) {
        // The first call after a start opens the search, and that call already delivers an entry
        // in `data`; later calls fetch the next one.
        if (m_handle == Platform::INVALID_HANDLE_VALUE) {
            const std::wstring search = CPath::Combine(m_directory, m_pattern);
            m_handle = Platform::FindFirstFileExW(
                search.c_str(), m_fastSearch ? Platform::FindExInfoBasic : Platform::FindExInfoStandard, &data,
                Platform::FindExSearchNameMatch, nullptr, m_fastSearch ? Platform::FIND_FIRST_EX_LARGE_FETCH : 0);
            if (m_handle == Platform::INVALID_HANDLE_VALUE) {
                const Platform::DWORD error = Platform::GetLastError();
                // The directory exists but nothing matches, which is a normal end. Other errors,
                // such as a missing path, throw.
                if (error == Platform::ERROR_FILE_NOT_FOUND) {
                    m_done = true;
                    return nullptr;
                }
                KV_THROW(KVWin32::CWin32Exception, error,
                         CString::Format(CResources::GetString(ResourceId::CannotListFiles).c_str(), search));
            }
        } else if (!Platform::FindNextFileW(m_handle, &data)) {
            // Saved before CloseSearch, since FindClose may change the last error.
            const Platform::DWORD error = Platform::GetLastError();
            CloseSearch();
            if (error == Platform::ERROR_NO_MORE_FILES) {
                m_done = true;
                return nullptr;
            }
            KV_THROW(KVWin32::CWin32Exception, error,
                     CString::Format(CResources::GetString(ResourceId::CannotListFiles).c_str(),
                                     CPath::Combine(m_directory, m_pattern)));
        }
        if (IsDotEntry(data.cFileName)) continue;
        const bool isDirectory = (data.dwFileAttributes & Platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
        // The search returns files and directories alike, so the choice of kind is made here and
        // the loop goes on to the next entry.
        if (isDirectory ? !m_includeDirectories : !m_includeFiles) continue;

        m_current.attributes = data.dwFileAttributes;
        m_current.creationTime = ToUtc(data.ftCreationTime);
        m_current.lastAccessTime = ToUtc(data.ftLastAccessTime);
        m_current.lastWriteTime = ToUtc(data.ftLastWriteTime);
        // Joins the two 32-bit halves: high 1 and low 16 give 4294967312 bytes. Without the cast
        // the shift would overflow a 32-bit value.
        m_current.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        m_current.fullPath = CPath::Combine(m_directory, data.cFileName);
        // Points to the finder's own member, which the next call overwrites; callers copy what
        // they want to keep.
        return &m_current;
    }
}

CFindFileIterator CFindFile::begin() {
    Start();
    // Fetches the first entry up front, so an empty result compares equal to end() at once.
    const CFileSystemEntry* entry = Next();
    return CFindFileIterator(*this, entry ? entry->fullPath : std::wstring());
}

}  // namespace KVCore::IO
