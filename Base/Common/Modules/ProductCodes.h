#pragma once
// Codes shared by the agent and its module libraries.
#include <cstdint>

// The code of a module: key of the module map and first field of an inter-process message.
enum class ProductCodes : std::int32_t {
    Core = 0,   // the agent's own core module
    Okt = 1,    // the inventory module
    Oyr = 6,
    Oej = 8,
    Oif = 28,
    Otb = 30,
    Ohlk = 31,
    None = 100,  // no module: a module wrapper whose library is not loaded
};

namespace Orvena::Common {

// The process an agent part runs in.
enum class CodeModes : std::int32_t {
    Service = 0,
    User = 1,
};

// What an installer notification asks for.
enum class AgentInstallerCodes : std::int32_t {
    Notification = 0,  // a plain notification that an installer is available
};

}  // namespace Orvena::Common
