#pragma once
// The enumerator of one directory's entries whose names match a wildcard pattern.
#include <cstdint>
#include <iterator>
#include <string>

#include "NativeFramework/KVCore/KVCore/DateTime.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "Platform/Windows/System/WinTypes.h"

namespace KVCore::IO {

// One entry found: times are UTC; the full path is the enumerated directory combined with the
// entry's name.
struct CFileSystemEntry {
    Platform::DWORD attributes = 0;
    CDateTime creationTime;
    CDateTime lastAccessTime;
    CDateTime lastWriteTime;
    std::uint64_t size = 0;
    std::wstring fullPath;

    bool IsDirectory() const;
};

class CFindFile;

// An input iterator over a finder's full paths. The end iterator holds an empty path.
class CFindFileIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::wstring;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::wstring*;
    using reference = const std::wstring&;

    CFindFileIterator(CFindFile& finder, std::wstring path) : m_finder(&finder), m_path(std::move(path)) {}

    reference operator*() const { return m_path; }
    pointer operator->() const { return &m_path; }
    CFindFileIterator& operator++();
    bool operator==(const CFindFileIterator& other) const {
        return m_finder == other.m_finder && m_path == other.m_path;
    }

private:
    CFindFile* m_finder;
    std::wstring m_path;
};

class CFindFile {
public:
    // Throws CArgumentNullException for a null path ("path") or pattern ("pattern"), and
    // CArgumentException ("includeDirectories") when neither kind is included.
    CFindFile(CTextRef path, CTextRef pattern, bool includeDirectories, bool includeFiles);
    CFindFile(const CFindFile&) = delete;
    CFindFile& operator=(const CFindFile&) = delete;
    ~CFindFile();

    // (Re)starts the enumeration at the directory given.
    void Start();
    // The next entry, or null when the enumeration has ended; called again after that, it
    // throws CInvalidOperationException. A directory that does not exist throws
    // CWin32Exception; one where nothing matches simply ends.
    const CFileSystemEntry* Next();
    const CFileSystemEntry& GetCurrent() const { return m_current; }

    // Start, then iterate the full paths.
    CFindFileIterator begin();
    CFindFileIterator end() { return CFindFileIterator(*this, std::wstring()); }

private:
    void CloseSearch();

    std::wstring m_root;
    std::wstring m_pattern;
    bool m_includeDirectories;
    bool m_includeFiles;
    std::wstring m_directory;
    Platform::HANDLE m_handle;
    bool m_done = false;
    bool m_fastSearch = false;
    CFileSystemEntry m_current;
};

}  // namespace KVCore::IO
