#include "NativeFramework/KVCore/KVCore/IO/Compression/ZipArchive.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>

#include "NativeFramework/KVCore/KVCore/DateTime.h"
#include "NativeFramework/KVCore/KVCore/Guid.h"
#include "NativeFramework/KVCore/KVCore/IO/Compression/DeflateStream.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "NativeFramework/KVCore/KVCore/IO/IOException.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVCore/Resources.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Files/DosDateTime.h"
#include "Platform/Windows/Files/FileApi.h"

namespace KVCore::IO::Compression {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kEndOfCentralDirectorySignature = 0x06054B50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014B50;
constexpr std::uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kZip64LocatorSize = 20;
// A 32-bit field of all ones says "the value is in the ZIP64 record"; a 16-bit count of all
// ones may say the same.
constexpr std::uint32_t kZip64Marker32 = 0xFFFFFFFF;
constexpr std::uint32_t kMaxEntries = 0xFFFF;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kVersion10 = 10;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
// The backward search for the end record reads this much at a time.
constexpr std::int64_t kSearchWindow = 64 * 1024;

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void Put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The C run time's case-insensitive wide comparison in the "C" locale: A-Z fold to a-z, then
// the characters compare by value.
struct CaseInsensitiveLess {
    static wchar_t Fold(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + (L'a' - L'A')) : c; }
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](wchar_t x, wchar_t y) { return Fold(x) < Fold(y); });
    }
};

[[noreturn]] void ThrowInvalidArchive() { KV_THROW(CInvalidOperationException, L"Invalid ZIP archive"); }

[[noreturn]] void ThrowInvalidEntry(const std::wstring& name) {
    KV_THROW(CInvalidOperationException, CString::Format(L"Invalid ZIP entry '%s'", name));
}

void CheckEntryName(CTextRef entryName) {
    if (entryName.IsNull()) KV_THROW(CArgumentNullException, L"entryName", nullptr);
    if (entryName.IsEmpty()) KV_THROW(CArgumentException, L"entryName", nullptr);
}

// The central directory header of one entry, as the file holds it.
struct CentralHeader {
    std::array<std::uint8_t, kCentralHeaderSize> fixed{};
    Bytes variable;  // name, extra field, comment

    std::uint16_t Flags() const { return Get16(&fixed[8]); }
    std::uint16_t Method() const { return Get16(&fixed[10]); }
    std::uint32_t Crc() const { return Get32(&fixed[16]); }
    std::uint32_t CompressedSize() const { return Get32(&fixed[20]); }
    std::uint32_t UncompressedSize() const { return Get32(&fixed[24]); }
    std::uint16_t NameLength() const { return Get16(&fixed[28]); }
    std::uint16_t ExtraLength() const { return Get16(&fixed[30]); }
    std::uint16_t CommentLength() const { return Get16(&fixed[32]); }
    std::uint32_t LocalHeaderOffset() const { return Get32(&fixed[42]); }
    std::size_t VariableLength() const {
        return static_cast<std::size_t>(NameLength()) + ExtraLength() + CommentLength();
    }
};

// What an entry's local header says about the data after it.
struct LocalHeader {
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
};

// A read-only window of `length` bytes on a parent stream, from where the parent stands when
// the window is made. It reads wherever the parent stands; it has no position of its own.
class CReadOnlySubStream final : public CStream {
public:
    CReadOnlySubStream(CStream& parent, std::int64_t length)
        : m_parent(parent), m_start(parent.GetPosition()), m_length(length) {}

    void Close() override {}
    void Flush() override { KV_THROW(CNotSupportedException, nullptr); }
    std::uint32_t GetCapabilities() override { return m_parent.GetCapabilities(); }
    std::int64_t GetLength() override { return m_length; }
    std::wstring GetName() override { return std::wstring(); }
    std::int64_t GetPosition() override { return m_parent.GetPosition() - m_start; }
    std::uint32_t Read(void* buffer, std::uint32_t count) override {
        ThrowIfNullBuffer(buffer, count);
        const std::int64_t left = m_start + m_length - m_parent.GetPosition();
        const auto asked = static_cast<std::uint32_t>(std::clamp<std::int64_t>(left, 0, count));
        if (asked == 0) return 0;
        return m_parent.Read(buffer, asked);
    }
    std::int64_t Seek(std::int64_t, SeekOrigin) override { KV_THROW(CNotSupportedException, nullptr); }
    void Write(const void*, std::uint32_t) override { KV_THROW(CNotSupportedException, nullptr); }

private:
    CStream& m_parent;
    std::int64_t m_start;
    std::int64_t m_length;
};

// Checks an entry's bytes against its central header as they are read: the CRC-32 once the
// whole size has been delivered, and a size that falls short or runs long.
class CCheckedEntryStream final : public CStream {
public:
    CCheckedEntryStream(std::unique_ptr<CStream> inner, std::wstring name, std::uint32_t crc, std::uint32_t size)
        : m_inner(std::move(inner)), m_name(std::move(name)), m_expectedCrc(crc), m_expectedSize(size) {}

    void Close() override { m_inner->Close(); }
    void Flush() override { m_inner->Flush(); }
    std::uint32_t GetCapabilities() override { return m_inner->GetCapabilities(); }
    std::int64_t GetLength() override { return m_inner->GetLength(); }
    std::wstring GetName() override { return m_inner->GetName(); }
    std::int64_t GetPosition() override { return m_inner->GetPosition(); }
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override { return m_inner->Seek(offset, origin); }
    void Write(const void* buffer, std::uint32_t count) override { m_inner->Write(buffer, count); }

    std::uint32_t Read(void* buffer, std::uint32_t count) override {
        const std::uint32_t n = m_inner->Read(buffer, count);
        if (n != 0) {
            m_crc = crc32(m_crc, static_cast<const Bytef*>(buffer), n);
            m_delivered += n;
        }
        if (m_delivered > m_expectedSize || (n == 0 && count != 0 && m_delivered != m_expectedSize)) {
            KV_THROW(CIOException, Z_DATA_ERROR,
                     CString::Format(L"ZIP entry '%s' holds %I64u bytes instead of %u", m_name, m_delivered,
                                     m_expectedSize),
                     L"the entry's data is not the size its header gives");
        }
        if (m_delivered == m_expectedSize && !m_verified) {
            m_verified = true;
            if (m_crc != m_expectedCrc) {
                KV_THROW(CIOException, Z_DATA_ERROR,
                         CString::Format(L"CRC-32 mismatch in ZIP entry '%s': %08X instead of %08X", m_name,
                                         static_cast<std::uint32_t>(m_crc), m_expectedCrc),
                         L"the entry's data is not what was stored");
            }
        }
        return n;
    }

private:
    std::unique_ptr<CStream> m_inner;
    std::wstring m_name;
    std::uint32_t m_expectedCrc;
    std::uint32_t m_expectedSize;
    uLong m_crc = crc32(0, nullptr, 0);
    std::uint64_t m_delivered = 0;
    bool m_verified = false;
};

// A stream that forwards to a borrowed one, so that an owning wrapper can hold it.
class CBorrowedStream final : public CStream {
public:
    explicit CBorrowedStream(CStream& inner) : m_inner(inner) {}
    void Close() override {}
    void Flush() override { m_inner.Flush(); }
    std::uint32_t GetCapabilities() override { return m_inner.GetCapabilities(); }
    std::int64_t GetLength() override { return m_inner.GetLength(); }
    std::wstring GetName() override { return m_inner.GetName(); }
    std::int64_t GetPosition() override { return m_inner.GetPosition(); }
    std::uint32_t Read(void* buffer, std::uint32_t count) override { return m_inner.Read(buffer, count); }
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override { return m_inner.Seek(offset, origin); }
    void Write(const void* buffer, std::uint32_t count) override { m_inner.Write(buffer, count); }

private:
    CStream& m_inner;
};

// The archive file, read through a buffer of its own. Reading an archive goes from one central
// header to the next and from an entry's local header to its data and on to the next entry:
// served from the buffer, each of those steps costs no system call (the file layer spends three
// on every read and one on every seek or position query), so an archive of many small entries
// is read in one forward pass. Reads of a buffer's size or more go to the file directly. The
// archive's file is never changed while it is open (others may only read it, and a rewrite goes
// to a new file), so what the buffer holds stays true.
class CBufferedArchiveFile final : public CStream {
public:
    explicit CBufferedArchiveFile(CFileStream file) : m_file(std::move(file)) {}

    void Close() override {
        m_file.Close();
        Bytes().swap(m_buffer);
        m_bufferStart = m_bufferEnd = 0;
    }
    void Flush() override { m_file.Flush(); }
    std::uint32_t GetCapabilities() override { return m_file.GetCapabilities(); }
    std::int64_t GetLength() override {
        if (!m_length) m_length = m_file.GetLength();
        return *m_length;
    }
    std::wstring GetName() override { return m_file.GetName(); }
    std::int64_t GetPosition() override {
        if (!m_file.IsOpen()) return m_file.GetPosition();  // throws as the file does
        return m_position;
    }
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override {
        const bool known = origin == SeekOrigin::Begin || origin == SeekOrigin::Current || origin == SeekOrigin::End;
        if (!m_file.IsOpen() || !known) return m_file.Seek(offset, origin);  // throws as the file does
        const std::int64_t base = origin == SeekOrigin::Begin ? 0 : origin == SeekOrigin::Current ? m_position : GetLength();
        std::int64_t target = 0;
        if (__builtin_add_overflow(base, offset, &target) || target < 0) {
            // The file refuses these with its own errors.
            m_position = m_filePosition = m_file.Seek(target < 0 ? target : offset, target < 0 ? SeekOrigin::Begin : origin);
            return m_position;
        }
        m_position = target;
        return m_position;
    }
    std::uint32_t Read(void* buffer, std::uint32_t count) override {
        if (buffer == nullptr || !m_file.IsOpen()) return m_file.Read(buffer, count);  // throws as the file does
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::uint32_t done = 0;
        while (done < count) {
            if (m_position >= m_bufferStart && m_position < m_bufferEnd) {
                const auto n = static_cast<std::uint32_t>(
                    std::min<std::int64_t>(count - done, m_bufferEnd - m_position));
                std::memcpy(out + done, m_buffer.data() + (m_position - m_bufferStart), n);
                m_position += n;
                done += n;
                continue;
            }
            const std::uint32_t left = count - done;
            if (left >= kBufferSize) {
                const std::uint32_t n = ReadAt(m_position, out + done, left);
                m_position += n;
                done += n;
                break;
            }
            if (m_buffer.empty()) m_buffer.resize(kBufferSize);
            const std::uint32_t n = ReadAt(m_position, m_buffer.data(), kBufferSize);
            m_bufferStart = m_position;
            m_bufferEnd = m_position + n;
            if (n == 0) break;
        }
        return done;
    }
    void Write(const void* buffer, std::uint32_t count) override {
        if (m_file.IsOpen() && m_filePosition != m_position) m_filePosition = m_file.Seek(m_position, SeekOrigin::Begin);
        m_file.Write(buffer, count);
        m_position = m_filePosition = m_file.GetPosition();
        m_bufferStart = m_bufferEnd = 0;
        m_length.reset();
    }

private:
    static constexpr std::uint32_t kBufferSize = 64 * 1024;

    std::uint32_t ReadAt(std::int64_t position, std::uint8_t* out, std::uint32_t count) {
        if (m_filePosition != position) m_filePosition = m_file.Seek(position, SeekOrigin::Begin);
        const std::uint32_t n = m_file.Read(out, count);
        m_filePosition += n;
        return n;
    }

    CFileStream m_file;
    Bytes m_buffer;
    std::int64_t m_bufferStart = 0;
    std::int64_t m_bufferEnd = 0;
    std::int64_t m_position = 0;      // where the next read starts
    std::int64_t m_filePosition = 0;  // where the file itself stands
    std::optional<std::int64_t> m_length;
};

}  // namespace

class CZipArchive::impl {
public:
    impl(CTextRef path, ZipArchiveMode mode) : m_mode(mode), m_file(Open(path, mode)), m_path(CPath::GetFullPath(path)) {
        m_endRecord.fill(0);
        Put32(&m_endRecord[0], kEndOfCentralDirectorySignature);
        if (mode == ZipArchiveMode::Read) {
            ReadDirectory();
            return;
        }
        m_stagingDirectory = CPath::GetTempPathW();
        if (mode == ZipArchiveMode::Create) return;
        ReadDirectory();
    }

    std::unique_ptr<CZipArchiveEntry> GetEntry(CTextRef entryName) {
        CheckEntryName(entryName);
        ThrowIfClosed();
        auto it = m_entries.find(entryName.String());
        if (it == m_entries.end()) return nullptr;
        Entry& entry = it->second;
        const std::wstring& name = it->first;

        std::unique_ptr<CStream> stream;
        if (entry.staging) {
            entry.staging->Seek(0, SeekOrigin::Begin);
            if (entry.header.Method() == kMethodStored) {
                stream = std::make_unique<CReadOnlySubStream>(*entry.staging, entry.staging->GetLength());
            } else {
                stream = std::make_unique<CDeflateStream>(&*entry.staging, CompressionMode::Decompress);
            }
        } else {
            const LocalHeader local = ReadLocalHeader(name, entry);
            auto window = std::make_unique<CReadOnlySubStream>(m_file, local.compressedSize);
            if (local.method == kMethodStored) {
                stream = std::move(window);
            } else {
                stream = std::make_unique<CDeflateStream>(std::move(window), CompressionMode::Decompress);
            }
        }
        auto checked = std::make_unique<CCheckedEntryStream>(std::move(stream), name, entry.header.Crc(),
                                                             entry.header.UncompressedSize());
        return std::make_unique<CZipArchiveEntry>(std::move(checked), entry.header.CompressedSize(),
                                                  entry.header.UncompressedSize());
    }

    void AddEntry(CTextRef entryName, const void* data, std::uint32_t size, bool compress) {
        CheckEntryName(entryName);
        ThrowIfReadOnly();
        ThrowIfClosed();
        const std::wstring name = entryName.String();
        if (m_entries.count(name) != 0) {
            KV_THROW(CArgumentException, L"entryName", CString::Format(L"Entry '%s' already exists", name));
        }
        if (m_entries.size() >= kMaxEntries) {
            KV_THROW(CNotSupportedException, L"A ZIP archive cannot hold more than 65,535 entries");
        }
        if (data == nullptr && size != 0) KV_THROW(CArgumentNullException, L"data", nullptr);
        const std::string utf8Name = CString::ToMultiByte(name);
        if (utf8Name.size() > 0xFFFF) KV_THROW(CArgumentException, L"entryName", L"The entry name is too long");

        Entry entry;
        auto& fixed = entry.header.fixed;
        Put32(&fixed[0], kCentralHeaderSignature);
        Put16(&fixed[4], kVersion10);
        Put16(&fixed[6], kVersion10);
        Put16(&fixed[10], compress ? kMethodDeflated : kMethodStored);
        const Platform::FILETIME stamp = CDateTime::UtcNow().ToFileTime();
        Platform::WORD dosDate = 0;
        Platform::WORD dosTime = 0;
        Platform::FileTimeToDosDateTime(&stamp, &dosDate, &dosTime);
        Put16(&fixed[12], dosTime);
        Put16(&fixed[14], dosDate);
        Put16(&fixed[28], static_cast<std::uint16_t>(utf8Name.size()));
        entry.header.variable.assign(utf8Name.begin(), utf8Name.end());

        // The staging file loses its name as soon as it is open, so that nothing is left of it
        // when the process dies; where the name cannot go yet, it goes when the stream closes.
        const std::wstring stagingPath = CPath::Combine(m_stagingDirectory, CGuid::NewGuid().ToString(L"N"));
        entry.staging.emplace(stagingPath, Platform::GENERIC_READ | Platform::GENERIC_WRITE, Platform::FILE_SHARE_DELETE,
                              nullptr, Platform::CREATE_ALWAYS, Platform::FILE_FLAG_DELETE_ON_CLOSE);
        Platform::DeleteFileW(stagingPath.c_str());
        if (compress) {
            CDeflateStream deflater(&*entry.staging, CompressionMode::Compress);
            if (size != 0) deflater.Write(data, size);
            deflater.Close();
        } else if (size != 0) {
            entry.staging->Write(data, size);
        }
        const std::int64_t stagedLength = entry.staging->GetLength();
        if (stagedLength >= kZip64Marker32 || size == kZip64Marker32) {
            KV_THROW(CNotSupportedException,
                     CString::Format(L"Entry '%s' is too large for a ZIP archive without ZIP64", name));
        }
        const uLong crc = size == 0 ? crc32(0, nullptr, 0) : crc32(0, static_cast<const Bytef*>(data), size);
        Put32(&fixed[16], static_cast<std::uint32_t>(crc));
        Put32(&fixed[20], static_cast<std::uint32_t>(stagedLength));
        Put32(&fixed[24], size);
        entry.added = true;
        m_entries.emplace(name, std::move(entry));
    }

    void DeleteEntry(CTextRef entryName) {
        CheckEntryName(entryName);
        ThrowIfReadOnly();
        ThrowIfClosed();
        const std::wstring name = entryName.String();
        if (m_entries.erase(name) == 0) {
            KV_THROW(CArgumentException, L"entryName",
                     CString::Format(L"Cannot delete non-existent entry '%s'", name));
        }
    }

    const std::vector<std::wstring>& GetDirectoryNames() const { return m_directoryNames; }

    std::vector<std::wstring> GetEntryNames() const {
        std::vector<std::wstring> names;
        names.reserve(m_entries.size());
        for (const auto& [name, entry] : m_entries) names.push_back(name);
        return names;
    }

    void Commit() {
        if (m_closed) return;
        // One attempt only: afterwards the archive is closed whatever happened, so that the
        // destructor never writes a second time.
        struct CloseAfter {
            impl& self;
            ~CloseAfter() { self.CloseAll(); }
        } closeAfter{*this};
        if (m_mode != ZipArchiveMode::Read) WriteBack();
    }

private:
    struct Entry {
        CentralHeader header;
        bool added = false;
        std::optional<CFileStream> staging;
        // Where the next thing in the archive file begins: the entry's data must end before it.
        std::int64_t dataLimit = 0;
    };
    using EntryMap = std::map<std::wstring, Entry, CaseInsensitiveLess>;

    static CFileStream Open(CTextRef path, ZipArchiveMode mode) {
        using namespace Platform;
        switch (mode) {
            case ZipArchiveMode::Read:
                return CFileStream(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL);
            case ZipArchiveMode::Create:
                return CFileStream(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL);
            default:
                return CFileStream(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL);
        }
    }

    void ThrowIfReadOnly() const {
        if (m_mode == ZipArchiveMode::Read) KV_THROW(CInvalidOperationException, L"Cannot modify read-only archive");
    }

    void ThrowIfClosed() const {
        if (m_closed) KV_THROW(CInvalidOperationException, CResources::GetString(ResourceId::InvalidHandle));
    }

    void CloseAll() {
        m_closed = true;
        m_entries.clear();  // closes (and so deletes) every staging file
        m_file.Close();
    }

    // Finds the end record, then reads every central header it announces.
    void ReadDirectory() {
        const std::int64_t length = m_file.Seek(0, SeekOrigin::End);
        if (length < static_cast<std::int64_t>(kEndRecordSize)) ThrowInvalidArchive();
        const std::optional<std::int64_t> endRecord = FindEndRecord(length);
        if (!endRecord) ThrowInvalidArchive();
        m_endRecordOffset = *endRecord;
        m_file.Seek(*endRecord, SeekOrigin::Begin);
        if (m_file.GreedyRead(m_endRecord.data(), kEndRecordSize) != kEndRecordSize) ThrowInvalidArchive();
        m_comment.resize(Get16(&m_endRecord[20]));
        if (!m_comment.empty() &&
            m_file.GreedyRead(m_comment.data(), static_cast<std::uint32_t>(m_comment.size())) != m_comment.size()) {
            ThrowInvalidArchive();
        }
        ThrowIfZip64(*endRecord);

        const std::uint16_t count = Get16(&m_endRecord[10]);
        m_directoryNames.reserve(count);
        m_file.Seek(Get32(&m_endRecord[16]), SeekOrigin::Begin);
        for (std::uint32_t i = 0; i < count; ++i) {
            Entry entry;
            CentralHeader& header = entry.header;
            if (m_file.GreedyRead(header.fixed.data(), kCentralHeaderSize) != kCentralHeaderSize ||
                Get32(&header.fixed[0]) != kCentralHeaderSignature) {
                ThrowInvalidArchive();
            }
            header.variable.resize(header.VariableLength());
            if (!header.variable.empty() &&
                m_file.GreedyRead(header.variable.data(), static_cast<std::uint32_t>(header.variable.size())) !=
                    header.variable.size()) {
                ThrowInvalidArchive();
            }
            std::wstring name = CString::FromUtf8(std::string_view(
                reinterpret_cast<const char*>(header.variable.data()), header.NameLength()));
            ThrowIfUnsupported(name, header);
            m_directoryNames.push_back(name);
            // Names equal as this reader compares them (ignoring case; invalid UTF-8 decoded
            // alike) would make one entry unreachable, and other tools would pick the other.
            // try_emplace leaves `name` as it was when it inserts nothing: the message uses it.
            const auto [existing, added] = m_entries.try_emplace(std::move(name), std::move(entry));
            if (!added) {
                KV_THROW(CInvalidOperationException,
                         CString::Format(L"Invalid ZIP archive: entries '%s' and '%s' have the same name",
                                         existing->first, name));
            }
        }
        ThrowIfMoreHeaders(count);
        ThrowIfDataShared();
    }

    // Central headers behind the ones the end record announces: a count that wrapped at 16
    // bits, or one that lies.
    void ThrowIfMoreHeaders(std::uint32_t announced) {
        std::uint32_t found = announced;
        std::array<std::uint8_t, kCentralHeaderSize> fixed{};
        while (found <= kMaxEntries && m_file.GreedyRead(fixed.data(), kCentralHeaderSize) == kCentralHeaderSize &&
               Get32(&fixed[0]) == kCentralHeaderSignature) {
            ++found;
            const std::int64_t skip = static_cast<std::int64_t>(Get16(&fixed[28])) + Get16(&fixed[30]) + Get16(&fixed[32]);
            m_file.Seek(skip, SeekOrigin::Current);
        }
        if (found > kMaxEntries) {
            KV_THROW(CNotSupportedException, L"ZIP archives with more than 65,535 entries are not supported");
        }
        if (found != announced) {
            KV_THROW(CInvalidOperationException,
                     CString::Format(L"Invalid ZIP archive: the end record announces %u entries, the directory holds %u",
                                     announced, found));
        }
    }

    // Each entry's data lies between its local header and the next thing in the file: another
    // entry's local header, the central directory or the end record. Entries that share data
    // would read (and, updated, be written) many times over.
    void ThrowIfDataShared() {
        // Sorted by offset, then by the entries' order: of entries that share an offset the
        // first is reported with the one that follows it soonest.
        struct Start {
            std::uint32_t offset;
            std::size_t order;
            const std::wstring* name;
        };
        std::vector<Start> starts;
        starts.reserve(m_entries.size());
        for (const auto& [name, entry] : m_entries) {
            starts.push_back({entry.header.LocalHeaderOffset(), starts.size(), &name});
        }
        std::sort(starts.begin(), starts.end(), [](const Start& a, const Start& b) {
            return a.offset != b.offset ? a.offset < b.offset : a.order < b.order;
        });
        const Start* sharedFirst = nullptr;
        const Start* sharedSecond = nullptr;
        for (std::size_t i = 1, groupStart = 0; i < starts.size(); ++i) {
            if (starts[i].offset != starts[groupStart].offset) {
                groupStart = i;
            } else if (sharedSecond == nullptr || starts[i].order < sharedSecond->order) {
                sharedFirst = &starts[groupStart];
                sharedSecond = &starts[i];
            }
        }
        if (sharedSecond != nullptr) {
            KV_THROW(CInvalidOperationException,
                     CString::Format(L"Invalid ZIP archive: entries '%s' and '%s' share their data", *sharedFirst->name,
                                     *sharedSecond->name));
        }
        std::vector<std::int64_t> boundaries;
        boundaries.reserve(starts.size() + 2);
        for (const Start& start : starts) boundaries.push_back(start.offset);
        boundaries.push_back(Get32(&m_endRecord[16]));
        boundaries.push_back(m_endRecordOffset);
        std::sort(boundaries.begin(), boundaries.end());
        for (auto& [name, entry] : m_entries) {
            const auto next = std::upper_bound(boundaries.begin(), boundaries.end(),
                                               static_cast<std::int64_t>(entry.header.LocalHeaderOffset()));
            entry.dataLimit = next == boundaries.end() ? m_endRecordOffset : *next;
        }
    }

    // The end record: the one signature in the archive's last 64 KiB whose record and comment
    // end exactly at the end of the file. A comment can hold a second such record announcing
    // another directory; readers would disagree on which entries the archive holds (and an
    // update would write back only one set), so such an archive is refused. Where no record
    // fits the file's end (a comment length that lies), the last signature is taken.
    std::optional<std::int64_t> FindEndRecord(std::int64_t length) {
        const std::int64_t last = length - static_cast<std::int64_t>(kEndRecordSize);
        const std::int64_t first = std::max<std::int64_t>(0, last - 0xFFFF);
        Bytes tail(static_cast<std::size_t>(length - first));
        m_file.Seek(first, SeekOrigin::Begin);
        if (m_file.GreedyRead(tail.data(), static_cast<std::uint32_t>(tail.size())) != tail.size()) return std::nullopt;
        std::optional<std::int64_t> fitting;
        for (std::int64_t start = last; start >= first; --start) {
            const std::uint8_t* record = &tail[static_cast<std::size_t>(start - first)];
            if (Get32(record) != kEndOfCentralDirectorySignature) continue;
            if (start + static_cast<std::int64_t>(kEndRecordSize) + Get16(record + 20) != length) continue;
            if (fitting) {
                KV_THROW(CInvalidOperationException,
                         L"Invalid ZIP archive: its comment holds another end of central directory record, so "
                         L"its entries are ambiguous");
            }
            fitting = start;
        }
        return fitting ? fitting : FindLastEndSignature(length);
    }

    // The start of the last end record signature that leaves room for the 22-byte record.
    std::optional<std::int64_t> FindLastEndSignature(std::int64_t length) {
        Bytes window;
        for (std::int64_t high = length - static_cast<std::int64_t>(kEndRecordSize); high >= 0;) {
            const std::int64_t low = std::max<std::int64_t>(0, high - (kSearchWindow - 1));
            window.resize(static_cast<std::size_t>(high - low + 4));
            m_file.Seek(low, SeekOrigin::Begin);
            if (m_file.GreedyRead(window.data(), static_cast<std::uint32_t>(window.size())) != window.size()) {
                return std::nullopt;
            }
            for (std::int64_t start = high; start >= low; --start) {
                if (Get32(&window[static_cast<std::size_t>(start - low)]) == kEndOfCentralDirectorySignature) {
                    return start;
                }
            }
            high = low - 1;
        }
        return std::nullopt;
    }

    // The 32-bit end record cannot describe the archive: its values live in a ZIP64 record.
    void ThrowIfZip64(std::int64_t endRecord) {
        bool zip64 = Get32(&m_endRecord[12]) == kZip64Marker32 || Get32(&m_endRecord[16]) == kZip64Marker32;
        if (!zip64 && endRecord >= static_cast<std::int64_t>(kZip64LocatorSize)) {
            std::array<std::uint8_t, 4> signature{};
            m_file.Seek(endRecord - static_cast<std::int64_t>(kZip64LocatorSize), SeekOrigin::Begin);
            zip64 = m_file.GreedyRead(signature.data(), 4) == 4 && Get32(signature.data()) == kZip64LocatorSignature;
        }
        if (zip64) KV_THROW(CNotSupportedException, L"ZIP64 archives are not supported");
    }

    // Entries whose data the 32-bit headers cannot describe, or that need a key, are refused
    // when the archive is opened: read, they would come back wrong, and written back their
    // headers would no longer match their data.
    static void ThrowIfUnsupported(const std::wstring& name, const CentralHeader& header) {
        if (header.CompressedSize() == kZip64Marker32 || header.UncompressedSize() == kZip64Marker32 ||
            header.LocalHeaderOffset() == kZip64Marker32) {
            KV_THROW(CNotSupportedException, L"ZIP64 archives are not supported");
        }
        if (header.Flags() & (kFlagEncrypted | kFlagStrongEncryption)) {
            KV_THROW(CNotSupportedException, CString::Format(L"Encrypted ZIP entry '%s' is not supported", name));
        }
        if (header.Flags() & kFlagDataDescriptor) {
            KV_THROW(CNotSupportedException,
                     CString::Format(L"ZIP entry '%s' with a data descriptor is not supported", name));
        }
    }

    // Reads an entry's local header in the archive file; the file then stands at its data.
    LocalHeader ReadLocalHeader(const std::wstring& name, const Entry& entry) {
        const CentralHeader& central = entry.header;
        const std::int64_t offset = central.LocalHeaderOffset();
        if (m_file.Seek(offset, SeekOrigin::Begin) != offset) ThrowInvalidEntry(name);
        std::array<std::uint8_t, kLocalHeaderSize> fixed{};
        if (m_file.GreedyRead(fixed.data(), kLocalHeaderSize) != kLocalHeaderSize ||
            Get32(&fixed[0]) != kLocalHeaderSignature) {
            ThrowInvalidEntry(name);
        }
        Bytes skipped(static_cast<std::size_t>(Get16(&fixed[26])) + Get16(&fixed[28]));
        if (!skipped.empty() &&
            m_file.GreedyRead(skipped.data(), static_cast<std::uint32_t>(skipped.size())) != skipped.size()) {
            ThrowInvalidEntry(name);
        }
        LocalHeader local{Get16(&fixed[6]), Get16(&fixed[8]), Get32(&fixed[14]), Get32(&fixed[18]), Get32(&fixed[22])};
        if (local.compressedSize == kZip64Marker32 || local.uncompressedSize == kZip64Marker32) {
            KV_THROW(CNotSupportedException, CString::Format(L"ZIP64 entry '%s' is not supported", name));
        }
        // The data is read by the local header and checked by the central one: where they
        // disagree, this reader and others would read different data, and an update would
        // write headers that no longer describe it.
        const std::pair<bool, const wchar_t*> disagreements[] = {
            {local.method != central.Method(), L"method"},
            {local.flags != central.Flags(), L"flags"},
            {local.crc != central.Crc(), L"CRC-32"},
            {local.compressedSize != central.CompressedSize(), L"compressed size"},
            {local.uncompressedSize != central.UncompressedSize(), L"size"},
        };
        for (const auto& [differs, field] : disagreements) {
            if (differs) {
                KV_THROW(CInvalidOperationException,
                         CString::Format(L"Invalid ZIP entry '%s': its local header and the central directory "
                                         L"disagree on its %s",
                                         name, field));
            }
        }
        if (m_file.GetPosition() + local.compressedSize > entry.dataLimit) {
            KV_THROW(CInvalidOperationException,
                     CString::Format(L"Invalid ZIP entry '%s': its data runs into what follows it in the archive", name));
        }
        return local;
    }

    // Writes the whole archive to a new file beside the old one and renames it over that.
    void WriteBack() {
        const std::wstring temporary = m_path + L"." + CGuid::NewGuid().ToString(L"N") + L".tmp";
        CFileStream out(temporary, Platform::GENERIC_READ | Platform::GENERIC_WRITE, 0, nullptr, Platform::CREATE_NEW,
                        Platform::FILE_ATTRIBUTE_NORMAL);
        struct RemoveUnlessKept {
            CFileStream& out;
            const std::wstring& path;
            bool keep = false;
            ~RemoveUnlessKept() {
                if (keep) return;
                out.Close();
                Platform::DeleteFileW(path.c_str());
            }
        } guard{out, temporary};

        std::vector<CentralHeader> written;
        written.reserve(m_entries.size());
        for (auto& [name, entry] : m_entries) {
            CentralHeader header = entry.header;
            Put32(&header.fixed[42], CheckedOffset(out.GetPosition()));
            std::array<std::uint8_t, kLocalHeaderSize> local{};
            Put32(&local[0], kLocalHeaderSignature);
            std::copy(header.fixed.begin() + 6, header.fixed.begin() + 32, local.begin() + 4);
            out.Write(local.data(), kLocalHeaderSize);
            const std::size_t nameAndExtra = static_cast<std::size_t>(header.NameLength()) + header.ExtraLength();
            if (nameAndExtra != 0) out.Write(header.variable.data(), static_cast<std::uint32_t>(nameAndExtra));
            if (entry.staging) {
                entry.staging->Seek(0, SeekOrigin::Begin);
                entry.staging->CopyTo(out);
            } else {
                // Untouched entries are copied raw, still compressed.
                const LocalHeader source = ReadLocalHeader(name, entry);
                CReadOnlySubStream window(m_file, source.compressedSize);
                if (CopyCounted(window, out) != source.compressedSize) {
                    // Written, the headers would announce data the archive does not hold.
                    KV_THROW(CInvalidOperationException,
                             CString::Format(L"Invalid ZIP entry '%s': its data is shorter than its header says", name));
                }
            }
            written.push_back(std::move(header));
        }

        const std::uint32_t directoryOffset = CheckedOffset(out.GetPosition());
        std::uint64_t directorySize = 0;
        for (const CentralHeader& header : written) {
            out.Write(header.fixed.data(), kCentralHeaderSize);
            if (!header.variable.empty()) {
                out.Write(header.variable.data(), static_cast<std::uint32_t>(header.variable.size()));
            }
            directorySize += kCentralHeaderSize + header.variable.size();
        }
        CheckedOffset(static_cast<std::int64_t>(directoryOffset + directorySize));

        std::array<std::uint8_t, kEndRecordSize> end = m_endRecord;
        Put32(&end[0], kEndOfCentralDirectorySignature);
        Put16(&end[8], static_cast<std::uint16_t>(written.size()));
        Put16(&end[10], static_cast<std::uint16_t>(written.size()));
        Put32(&end[12], static_cast<std::uint32_t>(directorySize));
        Put32(&end[16], directoryOffset);
        Put16(&end[20], static_cast<std::uint16_t>(m_comment.size()));
        out.Write(end.data(), kEndRecordSize);
        if (!m_comment.empty()) out.Write(m_comment.data(), static_cast<std::uint32_t>(m_comment.size()));
        out.Flush();
        out.Close();

        // A file that is open cannot be replaced: the archive's own handle goes first.
        m_file.Close();
        if (!Platform::MoveFileExW(temporary.c_str(), m_path.c_str(),
                                   Platform::MOVEFILE_REPLACE_EXISTING | Platform::MOVEFILE_WRITE_THROUGH)) {
            KV_THROW_LAST_ERROR();
        }
        guard.keep = true;
    }

    static std::uint64_t CopyCounted(CStream& from, CStream& to) {
        std::array<std::uint8_t, 64 * 1024> buffer{};
        std::uint64_t copied = 0;
        while (const std::uint32_t n = from.Read(buffer.data(), static_cast<std::uint32_t>(buffer.size()))) {
            to.Write(buffer.data(), n);
            copied += n;
        }
        return copied;
    }

    // Offsets and sizes of the written archive must stay below the ZIP64 marker.
    static std::uint32_t CheckedOffset(std::int64_t position) {
        if (position < 0 || position >= kZip64Marker32) {
            KV_THROW(CNotSupportedException, L"The ZIP archive would need ZIP64, which is not supported");
        }
        return static_cast<std::uint32_t>(position);
    }

    ZipArchiveMode m_mode;
    CBufferedArchiveFile m_file;
    std::wstring m_path;  // full, so that the rename lands beside the file opened
    std::array<std::uint8_t, kEndRecordSize> m_endRecord{};
    std::int64_t m_endRecordOffset = 0;
    Bytes m_comment;
    EntryMap m_entries;
    std::vector<std::wstring> m_directoryNames;
    std::wstring m_stagingDirectory;
    bool m_closed = false;
};

CZipArchive::CZipArchive(CTextRef path, ZipArchiveMode mode) : m_impl(std::make_unique<impl>(path, mode)) {}

CZipArchive::~CZipArchive() {
    try {
        m_impl->Commit();
    } catch (const CException&) {
    } catch (const std::exception&) {
    }
}

std::unique_ptr<CZipArchiveEntry> CZipArchive::GetEntry(CTextRef entryName) { return m_impl->GetEntry(entryName); }

void CZipArchive::AddEntry(CTextRef entryName, const void* data, std::uint32_t size, bool compress) {
    m_impl->AddEntry(entryName, data, size, compress);
}

void CZipArchive::DeleteEntry(CTextRef entryName) { m_impl->DeleteEntry(entryName); }

std::vector<std::wstring> CZipArchive::GetEntryNames() const { return m_impl->GetEntryNames(); }

const std::vector<std::wstring>& CZipArchive::GetDirectoryNames() const { return m_impl->GetDirectoryNames(); }

void CZipArchive::Commit() { m_impl->Commit(); }

}  // namespace KVCore::IO::Compression
