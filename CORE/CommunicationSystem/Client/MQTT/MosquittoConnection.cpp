#include "CORE/CommunicationSystem/Client/MQTT/MosquittoConnection.h"

// Boost 1.74's Asio needs <utility> before it under C++20 and later.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/format.hpp>
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "Base/Common/ActionSystem/Conversions.h"
#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/LogSanitizer.h"

namespace Orvena::CORE {

namespace {

// Packets read or written in one step before the other tasks of the thread get their turn.
constexpr int kPacketsPerStep = 64;
// How often the library checks its keep-alive (it sends PINGREQ and notices a lost PINGRESP).
constexpr auto kMiscInterval = std::chrono::seconds(1);

void InitializeLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// Keeps errno as the library left it across our own code, which the library reads after a
// callback returns to tell "would block" from a real failure.
class ErrnoKeeper {
public:
    ErrnoKeeper() : _saved(errno) {}
    ~ErrnoKeeper() { errno = _saved; }

private:
    int _saved;
};

}  // namespace

// The socket as the I/O context sees it. The library opens and closes the socket itself, so
// the descriptor is handed back (never closed by Asio) whenever the library's socket changes.
struct MosquittoConnection::Watcher {
    explicit Watcher(boost::asio::io_context& context) : misc(context), attempt(context) {}

    void Drop() {
        if (descriptor) {
            boost::system::error_code ignored;
            descriptor->cancel(ignored);
            descriptor->release();
            descriptor.reset();
        }
        fd = -1;
        ++generation;
        readPending = writePending = false;
    }

    std::optional<boost::asio::posix::stream_descriptor> descriptor;
    int fd = -1;
    // Waits armed for an older socket are ignored when they complete.
    std::uint64_t generation = 0;
    bool readPending = false;
    bool writePending = false;
    boost::asio::steady_timer misc;
    // The share of the bound of the address being tried.
    boost::asio::steady_timer attempt;
};

std::shared_ptr<MosquittoConnection> MosquittoConnection::Create(boost::asio::io_context& context,
                                                                 const std::string& clientId, int keepAliveSeconds,
                                                                 Handlers handlers) {
    InitializeLibrary();
    std::shared_ptr<MosquittoConnection> connection(
        new MosquittoConnection(context, keepAliveSeconds, std::move(handlers)));
    connection->_mosquitto = mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), true, connection.get());
    if (connection->_mosquitto == nullptr) {
        throw std::runtime_error(std::string("Unable to create the MQTT client: ") + std::strerror(errno));
    }
    mosquitto_int_option(connection->_mosquitto, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // An acknowledgement is written right after the PUBACK of its task: with Nagle's algorithm
    // it would wait for the broker's delayed TCP acknowledgement (some 40 ms) every time.
    mosquitto_int_option(connection->_mosquitto, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(connection->_mosquitto, &MosquittoConnection::OnConnect);
    mosquitto_disconnect_callback_set(connection->_mosquitto, &MosquittoConnection::OnDisconnect);
    mosquitto_message_callback_set(connection->_mosquitto, &MosquittoConnection::OnMessage);
    mosquitto_subscribe_callback_set(connection->_mosquitto, &MosquittoConnection::OnSubscribe);
    return connection;
}

MosquittoConnection::MosquittoConnection(boost::asio::io_context& context, int keepAliveSeconds, Handlers handlers)
    : _context(context),
      _keepAliveSeconds(keepAliveSeconds),
      _handlers(std::move(handlers)),
      _watcher(std::make_unique<Watcher>(context)) {}

MosquittoConnection::~MosquittoConnection() { Close(); }

template <typename Call>
void MosquittoConnection::Guarded(const char* what, Call&& call) {
    // The library is C: nothing may unwind through it.
    ErrnoKeeper keeper;
    try {
        call();
    } catch (const std::exception& e) {
        LOG_ERR(boost::format("The MQTT %1% handler failed: %2%") % what % Common::LogSanitizer::Excerpt(e.what()));
    } catch (...) {
        LOG_ERR(boost::format("The MQTT %1% handler failed with an unknown exception") % what);
    }
}

void MosquittoConnection::Connect(const std::string& host, const std::string& port) {
    const auto number = Common::Conversions::ParseUnsigned64(port);
    if (!number || *number == 0 || *number > 65535) {
        ReportLater(MqttErrorFromErrno(EINVAL));
        return;
    }
    // The library would look a name up itself, blocking the context's thread for as long as the
    // name servers take: the process's resolver looks it up instead, and the library is handed
    // each address found in turn (ConnectToNext; no TLS here, so no certificate is checked
    // against the name).
    const int portNumber = static_cast<int>(*number);
    boost::system::error_code notAddress;
    boost::asio::ip::make_address(host, notAddress);
    if (notAddress) {
        _host = host;
        // The connection has no deadline of its own while the name is looked up: the resolver's
        // bound ends the lookup, and the failure is told as any other.
        _lookup = Platform::NameResolver::Start(
            host,
            [weak = weak_from_this(), &context = _context, portNumber] {
                boost::asio::post(context, [weak, portNumber] {
                    if (auto self = weak.lock()) self->ConnectToFound(portNumber);
                });
            },
            Platform::NameResolver::LookupBound());
        return;
    }
    ConnectTo(host, portNumber);
}

void MosquittoConnection::ConnectToFound(int port) {
    if (_closed || !_lookup) return;
    const Platform::ResolvedName found = _lookup->Result();
    _lookup.reset();
    if (found.status != Platform::ResolvedName::Status::Found || found.addresses.empty()) {
        Fail(MqttErrorFromMosquitto(MOSQ_ERR_EAI, 0));
        return;
    }
    _addresses = found.addresses;
    _nextAddress = 0;
    _port = port;
    ConnectToNext();
}

// Every address of the name, in the resolver's order (the system's): the next one when the one
// tried is refused or has not answered the CONNECT within its share of the bound (the resolver's
// bound, shared by the addresses), as the library did when it was given the name.
void MosquittoConnection::ConnectToNext() {
    const std::string address = _addresses.at(_nextAddress++);
    _failed = false;
    _watcher->attempt.cancel();
    if (_nextAddress < _addresses.size()) {
        const auto share = Platform::NameResolver::LookupBound() / static_cast<int>(_addresses.size());
        _watcher->attempt.expires_after(share);
        _watcher->attempt.async_wait([weak = weak_from_this(), share](const boost::system::error_code& error) {
            if (error) return;
            auto self = weak.lock();
            if (self && !self->_closed && !self->_answered && self->_nextAddress < self->_addresses.size()) {
                self->TryNextAddress((boost::format("no answer within %1% ms") %
                                      std::chrono::duration_cast<std::chrono::milliseconds>(share).count())
                                         .str());
            }
        });
    }
    ConnectTo(address, _port);
}

// One line names the address left and why: a broker's address that never answers otherwise
// passes in silence for its whole share.
bool MosquittoConnection::TryNextAddress(const std::string& why) {
    if (_closed || _answered || _nextAddress >= _addresses.size()) return false;
    LOG_WRN(boost::format("The broker %1%: its address %2% was left (%3%); trying %4%") % _host %
            _addresses.at(_nextAddress - 1) % why % _addresses.at(_nextAddress));
    _watcher->Drop();
    ConnectToNext();
    return true;
}

void MosquittoConnection::ConnectTo(const std::string& address, int port) {
    errno = 0;
    const int result = mosquitto_connect_async(_mosquitto, address.c_str(), port, _keepAliveSeconds);
    const int systemError = errno;
    if (result != MOSQ_ERR_SUCCESS) {
        ReportLater(MqttErrorFromMosquitto(result, systemError));
        return;
    }
    MiscStep();
}

bool MosquittoConnection::Subscribe(const std::string& topic, int qos) {
    if (_closed) return false;
    int packetId = 0;
    const int result = mosquitto_subscribe(_mosquitto, &packetId, topic.c_str(), qos);
    Watch();
    return result == MOSQ_ERR_SUCCESS;
}

bool MosquittoConnection::Publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
    if (_closed) return false;
    int packetId = 0;
    const int result = mosquitto_publish(_mosquitto, &packetId, topic.c_str(), static_cast<int>(payload.size()),
                                         payload.data(), qos, retain);
    Watch();
    return result == MOSQ_ERR_SUCCESS;
}

void MosquittoConnection::Close() {
    if (_closed) return;
    _closed = true;
    _lookup.reset();
    _connected = false;
    _watcher->misc.cancel();
    _watcher->attempt.cancel();
    if (_mosquitto == nullptr) return;
    const int result = mosquitto_disconnect(_mosquitto);
    if (result != MOSQ_ERR_SUCCESS && result != MOSQ_ERR_NO_CONN) LOG_DBG("Error closing Mqtt backgroud thread");
    const int fd = mosquitto_socket(_mosquitto);
    if (fd < 0) {
        // The library already closed the socket of a failed connection.
        LOG_WRN(boost::format("TCP shutdown warning: %1%") % MqttErrorFromErrno(EBADF).message);
    } else if (::shutdown(fd, SHUT_RDWR) != 0) {
        LOG_WRN(boost::format("TCP shutdown warning: %1%") % std::strerror(errno));
    }
    _watcher->Drop();
    mosquitto_destroy(_mosquitto);
    _mosquitto = nullptr;
}

void MosquittoConnection::IoStep(bool read) {
    if (_closed) return;
    errno = 0;
    const int result = read ? mosquitto_loop_read(_mosquitto, kPacketsPerStep)
                            : mosquitto_loop_write(_mosquitto, kPacketsPerStep);
    const int systemError = errno;
    if (result != MOSQ_ERR_SUCCESS) Fail(MqttErrorFromMosquitto(result, systemError));
    Watch();
}

void MosquittoConnection::MiscStep() {
    if (_closed) return;
    mosquitto_loop_misc(_mosquitto);
    Watch();
    _watcher->misc.expires_after(kMiscInterval);
    _watcher->misc.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        if (error) return;
        if (auto self = weak.lock()) self->MiscStep();
    });
}

void MosquittoConnection::Watch() {
    if (_closed || _failed) return;
    Watcher& watcher = *_watcher;
    const int fd = mosquitto_socket(_mosquitto);
    if (fd != watcher.fd) {
        watcher.Drop();
        if (fd < 0) return;
        // The library opens its socket without close-on-exec: a program the service starts
        // must not hold the broker connection.
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        watcher.descriptor.emplace(_context, fd);
        watcher.fd = fd;
    }
    if (fd < 0) return;
    const bool wantWrite = mosquitto_want_write(_mosquitto);
    // Asio watches the socket edge-triggered: readiness that came before a wait is armed is
    // seen only by looking now, so a ready socket gets its step at once instead of a wait.
    pollfd ready{fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
    if (::poll(&ready, 1, 0) < 0) ready.revents = 0;
    const auto arm = [this, &watcher](bool isRead, bool readyNow) {
        bool& pending = isRead ? watcher.readPending : watcher.writePending;
        if (pending) return;
        pending = true;
        auto step = [weak = weak_from_this(), generation = watcher.generation, isRead] {
            auto self = weak.lock();
            if (!self || self->_watcher->generation != generation) return;
            (isRead ? self->_watcher->readPending : self->_watcher->writePending) = false;
            self->IoStep(isRead);
        };
        if (readyNow) {
            boost::asio::post(_context, std::move(step));
        } else {
            watcher.descriptor->async_wait(isRead ? boost::asio::posix::stream_descriptor::wait_read
                                                  : boost::asio::posix::stream_descriptor::wait_write,
                                           [step = std::move(step)](const boost::system::error_code& error) {
                                               if (!error) step();
                                           });
        }
    };
    arm(true, (ready.revents & (POLLIN | POLLERR | POLLHUP)) != 0);
    if (wantWrite) arm(false, (ready.revents & (POLLOUT | POLLERR | POLLHUP)) != 0);
}

void MosquittoConnection::Fail(const MqttError& error) {
    if (_failed || _closed) return;
    if (TryNextAddress(error.message)) return;
    _failed = true;
    _connected = false;
    _watcher->Drop();
    if (_handlers.error) _handlers.error(error);
}

void MosquittoConnection::ReportLater(const MqttError& error) {
    boost::asio::post(_context, [weak = weak_from_this(), error] {
        if (auto self = weak.lock()) self->Fail(error);
    });
}

void MosquittoConnection::OnConnect(struct mosquitto*, void* self, int returnCode) {
    auto* connection = static_cast<MosquittoConnection*>(self);
    if (connection->_closed) return;
    connection->_answered = true;
    connection->_watcher->attempt.cancel();
    if (returnCode == 0) connection->_connected = true;
    connection->Guarded("CONNACK", [&] {
        if (connection->_handlers.connAck) connection->_handlers.connAck(returnCode);
    });
}

void MosquittoConnection::OnDisconnect(struct mosquitto*, void* self, int result) {
    const int systemError = errno;
    auto* connection = static_cast<MosquittoConnection*>(self);
    connection->_connected = false;
    if (result == MOSQ_ERR_SUCCESS || connection->_closed) return;
    connection->Guarded("error", [&] { connection->Fail(MqttErrorFromMosquitto(result, systemError)); });
}

void MosquittoConnection::OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message) {
    auto* connection = static_cast<MosquittoConnection*>(self);
    if (connection->_closed || message == nullptr) return;
    Message received;
    received.qos = message->qos;
    received.retained = message->retain;
    received.packetId = message->mid;
    received.topic = message->topic != nullptr ? message->topic : "";
    if (message->payload != nullptr && message->payloadlen > 0) {
        received.payload = std::string_view(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    }
    connection->Guarded("PUBLISH", [&] {
        if (connection->_handlers.publish) connection->_handlers.publish(received);
    });
}

void MosquittoConnection::OnSubscribe(struct mosquitto*, void* self, int packetId, int count, const int* granted) {
    auto* connection = static_cast<MosquittoConnection*>(self);
    if (connection->_closed) return;
    const std::vector<int> grantedQos(granted, granted + (granted != nullptr && count > 0 ? count : 0));
    connection->Guarded("SUBACK", [&] {
        if (connection->_handlers.subAck) connection->_handlers.subAck(packetId, grantedQos);
    });
}

}  // namespace Orvena::CORE
