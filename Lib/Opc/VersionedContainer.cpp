/*
 * Reads a part through the base container, which checks the stored bytes when asked, and then
 * decides whether they must be decoded. A part goes to the decoder if its content type is the
 * opaque one or if its bytes begin with the encoded-data magic; other parts are returned as
 * stored. Decoding runs in chunks, so the size limit can stop it early.
 */
#include "Lib/Opc/VersionedContainer.h"

#include <algorithm>

#include "Lib/Crypto/EncodedData.h"
#include "Lib/Crypto/EncodedDataConstants.h"
#include "Lib/Opc/OpcConstants.h"
#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "NativeFramework/KVCore/KVCore/String.h"

namespace Opc {
namespace {

bool StartsWithEncodedMagic(const std::vector<std::uint8_t>& bytes) {
    const auto& magic = crypto::EncodedData::HeaderMagic;
    // The size test comes first because std::equal reads magic.size() bytes from the part, more
    // than an empty or short one has.
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// Decodes a whole part. The stored bytes are bounded by the part limit, but what they inflate
// to is not: the same limit holds for the decoded bytes, so a small part cannot exhaust memory.
std::vector<std::uint8_t> DecodeOpaquePart(const std::vector<std::uint8_t>& bytes, const std::wstring& partName) {
    auto decoded = crypto::DecodeAndExpand(std::make_unique<KVCore::IO::CReadOnlyRefMemoryStream>(
        bytes.data(), static_cast<std::uint32_t>(bytes.size())));
    KVCore::IO::CReadWriteMemoryStream content;
    constexpr std::uint32_t kChunk = 64 * 1024;
    std::vector<std::uint8_t> chunk(kChunk);
    std::uint64_t total = 0;
    for (std::uint32_t n = decoded->Read(chunk.data(), kChunk); n != 0; n = decoded->Read(chunk.data(), kChunk)) {
        total += n;
        // Checked before the chunk is written, so the buffer does not grow past the limit; a total
        // equal to it passes.
        if (total > Constants::MaxPartSize) {
            KV_THROW(CContainerException, Constants::ErrorFileTooLarge,
                     KVCore::CString::Format(
                         L"Parts larger than 128 MB are currently not supported. Extracted size of '%s' = '%lu'.",
                         partName, static_cast<unsigned long>(total)));
        }
        content.Write(chunk.data(), n);
    }
    return content.DetachBuffer();
}

}  // namespace

std::vector<std::uint8_t> CVersionedContainer::GetPartBytes(KVCore::CTextRef partName, bool verify) {
    std::vector<std::uint8_t> bytes = COpc::GetPartBytes(partName, verify);
    if (GetContentType(partName) == Constants::OpaqueContentType || StartsWithEncodedMagic(bytes)) {
        return DecodeOpaquePart(bytes, partName.String());
    }
    return bytes;
}

}  // namespace Opc
