#pragma once
// The message the service and the user-session processes exchange.
#include <cstdint>
#include <string>

namespace Orvena::Common {

struct IPCMessage {
    std::int32_t productCode = 0;  // a ProductCodes value; 0 is the core
    std::int32_t actionCode = 0;
    std::string name;
    std::string payload;

    IPCMessage();
    IPCMessage(std::int32_t productCode, std::int32_t actionCode, std::string name, std::string payload);
    IPCMessage(const IPCMessage&);
    IPCMessage(IPCMessage&&);
    ~IPCMessage();
    IPCMessage& operator=(const IPCMessage&);
    IPCMessage& operator=(IPCMessage&&);
    bool operator==(const IPCMessage&) const;
};

}  // namespace Orvena::Common
