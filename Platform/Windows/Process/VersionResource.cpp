/*
 * Finds a file's version and presents it as a VS_VERSIONINFO block. ReadVersionBlock resolves and
 * opens the file and chooses a parser by its first bytes: a PE image gives its resource as stored,
 * an ELF image gives four numbers from a note, which MakeBlock wraps in a block of the same
 * layout. The size call and the data call each read the file afresh and share nothing, so the data
 * call checks the buffer against what it has just read. VerQueryValueW works only on the caller's
 * copy.
 */
#include "Platform/Windows/Process/VersionResource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include <optional>
#include <string>
#include <vector>

#include "Platform/Windows/Files/FilePaths.h"
#include "Platform/Windows/Files/LoadedFiles.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/Process/VersionNote.h"

namespace Platform {
namespace {

constexpr DWORD kRtVersion = 16;
// wLength, wValueLength and wType of a VS_VERSIONINFO block.
constexpr std::size_t kBlockHeaderSize = 6;
// The key "VS_VERSION_INFO" with its terminator, after the header.
constexpr std::size_t kKeyOffset = kBlockHeaderSize;
// 15 letters and the terminator. At two bytes each they end at 6 + 32 = 38, and rounding up to a
// multiple of 4 gives the 40 of kFixedInfoOffset.
constexpr std::size_t kKeyCharacters = 16;
// The VS_FIXEDFILEINFO after the key, aligned to 4.
constexpr std::size_t kFixedInfoOffset = 40;

// No bounds check here: the caller must know that `at` and `at + 1` lie inside the block.
std::uint16_t Read16(const BYTE* bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// The first field counts the whole block, its header included.
std::size_t BlockLength(const BYTE* block) { return Read16(block, 0); }
// The limit for one Bytes request, so that a size field in the file cannot cause a huge
// allocation. The file itself may be larger.
constexpr std::size_t kMaxFileSize = 512u * 1024u * 1024u;

// Little-endian reads at any offset of an open file; a read past the end throws, so a
// truncated or malformed image ends the search. Nothing is read that the search does not need
// (executables can be large).
class Reader {
public:
    Reader(int fd, std::uint64_t size) : m_fd(fd), m_size(size) {}
    // The second comparison catches a sum that wraps: offset 2^64 - 4 with size 8 gives 4, which
    // passes the first test but is below the offset.
    bool Has(std::uint64_t offset, std::uint64_t size) const { return offset + size <= m_size && offset + size >= offset; }
    std::uint16_t U16(std::uint64_t offset) const { return static_cast<std::uint16_t>(Get(offset, 2)); }
    std::uint32_t U32(std::uint64_t offset) const { return static_cast<std::uint32_t>(Get(offset, 4)); }
    std::uint64_t U64(std::uint64_t offset) const { return Get(offset, 8); }
    std::vector<BYTE> Bytes(std::uint64_t offset, std::uint64_t size) const {
        // Tested before the vector is allocated, since the size often comes straight from the
        // file.
        if (!Has(offset, size) || size > kMaxFileSize) throw std::out_of_range("version resource read");
        std::vector<BYTE> bytes(static_cast<std::size_t>(size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            // pread may deliver less than asked, hence the loop. A result of 0 means the file has
            // shrunk since its size was taken, and it ends the search like an error does.
            const ssize_t n = pread(m_fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
            if (n <= 0) throw std::out_of_range("version resource read");
            done += static_cast<std::size_t>(n);
        }
        return bytes;
    }

private:
    std::uint64_t Get(std::uint64_t offset, unsigned size) const {
        const std::vector<BYTE> bytes = Bytes(offset, size);
        std::uint64_t value = 0;
        // Lowest byte first, whatever the byte order of the machine: the bytes 34 12 give 0x1234.
        for (unsigned i = 0; i < size; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
        return value;
    }
    // Borrowed, not closed here; ReadVersionBlock keeps it open for as long as the reader is used.
    int m_fd;
    std::uint64_t m_size;
};

// Either an error code with an empty block, or error 0 with the block filled; callers test `error`
// first.
struct Outcome {
    DWORD error = 0;
    std::vector<BYTE> block;
};

Outcome Failure(DWORD error) { return Outcome{error, {}}; }

// The VS_VERSIONINFO resource of a PE file.
Outcome ReadPeVersion(const Reader& r) {
    // The DOS header keeps the offset of the PE signature at 0x3C.
    const std::uint32_t pe = r.U32(0x3C);
    if (r.U32(pe) != 0x00004550) return Failure(ERROR_RESOURCE_DATA_NOT_FOUND);  // "PE\0\0"
    const std::uint64_t coff = pe + 4;
    const std::uint16_t sectionCount = r.U16(coff + 2);
    const std::uint16_t optionalSize = r.U16(coff + 16);
    const std::uint64_t optional = coff + 20;
    const std::uint16_t magic = r.U16(optional);
    // The 64-bit form of the optional header (magic 0x20B) is 16 bytes longer before its data
    // directories. In both forms the directory count is the four bytes just before them.
    const std::uint64_t directories = optional + (magic == 0x20B ? 112 : 96);
    const std::uint32_t directoryCount = r.U32(directories - 4);
    // Resources are directory number 2, counted from zero, so the table needs at least three
    // entries of 8 bytes.
    if (directoryCount <= 2) return Failure(ERROR_RESOURCE_DATA_NOT_FOUND);
    const std::uint32_t resourceRva = r.U32(directories + 2 * 8);
    if (resourceRva == 0) return Failure(ERROR_RESOURCE_DATA_NOT_FOUND);

    // The section table follows the optional header at the size the file states, not at a fixed
    // distance.
    const std::uint64_t sections = optional + optionalSize;
    // Turns an address in the loaded image into a file offset through the section that holds it.
    // With a section at address 0x3000 stored at file offset 0x1200, address 0x3010 becomes 0x1200
    // + 0x10 = 0x1210. An address in no section gives nothing.
    auto toOffset = [&](std::uint32_t rva) -> std::optional<std::uint64_t> {
        for (std::uint16_t i = 0; i < sectionCount; ++i) {
            const std::uint64_t s = sections + 40u * i;
            // In 64 bits: the 32-bit fields come from the file, and their sums would wrap in 32.
            const std::uint64_t virtualAddress = r.U32(s + 12);
            // The size in memory and the size in the file can differ either way, so the larger one
            // decides whether the address belongs to the section.
            const std::uint64_t size = std::max(r.U32(s + 8), r.U32(s + 16));
            if (rva >= virtualAddress && rva < virtualAddress + size) {
                return std::uint64_t{r.U32(s + 20)} + (rva - virtualAddress);
            }
        }
        return std::nullopt;
    };
    const auto root = toOffset(resourceRva);
    if (!root) return Failure(ERROR_RESOURCE_DATA_NOT_FOUND);

    // type -> name -> language -> data entry
    auto entries = [&](std::uint64_t directory) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> list;
        // Named entries come first, then numbered ones, in one array after the 16-byte directory
        // header. The two counts can add up to 131070 in a malformed file, so the loop below stops
        // at 4096.
        const unsigned count = r.U16(directory + 12) + r.U16(directory + 14);
        for (unsigned i = 0; i < count && i < 4096; ++i) {
            list.emplace_back(r.U32(directory + 16 + 8u * i), r.U32(directory + 20 + 8u * i));
        }
        return list;
    };
    std::optional<std::uint32_t> versionDirectory;
    for (const auto& [id, offset] : entries(*root)) {
        // The high bit marks an offset that leads to another directory; the other 31 bits count
        // from the resource root, not from the current directory. A named entry has the high bit
        // set in its id, so it cannot be mistaken for type 16.
        if (id == kRtVersion && (offset & 0x80000000u) != 0) versionDirectory = offset & 0x7FFFFFFFu;
    }
    if (!versionDirectory) return Failure(ERROR_RESOURCE_TYPE_NOT_FOUND);
    std::uint32_t next = *versionDirectory;
    // The first round goes through the names and the second through the languages, taking the
    // first entry each time. A file with several languages therefore answers with the one listed
    // first.
    for (int level = 0; level < 2; ++level) {
        const auto list = entries(*root + next);
        if (list.empty()) return Failure(ERROR_RESOURCE_TYPE_NOT_FOUND);
        next = list.front().second;
        if (level == 0 && (next & 0x80000000u) == 0) return Failure(ERROR_RESOURCE_DATA_NOT_FOUND);
        next &= 0x7FFFFFFFu;
    }
    const std::uint64_t dataEntry = *root + next;
    // Unlike the directory offsets, the data entry holds an image address, so it has to go through
    // the section table again.
    const auto data = toOffset(r.U32(dataEntry));
    const std::uint32_t size = r.U32(dataEntry + 4);
    if (!data || !r.Has(*data, size)) return Failure(ERROR_RESOURCE_DATA_NOT_FOUND);
    std::vector<BYTE> block = r.Bytes(*data, size);
    // VerQueryValueW knows a block only by the length in its header, so a resource too short
    // for that header, or one whose header claims more than the resource holds, would make it
    // read past the caller's buffer: such a file has no readable version.
    if (block.size() < kBlockHeaderSize || BlockLength(block.data()) < kBlockHeaderSize ||
        BlockLength(block.data()) > block.size()) {
        return Failure(ERROR_RESOURCE_DATA_NOT_FOUND);
    }
    return Outcome{0, std::move(block)};
}

// The version of this platform's note, from the note sections (or segments) of an ELF file.
std::optional<std::array<std::uint16_t, 4>> ReadElfNote(const Reader& r) {
    // A file shorter than these 16 bytes throws here, which ReadVersionBlock turns into
    // ERROR_RESOURCE_DATA_NOT_FOUND.
    const std::vector<BYTE> ident = r.Bytes(0, 16);
    const bool wide = ident[4] == 2;               // ELFCLASS64
    if (ident[5] != 1) return std::nullopt;        // little-endian only
    auto scanNotes = [&](std::uint64_t offset, std::uint64_t size) -> std::optional<std::array<std::uint16_t, 4>> {
        std::uint64_t at = offset;
        // A size that wraps past the top reaches no further than the end of any file.
        const std::uint64_t end = size > ~std::uint64_t{0} - offset ? ~std::uint64_t{0} : offset + size;
        // Each note starts with three 32-bit fields, 12 bytes in all; a rest too short for them
        // ends the scan.
        while (at + 12 <= end) {
            const std::uint32_t nameSize = r.U32(at);
            const std::uint32_t descSize = r.U32(at + 4);
            const std::uint32_t type = r.U32(at + 8);
            const std::uint64_t name = at + 12;
            // Name and description are each padded to a multiple of 4: a name of 7 bytes takes 8,
            // so its description starts 20 bytes after the note does.
            const std::uint64_t desc = name + ((nameSize + 3u) & ~3u);
            if (!r.Has(desc, descSize)) return std::nullopt;
            // The 7 bytes are "Orvena" and its terminator, so a longer owner name with the same
            // beginning does not match. A longer description is accepted and its first 8 bytes are
            // used.
            if (type == kVersionNoteType && nameSize == 7 && descSize >= 8 &&
                std::memcmp(r.Bytes(name, 7).data(), kVersionNoteOwner, 7) == 0) {
                return std::array<std::uint16_t, 4>{r.U16(desc), r.U16(desc + 2), r.U16(desc + 4), r.U16(desc + 6)};
            }
            // This moves on by at least the 12 header bytes, even when both sizes are 0, so the
            // scan cannot stand still.
            at = desc + ((descSize + 3u) & ~3u);
        }
        return std::nullopt;
    };
    // Field positions differ because addresses and offsets take 8 bytes in the 64-bit class and 4
    // in the other. A table offset of 0 means the file has no section table, and the loop is
    // skipped.
    const std::uint64_t sectionTable = wide ? r.U64(0x28) : r.U32(0x20);
    const std::uint16_t sectionSize = r.U16(wide ? 0x3A : 0x2E);
    const std::uint16_t sectionCount = r.U16(wide ? 0x3C : 0x30);
    for (std::uint16_t i = 0; sectionTable != 0 && i < sectionCount; ++i) {
        const std::uint64_t s = sectionTable + static_cast<std::uint64_t>(sectionSize) * i;
        if (r.U32(s + 4) != 7) continue;  // SHT_NOTE
        const std::uint64_t offset = wide ? r.U64(s + 0x18) : r.U32(s + 0x10);
        const std::uint64_t size = wide ? r.U64(s + 0x20) : r.U32(s + 0x14);
        if (auto version = scanNotes(offset, size)) return version;
    }
    // Reached when no section gave a version, as in a file stripped of its section table; the
    // loader's segments still describe the notes then.
    const std::uint64_t programTable = wide ? r.U64(0x20) : r.U32(0x1C);
    const std::uint16_t programSize = r.U16(wide ? 0x36 : 0x2A);
    const std::uint16_t programCount = r.U16(wide ? 0x38 : 0x2C);
    for (std::uint16_t i = 0; programTable != 0 && i < programCount; ++i) {
        const std::uint64_t p = programTable + static_cast<std::uint64_t>(programSize) * i;
        if (r.U32(p) != 4) continue;  // PT_NOTE
        const std::uint64_t offset = wide ? r.U64(p + 0x08) : r.U32(p + 0x04);
        const std::uint64_t size = wide ? r.U64(p + 0x20) : r.U32(p + 0x10);
        if (auto version = scanNotes(offset, size)) return version;
    }
    return std::nullopt;
}

// A VS_VERSIONINFO block holding nothing but the fixed file information.
std::vector<BYTE> MakeBlock(const std::array<std::uint16_t, 4>& version) {
    static const char16_t key[] = u"VS_VERSION_INFO";
    std::vector<BYTE> block(kFixedInfoOffset + sizeof(VS_FIXEDFILEINFO), 0);
    auto put16 = [&](std::size_t at, std::uint16_t value) {
        block[at] = static_cast<BYTE>(value);
        block[at + 1] = static_cast<BYTE>(value >> 8);
    };
    put16(0, static_cast<std::uint16_t>(block.size()));
    put16(2, sizeof(VS_FIXEDFILEINFO));
    // Type 0 marks the value as binary rather than text.
    put16(4, 0);
    for (std::size_t i = 0; i < kKeyCharacters; ++i) put16(kKeyOffset + 2 * i, key[i]);
    VS_FIXEDFILEINFO info{};
    info.dwSignature = VS_FFI_SIGNATURE;
    info.dwStrucVersion = 0x00010000;
    // Two numbers share each DWORD, the more significant one on top: 9, 25, 1, 0 gives 0x00090019
    // here and 0x00010000 below.
    info.dwFileVersionMS = (static_cast<DWORD>(version[0]) << 16) | version[1];
    info.dwFileVersionLS = (static_cast<DWORD>(version[2]) << 16) | version[3];
    info.dwProductVersionMS = info.dwFileVersionMS;
    info.dwProductVersionLS = info.dwFileVersionLS;
    info.dwFileOS = 0x00040004;  // VOS_NT_WINDOWS32, as a Windows program reports it
    info.dwFileType = 1;         // VFT_APP
    std::memcpy(block.data() + kFixedInfoOffset, &info, sizeof(info));
    return block;
}

Outcome ReadVersionBlock(const wchar_t* fileName) {
    if (fileName == nullptr || *fileName == L'\0') return Failure(ERROR_INVALID_PARAMETER);
    ResolvedPath resolved;
    // ResolvePath answers 0 on success; any other value is passed on as the error.
    if (const DWORD error = ResolvePath(fileName, resolved)) return Failure(error);
    if (!resolved.exists) return Failure(resolved.parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    if (resolved.info.isDirectory) return Failure(ERROR_ACCESS_DENIED);
    // A library this process holds open for execution is read from the sealed copy the loader
    // maps (Modules.h), not as whatever its path names or holds by now.
    const HeldImage held = DuplicateExecutionImage(resolved.host);
    if (held.error != 0) return Failure(held.error);
    int fd = held.descriptor;
    // A negative descriptor without an error means there is no held copy, so the file is opened by
    // its path.
    if (fd < 0) fd = open(resolved.host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Failure(ERROR_ACCESS_DENIED);
    // Closes the descriptor on each way out from here on, whether it came from the held image or
    // from open.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat file {};
    if (fstat(fd, &file) != 0) return Failure(ERROR_ACCESS_DENIED);
    const auto size = static_cast<std::uint64_t>(file.st_size);
    const Reader reader(fd, size);
    try {
        // Asking for no more than the file holds lets an empty or tiny file reach the final
        // failure without an exception.
        const std::vector<BYTE> magic = reader.Bytes(0, std::min<std::uint64_t>(4, size));
        if (magic.size() >= 2 && magic[0] == 'M' && magic[1] == 'Z') return ReadPeVersion(reader);
        // The literal is in two parts because a hex escape takes in all hex digits that follow,
        // and the E would be one.
        if (magic.size() == 4 && std::memcmp(magic.data(), "\x7F" "ELF", 4) == 0) {
            if (auto version = ReadElfNote(reader)) return Outcome{0, MakeBlock(*version)};
            return Failure(ERROR_RESOURCE_TYPE_NOT_FOUND);
        }
    } catch (const std::out_of_range&) {
        // A truncated or malformed image has no readable resource.
    }
    return Failure(ERROR_RESOURCE_DATA_NOT_FOUND);
}

}  // namespace

DWORD GetFileVersionInfoSizeW(const wchar_t* lptstrFilename, DWORD* lpdwHandle) {
    // The handle has no use here, and GetFileVersionInfoW ignores it; it is zeroed even when the
    // call then fails.
    if (lpdwHandle != nullptr) *lpdwHandle = 0;
    const Outcome outcome = ReadVersionBlock(lptstrFilename);
    if (outcome.error != 0) {
        SetLastError(outcome.error);
        return 0;
    }
    return static_cast<DWORD>(outcome.block.size());
}

BOOL GetFileVersionInfoW(const wchar_t* lptstrFilename, DWORD /*dwHandle*/, DWORD dwLen, void* lpData) {
    if (lpData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const Outcome outcome = ReadVersionBlock(lptstrFilename);
    if (outcome.error != 0) {
        SetLastError(outcome.error);
        return 0;
    }
    // Refused before anything is copied, so a short buffer stays untouched. In a larger one the
    // bytes past the block are left as they were.
    if (dwLen < outcome.block.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpData, outcome.block.data(), outcome.block.size());
    return 1;
}

// Answers only the root query "\", which stands for the fixed file information. The block must
// come from GetFileVersionInfoW, since its header is trusted for the length. On success the result
// points into the caller's block, so it is valid only as long as that buffer. Failures return 0
// and set no last error here.
BOOL VerQueryValueW(const void* pBlock, const wchar_t* lpSubBlock, void** lplpBuffer, UINT* puLen) {
    if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr || puLen == nullptr ||
        std::wstring_view(lpSubBlock) != L"\\") {
        return 0;
    }
    // Every read stays inside the block's own length, which GetFileVersionInfoW has checked
    // against the resource it came from.
    const auto* bytes = static_cast<const BYTE*>(pBlock);
    const std::size_t length = BlockLength(bytes);
    // Must come before the key and the value are read, as both lie within this length.
    if (length < kFixedInfoOffset + sizeof(VS_FIXEDFILEINFO)) return 0;
    const std::uint16_t valueLength = Read16(bytes, 2);
    static const char16_t key[] = u"VS_VERSION_INFO";
    for (std::size_t i = 0; i < kKeyCharacters; ++i) {
        if (Read16(bytes, kKeyOffset + 2 * i) != key[i]) return 0;
    }
    if (valueLength < sizeof(VS_FIXEDFILEINFO)) return 0;
    VS_FIXEDFILEINFO info{};
    // Copied out instead of read through a cast pointer, because the caller's buffer need not be
    // aligned for the structure.
    std::memcpy(&info, bytes + kFixedInfoOffset, sizeof(info));
    if (info.dwSignature != VS_FFI_SIGNATURE) return 0;
    *lplpBuffer = const_cast<BYTE*>(bytes + kFixedInfoOffset);
    *puLen = sizeof(VS_FIXEDFILEINFO);
    return 1;
}

}  // namespace Platform
