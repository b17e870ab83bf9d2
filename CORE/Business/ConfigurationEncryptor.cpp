/*
 * Encrypts and decrypts the configuration text with a key loaded once, when the object is built.
 * Each call prepares a cipher of its own from that key, works into an oversized buffer and cuts
 * the result to the length produced. Failures of key, preparation and cipher all leave as
 * ConfigurationEncryptionError.
 */
#include "CORE/Business/ConfigurationEncryptor.h"

#include <openssl/crypto.h>

#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/AgentKey.h"
#include "Platform/AgentCommon/SymmetricAlgorithm.h"

namespace Orvena::CORE {
namespace {

using namespace ConfigurationConstants;
using Common::Logger;
using Common::SymmetricAlgorithm;

SymmetricAlgorithm Prepared(const Common::AgentKey& key, SymmetricAlgorithm::Mode mode) {
    SymmetricAlgorithm algorithm;
    // Decryption checks the padding, so a wrong key fails here instead of giving garbage text.
    if (!key.Prepare(algorithm, mode, mode == SymmetricAlgorithm::Decrypt))
        throw ConfigurationEncryptionError("Unable to prepare the configuration cipher");
    return algorithm;
}

// Turns the key's own exception into this class's. It runs in the constructor's initialiser, so an
// unusable key leaves no object behind.
std::unique_ptr<Common::AgentKey> LoadKey() {
    try {
        return std::make_unique<Common::AgentKey>();
    } catch (const Common::AgentKeyError& error) {
        throw ConfigurationEncryptionError(error.what());
    }
}

}  // namespace

ConfigurationEncryptor::ConfigurationEncryptor() : _key(LoadKey()) {}

// Defined here because the header only declares AgentKey, and destroying the pointer needs the
// complete type.
ConfigurationEncryptor::~ConfigurationEncryptor() = default;

std::filesystem::path ConfigurationEncryptor::KeySettingPath() { return Common::AgentKey::SettingPath(); }

std::vector<std::uint8_t> ConfigurationEncryptor::Encrypt(const std::string& text) const {
    LOG_ENTER(Logger::Detail);
    // A text of 100 bytes gets 356 bytes of room; the resize below drops what the cipher did not
    // fill.
    std::vector<std::uint8_t> output(text.size() + kCipherMargin);
    const SymmetricAlgorithm algorithm = Prepared(*_key, SymmetricAlgorithm::Encrypt);
    std::size_t produced = 0;
    if (!algorithm.Process(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), output.data(),
                           output.size(), produced))
        throw ConfigurationEncryptionError("Unable to encrypt the configuration");
    output.resize(produced);
    LOG_EXIT(Logger::Detail);
    return output;
}

std::string ConfigurationEncryptor::Decrypt(const std::vector<std::uint8_t>& bytes) const {
    LOG_ENTER(Logger::Detail);
    std::vector<std::uint8_t> output(bytes.size() + kCipherMargin);
    const SymmetricAlgorithm algorithm = Prepared(*_key, SymmetricAlgorithm::Decrypt);
    std::size_t produced = 0;
    if (!algorithm.Process(bytes.data(), bytes.size(), output.data(), output.size(), produced))
        throw ConfigurationEncryptionError("Unable to decrypt the configuration: not written with this key, or damaged");
    std::string text(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(produced));
    // Wipes the clear text before the buffer is freed; unlike a plain memset, this call is not
    // optimised away.
    OPENSSL_cleanse(output.data(), output.size());
    LOG_EXIT(Logger::Detail);
    return text;
}

}  // namespace Orvena::CORE
