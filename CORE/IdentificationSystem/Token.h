#pragma once
// The agent token, kept as the default value of HKEY_LOCAL_MACHINE\Software\Orvena\Ruraz9\TOKEN
// in the 32-bit registry view, beside the GUID.
#include <optional>
#include <string>

namespace Orvena::CORE {

class Token {
public:
    // The stored token exactly as stored; nothing when the key does not exist or on error.
    std::optional<std::string> Get();
    // Creates the key when needed and writes the value; false when the key could not be
    // created or the value could not be written.
    bool Set(const std::string& value);
};

}  // namespace Orvena::CORE
