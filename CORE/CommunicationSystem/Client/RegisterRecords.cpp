/*
 * Writes the registration request as a property tree, reads the node's answer from one, and builds
 * the tree under which that answer is logged. A property tree holds each value as text, so the
 * messaging nodes are first turned back into typed JSON and then given to the Deserialize
 * functions of their records. The plain fields are read straight from the tree, with a default for
 * each.
 */
#include "CORE/CommunicationSystem/Client/RegisterRecords.h"

#include <charconv>

#include <nlohmann/json.hpp>

namespace Orvena::CORE {

using boost::property_tree::ptree;

namespace {

constexpr std::uint16_t kDefaultBrokerPort = 1883;

// The answer's tree keeps every value as text: numbers, booleans and null get their JSON type
// back, so the messaging records read them as the node sent them.
nlohmann::json LeafToJson(const std::string& text) {
    if (text == "null") return nullptr;
    if (text == "true") return true;
    if (text == "false") return false;
    std::int64_t number = 0;
    const char* end = text.data() + text.size();
    if (!text.empty()) {
        // The number must span the whole text: "1883" becomes a number, while "12ab", or digits
        // too large for 64 bits, stay text.
        const auto [at, error] = std::from_chars(text.data(), end, number);
        if (error == std::errc() && at == end) return number;
    }
    return text;
}

nlohmann::json TreeToJson(const ptree& tree) {
    // Here empty() means without children, so this is a leaf and the end of the recursion.
    if (tree.empty()) return LeafToJson(tree.data());
    bool array = true;
    // A property tree keeps array elements as children with empty keys: [1, 2] arrives as two
    // unnamed children. One named child is enough to make the node an object.
    for (const auto& [key, child] : tree) array = array && key.empty();
    nlohmann::json value = array ? nlohmann::json::array() : nlohmann::json::object();
    for (const auto& [key, child] : tree) {
        if (array) value.push_back(TreeToJson(child));
        else value[key] = TreeToJson(child);
    }
    return value;
}

// A messaging node counts unless it is the leaf "null".
const ptree* MessagingNode(const ptree& tree, const char* key) {
    const auto found = tree.get_child_optional(key);
    if (!found) return nullptr;
    if (found->empty() && found->data() == "null") return nullptr;
    // Points into the caller's tree, so it is valid only as long as that tree is.
    return &*found;
}

// Falls back to the default for a missing key, empty text, trailing characters or a value beyond
// 16 bits: "8883" gives 8883, but "70000" and "88x" give 1883. A "0" is a valid number and is
// returned as 0.
std::uint16_t ReadBrokerPort(const ptree& tree) {
    const auto text = tree.get_optional<std::string>("brokerPort");
    if (!text) return kDefaultBrokerPort;
    std::uint16_t port = 0;
    const char* end = text->data() + text->size();
    const auto [at, error] = std::from_chars(text->data(), end, port);
    return error == std::errc() && at == end && !text->empty() ? port : kDefaultBrokerPort;
}

}  // namespace

// The two optional members are left out when unset, so the node sees no key at all and not an
// empty value.
RegisterRequest::operator ptree() const {
    ptree tree;
    if (firstInventory) tree.add_child("firstInventory", static_cast<ptree>(*firstInventory));
    tree.put("hwHash", hwHash);
    tree.put("agentVersion", agentVersion);
    if (guid) tree.put("guid", *guid);
    tree.put("token", token);
    tree.put("agentPort", agentPort);
    tree.put("usedIp", usedIp);
    return tree;
}

RegisterResponse& RegisterResponse::operator=(const ptree& tree) {
    // With a default, get() falls back both when the key is missing and when its text does not
    // convert, so a malformed plain field does not throw.
    brokerIp = tree.get<std::string>("brokerIp", "");
    token = tree.get<std::string>("token", "");
    guid = tree.get<std::string>("guid", "");
    topic = tree.get<std::string>("topic", "");
    responseTopic = tree.get<std::string>("responseTopic", "");
    brokerPort = ReadBrokerPort(tree);
    status = tree.get<bool>("status", true);
    serverNotificationUrl = tree.get<std::string>("serverNotificationUrl", "");
    isEnableServerNotification = tree.get<bool>("isEnableServerNotification", false);
    if (const ptree* node = MessagingNode(tree, "localMessaging"))
        localMessaging = MqttConnectionInfo::Deserialize(TreeToJson(*node));
    if (const ptree* node = MessagingNode(tree, "remoteMessaging"))
        remoteMessaging = Common::RemoteMessagingInfo::Deserialize(TreeToJson(*node));
    updateTaskMqtt = tree.get<bool>("updateTaskMqtt", false);
    // Set last, because reading the messaging records can throw: a fresh object then still says
    // that it holds no answer.
    answered = true;
    return *this;
}

// The token is included as it stands, so the tree must be masked before it reaches a log. The
// members answered and answerStatus are left out.
ptree RegisterResponse::ToLogTree() const {
    ptree tree;
    tree.put("brokerIp", brokerIp);
    tree.put("token", token);
    tree.put("guid", guid);
    tree.put("topic", topic);
    tree.put("responseTopic", responseTopic);
    tree.put("brokerPort", brokerPort);
    // Uses the same default as the reading, so an unset status is shown as true.
    tree.put("status", status.value_or(true));
    tree.put("updateTaskMqtt", updateTaskMqtt);
    tree.put("isEnableServerNotification", isEnableServerNotification);
    tree.put("serverNotificationUrl", serverNotificationUrl);
    if (localMessaging) tree.put("localMessaging", localMessaging->ConvertToJson().dump());
    if (remoteMessaging) tree.put("remoteMessaging", remoteMessaging->ConvertToJson().dump());
    return tree;
}

}  // namespace Orvena::CORE
