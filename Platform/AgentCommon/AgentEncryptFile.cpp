/*
 * Encrypts one file into another through an OpenSSL context, holding one buffer of the file at a
 * time. AgentEncryptFile wraps Encrypt, turning exceptions into a logged failure and removing the
 * target whenever the result is false. The cipher object has to be driven in order:
 * AgentKey::Prepare, Begin, Update for each buffer, then Finish once.
 */
#include "Platform/AgentCommon/AgentEncryptFile.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/AgentKey.h"

namespace Orvena::Common {
namespace {

constexpr std::size_t kBufferSize = 1 << 16;

struct ContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// The common cipher wrapper processes a whole message at once; a packed folder can be large,
// so its key and IV drive a cipher context here that takes the file a buffer at a time.
class StreamingCipher : public SymmetricAlgorithm {
public:
    // Reads the cipher, key and IV held by the base class, so AgentKey::Prepare must have
    // succeeded on this object first.
    bool Begin() {
        _context.reset(EVP_CIPHER_CTX_new());
        return _context && EVP_EncryptInit_ex(_context.get(), _cipher, nullptr, _key.data(), _iv.data()) == 1;
    }
    // Only whole blocks come out: with 16-byte blocks, a first call with 100 bytes produces 96 and
    // the context holds back 4.
    bool Update(const std::uint8_t* input, std::size_t length, std::uint8_t* output, int& produced) {
        return EVP_EncryptUpdate(_context.get(), output, &produced, input, static_cast<int>(length)) == 1;
    }
    // Pads and writes what Update held back. Padding is added even to a full last block, so inputs
    // of 96 and of 100 bytes both end as 112, and an empty file as 16.
    bool Finish(std::uint8_t* output, int& produced) { return EVP_EncryptFinal_ex(_context.get(), output, &produced) == 1; }

private:
    std::unique_ptr<EVP_CIPHER_CTX, ContextFree> _context;
};

bool Encrypt(const std::string& source, const std::string& target) {
    StreamingCipher cipher;
    if (!AgentKey().Prepare(cipher, SymmetricAlgorithm::Encrypt, false) || !cipher.Begin()) {
        LOG_ERR("Unable to prepare the file cipher");
        return false;
    }
    std::ifstream input(source, std::ios::binary);
    if (!input) {
        LOG_ERR(boost::format("Unable to open %1% to encrypt it") % source);
        return false;
    }
    std::ofstream output(target, std::ios::binary | std::ios::trunc);
    if (!output) {
        LOG_ERR(boost::format("Unable to create %1%") % target);
        return false;
    }
    std::vector<std::uint8_t> plain(kBufferSize);
    // An Update can also release bytes held from the call before, so the output may exceed the
    // input by up to a block.
    std::vector<std::uint8_t> encrypted(kBufferSize + EVP_MAX_BLOCK_LENGTH);
    int produced = 0;
    while (input) {
        input.read(reinterpret_cast<char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
        const auto count = static_cast<std::size_t>(input.gcount());
        // The byte count decides, not the stream state, because a short last read sets the fail
        // bit yet delivers data. A 70,000-byte file is read as 65,536 and then 4,464 bytes.
        if (count == 0) break;
        if (!cipher.Update(plain.data(), count, encrypted.data(), produced)) {
            LOG_ERR(boost::format("Unable to encrypt %1%") % source);
            return false;
        }
        output.write(reinterpret_cast<const char*>(encrypted.data()), produced);
    }
    // A normal end of file sets only the eof and fail bits; the bad bit means that reading broke
    // off early.
    if (input.bad()) {
        LOG_ERR(boost::format("Unable to read %1%") % source);
        return false;
    }
    if (!cipher.Finish(encrypted.data(), produced)) {
        LOG_ERR(boost::format("Unable to encrypt %1%") % source);
        return false;
    }
    output.write(reinterpret_cast<const char*>(encrypted.data()), produced);
    // The writes above are not checked one by one: a failed stream stays failed, so this test
    // catches them too.
    if (!output.flush()) {
        LOG_ERR(boost::format("Unable to write %1%") % target);
        return false;
    }
    return true;
}

}  // namespace

bool AgentEncryptFile(const std::string& source, const std::string& target) {
    bool encrypted = false;
    try {
        encrypted = Encrypt(source, target);
    } catch (const std::exception& error) {
        LOG_ERR(boost::format("Unable to encrypt %1%: %2%") % source % error.what());
    }
    if (!encrypted) {
        std::error_code ec;
        // The error_code overload does not throw on a file system error, so the caller still gets
        // false.
        std::filesystem::remove(target, ec);
    }
    return encrypted;
}

}  // namespace Orvena::Common
