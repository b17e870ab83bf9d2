/*
 * Turns failed libmosquitto and system calls into one set of error values, and those values into a
 * log level and line. A library result that merely points to errno goes through the errno table,
 * so a connection reset gets the same value by either route. The describing step picks level and
 * wording from the value alone; message and category only fill in the text. Nothing here keeps
 * state.
 */
#include "CORE/CommunicationSystem/Client/MQTT/MqttError.h"

#include <cerrno>
#include <system_error>

#include <boost/format.hpp>
#include <mosquitto.h>

namespace Orvena::CORE {

namespace {

using namespace MqttErrorValues;

// The text comes from the original errno, not from the renumbered value: ETIMEDOUT becomes 10060
// but keeps the system's own wording.
MqttError SystemError(std::int32_t value, int systemError) {
    return {value, std::generic_category().message(systemError), "system"};
}

}  // namespace

MqttError MqttErrorFromErrno(int systemError) {
    switch (systemError) {
    case ETIMEDOUT: return SystemError(kTimedOut, systemError);
    case ECONNRESET: return SystemError(kConnectionReset, systemError);
    case EPIPE: return SystemError(kBrokenPipe, systemError);
    case ECANCELED: return SystemError(kOperationAborted, systemError);
    case ECONNREFUSED: return SystemError(kConnectionRefused, systemError);
    case ENETUNREACH: return SystemError(kNetworkUnreachable, systemError);
    case EHOSTUNREACH: return SystemError(kHostUnreachable, systemError);
    case EBADF: return SystemError(kBadSocket, systemError);
    default: return SystemError(systemError, systemError);
    }
}

// The errno matters for two results only, MOSQ_ERR_ERRNO and MOSQ_ERR_CONN_LOST; the others ignore
// it.
MqttError MqttErrorFromMosquitto(int result, int systemError) {
    switch (result) {
    case MOSQ_ERR_ERRNO: return MqttErrorFromErrno(systemError);
    // The library says "connection lost" both for a reset and for the broker closing the
    // stream; only errno tells them apart.
    case MOSQ_ERR_CONN_LOST:
        // Any other errno, 0 included, counts as the broker closing the stream and gives value 2.
        if (systemError == ECONNRESET) return MqttErrorFromErrno(systemError);
        return {kEndOfStream, "End of file", "asio.misc"};
    // A broker that refused the session (the CONNACK said why) closes the stream after it.
    case MOSQ_ERR_NO_CONN:
    case MOSQ_ERR_CONN_REFUSED: return {kEndOfStream, "End of file", "asio.misc"};
    // Shares its value with ETIMEDOUT, so both are logged as the same warning and only the message
    // tells them apart.
    case MOSQ_ERR_KEEPALIVE: return {kTimedOut, "Connection timed out (no answer within the keep-alive)", "system"};
    // For example MOSQ_ERR_INVAL, which is 3, becomes 30003.
    default: return {kLibraryBase + result, mosquitto_strerror(result), "mosquitto"};
    }
}

MqttErrorLine DescribeMqttError(const MqttError& error) {
    using Common::Logger;
    switch (error.value) {
    case kEndOfStream: return {Logger::Warning, "MQTT connection closed by broker. Error: " + error.message};
    case kTimedOut: return {Logger::Warning, "MQTT connection timed out. Error: " + error.message};
    case kConnectionReset: return {Logger::Warning, "MQTT connection reset by broker. Error: " + error.message};
    case kBrokenPipe: return {Logger::Warning, "MQTT connection broken pipe. Error: " + error.message};
    case kOperationAborted: return {Logger::Information, "MQTT operation aborted. Error: " + error.message};
    case kConnectionRefused:
        return {Logger::Error, "MQTT connection refused by broker (check host/port). Error: " + error.message};
    case kNetworkUnreachable:
    case kHostUnreachable:
        return {Logger::Error, "MQTT broker unreachable (network problem). Error: " + error.message};
    // Values without a wording of their own, such as kBadSocket and the library's results, show
    // category and number so the cause can still be traced.
    default:
        return {Logger::Error, (boost::format("MQTT error: %1% (category: %2%, value: %3%)") % error.message %
                                error.category % error.value)
                                   .str()};
    }
}

}  // namespace Orvena::CORE
