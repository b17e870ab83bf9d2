// The JSON forms of the MQTT connection data.
#include <limits>
#include <stdexcept>

#include <boost/format.hpp>
#include <nlohmann/json.hpp>

#include "Base/Common/Communication/CommunicationRecords.h"
#include "Base/Common/LogMessage.h"
#include "CORE/IdentificationSystem/Guid.h"
#include "Platform/AgentCommon/LogSanitizer.h"

namespace Orvena::CORE {

nlohmann::json MqttConnectionInfo::ConvertToJson() const {
    return nlohmann::json{{"broker", broker}, {"port", port}, {"topic", topic}, {"guid", guid}, {"messaging", messaging}};
}

// Fields are filled in the order of the code, and an exception ends the filling but not the call.
// With port 70000 the broker is already set, the error is logged, and the caller gets a record
// whose topic, messaging and guid keep their defaults.
MqttConnectionInfo MqttConnectionInfo::Deserialize(const nlohmann::json& value) {
    MqttConnectionInfo info;
    // Null, {} and [] give a default record with no log line, and the guid is not filled either.
    if (value.is_null() || ((value.is_object() || value.is_array()) && value.empty())) return info;
    try {
        if (value.contains("broker")) info.broker = value.at("broker").get<std::string>();
        if (value.contains("port")) {
            const nlohmann::json& port = value.at("port");
            // A number outside the port range would otherwise wrap to another port.
            if (port.is_number() && (port.get<double>() < 0 || port.get<double>() > std::numeric_limits<std::uint16_t>::max())) {
                throw std::out_of_range("port " + port.dump() + " is outside 0-65535");
            }
            info.port = std::to_string(port.get<std::uint16_t>());
        }
        if (value.contains("topic")) info.topic = value.at("topic").get<std::string>();
        // A messaging value of another type is skipped rather than thrown on, so the guid is still
        // read.
        if (value.contains("messaging") && value.at("messaging").is_boolean()) info.messaging = value.at("messaging").get<bool>();
        // The guid comes from the local Guid, not from the JSON.
        if (const auto guid = Guid().Get()) info.guid = *guid;
    } catch (const std::exception& e) {
        LOG_ERR(boost::format("Deserialize MqttConnectionInfo Error: %1%") % Common::LogSanitizer::Excerpt(e.what()));
    }
    return info;
}

}  // namespace Orvena::CORE
