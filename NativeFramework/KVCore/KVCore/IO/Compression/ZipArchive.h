#pragma once
// ZIP files of the subset deployment packages use: one disk, stored or deflated entries,
// 32-bit sizes and offsets, no encryption, no data descriptors, no ZIP64. Archives outside it
// are refused when opened.
//
// Entries are kept in a map ordered by name ignoring (ASCII) case, and a written archive lists
// them in that order. What could be read two ways is refused: two names equal as this reader
// compares them, entries that share data, an end record whose count is not the directory's (all
// when opened), and an entry whose local header disagrees with the central directory or whose
// data runs into what follows it (when the entry is read or copied). Names come back as the
// archive holds them: whoever makes a path of one checks it. Every change is staged: an added entry is compressed at once into a
// temporary file of its own. Nothing reaches the archive file before Commit (or the
// destructor) writes the whole archive to a new file beside it and renames that over the old
// one, so a failure at any point keeps the old archive whole.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/Stream.h"

namespace KVCore::IO::Compression {

enum class ZipArchiveMode : std::uint32_t { Read = 0, Create = 1, Update = 2 };

// One entry handed out by GetEntry: the stream of its uncompressed bytes and its two sizes.
// The stream reads the archive's file (or the entry's staging file) directly: read it to its
// end before asking for the next entry, and release it before the archive. Once the stream has
// delivered the entry's whole size, its CRC-32 is checked; a mismatch, or data that ends early
// or runs long, throws CIOException.
class CZipArchiveEntry {
public:
    CZipArchiveEntry(std::unique_ptr<CStream> stream, std::uint32_t compressedSize, std::uint32_t uncompressedSize)
        : m_stream(std::move(stream)), m_compressedSize(compressedSize), m_uncompressedSize(uncompressedSize) {}

    CStream& GetStream() { return *m_stream; }
    std::uint32_t GetCompressedSize() const { return m_compressedSize; }
    std::uint32_t GetUncompressedSize() const { return m_uncompressedSize; }

private:
    std::unique_ptr<CStream> m_stream;
    std::uint32_t m_compressedSize;
    std::uint32_t m_uncompressedSize;
};

class CZipArchive {
public:
    // Read opens an existing file (others may read and delete it meanwhile); Create makes the
    // file anew at once, emptying an existing one; Update opens an existing file (others may
    // only read it). A file that is no ZIP archive throws CInvalidOperationException
    // ("Invalid ZIP archive"); one outside the supported subset CNotSupportedException.
    CZipArchive(CTextRef path, ZipArchiveMode mode);
    CZipArchive(const CZipArchive&) = delete;
    CZipArchive& operator=(const CZipArchive&) = delete;
    // Commits when Commit has not been called. A failure there has nobody to go to and is
    // dropped; the file then keeps its old content. Callers that must know call Commit.
    ~CZipArchive();

    // The entry of that name (ignoring case), or null.
    std::unique_ptr<CZipArchiveEntry> GetEntry(CTextRef entryName);
    // Adds the `size` bytes at `data` as a new entry, deflated when `compress` is set.
    void AddEntry(CTextRef entryName, const void* data, std::uint32_t size, bool compress);
    void DeleteEntry(CTextRef entryName);
    // The names of all entries, in the archive's order.
    std::vector<std::wstring> GetEntryNames() const;
    // The names the file's central directory lists, in its order and with every repetition:
    // of two names equal ignoring case only the first is an entry, so a reader that must not
    // be shown one item while another of the same name hides behind it checks this list.
    // Empty for a new archive.
    const std::vector<std::wstring>& GetDirectoryNames() const;

    // Create and Update: writes the archive to a new file beside the old one, flushes it and
    // renames it over the old file. Every mode then closes the archive; using it afterwards
    // throws. On failure the old file is left as it was and the new one removed.
    void Commit();

private:
    class impl;
    std::unique_ptr<impl> m_impl;
};

}  // namespace KVCore::IO::Compression
