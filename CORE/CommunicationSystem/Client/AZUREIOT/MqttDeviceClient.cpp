#include "CORE/CommunicationSystem/Client/AZUREIOT/MqttDeviceClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <mosquitto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <mutex>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/TlsTrust.h"
#include "Platform/AgentCommon/LogSanitizer.h"
#include "Platform/Windows/Net/NameResolver.h"

namespace Orvena::CORE {

namespace {

using Reason = IotHubConnectionStatusReason;

// The library names the server in the handshake by the host it connects to, here the address
// found for the hub's name: the handshake's start names it by that name instead, which the hub
// chooses its certificate by. Called before the first message of the handshake is made.
void NameTheServer(const SSL* ssl, int where, int) {
    if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
    const auto* name = static_cast<const std::string*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (name != nullptr) SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), name->c_str());
}

bool IsIpAddress(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Failures before the session stands: the broker could not be reached at all.
bool MeansNoNetwork(int systemError) {
    return systemError == ECONNREFUSED || systemError == ENETUNREACH || systemError == EHOSTUNREACH ||
           systemError == ETIMEDOUT;
}

}  // namespace

IotHubDeviceClientFactory MqttDeviceClient::Factory(std::optional<Endpoint> endpoint) {
    return [endpoint](const std::string& connectionString) -> std::unique_ptr<IotHubDeviceClient> {
        auto credentials = ParseDeviceConnectionString(connectionString);
        if (!credentials) return nullptr;
        Endpoint target = endpoint ? *endpoint : Endpoint{credentials->hostName, IotHubMqttSettings::kPort};
        return std::make_unique<MqttDeviceClient>(std::move(*credentials), std::move(target));
    };
}

MqttDeviceClient::MqttDeviceClient(IotHubDeviceCredentials credentials, Endpoint endpoint)
    : _credentials(std::move(credentials)), _endpoint(std::move(endpoint)) {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

MqttDeviceClient::~MqttDeviceClient() { Drop(); }

std::string MqttDeviceClient::UserName() const {
    return _credentials.hostName + "/" + _credentials.deviceId + "/?api-version=" + IotHubMqttSettings::kApiVersion;
}

bool MqttDeviceClient::SetOption(const std::string& name, const OptionValue& value) {
    if (name == "TrustedCerts" && std::holds_alternative<std::string>(value)) {
        _trustedCertificates = std::get<std::string>(value);
        return true;
    }
    if (name == "keepalive" && std::holds_alternative<std::int32_t>(value)) {
        _keepAliveSeconds = std::get<std::int32_t>(value);
        return true;
    }
    // Tracing of the protocol is not offered: it would write the token into the log.
    return name == "logtrace" && std::holds_alternative<bool>(value);
}

bool MqttDeviceClient::SetRetryPolicy(IotHubRetryPolicy, std::uint32_t timeoutLimitSeconds) {
    _retryLimit = std::chrono::seconds(timeoutLimitSeconds);
    return true;
}

bool MqttDeviceClient::SetMessageCallback(MessageCallback callback) {
    _onMessage = std::move(callback);
    return true;
}

bool MqttDeviceClient::SetConnectionStatusCallback(ConnectionStatusCallback callback) {
    _onStatus = std::move(callback);
    return true;
}

void MqttDeviceClient::Report(IotHubConnectionStatus status, IotHubConnectionStatusReason reason) {
    if (_onStatus) _onStatus(status, reason);
}

SSL_CTX* MqttDeviceClient::MakeTlsContext() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) return nullptr;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    bool trusted = false;
    if (_trustedCertificates) {
        // Exactly the given certificates, nothing of the machine's trust.
        X509_STORE* store = X509_STORE_new();
        BIO* text = BIO_new_mem_buf(_trustedCertificates->data(), static_cast<int>(_trustedCertificates->size()));
        while (X509* certificate = PEM_read_bio_X509(text, nullptr, nullptr, nullptr)) {
            trusted = X509_STORE_add_cert(store, certificate) == 1 || trusted;
            X509_free(certificate);
        }
        BIO_free(text);
        SSL_CTX_set_cert_store(context, store);
    } else {
        trusted = Common::LoadAgentTrust(context);
    }
    X509_VERIFY_PARAM* parameters = SSL_CTX_get0_param(context);
    const bool named = IsIpAddress(_endpoint.host) ? X509_VERIFY_PARAM_set1_ip_asc(parameters, _endpoint.host.c_str()) == 1
                                                   : X509_VERIFY_PARAM_set1_host(parameters, _endpoint.host.c_str(), 0) == 1;
    if (!IsIpAddress(_endpoint.host)) {
        SSL_CTX_set_app_data(context, &_endpoint.host);
        SSL_CTX_set_info_callback(context, &NameTheServer);
    }
    if (!trusted || !named) {
        LOG_ERR(boost::format("IoT Hub: no usable TLS trust for %1%") % _endpoint.host);
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

void MqttDeviceClient::Connect() {
    _failedThisConnection = false;
    _sessionUp = false;
    _answered = false;
    _moveOn = false;
    _addresses.clear();
    _nextAddress = 0;
    _tls = MakeTlsContext();
    _mosquitto = mosquitto_new(_credentials.deviceId.c_str(), false, this);
    if (_tls == nullptr || _mosquitto == nullptr) {
        Failed(Reason::CommunicationError);
        return;
    }
    mosquitto_int_option(_mosquitto, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(_mosquitto, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_void_option(_mosquitto, MOSQ_OPT_SSL_CTX, _tls);
    mosquitto_int_option(_mosquitto, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    mosquitto_connect_callback_set(_mosquitto, &MqttDeviceClient::OnConnect);
    mosquitto_disconnect_callback_set(_mosquitto, &MqttDeviceClient::OnDisconnect);
    mosquitto_message_callback_set(_mosquitto, &MqttDeviceClient::OnMessage);

    const auto now = Platform::GetClock().Now();
    const auto expiry =
        std::chrono::duration_cast<std::chrono::seconds>((now + IotHubMqttSettings::kTokenLifetime).time_since_epoch());
    std::string token;
    try {
        token = MakeSasToken(_credentials, expiry.count());
    } catch (const std::exception&) {
        Failed(Reason::BadCredential);
        return;
    }
    _renewAt = Platform::GetClock().SteadyNow() + IotHubMqttSettings::kTokenLifetime - IotHubMqttSettings::kTokenRenewalMargin;
    _connectDeadline = Platform::GetClock().SteadyNow() + IotHubMqttSettings::kConnectTimeout;
    mosquitto_username_pw_set(_mosquitto, UserName().c_str(), token.c_str());
    // The library would look the hub's name up itself, blocking DoWork's caller for as long as
    // the name servers take: the process's resolver looks it up instead (AwaitLookup), within
    // the connection's limit, and the library is handed each address found in turn
    // (ConnectToNext). The certificate is still checked against the name (MakeTlsContext), and
    // the handshake names the server so.
    if (IsIpAddress(_endpoint.host)) {
        _addressDeadline = _connectDeadline;
        ConnectTo(_endpoint.host);
    } else {
        _lookup = Platform::NameResolver::Start(_endpoint.host);
    }
}

void MqttDeviceClient::AwaitLookup() {
    if (!_lookup->Ended()) {
        if (Platform::GetClock().SteadyNow() >= _connectDeadline) {
            _lookup.reset();
            Failed(Reason::NoNetwork);
        }
        return;
    }
    const Platform::ResolvedName found = _lookup->Result();
    _lookup.reset();
    if (found.status != Platform::ResolvedName::Status::Found) {
        Failed(Reason::NoNetwork);
        return;
    }
    _addresses = found.addresses;
    _nextAddress = 0;
    ConnectToNext();
}

// Every address of the hub's name, in the resolver's order (the system's): each has its share
// of what is left of the connection's limit, and the next is tried when one is refused or the hub
// has not answered there within its share.
void MqttDeviceClient::ConnectToNext() {
    const auto now = Platform::GetClock().SteadyNow();
    const auto left = _addresses.size() - _nextAddress;
    _addressDeadline = now + (std::max(_connectDeadline, now) - now) / static_cast<int>(left);
    ConnectTo(_addresses.at(_nextAddress++));
}

bool MqttDeviceClient::MoveOn(const std::string& why) {
    if (_sessionUp || _answered || _nextAddress >= _addresses.size()) return false;
    // One line names the address left and why.
    LOG_WRN(boost::format("IoT Hub %1%: its address %2% was left (%3%); trying %4%") % _endpoint.host %
            _addresses.at(_nextAddress - 1) % why % _addresses.at(_nextAddress));
    // Not from within the library's callbacks: DoWork connects to the next address.
    _moveOn = true;
    return true;
}

void MqttDeviceClient::ConnectTo(const std::string& address) {
    errno = 0;
    const int result = mosquitto_connect_async(_mosquitto, address.c_str(), _endpoint.port, _keepAliveSeconds);
    const int systemError = errno;
    // The library opens its socket without close-on-exec: a program the service starts must
    // not hold the hub connection.
    if (const int fd = mosquitto_socket(_mosquitto); fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (result != MOSQ_ERR_SUCCESS) {
        Failed(result == MOSQ_ERR_EAI || MeansNoNetwork(systemError) ? Reason::NoNetwork : Reason::CommunicationError);
    }
}

void MqttDeviceClient::Drop() {
    _lookup.reset();
    if (_mosquitto != nullptr) {
        mosquitto_disconnect(_mosquitto);
        mosquitto_destroy(_mosquitto);
        _mosquitto = nullptr;
    }
    if (_tls != nullptr) {
        SSL_CTX_free(_tls);
        _tls = nullptr;
    }
    _sessionUp = false;
    _dropRequested = false;
}

void MqttDeviceClient::Failed(IotHubConnectionStatusReason reason, const std::string& why) {
    if (_failedThisConnection || _moveOn) return;
    if (MoveOn(why)) return;
    _failedThisConnection = true;
    _sessionUp = false;
    _dropRequested = true;
    const auto now = Platform::GetClock().SteadyNow();
    if (!_failingSince) _failingSince = now;
    if (now - *_failingSince >= _retryLimit) {
        _gaveUp = true;
        Report(IotHubConnectionStatus::Unauthenticated, Reason::RetryExpired);
        return;
    }
    Report(IotHubConnectionStatus::Unauthenticated, reason);
    const auto doubled = IotHubMqttSettings::kFirstRetryDelay * (1LL << std::min(_attempt, 16));
    const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min<std::chrono::seconds>(doubled, IotHubMqttSettings::kLongestRetryDelay));
    std::uniform_int_distribution<std::int64_t> jitter(longest.count() / 2, longest.count());
    ++_attempt;
    _nextAttempt = now + std::chrono::milliseconds(jitter(_random));
}

void MqttDeviceClient::DoWork() {
    if (_mosquitto == nullptr) {
        if (_gaveUp || Platform::GetClock().SteadyNow() < _nextAttempt) return;
        Connect();
    }
    if (_mosquitto != nullptr && !_dropRequested && _lookup) AwaitLookup();
    if (_mosquitto != nullptr && !_dropRequested && _moveOn) {
        _moveOn = false;
        ConnectToNext();
    }
    if (_mosquitto != nullptr && !_dropRequested && !_lookup && !_sessionUp) CheckConnecting();
    if (_mosquitto != nullptr && !_dropRequested && !_lookup) {
        errno = 0;
        const int result = mosquitto_loop(_mosquitto, 0, 64);
        const int systemError = errno;
        if (result != MOSQ_ERR_SUCCESS && result != MOSQ_ERR_NO_CONN) {
            if (result == MOSQ_ERR_KEEPALIVE) {
                Failed(Reason::NoPingResponse);
            } else if (!_sessionUp && (result == MOSQ_ERR_EAI || MeansNoNetwork(systemError))) {
                Failed(Reason::NoNetwork);
            } else {
                Failed(Reason::CommunicationError);
            }
        }
    }
    if (_sessionUp && Platform::GetClock().SteadyNow() >= _renewAt) {
        // The hub drops a session whose token ran out: come back at once with a new one.
        Report(IotHubConnectionStatus::Unauthenticated, Reason::ExpiredSasToken);
        Drop();
        _nextAttempt = {};
        return;
    }
    if (_dropRequested) Drop();
}

void MqttDeviceClient::CheckConnecting() {
    // The library keeps retrying the TLS handshake on a socket whose connection was refused
    // (the handshake's read consumes the socket error), and waits without limit for a broker
    // that accepts and stays silent: both are seen here.
    const int fd = mosquitto_socket(_mosquitto);
    int socketError = 0;
    socklen_t length = sizeof socketError;
    pollfd state{fd, POLLOUT, 0};
    if (fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &length) == 0 && socketError != 0) {
        Failed(MeansNoNetwork(socketError) ? Reason::NoNetwork : Reason::CommunicationError, std::strerror(socketError));
    } else if (fd >= 0 && ::poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR)) != 0) {
        // Closed before the session stood: nobody took the connection.
        Failed(Reason::NoNetwork, "closed before the session stood");
    } else if (Platform::GetClock().SteadyNow() >= _addressDeadline) {
        // The address's share of the limit (all of it for the last one) passed.
        Failed(Reason::CommunicationError, "no answer within its share of the connection's limit");
    }
}

void MqttDeviceClient::OnConnect(struct mosquitto* client, void* self, int returnCode) {
    auto* device = static_cast<MqttDeviceClient*>(self);
    device->_answered = true;
    if (returnCode == 0) {
        device->_sessionUp = true;
        device->_attempt = 0;
        device->_failingSince.reset();
        const std::string topic = "devices/" + device->_credentials.deviceId + "/messages/devicebound/#";
        mosquitto_subscribe(client, nullptr, topic.c_str(), 1);
        device->Report(IotHubConnectionStatus::Authenticated, Reason::ConnectionOk);
        return;
    }
    // 4 and 5: the broker refused the user name and token.
    device->Failed(returnCode == 4 || returnCode == 5 ? Reason::BadCredential : Reason::CommunicationError);
}

void MqttDeviceClient::OnDisconnect(struct mosquitto*, void* self, int result) {
    const int systemError = errno;
    auto* device = static_cast<MqttDeviceClient*>(self);
    if (result == MOSQ_ERR_SUCCESS) return;
    if (result == MOSQ_ERR_KEEPALIVE) {
        device->Failed(Reason::NoPingResponse);
    } else if (!device->_sessionUp && MeansNoNetwork(systemError)) {
        device->Failed(Reason::NoNetwork);
    } else {
        // A broken connection or a TLS handshake that failed.
        device->Failed(Reason::CommunicationError);
    }
}

void MqttDeviceClient::OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message) {
    auto* device = static_cast<MqttDeviceClient*>(self);
    if (!device->_onMessage || message == nullptr) return;
    IotHubMessage received;
    if (message->payload != nullptr || message->payloadlen == 0) {
        received.body = std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    }
    // MQTT has no abandon: the broker's delivery stands whatever the disposition says.
    try {
        device->_onMessage(received);
    } catch (const std::exception& e) {
        LOG_ERR(boost::format("IoT Hub: message handler failed: %1%") % Common::LogSanitizer::Excerpt(e.what()));
    }
}

}  // namespace Orvena::CORE
