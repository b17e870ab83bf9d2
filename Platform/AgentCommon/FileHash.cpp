/*
 * Computes SHA-256 digests with OpenSSL, either of a file read a chunk at a time or of bytes
 * already in memory. Both ways end in Hex, so the same bytes give the same text by either. They
 * report failure differently: Get returns a null pointer, OfBytes an empty string.
 */
#include "Platform/AgentCommon/FileHash.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <vector>

#include "Platform/AgentCommon/FileDescriptor.h"

namespace Orvena::Common {
namespace {

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string Hex(const unsigned char* bytes, unsigned int length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high four bits come first: 0xA7 gives 10, the digit "a", then 7, so "a7".
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace

FileHash::FileHash(std::string path, Type type) : _path(std::move(path)), _type(type), _chunkSize(kDefaultChunkSize) {}
FileHash::FileHash(const FileHash& other) = default;
FileHash::~FileHash() = default;
FileHash& FileHash::operator=(const FileHash& other) = default;

std::unique_ptr<std::string> FileHash::Get() const {
    // With an empty buffer, read would return 0 and look like the end of the file, giving the
    // digest of no bytes.
    if (_type != Sha256 || _chunkSize == 0) return nullptr;
    FileDescriptor file(::open(_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) return nullptr;
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return nullptr;
    std::vector<unsigned char> buffer(_chunkSize);
    for (;;) {
        const ssize_t count = ::read(file.Get(), buffer.data(), buffer.size());
        // A signal interrupted the read before any byte came; the same read is tried again.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return nullptr;  // also a folder
        // An empty file ends here on the first pass and still gets a valid digest.
        if (count == 0) break;
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count)) != 1) return nullptr;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return nullptr;
    return std::make_unique<std::string>(Hex(digest, length));
}

std::string FileHash::OfBytes(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::string();
    return Hex(digest, length);
}

}  // namespace Orvena::Common
