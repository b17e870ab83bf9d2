#pragma once
// The errors the MQTT connection reports, numbered as the agent's other platforms report
// them, so that log lines and the reconnection rule read the same everywhere.
#include <cstdint>
#include <string>

#include "Platform/AgentCommon/Logger.h"

namespace Orvena::CORE {

struct MqttError {
    std::int32_t value = 0;
    std::string message;
    std::string category;
};

// Error values the log tells apart.
namespace MqttErrorValues {
constexpr std::int32_t kEndOfStream = 2;
constexpr std::int32_t kBrokenPipe = 109;
constexpr std::int32_t kOperationAborted = 995;
constexpr std::int32_t kBadSocket = 10009;
constexpr std::int32_t kNetworkUnreachable = 10051;
constexpr std::int32_t kConnectionReset = 10054;
constexpr std::int32_t kTimedOut = 10060;
constexpr std::int32_t kConnectionRefused = 10061;
constexpr std::int32_t kHostUnreachable = 10065;
// The library's own results are numbered from here, so that none reads as a value above.
constexpr std::int32_t kLibraryBase = 30000;
}  // namespace MqttErrorValues

// The error of a failed libmosquitto call from its result and the errno it left.
MqttError MqttErrorFromMosquitto(int result, int systemError);
// The error of a failed system call.
MqttError MqttErrorFromErrno(int systemError);

// The log level and line of an error.
struct MqttErrorLine {
    Common::Logger::Level level;
    std::string text;
};
MqttErrorLine DescribeMqttError(const MqttError& error);

}  // namespace Orvena::CORE
