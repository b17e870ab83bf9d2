#pragma once
// The digest of a file's bytes as text. Equal contents give equal texts; nothing when the file
// cannot be read.
#include <cstdint>
#include <memory>
#include <string>

namespace Orvena::Common {

class FileHash {
public:
    enum Type : std::int32_t {
        // SHA-256, 64 lower-case hexadecimal digits.
        Sha256 = 0,
    };
    // Bytes read from the file at a time.
    static constexpr std::uint32_t kDefaultChunkSize = 64 * 1024;

    FileHash(std::string path, Type type);
    FileHash(const FileHash& other);
    virtual ~FileHash();
    FileHash& operator=(const FileHash& other);

    // The digest text, or nothing when the file cannot be opened or read or the type is
    // unknown.
    std::unique_ptr<std::string> Get() const;

    // The digest text of bytes in memory, for logging what a text is without its content.
    static std::string OfBytes(const std::string& bytes);

private:
    std::string _path;
    Type _type;
    std::uint32_t _chunkSize;
};

}  // namespace Orvena::Common
