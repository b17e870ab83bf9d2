/*
 * Builds the decoding chain for encoded files and reads version stamps without decrypting
 * anything. For decoding, the header is consumed first to obtain the key and IV, then the rest of
 * the same stream is wrapped in a decrypting stream and that in an inflating one. For a version,
 * the first eight bytes decide which header parser runs, and the file is rewound because both
 * parsers expect to see the magic themselves.
 */
#include "Lib/Crypto/EncodedData.h"

#include <algorithm>
#include <array>

#include "Lib/Crypto/BinaryHeader.h"
#include "Lib/Crypto/EncodedDataConstants.h"
#include "NativeFramework/KVCore/KVCore/IO/Compression/DeflateStream.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/CryptoStream.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/SymmetricAlgorithm.h"
#include "Platform/Windows/Files/FileApi.h"

namespace crypto {
namespace {

using KVCore::Security::Cryptography::CDes;
using KVCore::Security::Cryptography::ICryptoTransform;

std::unique_ptr<ICryptoTransform> CreateHeaderDecryptor(KVCore::IO::CStream& stream) {
    const auto header = KVSerialization::CBinaryHeader::Read(stream);
    CDes des;
    des.SetKey(header.Get(EncodedData::DesKeyId));
    des.SetIV(header.Get(EncodedData::DesIvId));
    return des.CreateDecryptor(des.GetKey(), des.GetIV());
}

// The bytes are joined as unsigned values, because shifting a high byte into the sign bit of a
// signed int is best avoided. FD FF FF FF becomes 0xFFFFFFFD and, after the cast, -3.
std::int32_t GetInt32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                     (static_cast<std::uint32_t>(p[2]) << 16) |
                                     (static_cast<std::uint32_t>(p[3]) << 24));
}

}  // namespace

std::unique_ptr<KVCore::IO::CStream> DecodeAndExpand(std::unique_ptr<KVCore::IO::CStream> encoded) {
    if (!encoded) KV_THROW(KVCore::CArgumentException, L"encoded", L"Stream cannot be empty");
    // Has to run before encoded is moved from: it reads the header through the stream and leaves
    // it at the first byte of ciphertext, which is where the decrypting stream must start.
    auto decryptor = CreateHeaderDecryptor(*encoded);
    auto decrypted = std::make_unique<KVCore::Security::Cryptography::CCryptoStream>(
        std::move(encoded), std::move(decryptor), KVCore::Security::Cryptography::CryptoStreamMode::Read);
    // Each layer takes ownership of the one below, so the caller holds the whole chain through
    // this one pointer.
    return std::make_unique<KVCore::IO::Compression::CDeflateStream>(std::move(decrypted),
                                                                     KVCore::IO::Compression::CompressionMode::Decompress);
}

bool GetEncodedFileVersion(KVCore::CTextRef filePath, KVCore::CVersion& version) {
    KVCore::IO::CFileStream file(filePath, Platform::GENERIC_READ, Platform::FILE_SHARE_READ, nullptr,
                                 Platform::OPEN_EXISTING, Platform::FILE_ATTRIBUTE_NORMAL);
    std::array<std::uint8_t, 8> magic{};
    if (file.GreedyRead(magic.data(), static_cast<std::uint32_t>(magic.size())) < magic.size()) return false;

    if (magic == EncodedData::HeaderMagic) {
        file.Seek(0, KVCore::IO::SeekOrigin::Begin);
        const auto header = KVSerialization::CBinaryHeader::Read(file);
        const auto& stamp = header.Get(EncodedData::FileVersionId);
        // Checked before the four reads below, which index up to byte 15 of the stamp.
        if (stamp.size() != EncodedData::FileVersionSize) {
            KV_THROW(KVCore::CInvalidOperationException, L"Invalid data format");
        }
        // The constructor refuses a negative number, naming the field.
        version = KVCore::CVersion(GetInt32(&stamp[0]), GetInt32(&stamp[4]), GetInt32(&stamp[8]), GetInt32(&stamp[12]));
        return true;
    }
    if (magic == EncodedData::LegacyHeaderMagic) {
        file.Seek(0, KVCore::IO::SeekOrigin::Begin);
        // Starts zeroed, so bytes that a shorter file lacks are 0. A file that ends right after
        // the magic therefore shows size 0 and is refused by the constructor.
        std::array<std::uint8_t, EncodedData::LegacyHeaderSize> bytes{};
        file.GreedyRead(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        const KVSerialization::BinaryDataHeader legacy(bytes);
        version = KVCore::CVersion(legacy.GetMajor(), legacy.GetMinor(), legacy.GetBuild(), legacy.GetRevision());
        return true;
    }
    return false;
}

}  // namespace crypto
