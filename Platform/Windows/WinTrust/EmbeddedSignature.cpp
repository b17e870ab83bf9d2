/*
 * Finds where a signature is embedded in a PE or ELF file, and which bytes of a PE image are left
 * to digest once the signature's own fields are taken out. SignedFile opens the file, keeps the
 * size it had then and bounds its reads by it, so Open has to succeed before a search.
 * FindEmbeddedSignature picks the PE or ELF search by the first bytes, and that search fills an
 * EmbeddedSignature with file offsets. ImageDigestSpans turns a PE result into ranges. The
 * signature's contents are not examined here.
 */
#include "Platform/Windows/WinTrust/EmbeddedSignature.h"

#include <cstring>

#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/System/LastError.h"

namespace Platform::WinTrustDetail {
namespace {

constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::uint32_t kSecurityDirectory = 4;
constexpr std::uint16_t kWinCertTypePkcsSignedData = 2;
constexpr std::uint64_t kWinCertificateHeader = 8;
constexpr std::uint64_t kElfTrailer = 12;  // length and magic

// The signature is filled only after the last check, so a false return leaves it untouched.
bool FindPeSignature(SignedFile& file, EmbeddedSignature& signature) {
    std::uint32_t pe = 0;
    char peMagic[4] = {};
    if (!file.Read32(0x3C, pe) || !file.Read(pe, peMagic, 4) || std::memcmp(peMagic, "PE\0\0", 4) != 0) return false;
    std::uint16_t optionalSize = 0;
    std::uint16_t magic = 0;
    const std::uint64_t optional = static_cast<std::uint64_t>(pe) + 24;
    if (!file.Read16(pe + 20ull, optionalSize) || !file.Read16(optional, magic)) return false;
    std::uint64_t countOffset = 0;
    if (magic == kPe32Magic) {
        countOffset = optional + 92;
    } else if (magic == kPe32PlusMagic) {
        countOffset = optional + 108;
    } else {
        return false;
    }
    std::uint32_t directories = 0;
    // The count must be at least 5 for the entry at index 4 to exist.
    if (!file.Read32(countOffset, directories) || directories <= kSecurityDirectory) return false;
    // With pe = 128 in a PE32 file, optional is 152, the count is at 244 and the entry at 244 + 4
    // + 32 = 280.
    const std::uint64_t entry = countOffset + 4 + 8 * kSecurityDirectory;
    std::uint32_t tableOffset = 0;
    std::uint32_t tableSize = 0;
    // The count alone is not enough: the entry must also end within the size the file header gives
    // the optional header.
    if (entry + 8 > optional + optionalSize || !file.Read32(entry, tableOffset) || !file.Read32(entry + 4, tableSize)) {
        return false;
    }
    if (tableSize == 0 || tableOffset == 0) return false;
    const std::uint64_t tableEnd = static_cast<std::uint64_t>(tableOffset) + tableSize;
    // Unlike other directories, this one holds a file offset, not a virtual address. Requiring the
    // table to start after the entry keeps the spans of ImageDigestSpans in order.
    if (tableEnd > file.Size() || tableSize < kWinCertificateHeader || tableOffset < entry + 8) return false;
    std::uint32_t length = 0;
    std::uint16_t type = 0;
    if (!file.Read32(tableOffset, length) || !file.Read16(tableOffset + 6ull, type)) return false;
    // The length includes the 8-byte header and may be smaller than the table, so the message size
    // comes from it and not from tableSize.
    if (type != kWinCertTypePkcsSignedData || length <= kWinCertificateHeader || length > tableSize) return false;
    signature.kind = SignedFileKind::Pe;
    signature.messageOffset = tableOffset + kWinCertificateHeader;
    signature.messageSize = length - kWinCertificateHeader;
    signature.checksumOffset = optional + 64;
    signature.directoryEntryOffset = entry;
    signature.tableOffset = tableOffset;
    signature.tableSize = tableSize;
    return true;
}

// The file ends with the message, its 4-byte length and the 8-byte magic. In a file of 1000 bytes
// with length 200, the trailer is at 988 and the message at 788.
bool FindElfSignature(SignedFile& file, EmbeddedSignature& signature) {
    if (file.Size() < kElfTrailer + 4) return false;
    const std::uint64_t trailer = file.Size() - kElfTrailer;
    char magic[8] = {};
    std::uint32_t length = 0;
    if (!file.Read(trailer + 4, magic, 8) || std::memcmp(magic, kElfSignatureMagic, 8) != 0) return false;
    // The message may not reach into the file's first four bytes, the ELF magic. The size check
    // above keeps the subtraction from wrapping.
    if (!file.Read32(trailer, length) || length == 0 || length > trailer - 4) return false;
    signature.kind = SignedFileKind::Elf;
    signature.messageOffset = trailer - length;
    signature.messageSize = length;
    return true;
}

}  // namespace

SignedFile::~SignedFile() {
    if (m_handle != nullptr) CloseHandle(m_handle);
}

DWORD SignedFile::Open(const wchar_t* path) {
    // Others may hold the file meanwhile, as a program about to start is held.
    HANDLE handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return GetLastError();
    // Stored before the size is asked for, so the destructor closes the handle even when that
    // fails.
    m_handle = handle;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle, &size)) return GetLastError();
    m_size = static_cast<std::uint64_t>(size.QuadPart);
    return 0;
}

bool SignedFile::Read(std::uint64_t offset, void* buffer, std::size_t count) {
    // Subtracting after the first test avoids the overflow that offset + count could have.
    if (offset > m_size || m_size - offset < count) return false;
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(m_handle, position, nullptr, FILE_BEGIN)) return false;
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (count > 0) {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 20));
        // A read of zero bytes means the file has become shorter since Open; without this test the
        // loop would not end.
        if (!ReadFile(m_handle, out, want, &got, nullptr) || got == 0) return false;
        out += got;
        count -= got;
    }
    return true;
}

bool SignedFile::Read16(std::uint64_t offset, std::uint16_t& value) {
    std::uint8_t b[2];
    if (!Read(offset, b, 2)) return false;
    value = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    return true;
}

bool SignedFile::Read32(std::uint64_t offset, std::uint32_t& value) {
    std::uint8_t b[4];
    if (!Read(offset, b, 4)) return false;
    value = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
            (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    return true;
}

// The end is exclusive. An empty result means either an empty range or a failed read.
std::vector<std::uint8_t> SignedFile::ReadRange(std::uint64_t begin, std::uint64_t end) {
    std::vector<std::uint8_t> bytes(end > begin ? static_cast<std::size_t>(end - begin) : 0);
    if (!bytes.empty() && !Read(begin, bytes.data(), bytes.size())) bytes.clear();
    return bytes;
}

bool FindEmbeddedSignature(SignedFile& file, EmbeddedSignature& signature) {
    std::uint8_t start[4] = {};
    // A file of two or three bytes leaves zeros in the rest of start, so the ELF comparison fails.
    if (!file.Read(0, start, file.Size() >= 4 ? 4 : 2)) return false;
    if (start[0] == 'M' && start[1] == 'Z') return FindPeSignature(file, signature);
    if (std::memcmp(start, "\x7F" "ELF", 4) == 0) return FindElfSignature(file, signature);
    return false;
}

// For PE results only, since the ELF search sets none of these offsets. With the checksum at 216,
// the entry at 280 and a table of 200 bytes at 1000 ending the file, the spans are 0-216, 220-280,
// 288-1000 and an empty 1200-1200.
std::vector<std::pair<std::uint64_t, std::uint64_t>> ImageDigestSpans(std::uint64_t fileSize,
                                                                      const EmbeddedSignature& signature) {
    // Checksum, directory entry and table lie in that order (the table after the headers).
    return {{0, signature.checksumOffset},
            {signature.checksumOffset + 4, signature.directoryEntryOffset},
            {signature.directoryEntryOffset + 8, signature.tableOffset},
            {signature.tableOffset + signature.tableSize, fileSize}};
}

}  // namespace Platform::WinTrustDetail
