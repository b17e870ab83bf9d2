#include "CORE/CommunicationSystem/Client/MQTT/MqttClient.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <boost/format.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "Base/Common/LogMessage.h"
#include "CORE/CommunicationSystem/Client/MQTT/MosquittoConnection.h"
#include "Platform/AgentCommon/IOService.h"
#include "Platform/AgentCommon/LogSanitizer.h"
#include "Platform/AgentCommon/LogThrottle.h"
#include "Platform/AgentCommon/MemoryRelease.h"

namespace Orvena::CORE {

namespace {

constexpr const char* kThreadName = "MqttConn";

const char* QosName(int qos) {
    switch (qos) {
    case 0: return "at_most_once";
    case 1: return "at_least_once";
    case 2: return "exactly_once";
    default: return "invalid";
    }
}

// The CONNACK refusals by return code.
const char* RefusalText(int returnCode) {
    switch (returnCode) {
    case 1: return "Mqtt unable to connect unacceptable_protocol_version";
    case 2: return "Mqtt unable to connect identifier_rejected";
    case 3: return "Mqtt unable to connect server_unavailable";
    case 4: return "Mqtt unable to connect bad_user_name_or_password";
    case 5: return "Mqtt unable to connect not_authorized";
    default: return nullptr;
    }
}

// A line about one received message, or nothing while it is held back. Anyone who may publish
// on the topic sends messages that are no task at will: their lines, like the refusals, show
// once a minute per cause with a count; a task's lines all show. The cause is the site's own
// fixed name, never the line, which the message's content may vary.
std::optional<std::string> AboutMessage(bool task, std::string_view cause, const std::string& line) {
    if (task) return line;
    const auto heldBack = Common::LogThrottle::Shared().Admit(std::string("mqtt-no-task: ") + std::string(cause));
    if (!heldBack) return std::nullopt;
    return Common::LogThrottle::WithCount(line, *heldBack);
}

// The tree as compact JSON text and a line feed (the property tree's form: every value a string).
std::string CompactJson(const boost::property_tree::ptree& tree) {
    std::ostringstream text;
    boost::property_tree::write_json(text, tree, false);
    return text.str();
}

// The acknowledgement of a received message: its members but "data", with "status" set (in
// place, or appended), in their order, as long as the text stays within
// kAcknowledgementBytes; "status" always stays. The second value counts the members left out.
std::pair<std::string, std::size_t> Acknowledgement(boost::property_tree::ptree tree, int status) {
    // The status replaces the message's whole "status" member, whatever it held: a number put on
    // an array or object member would leave a node that no JSON writer can write. A repeated
    // member is left out.
    bool statusSet = false;
    for (auto member = tree.begin(); member != tree.end();) {
        if (member->first != "status") {
            ++member;
        } else if (statusSet) {
            member = tree.erase(member);
        } else {
            member->second = boost::property_tree::ptree(std::to_string(status));
            statusSet = true;
            ++member;
        }
    }
    if (!statusSet) tree.put("status", status);
    tree.erase("data");
    std::string text = CompactJson(tree);
    if (text.size() <= MqttClientLimits::kAcknowledgementBytes) return {std::move(text), 0};
    boost::property_tree::ptree kept;
    // "{}", the line feed and, for each member, its own text and a comma.
    std::size_t length = 3;
    std::size_t left = 0;
    boost::property_tree::ptree statusAlone;
    statusAlone.put("status", status);
    // A member alone is written with the braces and the line feed: three bytes, for one comma.
    const std::size_t statusCost = CompactJson(statusAlone).size() - 2;
    bool statusKept = false;
    for (const auto& member : tree) {
        if (member.first == "status" && !statusKept) {
            kept.push_back(member);
            length += statusCost;
            statusKept = true;
            continue;
        }
        boost::property_tree::ptree alone;
        alone.push_back(member);
        const std::size_t cost = CompactJson(alone).size() - 2;
        if (length + cost + (statusKept ? 0 : statusCost) > MqttClientLimits::kAcknowledgementBytes) {
            ++left;
            continue;
        }
        kept.push_back(member);
        length += cost;
    }
    return {CompactJson(kept), left};
}

void Log(const MqttErrorLine& line) {
    switch (line.level) {
    case Common::Logger::Warning: LOG_WRN(line.text); break;
    case Common::Logger::Information: LOG_INF(line.text); break;
    default: LOG_ERR(line.text); break;
    }
}

}  // namespace

// Everything the I/O thread's tasks work on. The owner's threads and the I/O thread share the
// connection data and the current connection, both behind the mutex, so the I/O thread always
// reads a whole record; the flags are atomic.
struct MqttClient::State : std::enable_shared_from_this<State> {
    State(ProductTaskCallback productTaskCallback, CloseNotification closeNotification,
          InstallerCallback installerCallback, MqttConnectionInfo connectionInfo)
        : onClose(std::move(closeNotification)),
          productTask(std::move(productTaskCallback)),
          installer(std::move(installerCallback)),
          service(kThreadName),
          info(std::move(connectionInfo)),
          processor(productTask, installer) {}

    MqttConnectionInfo Info() const {
        std::lock_guard<std::mutex> guard(mutex);
        return info;
    }
    std::shared_ptr<MosquittoConnection> Current() const {
        std::lock_guard<std::mutex> guard(mutex);
        return client;
    }

    void Init();
    void SafeClose();
    void Connect();
    void OnConnAck(const std::shared_ptr<MosquittoConnection>& connection, int returnCode);
    void Subscribe(const std::weak_ptr<MosquittoConnection>& connection, const std::string& topic, int qos);
    void OnSubAck(int packetId, const std::vector<int>& granted);
    void OnClose();
    void OnPublish(const MosquittoConnection::Message& message);
    // `task`: the message was a task; the lines about any other message are held back.
    void NotifyBroker(int status, boost::property_tree::ptree tree, bool task);
    void OnError(const std::shared_ptr<MosquittoConnection>& connection, const MqttError& error);
    void Reconnect(const std::weak_ptr<MosquittoConnection>& scheduledFor);

    // Runs `call` on the state when it still exists; tasks never keep the state alive on
    // their own, so a released client is not kept by work queued for it.
    template <typename Call>
    static auto Bind(std::weak_ptr<State> weak, Call call) {
        return [weak = std::move(weak), call = std::move(call)](auto&&... arguments) {
            if (auto state = weak.lock()) call(*state, std::forward<decltype(arguments)>(arguments)...);
        };
    }

    CloseNotification onClose;
    ProductTaskCallback productTask;
    InstallerCallback installer;
    Common::IO::IOService service;
    mutable std::mutex mutex;
    std::shared_ptr<MosquittoConnection> client;
    MqttConnectionInfo info;
    std::atomic<std::uint8_t> attempts{0};
    RemoteTaskProcessor processor;
    std::atomic<bool> unregistered{false};
};

void MqttClient::State::Init() {
    LOG_DBG(">>");
    SafeClose();
    service.Post(Bind(weak_from_this(), [](State& state) { state.Connect(); }));
    LOG_DBG("<<");
}

void MqttClient::State::SafeClose() {
    std::shared_ptr<MosquittoConnection> old;
    {
        std::lock_guard<std::mutex> guard(mutex);
        old = std::move(client);
        client.reset();
    }
    // The close runs on the I/O thread even when the client itself is gone by then.
    service.Post([old = std::move(old)] {
        if (old) old->Close();
    });
}

void MqttClient::State::Connect() {
    const MqttConnectionInfo current = Info();
    LOG_DBG(boost::format("About to connect mqtt topic:%1%, brokerAddress: %2%, port: %3%, clientId: %4%") %
            current.topic % current.broker % current.port % current.guid);
    if (Common::Logger* logger = Common::Logger::GetInstance()) {
        logger->RegisterThreadName(std::this_thread::get_id(), kThreadName);
    }
    auto connection = std::make_shared<std::weak_ptr<MosquittoConnection>>();
    MosquittoConnection::Handlers handlers;
    const auto self = weak_from_this();
    handlers.connAck = Bind(self, [connection](State& state, int returnCode) {
        if (auto client = connection->lock()) state.OnConnAck(client, returnCode);
    });
    handlers.error = Bind(self, [connection](State& state, const MqttError& error) {
        if (auto client = connection->lock()) state.OnError(client, error);
    });
    handlers.publish = Bind(self, [](State& state, const MosquittoConnection::Message& message) { state.OnPublish(message); });
    handlers.subAck = Bind(self, [](State& state, int packetId, const std::vector<int>& granted) {
        state.OnSubAck(packetId, granted);
    });
    auto created = MosquittoConnection::Create(service.GetService(), current.guid, MqttClientLimits::kKeepAliveSeconds,
                                               std::move(handlers));
    *connection = created;
    created->Connect(current.broker, current.port);
    std::lock_guard<std::mutex> guard(mutex);
    client = std::move(created);
}

void MqttClient::State::OnConnAck(const std::shared_ptr<MosquittoConnection>& connection, int returnCode) {
    if (returnCode == 0) {
        LOG_INF("Mqtt connected!");
        attempts = 0;
        Subscribe(connection, Info().topic, MqttClientLimits::kSubscribeQos);
        return;
    }
    if (const char* text = RefusalText(returnCode)) LOG_ERR(text);
    OnClose();
}

void MqttClient::State::Subscribe(const std::weak_ptr<MosquittoConnection>& connection, const std::string& topic,
                                  int qos) {
    service.Post(Bind(weak_from_this(), [connection, topic, qos](State& state) {
        const auto client = connection.lock();
        if (!client || topic.empty()) {
            LOG_ERR("Mqtt: Cannot find a valid client or topic");
            state.OnClose();
            return;
        }
        const MqttConnectionInfo current = state.Info();
        LOG_DBG(boost::format("About to subscribe to mqtt topic:%1%, brokerAddress: %2%, port: %3%, clientId: %4%") %
                topic % current.broker % current.port % current.guid);
        client->Subscribe(topic, qos);
    }));
}

void MqttClient::State::OnSubAck(int packetId, const std::vector<int>& granted) {
    std::string line = "SubAck received. packet_id: " + std::to_string(packetId);
    for (const int qos : granted) {
        // 0x80 is the refusal; anything else is the granted QoS.
        if (qos >= 0 && qos <= 2) {
            line += std::string(" subscribe success: ") + QosName(qos);
        } else {
            line += " subscribe failed";
        }
    }
    LOG_INF(line);
}

void MqttClient::State::OnClose() {
    if (!onClose) {
        LOG_ERR("Unable to notify Close");
        return;
    }
    onClose();
}

void MqttClient::State::OnPublish(const MosquittoConnection::Message& message) {
    LOG_DBG(boost::format("Mqtt publish received: is retry: %1%, QoS: %2%, is retained: %3%, packet id: %4%, "
                          "topic: %5%, Content: %6% ") %
            message.duplicate % QosName(message.qos) % message.retained % message.packetId %
            Common::LogSanitizer::Excerpt(message.topic) %
            Common::LogSanitizer::Excerpt(message.payload));
    const std::string ownTopic = Info().topic;
    if (message.topic != ownTopic) {
        if (const auto line = AboutMessage(false, "topic", (boost::format("Invalid topic currentTopic %s, messageTopic %s") %
                                                             ownTopic % Common::LogSanitizer::Excerpt(message.topic))
                                                                .str())) {
            LOG_INF(*line);
        }
    }
    auto tree = processor.ReadPublishJson(message.payload);
    if (unregistered) {
        if (const auto heldBack = Common::LogThrottle::Shared().Admit("mqtt-unregistered")) {
            LOG_WRN(Common::LogThrottle::WithCount("It is not possible to process tasks beacuse the Agent is not registered",
                                                   *heldBack));
        }
        return;
    }
    // The tree read above is the one processed: a payload is parsed (and, when unreadable,
    // logged) once.
    const bool task = processor.ProcessPublishTree(tree.get());
    if (tree) NotifyBroker(1, std::move(*tree), task);
    tree.reset();
    Common::ReleaseFreeMemoryAfter(message.payload.size());
}

void MqttClient::State::NotifyBroker(int status, boost::property_tree::ptree tree, bool task) {
    try {
        // "status" stays where the message had it; "data" is not echoed back, nor anything that
        // would make the acknowledgement long.
        auto [text, left] = Acknowledgement(std::move(tree), status);
        if (left > 0) {
            if (const auto line = AboutMessage(task, "left-out", (boost::format("The acknowledgement leaves out %1% "
                                                                                "members of the message") % left).str())) {
                LOG_DBG(*line);
            }
        }
        if (const auto line = AboutMessage(task, "status", (boost::format("Notify status : %1%") % status).str())) {
            LOG_INF(*line);
        }
        const MqttConnectionInfo current = Info();
        if (!current.updateTaskMqtt) {
            if (const auto line = AboutMessage(task, "no-notifications", "The server does not require notifications")) {
                LOG_INF(*line);
            }
            return;
        }
        if (current.responseTopic.empty()) {
            if (const auto line = AboutMessage(task, "empty-topic", "It is not possible to send response to empty topic")) {
                LOG_ERR(*line);
            }
            return;
        }
        service.Post(Bind(weak_from_this(), [client = Current(), text = std::move(text)](State& state) {
            if (!client) return;
            client->Publish(state.Info().responseTopic, text, MqttClientLimits::kAcknowledgeQos, false);
        }));
    } catch (const std::exception& e) {
        // A message the agent cannot acknowledge is sent at will like any other: counted with
        // the lines of messages that are no task, whatever it carried.
        if (const auto line = AboutMessage(false, "unacknowledged",
                                           (boost::format("It is not possible to send response Mqtt : %1%") % Common::LogSanitizer::Excerpt(e.what())).str())) {
            LOG_ERR(*line);
        }
    }
}

void MqttClient::State::OnError(const std::shared_ptr<MosquittoConnection>& connection, const MqttError& error) {
    Log(DescribeMqttError(error));
    const bool isCurrent = Current() == connection;
    const std::uint8_t done = attempts;
    if (!isCurrent || connection->IsConnected() ||
        (!Info().messaging && done >= MqttClientLimits::kReconnectAttempts)) {
        return;
    }
    // Without a limit the count stops at its largest value instead of wrapping to 0.
    const std::uint8_t attempt = done == std::numeric_limits<std::uint8_t>::max() ? done : done + 1;
    attempts = attempt;
    LOG_INF("Scheduling MQTT client reconnection");
    LOG_INF(boost::format("Reconnecting MQTT [%1%/%2%]") % static_cast<int>(attempt) %
            static_cast<int>(MqttClientLimits::kReconnectAttempts));
    service.Schedule(Bind(weak_from_this(), [scheduledFor = std::weak_ptr<MosquittoConnection>(connection)](
                                                State& state) { state.Reconnect(scheduledFor); }),
                     MqttClientLimits::kReconnectDelay);
    SafeClose();
}

void MqttClient::State::Reconnect(const std::weak_ptr<MosquittoConnection>& scheduledFor) {
    // A newer client exists, or the connection came back: nothing to do. (In two steps: g++ 12 at
    // -O2 warns of a write into nothing when the connection is read in the same condition.)
    if (const auto current = Current()) {
        if (current != scheduledFor.lock()) return;
        if (current->IsConnected()) return;
    }
    LOG_INF("-----------------------------Reconnection----------------------------");
    Init();
}

MqttClient::MqttClient(ProductTaskCallback productTask, CloseNotification onClose, InstallerCallback installer,
                       MqttConnectionInfo connection)
    : _state(std::make_shared<State>(std::move(productTask), std::move(onClose), std::move(installer),
                                     std::move(connection))) {}

MqttClient::~MqttClient() {
    _state->SafeClose();
    _state->service.Stop();
}

void MqttClient::Start() {
    _state->attempts = 0;
    _state->service.Start();
    Init();
}

void MqttClient::Init() { _state->Init(); }

bool MqttClient::IsConnected() const {
    const auto client = _state->Current();
    return client && client->IsConnected();
}

bool MqttClient::IsRemoteMessaging() const { return _state->Info().messaging; }

bool MqttClient::ConnectionInfoDiffers(const MqttConnectionInfo& connection) const { return _state->Info() != connection; }

void MqttClient::SetConnectionInfo(const MqttConnectionInfo& connection) {
    std::lock_guard<std::mutex> guard(_state->mutex);
    _state->info = connection;
}

void MqttClient::SetAgentUnregistered(bool unregistered) { _state->unregistered = unregistered; }

}  // namespace Orvena::CORE
