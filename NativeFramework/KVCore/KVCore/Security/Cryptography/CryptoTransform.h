#pragma once
// A transform over a sequence of bytes: a block cipher in one direction, or a hash.
#include <cstdint>
#include <vector>

namespace KVCore::Security::Cryptography {

class ICryptoTransform {
public:
    virtual ~ICryptoTransform() = default;
    // Input bytes the transform works on at once: a cipher's block size in bytes, 1 for a hash.
    virtual std::uint32_t GetBlockSize() = 0;
    // Transforms bytes that are not the last of the data.
    virtual std::vector<std::uint8_t> TransformBlock(const std::uint8_t* input, std::uint32_t count) = 0;
    // Transforms the last bytes of the data and finishes the pass.
    virtual std::vector<std::uint8_t> TransformFinalBlock(const std::uint8_t* input, std::uint32_t count) = 0;
};

}  // namespace KVCore::Security::Cryptography
