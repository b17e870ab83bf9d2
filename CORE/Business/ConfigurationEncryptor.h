#pragma once
// Turns the configuration file's XML text into the bytes stored on disk and back: AES-256-CBC
// with key and IV derived from a password and salt; the stored form is the cipher text alone.
//
// The password and salt are the built-in pair unless the machine's key setting gives its own
// (Common::AgentKey::kSettingFileName in the agent's data folder). A file can only be
// read back with the pair that wrote it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CORE/Business/ConfigurationConstants.h"

namespace Orvena::Common {
class AgentKey;
}  // namespace Orvena::Common

namespace Orvena::CORE {

// A step of the encryption failed: an unusable key setting, a failed derivation, a cipher
// error, or a cipher text that does not decrypt with this key. The message never holds key
// material or configuration text.
class ConfigurationEncryptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ConfigurationEncryptor {
public:
    // Takes the key setting when there is one, else the built-in pair. Throws
    // ConfigurationEncryptionError when the setting is there but unusable: unreadable, open
    // to other accounts, or without a Base64 password of 100 bytes and salt of 10 bytes.
    ConfigurationEncryptor();
    ~ConfigurationEncryptor();
    ConfigurationEncryptor(const ConfigurationEncryptor&) = delete;
    ConfigurationEncryptor& operator=(const ConfigurationEncryptor&) = delete;

    // Throw ConfigurationEncryptionError on any failure; nothing half-processed comes out.
    std::vector<std::uint8_t> Encrypt(const std::string& text) const;
    std::string Decrypt(const std::vector<std::uint8_t>& bytes) const;

    // Where the key setting is looked for.
    static std::filesystem::path KeySettingPath();

private:
    std::unique_ptr<Common::AgentKey> _key;
};

}  // namespace Orvena::CORE
