#pragma once
// The agent's MQTT push channel: one connection to the broker the server names, the task topic
// subscribed, every task handed to the remote task processor and acknowledged on the response
// topic. It tells its owner when the connection is refused or closed, and reconnects after
// network errors by its own rule.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "Base/Common/Communication/CommunicationRecords.h"
#include "CORE/CommunicationSystem/Client/RemoteTaskProcessor.h"

namespace Orvena::CORE {

// Reconnection and session settings.
struct MqttClientLimits {
    // Reconnections after network errors without an accepted CONNACK in between, unless the
    // connection data came from the remote-messaging enrollment (then there is no limit).
    static constexpr std::uint8_t kReconnectAttempts = 8;
    // Waited before each reconnection: long enough not to hammer a broker that restarts.
    static constexpr std::chrono::milliseconds kReconnectDelay{30000};
    // The session's keep-alive; the broker drops a client silent for one and a half times it.
    static constexpr int kKeepAliveSeconds = 180;
    static constexpr int kSubscribeQos = 1;
    static constexpr int kAcknowledgeQos = 2;
    // The longest acknowledgement: it echoes the members of the message it answers but "data",
    // and a member that would take it past this is left out (the message's own "type", "value"
    // and "status" come first in every message the server sends), so that a wide message is not
    // published back whole.
    static constexpr std::size_t kAcknowledgementBytes = 1024;
};

class MqttClient {
public:
    using CloseNotification = std::function<void()>;

    // Nothing connects before Start.
    MqttClient(ProductTaskCallback productTask, CloseNotification onClose, InstallerCallback installer,
               MqttConnectionInfo connection);
    // Closes the connection and stops the I/O thread. Allowed from the close notification
    // (on the I/O thread itself): the thread then ends on its own once the notification returns.
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Resets the reconnection count, starts the I/O thread (a running one stays as it is) and
    // connects anew.
    void Start();
    // Closes the current connection and connects with the current connection data.
    void Init();
    bool IsConnected() const;
    bool IsRemoteMessaging() const;
    bool ConnectionInfoDiffers(const MqttConnectionInfo& connection) const;
    // Takes effect at the next connection.
    void SetConnectionInfo(const MqttConnectionInfo& connection);
    // While set, tasks are received and logged but neither processed nor acknowledged.
    void SetAgentUnregistered(bool unregistered);

private:
    struct State;
    // Shared with the tasks on the I/O thread, which hold it only while they run.
    std::shared_ptr<State> _state;
};

}  // namespace Orvena::CORE
