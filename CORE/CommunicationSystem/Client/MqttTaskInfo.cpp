// The tree forms of the task message's envelope.
#include <limits>
#include <ostream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "Base/Common/ActionSystem/Conversions.h"
#include "Base/Common/Communication/CommunicationRecords.h"

namespace Orvena::CORE {

namespace {

using boost::property_tree::ptree;

// Numbers arrive as JSON numbers or as strings of digits; anything that does not read as an
// unsigned 16-bit value counts as 0.
std::uint16_t ReadNumber(const ptree& message, const char* key) {
    const auto text = message.get_optional<std::string>(key);
    if (!text) return 0;
    const auto value = Common::Conversions::ParseUnsigned64(*text);
    if (!value || *value > std::numeric_limits<std::uint16_t>::max()) return 0;
    return static_cast<std::uint16_t>(*value);
}

}  // namespace

MqttTaskInfo::MqttTaskInfo(const ptree& message) { *this = message; }

MqttTaskInfo& MqttTaskInfo::operator=(const ptree& message) {
    type = ReadNumber(message, "type");
    value = ReadNumber(message, "value");
    if (message.get_child_optional("data")) {
        data = std::make_unique<Common::TaskRequest>(message);
    } else {
        data.reset();
    }
    status = ReadNumber(message, "status");
    return *this;
}

MqttTaskInfo::operator ptree() const {
    ptree message;
    message.put("status", status);
    message.put("type", type);
    message.put("value", value);
    if (data) message.add_child("data", static_cast<ptree>(*data));
    return message;
}

std::ostream& operator<<(std::ostream& stream, const MqttTaskInfo& envelope) {
    boost::property_tree::write_json(stream, static_cast<ptree>(envelope), false);
    return stream;
}

}  // namespace Orvena::CORE
