#pragma once
// The key of the agent's own encrypted files (the configuration file, packed log folders): a
// password and a salt from which AES-256-CBC's key and IV are derived.
//
// The pair is built in unless the machine's key setting gives its own: kSettingFileName in the
// agent's data folder, readable by the service's account only, with the lines
// "password=<Base64 of 100 bytes>" and "salt=<Base64 of 10 bytes>" (blank lines and lines
// starting with '#' are ignored). A file can only be read back with the pair that wrote it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "Platform/AgentCommon/SymmetricAlgorithm.h"

namespace Orvena::Common {

// The key setting is there but cannot be used. The message names the file and why, never key
// material.
class AgentKeyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class AgentKey {
public:
    static constexpr const char* kSettingFileName = "agent.config.key";
    // Changing any of these makes every existing encrypted file unreadable.
    static constexpr std::size_t kPasswordLength = 100;
    static constexpr std::size_t kSaltLength = 10;
    static constexpr std::int32_t kIterations = 1000;

    // Takes the key setting when there is one, else the built-in pair. Throws AgentKeyError
    // when the setting is there but unusable: unreadable, open to other accounts, or without a
    // password and a salt of the right lengths.
    AgentKey();
    ~AgentKey();
    AgentKey(const AgentKey&) = delete;
    AgentKey& operator=(const AgentKey&) = delete;

    // Derives the key and IV into `algorithm` and initialises it for `mode`; false when either
    // step fails.
    bool Prepare(SymmetricAlgorithm& algorithm, SymmetricAlgorithm::Mode mode, bool checkPadding) const;

    // Where the key setting is looked for.
    static std::filesystem::path SettingPath();

private:
    std::array<std::uint8_t, kPasswordLength> _password;
    std::array<std::uint8_t, kSaltLength> _salt;
};

}  // namespace Orvena::Common
