#pragma once
// The agent GUID that the server assigns in its register answer, kept as the default value of
// HKEY_LOCAL_MACHINE\Software\Orvena\Ruraz9\GUID in the 32-bit registry view.
#include <optional>
#include <string>

namespace Orvena::CORE {

class Guid {
public:
    // The stored GUID as written (in the form the node gave it); a key without a default value
    // gives empty text. Nothing when the key cannot be opened or read.
    std::optional<std::string> Get();
    // Creates the key when needed and writes the value; false when the key could not be
    // opened for writing or the value could not be written.
    bool Set(const std::string& value);
};

}  // namespace Orvena::CORE
