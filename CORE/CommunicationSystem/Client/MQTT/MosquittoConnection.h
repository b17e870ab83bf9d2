#pragma once
// One MQTT connection over libmosquitto, driven from an Asio I/O context: the library's socket
// is watched by the context and the library is called only from the context's thread. No
// library thread and no library reconnection: the owner decides what a failure leads to.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CORE/CommunicationSystem/Client/MQTT/MqttError.h"
#include "Platform/Windows/Net/NameResolver.h"

struct mosquitto;
struct mosquitto_message;

namespace boost::asio {
class io_context;
}

namespace Orvena::CORE {

class MosquittoConnection : public std::enable_shared_from_this<MosquittoConnection> {
public:
    struct Message {
        // The library hands over no DUP flag: a redelivery is not told apart.
        bool duplicate = false;
        int qos = 0;
        bool retained = false;
        // 0 for QoS 0.
        int packetId = 0;
        std::string topic;
        // The library's own buffer, valid while the handler runs: a message of any length (the
        // broker's limit, not ours) is not copied before its reader has judged its length.
        std::string_view payload;
    };

    // Called on the context's thread. Each connection reports at most one error: after it the
    // connection is dead and the owner closes it.
    struct Handlers {
        std::function<void(int returnCode)> connAck;
        std::function<void(const MqttError&)> error;
        std::function<void(const Message&)> publish;
        std::function<void(int packetId, const std::vector<int>& grantedQos)> subAck;
    };

    // An MQTT 3.1.1 client with a clean session and no credentials; an empty client id lets the
    // library make one up. Throws std::runtime_error when the library refuses.
    static std::shared_ptr<MosquittoConnection> Create(boost::asio::io_context& context, const std::string& clientId,
                                                       int keepAliveSeconds, Handlers handlers);
    ~MosquittoConnection();
    MosquittoConnection(const MosquittoConnection&) = delete;
    MosquittoConnection& operator=(const MosquittoConnection&) = delete;

    // Starts connecting: a host name is looked up by the process's resolver, the TCP connection
    // and CONNECT follow on the context. A failure is reported through the error handler after this call returns.
    void Connect(const std::string& host, const std::string& port);
    // The CONNACK accepted the session and the connection has not failed since.
    bool IsConnected() const { return _connected; }
    // False when the request could not even be queued.
    bool Subscribe(const std::string& topic, int qos);
    bool Publish(const std::string& topic, const std::string& payload, int qos, bool retain);
    // Sends DISCONNECT when connected, shuts the socket down and releases the library's
    // client. Further calls do nothing.
    void Close();

private:
    struct Watcher;

    MosquittoConnection(boost::asio::io_context& context, int keepAliveSeconds, Handlers handlers);
    template <typename Call>
    void Guarded(const char* what, Call&& call);

    static void OnConnect(struct mosquitto*, void* self, int returnCode);
    static void OnDisconnect(struct mosquitto*, void* self, int result);
    static void OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message);
    static void OnSubscribe(struct mosquitto*, void* self, int packetId, int count, const int* granted);

    // Reads or writes what the socket allows.
    void IoStep(bool read);
    void MiscStep();
    // Watches the socket for what the library waits for next.
    void Watch();
    void Fail(const MqttError& error);
    void ReportLater(const MqttError& error);
    void ConnectToFound(int port);
    void ConnectTo(const std::string& address, int port);
    void ConnectToNext();
    // Moves on to the next address of the broker's name when the broker has not answered yet.
    bool TryNextAddress(const std::string& why);

    boost::asio::io_context& _context;
    const int _keepAliveSeconds;
    Handlers _handlers;
    struct mosquitto* _mosquitto = nullptr;
    std::unique_ptr<Watcher> _watcher;
    std::atomic<bool> _connected{false};
    bool _failed = false;
    bool _closed = false;
    // The broker's name lookup, while it runs; left when the connection closes.
    std::unique_ptr<Platform::NameResolution> _lookup;
    // The addresses found for the broker's name, the next to try, the port; and whether the
    // broker answered the CONNECT (then no other address is tried).
    std::vector<std::string> _addresses;
    std::size_t _nextAddress = 0;
    int _port = 0;
    // The broker's name, as the line of an address left names it.
    std::string _host;
    bool _answered = false;
};

}  // namespace Orvena::CORE
