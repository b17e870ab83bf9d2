#pragma once
// Where a file keeps its embedded signature, found without trusting any length it holds.
// Private to the WinTrust facility.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Platform/Windows/System/WinTypes.h"

namespace Platform::WinTrustDetail {

enum class SignedFileKind { Pe, Elf };

struct EmbeddedSignature {
    SignedFileKind kind = SignedFileKind::Pe;
    std::size_t messageOffset = 0;  // the DER message within the file
    std::size_t messageSize = 0;
    // PE: the three regions the image digest leaves out. ELF: the content signed is the
    // file's first messageOffset bytes.
    std::size_t checksumOffset = 0;
    std::size_t directoryEntryOffset = 0;
    std::size_t tableOffset = 0;
    std::size_t tableSize = 0;
};

inline constexpr char kElfSignatureMagic[] = "ORVSIG01";

// The whole file, through the file layer; 0 or the Win32 error of opening or reading it.
DWORD ReadWholeFile(const wchar_t* path, std::vector<std::uint8_t>& bytes);

// False when the file has no embedded signature, or when the structures that would locate it
// are malformed (out of the file, overflowing).
bool FindEmbeddedSignature(const std::vector<std::uint8_t>& file, EmbeddedSignature& signature);

// The spans of a PE file that its image digest covers, in file order.
std::vector<std::pair<std::size_t, std::size_t>> ImageDigestSpans(const std::vector<std::uint8_t>& file,
                                                                  const EmbeddedSignature& signature);

}  // namespace Platform::WinTrustDetail
