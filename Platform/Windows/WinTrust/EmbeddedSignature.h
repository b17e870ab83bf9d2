#pragma once
// Where a file keeps its embedded signature, found with small reads and without trusting any
// length it holds. Private to the WinTrust facility.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "Platform/Windows/System/WinTypes.h"

namespace Platform::WinTrustDetail {

// A file opened for reading through the file layer, read at offsets.
class SignedFile {
public:
    SignedFile() = default;
    SignedFile(const SignedFile&) = delete;
    SignedFile& operator=(const SignedFile&) = delete;
    ~SignedFile();

    // 0 or the Win32 error of opening the file or taking its size.
    DWORD Open(const wchar_t* path);
    std::uint64_t Size() const { return m_size; }
    // Exactly `count` bytes at `offset`; false when the file is shorter or a read fails.
    bool Read(std::uint64_t offset, void* buffer, std::size_t count);
    bool Read16(std::uint64_t offset, std::uint16_t& value);
    bool Read32(std::uint64_t offset, std::uint32_t& value);
    std::vector<std::uint8_t> ReadRange(std::uint64_t begin, std::uint64_t end);

private:
    HANDLE m_handle = nullptr;
    std::uint64_t m_size = 0;
};

enum class SignedFileKind { Pe, Elf };

struct EmbeddedSignature {
    SignedFileKind kind = SignedFileKind::Pe;
    std::uint64_t messageOffset = 0;  // the DER message within the file
    std::uint64_t messageSize = 0;
    // PE: the three regions the image digest leaves out. ELF: the content signed is the
    // file's first messageOffset bytes.
    std::uint64_t checksumOffset = 0;
    std::uint64_t directoryEntryOffset = 0;
    std::uint64_t tableOffset = 0;
    std::uint64_t tableSize = 0;
};

inline constexpr char kElfSignatureMagic[] = "ORVSIG01";

// False when the file has no embedded signature, or when the structures that would locate it
// are malformed (out of the file, overflowing).
bool FindEmbeddedSignature(SignedFile& file, EmbeddedSignature& signature);

// The spans [begin, end) of a PE file that its image digest covers, in file order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> ImageDigestSpans(std::uint64_t fileSize,
                                                                      const EmbeddedSignature& signature);

}  // namespace Platform::WinTrustDetail
