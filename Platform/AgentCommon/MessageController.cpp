#include "Platform/AgentCommon/BoundedJson.h"
#include "Platform/AgentCommon/MessageController.h"

#include "Platform/Asio/BoostAsio.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/format.hpp>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "Base/Common/Communication/CommunicationRecords.h"
#include "Base/Common/Communication/ICommunicationSystem.h"
#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/HubRecordSplitter.h"
#include "Platform/AgentCommon/JsonDepth.h"
#include "Platform/AgentCommon/JsonLimits.h"
#include "Platform/AgentCommon/LogSanitizer.h"
#include "Platform/AgentCommon/LogThrottle.h"
#include "Platform/AgentCommon/MessageSerializer.h"
#include "Platform/AgentCommon/Threading.h"
#include "Platform/AgentCommon/TlsTrust.h"
#include "Platform/Windows/Net/AddressConnect.h"
#include "Platform/Windows/Net/NameResolver.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::Common::IO {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::format;

namespace {

// How long the client waits before it connects again: doubling from the first value up to the
// last, back to the first once a hub has accepted the handshake.
struct ReconnectPolicy {
    std::chrono::seconds first{1};
    std::chrono::seconds most{60};
};
constexpr ReconnectPolicy kReconnect;
// A WebSocket message larger than this ends the connection: an answer is sent in parts of
// 15 KiB, and one message carries a hub message or a few. It is read whole before its hub
// messages are cut out of it, so a hub message past its bound that comes in one WebSocket
// message is refused alone and the connection goes on; the reader then holds this much at most,
// beside what is pending of an unfinished hub message.
constexpr std::size_t kFrameMessageLimit = 4 * 1024 * 1024;
// A hub message not yet ended by its record separator, across WebSocket messages, is held up to
// the length of the longest the agent reads; past that it can only be refused, so the connection
// ends instead.
constexpr std::size_t kPendingLimit = std::max(JsonLimits::kHubMessage.bytes, JsonLimits::kHubHandshake.bytes);
const std::string kHandshake = R"({"protocol":"json","version":1})";
// The hub protocol's close message.
constexpr int kCloseType = 7;
// A hub that vanishes without closing (a machine switched off, a dropped route) is noticed by
// the system's keep-alive probes: the first after this much silence, then one every interval,
// and the connection is given up after the count of unanswered probes.
struct KeepAlive {
    int idleSeconds = 30;
    int intervalSeconds = 10;
    int probes = 3;
};
constexpr KeepAlive kKeepAlive;
// How long the hub's name lookup is waited for before the attempt counts as failed.
constexpr std::chrono::seconds kLookupLimit{30};
constexpr std::chrono::milliseconds kLookupSlice{100};
// How long the hub's addresses are given to answer a connection, shared among them: the first is
// given 250 ms alone before the next is tried beside it (Platform::ConnectToFirstAnswering).
constexpr std::chrono::seconds kConnectLimit{30};

struct Endpoint {
    bool secure = false;
    std::string host;  // without the brackets of an IPv6 literal
    std::string hostHeader;
    std::string port;
    std::string target;
};

Endpoint ParseUrl(const std::string& url) {
    const URIHandler uri(url);
    if (!uri.IsValidUri()) throw std::invalid_argument("the notification server URL is not valid");
    Endpoint endpoint;
    const std::string scheme = uri.GetScheme();
    if (scheme == "wss" || scheme == "https") endpoint.secure = true;
    else if (scheme != "ws" && scheme != "http") throw std::invalid_argument("the notification server URL has scheme " + scheme);
    endpoint.host = URIHandler::RemoveBrackets(uri.GetHost());
    endpoint.port = uri.HasPort() ? uri.GetPort() : (endpoint.secure ? "443" : "80");
    endpoint.hostHeader = uri.GetHost() + (uri.HasPort() ? ":" + uri.GetPort() : "");
    endpoint.target = uri.GetPath().empty() ? "/" : uri.GetPath();
    if (!uri.GetQuery().empty()) endpoint.target += "?" + uri.GetQuery();
    return endpoint;
}

}  // namespace

class MessageController::Impl {
public:
    Impl(std::string url, std::string hash, std::string guid, std::shared_ptr<IServerMessageProcessor> processor,
         HubRecordSplitter::Search recordSearch)
        : _url(std::move(url)),
          _hash(std::move(hash)),
          _guid(std::move(guid)),
          _processor(std::move(processor)),
          _recordSearch(std::move(recordSearch)) {}

    ~Impl() { Stop(); }

    void Start() {
        std::lock_guard lock(_lifeMutex);
        if (_thread.joinable()) return;
        _thread = std::jthread([this](std::stop_token stop) { Run(stop); });
    }

    void Stop() {
        std::lock_guard lock(_lifeMutex);
        if (!_thread.joinable()) return;
        _thread.request_stop();
        Interrupt();
        _thread.join();
        _thread = {};
        _connected = false;
    }

    bool IsConnected() const { return _connected; }

private:
    // Makes a blocking read or write of the connection return at once.
    void Interrupt() {
        std::lock_guard lock(_socketMutex);
        if (_socket >= 0) ::shutdown(_socket, SHUT_RDWR);
    }

    // Publishes the socket so that Stop can interrupt it, and withdraws it before it is closed,
    // so that Stop never shuts down a descriptor that has been reused meanwhile.
    class SocketPublication {
    public:
        SocketPublication(Impl& owner, int socket, const std::stop_token& stop) : _owner(owner) {
            std::lock_guard lock(_owner._socketMutex);
            _owner._socket = socket;
            if (stop.stop_requested()) ::shutdown(socket, SHUT_RDWR);
        }
        ~SocketPublication() {
            std::lock_guard lock(_owner._socketMutex);
            _owner._socket = -1;
        }
        SocketPublication(const SocketPublication&) = delete;
        SocketPublication& operator=(const SocketPublication&) = delete;

    private:
        Impl& _owner;
    };

    void Run(std::stop_token stop) {
        SetThreadName("WebSocketClient");
        SetThreadUnhandleCallback();
        auto delay = kReconnect.first;
        while (!stop.stop_requested()) {
            bool accepted = false;
            try {
                const Endpoint endpoint = ParseUrl(_url);
                if (endpoint.secure) accepted = SessionTls(endpoint, stop);
                else accepted = SessionPlain(endpoint, stop);
            } catch (const std::exception& e) {
                if (!stop.stop_requested()) LOG_ERR(format("[WEBSOCKET] connection failed: %1%") % e.what());
            }
            // A session the hub accepted counts as such however it ended: a read that fails
            // after the handshake throws past the return that would have said so.
            if (_connected.exchange(false)) accepted = true;
            if (stop.stop_requested()) break;
            if (accepted) delay = kReconnect.first;
            LOG_INF(format("[WEBSOCKET] connecting again in %1% s") % delay.count());
            if (!Platform::GetClock().SleepFor(delay, stop)) break;
            if (!accepted) delay = std::min(delay * 2, kReconnect.most);
        }
    }

    bool SessionPlain(const Endpoint& endpoint, const std::stop_token& stop) {
        asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        Connect(endpoint, ws.next_layer(), stop);
        SocketPublication published(*this, ws.next_layer().native_handle(), stop);
        return Converse(ws, endpoint, stop);
    }

    bool SessionTls(const Endpoint& endpoint, const std::stop_token& stop) {
        asio::io_context io;
        ssl::context context(ssl::context::tls_client);
        context.set_options(ssl::context::no_compression | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        LoadAgentTrust(context.native_handle());
        context.set_verify_mode(ssl::verify_peer);
        websocket::stream<ssl::stream<tcp::socket>> ws(io, context);
        auto& tls = ws.next_layer();
        Connect(endpoint, tls.next_layer(), stop);
        SocketPublication published(*this, tls.next_layer().native_handle(), stop);
        boost::system::error_code error;
        asio::ip::make_address(endpoint.host, error);
        if (error && SSL_set_tlsext_host_name(tls.native_handle(), endpoint.host.c_str()) != 1) {
            throw std::runtime_error("cannot set the server name");
        }
        const int expected = error ? SSL_set1_host(tls.native_handle(), endpoint.host.c_str())
                                   : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls.native_handle()), endpoint.host.c_str());
        if (expected != 1) throw std::runtime_error("cannot set the expected server name");
        tls.handshake(ssl::stream_base::client);
        return Converse(ws, endpoint, stop);
    }

    // The hub's name is looked up by the process's resolver, which this thread leaves at the
    // lookup's bound or the stop (the stop's exception is not told as a failure); then every
    // address found is tried in its order, each with its share of the connection's bound, and
    // the stop leaves the connect as it leaves the lookup: nothing here waits on a kernel's
    // retries of a SYN that a silent address never answers.
    static void Connect(const Endpoint& endpoint, tcp::socket& socket, const std::stop_token& stop) {
        // The bound is on the platform's clock, the wait in slices of real time. It counts from
        // before the start, which sends the lookup's queries on this thread.
        const auto bound = Platform::GetClock().SteadyNow() + kLookupLimit;
        const auto lookup = Platform::NameResolver::Start(endpoint.host);
        while (!lookup->Ended() && !stop.stop_requested() && Platform::GetClock().SteadyNow() < bound)
            lookup->WaitUntil(std::chrono::steady_clock::now() + kLookupSlice, stop);
        if (stop.stop_requested()) throw std::runtime_error("the agent stops");
        const Platform::ResolvedName found = lookup->Result();
        if (found.status == Platform::ResolvedName::Status::Pending) {
            throw std::runtime_error((format("the name %1% was not resolved within %2% s") % endpoint.host %
                                      kLookupLimit.count())
                                         .str());
        }
        if (found.status != Platform::ResolvedName::Status::Found) {
            throw std::runtime_error("the name " + endpoint.host + " could not be resolved: " + found.reason);
        }
        Platform::AddressConnectRequest request;
        request.addresses = found.addresses;
        request.port = static_cast<std::uint16_t>(std::stoul(endpoint.port));
        request.until = std::chrono::steady_clock::now() + kConnectLimit;
        request.stop = stop;
        request.onLeft = [&](const std::string& address, const std::string& why) {
            if (!stop.stop_requested())
                LOG_WRN(format("[WEBSOCKET] the hub %1%: its address %2% was left (%3%)") % endpoint.host % address % why);
        };
        const Platform::AddressConnectOutcome outcome = Platform::ConnectToFirstAnswering(request);
        if (stop.stop_requested()) {
            if (outcome.socket >= 0) ::close(outcome.socket);
            throw std::runtime_error("the agent stops");
        }
        if (outcome.end == Platform::AddressConnectOutcome::End::TimedOut) {
            throw std::runtime_error((format("no address of %1% answered within %2% s") % endpoint.host %
                                      kConnectLimit.count())
                                         .str());
        }
        if (outcome.end != Platform::AddressConnectOutcome::End::Connected) {
            throw std::runtime_error("no address of " + endpoint.host + " could be connected to: " + outcome.reason);
        }
        boost::system::error_code error;
        socket.assign(outcome.address.find(':') != std::string::npos ? tcp::v6() : tcp::v4(), outcome.socket, error);
        if (error) {
            ::close(outcome.socket);
            throw boost::system::system_error(error, "the hub's connection");
        }
        socket.set_option(asio::socket_base::keep_alive(true));
        const int handle = socket.native_handle();
        setsockopt(handle, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAlive.idleSeconds, sizeof kKeepAlive.idleSeconds);
        setsockopt(handle, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAlive.intervalSeconds, sizeof kKeepAlive.intervalSeconds);
        setsockopt(handle, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAlive.probes, sizeof kKeepAlive.probes);
    }

    // Upgrades, shakes hands with the hub and serves its messages until the connection ends.
    // True when the hub accepted the handshake.
    template <typename Stream>
    bool Converse(websocket::stream<Stream>& ws, const Endpoint& endpoint, const std::stop_token& stop) {
        ws.read_message_max(kFrameMessageLimit);
        ws.set_option(websocket::stream_base::decorator([this](websocket::request_type& request) {
            request.set("X-Agent-HardwareHash", _hash);
            request.set("X-Agent-Guid", _guid);
        }));
        ws.handshake(endpoint.hostHeader, endpoint.target);
        ws.text(true);
        ws.write(asio::buffer(kHandshake + kRecordSeparator));

        bool accepted = false;
        HubRecordSplitter records(kRecordSeparator, _recordSearch);
        beast::flat_buffer buffer;
        while (!stop.stop_requested()) {
            buffer.clear();
            ws.read(buffer);
            records.Append(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
            while (auto next = records.Next()) {
                const std::string record = std::move(*next);
                if (!accepted) {
                    AcceptHandshake(record);
                    accepted = true;
                    _connected = true;
                    LOG_INF(format("[WEBSOCKET] connected to %1%") % endpoint.hostHeader);
                    continue;
                }
                if (!Deliver(ws, record)) return true;
            }
            // Frames without the record separator would otherwise pile up for ever: what no
            // single message may exceed, the unfinished one may not either.
            if (records.Pending() > kPendingLimit) {
                throw std::runtime_error("a hub message without its record separator passed " +
                                         std::to_string(kPendingLimit) + " bytes");
            }
        }
        return accepted;
    }

    // Throws when the hub refused the handshake or answered past what a handshake answer holds:
    // the connection ends and is made again.
    static void AcceptHandshake(const std::string& record) {
        const auto answer = ParseBoundedJson(record, JsonLimits::kHubHandshake, false);
        if (answer.is_discarded() || !answer.is_object()) throw std::runtime_error("the hub answered the handshake with no JSON object");
        if (const auto error = answer.find("error"); error != answer.end()) {
            throw std::runtime_error("the hub refused the handshake: " + LogSanitizer::Excerpt(error->dump()));
        }
    }

    // Hands one hub message to the processor and sends its replies; false when the hub closes.
    template <typename Stream>
    bool Deliver(websocket::stream<Stream>& ws, const std::string& record) {
        // A hub message is the hub's to choose: one that cannot be read is refused alone, and the
        // connection goes on with the rest of its batch.
        try {
            CheckJsonBound(record, JsonLimits::kHubMessage);
        } catch (const std::runtime_error& refusal) {
            if (const auto heldBack = LogThrottle::Shared().Admit("hub-message-refused")) {
                LOG_ERR(LogThrottle::WithCount(std::string("[WEBSOCKET] a hub message is refused: ") + refusal.what(),
                                               *heldBack));
            }
            return true;
        }
        nlohmann::json message = nlohmann::json::parse(record, nullptr, false);
        if (message.is_discarded()) {
            if (const auto heldBack = LogThrottle::Shared().Admit("hub-message-not-json")) {
                LOG_ERR(LogThrottle::WithCount("[WEBSOCKET] a hub message is not JSON", *heldBack));
            }
            return true;
        }
        // Fields of the wrong type are the processor's to refuse; they must not end the connection.
        const auto type = message.find("type");
        if (type != message.end() && type->is_number_integer() && *type == kCloseType) {
            const auto error = message.find("error");
            LOG_WRN(format("[WEBSOCKET] the hub closed the connection: %1%") %
                    LogSanitizer::Excerpt(error != message.end() && error->is_string() ? error->get<std::string>() : std::string()));
            return false;
        }
        for (const auto& reply : _processor->ReadMessage(message)) {
            ws.write(asio::buffer(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + kRecordSeparator));
        }
        return true;
    }

    const std::string _url;
    const std::string _hash;
    const std::string _guid;
    const std::shared_ptr<IServerMessageProcessor> _processor;
    const HubRecordSplitter::Search _recordSearch;
    std::atomic<bool> _connected{false};
    std::mutex _lifeMutex;
    std::jthread _thread;
    std::mutex _socketMutex;
    int _socket = -1;
};

MessageController::MessageController(const std::string& url, const std::string& hardwareHash, const std::string& agentGuid,
                                     std::shared_ptr<IServerMessageProcessor> processor,
                                     HubRecordSplitter::Search recordSearch)
    : _impl(std::make_unique<Impl>(url, hardwareHash, agentGuid, std::move(processor), std::move(recordSearch))) {}

MessageController::~MessageController() = default;

void MessageController::Start() { _impl->Start(); }

void MessageController::Stop() { _impl->Stop(); }

bool MessageController::IsWebSocketConnected() const { return _impl->IsConnected(); }

}  // namespace Orvena::Common::IO
