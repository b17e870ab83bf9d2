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
constexpr std::size_t kWinCertificateHeader = 8;
constexpr std::size_t kElfTrailer = 12;  // length and magic

// Little-endian reads that check the span first: a length taken from the file never leads
// outside it.
bool Read16(const std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t& v) {
    if (at > b.size() || b.size() - at < 2) return false;
    v = static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
    return true;
}
bool Read32(const std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t& v) {
    if (at > b.size() || b.size() - at < 4) return false;
    v = static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
        (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
    return true;
}

bool FindPeSignature(const std::vector<std::uint8_t>& file, EmbeddedSignature& signature) {
    std::uint32_t peOffset = 0;
    if (!Read32(file, 0x3C, peOffset)) return false;
    const std::size_t pe = peOffset;
    if (pe > file.size() || file.size() - pe < 24 || std::memcmp(&file[pe], "PE\0\0", 4) != 0) return false;
    std::uint16_t optionalSize = 0;
    std::uint16_t magic = 0;
    const std::size_t optional = pe + 24;
    if (!Read16(file, pe + 20, optionalSize) || !Read16(file, optional, magic)) return false;
    std::size_t countOffset = 0;
    if (magic == kPe32Magic) {
        countOffset = optional + 92;
    } else if (magic == kPe32PlusMagic) {
        countOffset = optional + 108;
    } else {
        return false;
    }
    std::uint32_t directories = 0;
    if (!Read32(file, countOffset, directories) || directories <= kSecurityDirectory) return false;
    const std::size_t entry = countOffset + 4 + 8 * kSecurityDirectory;
    std::uint32_t tableOffset = 0;
    std::uint32_t tableSize = 0;
    if (entry + 8 > optional + optionalSize || !Read32(file, entry, tableOffset) || !Read32(file, entry + 4, tableSize)) {
        return false;
    }
    if (tableSize == 0 || tableOffset == 0) return false;
    const std::uint64_t tableEnd = static_cast<std::uint64_t>(tableOffset) + tableSize;
    if (tableEnd > file.size() || tableSize < kWinCertificateHeader || tableOffset < entry + 8) return false;
    std::uint32_t length = 0;
    std::uint16_t type = 0;
    if (!Read32(file, tableOffset, length) || !Read16(file, tableOffset + 6, type)) return false;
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

bool FindElfSignature(const std::vector<std::uint8_t>& file, EmbeddedSignature& signature) {
    if (file.size() < kElfTrailer + 4) return false;
    const std::size_t trailer = file.size() - kElfTrailer;
    if (std::memcmp(&file[trailer + 4], kElfSignatureMagic, 8) != 0) return false;
    std::uint32_t length = 0;
    Read32(file, trailer, length);
    if (length == 0 || length > trailer - 4) return false;
    signature.kind = SignedFileKind::Elf;
    signature.messageOffset = trailer - length;
    signature.messageSize = length;
    return true;
}

}  // namespace

DWORD ReadWholeFile(const wchar_t* path, std::vector<std::uint8_t>& bytes) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD error = 0;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        error = GetLastError();
    } else {
        bytes.resize(static_cast<std::size_t>(size.QuadPart));
        std::size_t done = 0;
        while (done < bytes.size()) {
            DWORD got = 0;
            const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 24));
            if (!ReadFile(file, bytes.data() + done, want, &got, nullptr)) {
                error = GetLastError();
                break;
            }
            if (got == 0) {
                bytes.resize(done);
                break;
            }
            done += got;
        }
    }
    CloseHandle(file);
    return error;
}

bool FindEmbeddedSignature(const std::vector<std::uint8_t>& file, EmbeddedSignature& signature) {
    if (file.size() >= 2 && file[0] == 'M' && file[1] == 'Z') return FindPeSignature(file, signature);
    if (file.size() >= 4 && std::memcmp(file.data(), "\x7F" "ELF", 4) == 0) return FindElfSignature(file, signature);
    return false;
}

std::vector<std::pair<std::size_t, std::size_t>> ImageDigestSpans(const std::vector<std::uint8_t>& file,
                                                                  const EmbeddedSignature& signature) {
    // Checksum, directory entry and table lie in that order (the table after the headers).
    return {{0, signature.checksumOffset},
            {signature.checksumOffset + 4, signature.directoryEntryOffset},
            {signature.directoryEntryOffset + 8, signature.tableOffset},
            {signature.tableOffset + signature.tableSize, file.size()}};
}

}  // namespace Platform::WinTrustDetail
