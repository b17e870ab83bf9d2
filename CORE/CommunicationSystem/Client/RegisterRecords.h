#pragma once
// The two bodies of the registration exchange with a communication node.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "Base/Common/Communication/CommunicationRecords.h"
#include "Base/Common/Inventory/InventoryRecords.h"

namespace Orvena::CORE {

// The longest token the agent keeps from a node: a token goes with every registration and as a
// bearer value, and real ones are a few hundred bytes. A longer one is an unusable answer.
inline constexpr std::size_t kTokenBytes = 4096;

struct RegisterRequest final : Common::IRestRequest {
    std::string hwHash;
    std::optional<std::string> guid;
    std::string token;
    std::uint16_t agentPort = 0;
    std::string agentVersion;
    std::string usedIp;
    std::optional<Common::FirstInventoryInfo> firstInventory;

    // "firstInventory" (when present), "hwHash", "agentVersion", "guid" (when present), "token",
    // "agentPort", "usedIp".
    explicit operator boost::property_tree::ptree() const override;
};

struct RegisterResponse final : Common::IRestResponse {
    std::string brokerIp;
    std::string token;
    std::string guid;
    std::string topic;
    std::string responseTopic;
    std::uint16_t brokerPort = 0;
    // Always set once an answer was read; an answer without "status" counts as true. The
    // registration refuses an answer whose "status" is not a JSON boolean before it takes it.
    std::optional<bool> status;
    std::string serverNotificationUrl;
    bool isEnableServerNotification = false;
    std::optional<MqttConnectionInfo> localMessaging;
    std::optional<Common::RemoteMessagingInfo> remoteMessaging;
    bool updateTaskMqtt = false;
    // Whether this is a node's answer (read from one); not part of the answer's text.
    bool answered = false;
    // Of an attempt that got no registration answer: the HTTP status the node answered with (a
    // 503, a 410, or 200 with a body that could not be taken), 0 when no HTTP answer came. Not
    // part of the answer's text.
    unsigned answerStatus = 0;

    RegisterResponse() = default;
    RegisterResponse(const RegisterResponse&) = default;
    RegisterResponse& operator=(const RegisterResponse&) = default;

    // Reads the node's answer. Throws std::invalid_argument for a "remoteMessaging" that is no
    // such object (the REST client then counts the attempt as one without answer).
    RegisterResponse& operator=(const boost::property_tree::ptree& tree) override;

    // The answer as logged, before masking: every field, the messaging records as JSON text.
    boost::property_tree::ptree ToLogTree() const;
};

}  // namespace Orvena::CORE
