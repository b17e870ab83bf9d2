#include "CORE/CommunicationSystem/Client/HTTP/CommunicationNodeRestClient.h"

#include "Platform/Asio/BoostAsio.h"

#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/format.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "Base/Common/LogMessage.h"
#include "Base/Common/TimePoint.h"
#include "CORE/CommunicationSystem/Client/HTTP/UrlHandler.h"
#include "Platform/AgentCommon/BoundedJson.h"
#include "Platform/AgentCommon/JsonLimits.h"
#include "Platform/AgentCommon/LogSanitizer.h"
#include "Platform/AgentCommon/MemoryRelease.h"
#include "Platform/AgentCommon/LogThrottle.h"
#include "Platform/AgentCommon/MessageSerializer.h"
#include "Platform/AgentCommon/StringFunctions.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/AgentCommon/TimedMutexInfo.h"
#include "Platform/AgentCommon/TlsTrust.h"
#include "Platform/AgentCommon/TransferLimits.h"
#include "Platform/Windows/Net/AddressConnect.h"
#include "Platform/Windows/Net/NameResolver.h"

namespace Orvena::CORE {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::format;
using boost::property_tree::ptree;
using Common::Logger;

namespace {

const std::string kUserAgent = "Boost.Beast/330";
const std::string kTenantAliasHeader = "X-ORVENA-TENANT-ALIAS";
const std::string kAgentVersionHeader = "X_ORVENA_AGENT_VERSION";
// Forward secrecy and authenticated encryption only, for TLS 1.2 and below.
const char* const kCipherList = "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL:!MD5:!DSS:!CBC";
const std::string kBoundaryPrefix = "------OrvenaHTTPBoundary";
const std::string kUploadAccept = "application/json, text/javascript, */*; q=0.01";
const std::string kUploadOperation = "UploadFile";
const std::string kAgentDataExtension = ".zipcore";
const std::string kGetAgentVersionOperation = "GetAgentVersion";
// Answers are held whole in memory; a node never sends more than this.
constexpr std::uint64_t kResponseBodyLimit = Common::JsonLimits::kNodeAnswer.bytes;
// An upload reads its file from disk in pieces of this size: large enough that the per-write
// overhead does not show beside the copy, small enough that a 150 MiB upload stays small.
constexpr std::uint64_t kUploadPieceBytes = 256 * 1024;

// What Failure() says of an exchange that the agent's stop ended.
const std::string kEndedByStop = "the agent stops";

// How much of a node's unreadable header value a failure message quotes.
constexpr std::size_t kQuotedHeaderChars = 32;

// A node's header text as a message quotes it: cut short, and only printable characters, so an
// odd answer cannot flood or break the log line.
std::string QuotedHeaderText(const std::string& text) {
    std::string quoted;
    for (const char c : text.substr(0, kQuotedHeaderChars)) quoted += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (text.size() > kQuotedHeaderChars) quoted += "...";
    return "\"" + quoted + "\"";
}

// The file size of a Content-Disposition "size=" piece: decimal digits only. The standard
// text-to-number rules would take "-1" as the largest number (read back as -1), skip blanks and a
// sign and stop at the first other character ("0x10" as 0), and a size so read would only be found
// wrong after the download. A size that is not digits only, or too large, says nothing reliable
// about the file: the exception ends the file information and names what failed, for the caller's
// failure path and its log.
std::int64_t FileSizeFromHeader(const std::string& text) {
    const bool digitsOnly =
        !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digitsOnly) {
        throw std::invalid_argument("The node's file information has a size that is not a number of bytes in digits: " +
                                    QuotedHeaderText(text));
    }
    try {
        const unsigned long long size = std::stoull(text);
        if (size > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) throw std::out_of_range(text);
        return static_cast<std::int64_t>(size);
    } catch (const std::out_of_range&) {
        throw std::out_of_range("The node's file information has a size too large for 64 bits: " + QuotedHeaderText(text));
    }
}

// Why a node's answer is refused before it is parsed; none when it is within the bound.
std::optional<std::string> BoundRefusal(const std::string& body) {
    try {
        Common::CheckJsonBound(body, Common::JsonLimits::kNodeAnswer);
    } catch (const std::runtime_error& refusal) {
        return std::string(refusal.what());
    }
    return std::nullopt;
}

// The TLS context is configured before the stream is made over it: a stream takes its cipher
// list and options from the context when it is created.
ssl::context MakeTlsContext(const UrlHandler& url) {
    ssl::context context(ssl::context::tls);
    context.set_options(ssl::context::no_compression);
    if (url.IsSecure()) {
        if (!Common::LoadAgentTrust(context.native_handle())) {
            throw boost::system::system_error(
                boost::system::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()),
                "set_default_verify_paths");
        }
        if (SSL_CTX_set_cipher_list(context.native_handle(), kCipherList) != 1) {
            throw boost::system::system_error(
                boost::system::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()),
                "set_cipher_list");
        }
    }
    return context;
}

// The JSON text of a request body: every value a string, keys in the tree's order, no line feed.
std::string CompactJson(const ptree& tree) {
    std::ostringstream stream;
    boost::property_tree::write_json(stream, tree, false);
    std::string text = stream.str();
    std::erase(text, '\n');
    return text;
}

std::string IndentedJson(const ptree& tree) {
    std::ostringstream stream;
    boost::property_tree::write_json(stream, tree, true);
    return stream.str();
}

std::mutex gTestNameLookupMutex;
NameLookup gTestNameLookup;

NameLookup TestNameLookup() {
    std::lock_guard lock(gTestNameLookupMutex);
    return gTestNameLookup;
}

// A lookup by a test's replacement of the resolver: it runs on a thread of its own, which it may
// hold for as long as the test wants; its asker waits on `ended`, and may leave.
struct ReplacedLookup {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::vector<std::string> addresses;
};

}  // namespace

void SetNameLookupForTests(NameLookup lookup) {
    std::lock_guard lock(gTestNameLookupMutex);
    gTestNameLookup = std::move(lookup);
}

struct CommunicationNodeRestClient::Impl {
    Impl(std::string url, std::string tenantAlias, CommunicationNodeLimits limits)
        : _tenantAlias(std::move(tenantAlias)),
          _urlHandler(url),
          _tlsContext(MakeTlsContext(_urlHandler)),
          _tlsStream(_io, _tlsContext),
          _limits(limits),
          _stop(Common::TimedMutexInfo::GetHttpMutex()->StopToken()) {
        _request.version(11);
        _response.version(11);
        _response.result(http::status::ok);
        if (_urlHandler.IsSecure()) _tlsStream.set_verify_mode(ssl::verify_peer);
    }

    std::string _tenantAlias;
    asio::io_context _io;
    tcp::socket _socket{_io};
    UrlHandler _urlHandler;
    ssl::context _tlsContext;
    ssl::stream<tcp::socket> _tlsStream;
    http::request<http::string_body> _request;
    http::response<http::string_body> _response;
    std::optional<http::response_parser<http::empty_body>> _headerParser{std::in_place};
    ptree _requestBody;
    http::verb _method = http::verb::get;
    // Of the last answer read; 0 while none was.
    unsigned _answerStatus = 0;
    // The last 200 answer's body as read, once; empty when none was taken.
    std::optional<nlohmann::ordered_json> _answerJson;
    bool _logRequest = true;
    // Whether the last answer's body was past what is read of one (its status is _answerStatus).
    bool _answerPastLimit = false;
    // A caller that tells a failed exchange in its own words keeps the client's lines about it at
    // the debug level; `_failure` holds what failed first, for that caller.
    bool _callerTellsFailures = false;
    std::string _failure;
    std::function<void()> _deprovisionCallback;
    CommunicationNodeLimits _limits;
    beast::flat_buffer _buffer;

    tcp::socket& Socket() { return _urlHandler.IsSecure() ? _tlsStream.next_layer() : _socket; }

    // What fails after the agent's stop ended the exchange is the stop's doing, not the node's:
    // the exchange's end is told once (EndedByStop), its failing steps at the debug level.
    Logger::Level FaultLevel() const { return _callerTellsFailures || _stopped ? Logger::Debug : Logger::Error; }
    void NoteFailure(const std::string& what) {
        if (_failure.empty()) _failure = what;
    }
    // The operation the exchange serves, as the stop's line names it.
    std::string _exchangeName;
    bool _stopped = false;
    // Whether the TLS handshake was begun on the connection: only then is there a session to end.
    bool _tlsBegun = false;
    // Whether the last connection failed in the node's name lookup: it ended in an error or was
    // not done within its limit (not when the agent's stop left it).
    bool _nameUnresolved = false;
    void EndedByStop() {
        NoteFailure(kEndedByStop);
        if (_stopped) return;
        _stopped = true;
        // Not a failure. A caller that tells its exchange's end says it itself, once: the failure
        // noted above is what it reads.
        if (_callerTellsFailures) return;
        LOG_INF(format("The %1%exchange with node %2% ended: the agent stops") %
                (_exchangeName.empty() ? std::string() : _exchangeName + " ") % _urlHandler.Url());
    }

    // Why the last step that did not end by itself was cut short.
    enum class Cut { None, StepLimit, Deadline, Stop };
    Cut _cut = Cut::None;
    // The whole exchange's deadline, on the agent's clock; set when the exchange starts.
    std::optional<Common::TransferLimits::Deadline> _deadline;
    // The agent's stop: it ends the exchange under way.
    std::stop_token _stop;

    // Whether the deadline is an upload's, which allows for sending the file on top of the
    // exchange's own: its line says so.
    bool _uploadDeadline = false;
    void StartDeadline(std::chrono::milliseconds length) {
        _deadline.emplace(length);
        _uploadDeadline = false;
    }
    void StartUploadDeadline() {
        _deadline.emplace(_limits.write + _limits.whole);
        _uploadDeadline = true;
    }
    // The exchange's deadline passed (in its connection or in any step after): noted for the caller
    // and told in one line naming what the deadline allows for.
    void TellDeadlinePassed() {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(_deadline->Length()).count();
        NoteFailure((format("the exchange passed its deadline of %1% s") % seconds).str());
        ORV_LOG(FaultLevel(),
                format("The exchange with the node %1% passed its deadline of %2% s on the whole exchange "
                       "(%3%): it is given up") %
                    _urlHandler.Host() % seconds % DeadlineBasis());
    }
    // What the deadline's length allows for, as its line says it when it passes.
    std::string DeadlineBasis() const {
        const auto seconds = [](std::chrono::milliseconds length) {
            return std::chrono::duration_cast<std::chrono::seconds>(length).count();
        };
        if (_uploadDeadline) {
            return (format("%1% s to send the file and %2% s for the rest of the exchange") % seconds(_limits.write) %
                    seconds(_limits.whole))
                .str();
        }
        return (format("its answer may hold %1% bytes, at no less than %2% bytes a second") % kResponseBodyLimit %
                Common::TransferLimits::kFloorBytesPerSecond)
            .str();
    }

    // Runs the I/O context until `done`, for at most `limit` of real time (the step's stall
    // limit), the exchange's deadline on the agent's clock and the agent's stop, whichever comes
    // first; false (with the cause in _cut) when the step was cut short. The context runs in
    // slices, so that a stop or a deadline is seen within one.
    bool RunUntil(const bool& done, std::chrono::milliseconds limit) {
        const auto stepEnd = std::chrono::steady_clock::now() + limit;
        _cut = Cut::None;
        while (!done) {
            if (_stop.stop_requested()) {
                _cut = Cut::Stop;
                return false;
            }
            auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(Common::TransferLimits::kCheckInterval);
            const auto realNow = std::chrono::steady_clock::now();
            if (_deadline) {
                if (_deadline->Passed()) {
                    _cut = Cut::Deadline;
                    return false;
                }
                slice = std::min(slice, _deadline->RealTimeLeft());
            }
            if (realNow >= stepEnd) {
                _cut = Cut::StepLimit;
                return false;
            }
            slice = std::min(slice, std::chrono::duration_cast<std::chrono::nanoseconds>(stepEnd - realNow));
            _io.restart();
            _io.run_for(std::max(slice, std::chrono::nanoseconds(std::chrono::milliseconds(1))));
        }
        return true;
    }

    // Starts one asynchronous step and runs it (RunUntil). A step cut short ends the connection
    // and is reported as timed out, or as aborted when the agent stops.
    template <typename Start>
    boost::system::error_code RunStep(Start start, std::chrono::milliseconds limit) {
        boost::system::error_code result;
        bool done = false;
        start([&](boost::system::error_code error, auto&&...) {
            result = error;
            done = true;
        });
        if (!RunUntil(done, limit)) {
            // Closed, not only cancelled: a node that still sends would have a composed read
            // start its next piece after a cancel, and the drain below would wait on it. The
            // exchange is over either way.
            boost::system::error_code ignored;
            Socket().close(ignored);
            _io.restart();
            _io.run();
            result = _cut == Cut::Stop ? asio::error::operation_aborted : asio::error::timed_out;
            if (_cut == Cut::Deadline) {
                TellDeadlinePassed();
            } else if (_cut == Cut::Stop) {
                EndedByStop();
            }
        }
        return result;
    }

    // The peer must present a certificate for the host the URL names (a DNS name or an address).
    void ExpectPeer(const std::string& host) {
        SSL* ssl = _tlsStream.native_handle();
        boost::system::error_code error;
        asio::ip::make_address(host, error);
        const int ok = error ? SSL_set1_host(ssl, host.c_str())
                             : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
        if (ok != 1) {
            throw boost::system::system_error(
                boost::system::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()),
                "expected host");
        }
    }

    std::vector<tcp::endpoint> Resolve(const std::string& host, std::uint16_t port, boost::system::error_code& error);
    boost::system::error_code Connect(const std::vector<tcp::endpoint>& endpoints);
    bool OpenConnection();
    bool FinalizeConnection();
    void CloseSocket();
    std::string BuildTarget(const std::string& path) const;
    void PrepareRequest(const std::string& target);
    void AddAgentHeaders(http::fields& fields) const;
    bool ProcessRequest(const std::string& label);
    boost::system::error_code WriteStep(const std::vector<asio::const_buffer>& buffers,
                                        std::chrono::steady_clock::time_point deadline);
    bool WriteUpload(http::request<http::empty_body>& header, const std::string& head, std::istream& file,
                     std::uint64_t fileSize, const std::string& tail);
    bool ProcessResponse();
    bool SendRequest(const Common::IRestRequest& request, Common::IRestResponse& response, const std::string& path,
                     const std::string& operation);
    void ReadContentDisposition(const std::string& value, Common::FileInformationResponseInfo& result);
};

// A host given as an address needs no lookup. A name is looked up by the process's resolver, and
// the exchange waits for it only until the connection's limit, its deadline or the agent's stop;
// a lookup left so is cancelled, and holds nothing another lookup needs.
std::vector<tcp::endpoint> CommunicationNodeRestClient::Impl::Resolve(const std::string& host, std::uint16_t port,
                                                                      boost::system::error_code& error) {
    _cut = Cut::None;
    boost::system::error_code notAddress;
    const auto address = asio::ip::make_address(host, notAddress);
    if (!notAddress) {
        error.clear();
        return {tcp::endpoint(address, port)};
    }
    std::unique_ptr<Platform::NameResolution> lookup;
    std::shared_ptr<ReplacedLookup> replaced;
    if (NameLookup test = TestNameLookup()) {
        replaced = std::make_shared<ReplacedLookup>();
        std::thread([replaced, test, host] {
            std::vector<std::string> found;
            try {
                found = test(host);
            } catch (const std::exception&) {
            }
            std::lock_guard lock(replaced->mutex);
            replaced->addresses = std::move(found);
            replaced->done = true;
            replaced->ended.notify_all();
        }).detach();
    } else {
        lookup = Platform::NameResolver::Start(host);
    }
    const auto ended = [&] {
        if (lookup) return lookup->Ended();
        std::lock_guard lock(replaced->mutex);
        return replaced->done;
    };

    const auto stepEnd = std::chrono::steady_clock::now() + _limits.connect;
    while (!ended()) {
        if (_stop.stop_requested()) {
            _cut = Cut::Stop;
        } else if (_deadline && _deadline->Passed()) {
            _cut = Cut::Deadline;
        } else if (std::chrono::steady_clock::now() >= stepEnd) {
            _cut = Cut::StepLimit;
        }
        if (_cut != Cut::None) break;
        // In slices: the deadline is on the agent's clock, which the real one does not tell.
        const auto sliceEnd = std::min(std::chrono::steady_clock::now() + Common::TransferLimits::kCheckInterval, stepEnd);
        if (lookup) {
            lookup->WaitUntil(sliceEnd, _stop);
        } else {
            std::unique_lock lock(replaced->mutex);
            replaced->ended.wait_until(lock, sliceEnd, [&] { return replaced->done; });
        }
    }
    if (_cut != Cut::None) {
        if (lookup) lookup->Leave();
        _nameUnresolved = _cut != Cut::Stop;
    }
    if (_cut == Cut::Stop) {
        EndedByStop();
        error = asio::error::operation_aborted;
        return {};
    }
    if (_cut != Cut::None) {
        const auto waited = _cut == Cut::Deadline ? _deadline->Length() : _limits.connect;
        NoteFailure((format("the node's name was not resolved within %1% s") %
                     std::chrono::duration_cast<std::chrono::seconds>(waited).count())
                        .str());
        error = asio::error::timed_out;
        return {};
    }
    std::vector<std::string> addresses;
    if (lookup) {
        const Platform::ResolvedName result = lookup->Result();
        addresses = result.addresses;
        if (result.status == Platform::ResolvedName::Status::Failed) error = asio::error::host_not_found_try_again;
    } else {
        std::lock_guard lock(replaced->mutex);
        addresses = replaced->addresses;
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& text : addresses) {
        boost::system::error_code bad;
        const auto found = asio::ip::make_address(text, bad);
        if (!bad) endpoints.emplace_back(found, port);
    }
    if (endpoints.empty() && !error) error = asio::error::host_not_found;
    if (!endpoints.empty()) error.clear();
    _nameUnresolved = static_cast<bool>(error);
    return endpoints;
}

// Every address of the node, in the resolver's order, each with its share of the connection's
// limit (Platform::ConnectToFirstAnswering): an address that does not answer holds the others
// back by a moment only, and one line names each address left and why. Bounded as a step is:
// the connection's limit, the exchange's deadline, the agent's stop.
boost::system::error_code CommunicationNodeRestClient::Impl::Connect(const std::vector<tcp::endpoint>& endpoints) {
    _cut = Cut::None;
    Platform::AddressConnectRequest request;
    for (const auto& endpoint : endpoints) request.addresses.push_back(endpoint.address().to_string());
    request.port = endpoints.empty() ? 0 : endpoints.front().port();
    request.until = std::chrono::steady_clock::now() + _limits.connect;
    request.stop = _stop;
    // The deadline is on the agent's clock, which the real one does not tell: asked at each slice.
    request.keepWaiting = [this] { return !(_deadline && _deadline->Passed()); };
    const std::string host = _urlHandler.Host();
    request.onLeft = [&](const std::string& address, const std::string& why) {
        ORV_LOG(_stopped || _callerTellsFailures ? Logger::Debug : Logger::Warning,
                format("The node %1%: its address %2% was left (%3%)") % host % address % why);
    };
    const Platform::AddressConnectOutcome outcome = Platform::ConnectToFirstAnswering(request);
    if (outcome.end == Platform::AddressConnectOutcome::End::Connected) {
        boost::system::error_code error;
        const bool v6 = outcome.address.find(':') != std::string::npos;
        Socket().assign(v6 ? tcp::v6() : tcp::v4(), outcome.socket, error);
        if (error) ::close(outcome.socket);
        return error;
    }
    if (outcome.end == Platform::AddressConnectOutcome::End::Left) {
        if (_stop.stop_requested()) {
            _cut = Cut::Stop;
            EndedByStop();
            return asio::error::operation_aborted;
        }
        _cut = Cut::Deadline;
        TellDeadlinePassed();
        return asio::error::timed_out;
    }
    if (outcome.end == Platform::AddressConnectOutcome::End::TimedOut) {
        _cut = Cut::StepLimit;
        return asio::error::timed_out;
    }
    return boost::system::error_code(outcome.error, boost::system::system_category());
}

bool CommunicationNodeRestClient::Impl::OpenConnection() {
    LOG_ENTER(Logger::Detail);
    _failure.clear();
    _nameUnresolved = false;
    bool result = true;
    boost::system::error_code error;
    FinalizeConnection();
    StartDeadline(_limits.whole);
    try {
        const std::string host = Common::URIHandler::RemoveBrackets(_urlHandler.Host());
        const auto endpoints = Resolve(host, _urlHandler.Port(), error);
        if (error) {
            if (_cut != Cut::Stop) {
                NoteFailure("the node's name could not be resolved: " + error.message());
                ORV_LOG(FaultLevel(), format("Resolve failed: %1%") % error.message());
            }
            LOG_EXIT(Logger::Detail);
            return false;
        }
        LOG_INF(format("About to connect to: %1%:%2%") % _urlHandler.Host() % _urlHandler.Port());
        if (_urlHandler.IsSecure()) {
            error = Connect(endpoints);
            if (error) {
                result = false;
                FinalizeConnection();
                ORV_LOG(FaultLevel(), format("Connection time out or error: %1%") % error.message());
            } else {
                if (SSL_set_tlsext_host_name(_tlsStream.native_handle(), _urlHandler.Host().c_str()) != 1) {
                    FinalizeConnection();
                    throw boost::system::system_error(
                        boost::system::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()));
                }
                ExpectPeer(host);
                _tlsBegun = true;
                error = RunStep([&](auto handler) { _tlsStream.async_handshake(ssl::stream_base::client, handler); },
                                _limits.handshake);
                if (error) {
                    result = false;
                    ORV_LOG(FaultLevel(), format("handshake time out or error: %1%") % error.message());
                    FinalizeConnection();
                }
            }
        } else {
            error = Connect(endpoints);
            if (error) {
                result = false;
                FinalizeConnection();
                ORV_LOG(FaultLevel(), format("Connection time out or error: %1%") % error.message());
            }
        }
    } catch (const std::exception& e) {
        NoteFailure(std::string("no connection: ") + e.what());
        ORV_LOG(FaultLevel(), format("Connection Failed %1%") % e.what());
        result = false;
    }
    if (error) {
        NoteFailure("no connection: " + error.message());
        ORV_LOG(FaultLevel(), format("Error opening connection: %1%") % error.message());
    }
    LOG_EXIT(Logger::Detail);
    return result;
}

void CommunicationNodeRestClient::Impl::CloseSocket() {
    tcp::socket& socket = Socket();
    boost::system::error_code error;
    socket.shutdown(tcp::socket::shutdown_both, error);
    if (error && error != asio::error::not_connected) LOG_WRN(format("TCP shutdown warning: %1%") % error.message());
    error.clear();
    socket.close(error);
    if (error) LOG_WRN(format("Socket close warning: %1%") % error.message());
}

bool CommunicationNodeRestClient::Impl::FinalizeConnection() {
    LOG_ENTER(Logger::Detail);
    LOG_DBG("Trying to finalize connection");
    bool result = true;
    try {
        if (_urlHandler.IsSecure()) {
            if (_tlsStream.next_layer().is_open() && !_tlsBegun) {
                // A connection that never began its TLS session has no session to end.
                CloseSocket();
            } else if (_tlsStream.next_layer().is_open()) {
                boost::system::error_code error;
                bool done = false;
                _tlsStream.async_shutdown([&](boost::system::error_code e) {
                    error = e;
                    done = true;
                });
                // A stop or a passed deadline leaves no time to say goodbye: the socket closes.
                if (RunUntil(done, _limits.shutdown)) {
                    if (error && error != asio::error::eof && error != ssl::error::stream_truncated) {
                        LOG_WRN(format("SSL shutdown warning: %1%") % error.message());
                    }
                    CloseSocket();
                } else {
                    if (_cut == Cut::StepLimit) LOG_WRN("SSL shutdown timed out");
                    CloseSocket();
                    // Let the abandoned shutdown finish on the closed socket before anything else runs.
                    _io.restart();
                    _io.run();
                    result = false;
                }
            }
        } else if (_socket.is_open()) {
            CloseSocket();
        }
    } catch (const std::exception& e) {
        LOG_ERR(format("Exception during connection finalization: %1%") % e.what());
        result = false;
    }
    LOG_EXIT(Logger::Detail);
    return result;
}

std::string CommunicationNodeRestClient::Impl::BuildTarget(const std::string& path) const {
    if (path == Common::AgentVersionPath) return (format("%1%%2%") % _urlHandler.Path() % path).str();
    return (format("%1%%2%%3%") % _urlHandler.Path() % Common::CommunicationNodePath % path).str();
}

void CommunicationNodeRestClient::Impl::AddAgentHeaders(http::fields& fields) const {
    fields.set(kTenantAliasHeader, _tenantAlias);
    fields.set(kAgentVersionHeader, Common::GetAgentVersion());
}

void CommunicationNodeRestClient::Impl::PrepareRequest(const std::string& target) {
    _request = http::request<http::string_body>(_method, target, 11);
    _request.set(http::field::host, _urlHandler.Host());
    _request.set(http::field::user_agent, kUserAgent);
    AddAgentHeaders(_request);
    if (!_requestBody.empty()) {
        _request.body() = CompactJson(_requestBody);
        _request.set(http::field::content_type, "application/json");
    }
    _request.prepare_payload();
    _headerParser.emplace();
    _headerParser->body_limit(boost::none);
    // The answer to a HEAD has no body, whatever length its header announces: without this the
    // parser holds the announced length against the empty body and fails on any real file.
    _headerParser->skip(_method == http::verb::head);
}

bool CommunicationNodeRestClient::Impl::ProcessRequest(const std::string& label) {
    LOG_DBG(format("Send the Request to the remote host %1%") % label);
    bool result = false;
    boost::system::error_code error;
    try {
        std::string remote;
        error = _urlHandler.IsSecure()
                    ? RunStep([&](auto handler) { http::async_write(_tlsStream, _request, handler); }, _limits.write)
                    : RunStep([&](auto handler) { http::async_write(_socket, _request, handler); }, _limits.write);
        if (!error) {
            remote = Socket().remote_endpoint().address().to_string();
            result = true;
        } else {
            ORV_LOG(FaultLevel(), format("Write time out or error: %1%") % error.message());
        }
        LOG_DBG(format("Socket: %1%") % remote);
    } catch (const std::exception& e) {
        NoteFailure(std::string("the request could not be sent: ") + e.what());
        ORV_LOG(FaultLevel(), format("Unable to ProcessRequest %1%") % e.what());
        result = false;
    }
    if (error) {
        NoteFailure("the request could not be sent: " + error.message());
        ORV_LOG(FaultLevel(), format("Error processing request: %1%") % error.message());
    }
    return result;
}

// Writes `buffers` whole, within what is left of the request's write limit.
boost::system::error_code CommunicationNodeRestClient::Impl::WriteStep(const std::vector<asio::const_buffer>& buffers,
                                                                       std::chrono::steady_clock::time_point deadline) {
    const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                  deadline - std::chrono::steady_clock::now()));
    return _urlHandler.IsSecure() ? RunStep([&](auto h) { asio::async_write(_tlsStream, buffers, h); }, left)
                                  : RunStep([&](auto h) { asio::async_write(_socket, buffers, h); }, left);
}

// Sends the header and the multipart body, reading the file part from disk piece by piece so
// that an upload of any size holds one piece in memory. The write limit covers the request
// whole, as for any other request. The header announced the file's size: a file that is
// shorter or longer now would put other bytes on the wire than announced, so the request is
// abandoned instead (the caller closes the connection and the node never sees a whole body).
bool CommunicationNodeRestClient::Impl::WriteUpload(http::request<http::empty_body>& header, const std::string& head,
                                                    std::istream& file, std::uint64_t fileSize, const std::string& tail) {
    LOG_DBG(format("Send the Request to the remote host %1%") % kUploadOperation);
    const auto deadline = std::chrono::steady_clock::now() + _limits.write;
    boost::system::error_code error;
    try {
        http::request_serializer<http::empty_body> serializer(header);
        error = _urlHandler.IsSecure()
                    ? RunStep([&](auto h) { http::async_write_header(_tlsStream, serializer, h); }, _limits.write)
                    : RunStep([&](auto h) { http::async_write_header(_socket, serializer, h); }, _limits.write);
        std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kUploadPieceBytes)));
        std::uint64_t left = fileSize;
        bool first = true;
        while (!error && (first || left > 0)) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
            if (want > 0 && !file.read(piece.data(), static_cast<std::streamsize>(want))) {
                NoteFailure((format("the file became shorter while it was sent: %1% bytes missing") % left).str());
                ORV_LOG(FaultLevel(), format("The file to upload became shorter while it was sent: %1% bytes missing") % left);
                return false;
            }
            left -= want;
            if (left == 0 && file.peek() != std::char_traits<char>::eof()) {
                NoteFailure("the file became longer while it was sent");
                ORV_LOG(FaultLevel(), "The file to upload became longer while it was sent");
                return false;
            }
            std::vector<asio::const_buffer> buffers;
            if (first) buffers.push_back(asio::buffer(head));
            buffers.push_back(asio::buffer(piece.data(), want));
            if (left == 0) buffers.push_back(asio::buffer(tail));
            error = WriteStep(buffers, deadline);
            first = false;
        }
        if (error) {
            NoteFailure("the file could not be sent: " + error.message());
            ORV_LOG(FaultLevel(), format("Write time out or error: %1%") % error.message());
        } else {
            LOG_DBG(format("Socket: %1%") % Socket().remote_endpoint().address().to_string());
        }
    } catch (const std::exception& e) {
        NoteFailure(std::string("the file could not be sent: ") + e.what());
        ORV_LOG(FaultLevel(), format("Unable to ProcessRequest %1%") % e.what());
        return false;
    }
    if (error) ORV_LOG(FaultLevel(), format("Error processing request: %1%") % error.message());
    return !error;
}

bool CommunicationNodeRestClient::Impl::ProcessResponse() {
    _answerStatus = 0;
    _answerPastLimit = false;
    boost::system::error_code error;
    const bool secure = _urlHandler.IsSecure();
    if (_method == http::verb::head) {
        error = secure ? RunStep([&](auto h) { http::async_read_header(_tlsStream, _buffer, *_headerParser, h); },
                                 _limits.readHeader)
                       : RunStep([&](auto h) { http::async_read_header(_socket, _buffer, *_headerParser, h); },
                                 _limits.readHeader);
        if (error) ORV_LOG(FaultLevel(), format("Read header time out or error: %1%") % error.message());
    } else {
        // The library's default limits: 8 KiB of header, 8 MiB of body. This Beast does not
        // hold a declared length against the body limit, so the length is checked here before
        // any of the body is read.
        http::response_parser<http::string_body> parser;
        parser.body_limit(kResponseBodyLimit);
        const auto deadline = std::chrono::steady_clock::now() + _limits.read;
        error = secure ? RunStep([&](auto h) { http::async_read_header(_tlsStream, _buffer, parser, h); }, _limits.read)
                       : RunStep([&](auto h) { http::async_read_header(_socket, _buffer, parser, h); }, _limits.read);
        if (!error && parser.content_length() && *parser.content_length() > kResponseBodyLimit) {
            error = http::error::body_limit;
        }
        if (!error && !parser.is_done()) {
            const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                         deadline - std::chrono::steady_clock::now()));
            error = secure ? RunStep([&](auto h) { http::async_read(_tlsStream, _buffer, parser, h); }, left)
                           : RunStep([&](auto h) { http::async_read(_socket, _buffer, parser, h); }, left);
        }
        if (!error && parser.get().body().size() > kResponseBodyLimit) error = http::error::body_limit;
        if (error == http::error::body_limit && parser.is_header_done()) {
            // The node answered, with more than an answer may hold: that is what the caller hears,
            // not that no answer came.
            _answerStatus = parser.get().result_int();
            _answerPastLimit = true;
            NoteFailure((format("answered %1% with a body past the limit of %2% bytes") %
                         HttpStatusText(_answerStatus) % kResponseBodyLimit)
                            .str());
        }
        if (error) {
            ORV_LOG(FaultLevel(), format("Read time out or error: %1%") % error.message());
        } else {
            _response = parser.release();
        }
    }
    if (!error) {
        _answerStatus = _method == http::verb::head ? _headerParser->get().result_int() : _response.result_int();
        LOG_DBG(format("HTTP Result: %1%") % _response.result_int());
    } else {
        NoteFailure("no answer: " + error.message());
        ORV_LOG(FaultLevel(), format("Error processing response: %1%") % error.message());
    }
    return !error;
}

bool CommunicationNodeRestClient::Impl::SendRequest(const Common::IRestRequest& request, Common::IRestResponse& response,
                                                    const std::string& path, const std::string& operation) {
    bool result = false;
    _answerStatus = 0;
    _answerPastLimit = false;
    _answerJson.reset();
    _failure.clear();
    if (!_deadline) StartDeadline(_limits.whole);
    try {
        if (_method != http::verb::head && _method != http::verb::get) _requestBody = static_cast<ptree>(request);
        const std::string target = BuildTarget(path);
        PrepareRequest(target);
        if (!ProcessRequest(path)) {
            ORV_LOG(FaultLevel(), format(" Unable to Process Request : %1% , %2%") % path % operation);
        } else if (!ProcessResponse()) {
            ORV_LOG(FaultLevel(), format("Unable to Process Response: %1% , %2%") % path % operation);
        } else {
            const unsigned status = _response.result_int();
            if (status == 410) {
                LOG_ERR(format("HTTP 410 Gone on endpoint %1% \u2013 agent deprovisioned.") % path);
                FinalizeConnection();
                if (_deprovisionCallback) _deprovisionCallback();
            }
            if (status == 200) {
                if (_logRequest) {
                    // On the line it belongs to: the request carries values from outside.
                    LOG_INF(format("%1% Request %2%") % operation %
                            Common::LogSanitizer::OneLine(IndentedJson(static_cast<ptree>(request))));
                }
                if (_method == http::verb::head) {
                    LOG_DBG(format("%1% Response Header") % operation);
                    result = true;
                } else if (const auto refusal = BoundRefusal(_response.body())) {
                    NoteFailure("answered with a body that is not read: " + *refusal);
                    // Past what a node sends (too long, too wide or too deep for the parser): one
                    // line a minute, however often a node answers so.
                    if (_callerTellsFailures) {
                        LOG_DBG(format("Unable to %1%: %2%") % operation % *refusal);
                    } else if (const auto heldBack = Common::LogThrottle::Shared().Admit("node-answer-refused")) {
                        LOG_ERR(Common::LogThrottle::WithCount((format("Unable to %1%: %2%") % operation % *refusal).str(),
                                                               *heldBack));
                    }
                } else {
                    // One reading of the answer: the record and any caller that checks its JSON
                    // types (AnswerJson) act on the same values. A key given twice would let two
                    // readers take two different values, so such an answer is not taken.
                    try {
                        _answerJson = Common::ParseBoundedJsonOnce<nlohmann::ordered_json>(
                            _response.body(), Common::JsonLimits::kNodeAnswer);
                    } catch (const Common::DuplicateJsonKey& twice) {
                        NoteFailure(std::string("answered with an unusable answer: ") + twice.what());
                        throw;
                    } catch (const std::exception& notJson) {
                        NoteFailure("answered with a body that is not JSON: " +
                                    Common::LogSanitizer::Excerpt(notJson.what()));
                        throw;
                    }
                    const ptree tree = Common::IO::MessageSerializer::NlohmannJsonToPtree(*_answerJson);
                    LOG_INF(format("%1% Response body: %2%") % operation % Common::LogSanitizer::Excerpt(_response.body()));
                    response = tree;
                    result = true;
                }
            } else {
                NoteFailure("answered " + HttpStatusText(status));
                // A HEAD's status is its answer (404: no such file, 503: being prepared), which
                // its caller reads and tells; for any other exchange it is a failure.
                ORV_LOG(_method == http::verb::head ? Logger::Debug : FaultLevel(),
                        format("%1% -> HTTP Result for %2%: %3%") % (_urlHandler.Host() + target) % operation %
                            HttpStatusText(status));
            }
            if (operation == kGetAgentVersionOperation) {
                if (auto* installer = dynamic_cast<Common::AgentInstallerInfo*>(&response)) {
                    installer->httpStatus = static_cast<std::uint16_t>(status);
                }
            }
        }
        if (!FinalizeConnection()) ORV_LOG(FaultLevel(), format("Unable to finalize connection on %1%") % operation);
    } catch (const std::exception& e) {
        // After a 200 only the answer's reading throws: the node answered with a body not taken.
        NoteFailure((_answerStatus == 200 ? "answered with a body that could not be read: " : "the exchange failed: ") +
                    Common::LogSanitizer::Excerpt(e.what()));
        ORV_LOG(FaultLevel(),
                format("Unable to %1%. Error: %2%") % operation % Common::LogSanitizer::Excerpt(e.what()));
    } catch (...) {
        NoteFailure("the exchange failed");
        ORV_LOG(FaultLevel(), format("Unable to %1%.") % operation);
    }
    // A large answer (up to 4 MiB, taken or refused) leaves its copies on the threads that read
    // it and on its caller's: their free pages go back to the system once they have passed, so
    // that two such answers read on two threads do not hold both at once.
    Common::ReleaseFreeMemoryAfter(_response.body().size());
    return result;
}

// Reads the name, size and modification date of a file from its Content-Disposition value, for
// example: attachment; filename=a.zip; size=1234; modification-date="Wed, 12 Feb 2025 16:29:51 GMT".
void CommunicationNodeRestClient::Impl::ReadContentDisposition(const std::string& value,
                                                               Common::FileInformationResponseInfo& result) {
    static const std::string kFileName = "filename=";
    static const std::string kSize = "size=";
    static const std::string kModificationDate = "modification-date=";
    std::istringstream pieces(value);
    std::string piece;
    while (std::getline(pieces, piece, ';')) {
        // The blanks after the separator go; those around a size stay, for the size to refuse.
        const std::string raw = piece.substr(std::min(piece.size(), piece.find_first_not_of(" \t")));
        piece = Common::trim(piece);
        if (const auto at = piece.find(kFileName); at != std::string::npos) {
            result.fileName = piece.substr(at + kFileName.size());
        } else if (const auto sizeAt = raw.find(kSize); sizeAt != std::string::npos) {
            result.size = FileSizeFromHeader(raw.substr(sizeAt + kSize.size()));
        } else if (const auto dateAt = piece.find(kModificationDate); dateAt != std::string::npos) {
            std::string date = piece.substr(dateAt + kModificationDate.size());
            if (!date.empty() && date.front() == '"') date.erase(0, 1);
            if (!date.empty() && date.back() == '"') date.pop_back();
            const auto comma = date.find(',');
            if (comma == std::string::npos) {
                LOG_DBG(format("No comma in date string %1%") % Common::LogSanitizer::Excerpt(date));
                continue;
            }
            date.erase(0, std::min(date.size(), comma + 2));
            try {
                const auto point = Common::StringToTimePoint(date, "%d %b %Y %H:%M:%S");
                const auto seconds = point.time_since_epoch().count() / 10'000'000;
                result.modificationDate = wxDateTime(static_cast<time_t>(seconds));
            } catch (const std::exception&) {
                LOG_WRN(format("Ignoring the modification date '%1%' of the file information: not a date") % Common::LogSanitizer::Excerpt(date));
            }
        }
    }
}

CommunicationNodeRestClient::CommunicationNodeRestClient(std::string url, std::string tenantAlias,
                                                         CommunicationNodeLimits limits)
    : _impl(std::make_unique<Impl>(std::move(url), std::move(tenantAlias), limits)) {}

CommunicationNodeRestClient::~CommunicationNodeRestClient() {
    try {
        _impl->FinalizeConnection();
    } catch (...) {
    }
}

void CommunicationNodeRestClient::RegisterDeprovisionNotification(std::function<void()> callback) {
    _impl->_deprovisionCallback = std::move(callback);
}

bool CommunicationNodeRestClient::OpenConnection() { return _impl->OpenConnection(); }

bool CommunicationNodeRestClient::FinalizeConnection() { return _impl->FinalizeConnection(); }

const std::string& CommunicationNodeRestClient::ResponseBody() const { return _impl->_response.body(); }

const nlohmann::ordered_json* CommunicationNodeRestClient::AnswerJson() const {
    return _impl->_answerJson ? &*_impl->_answerJson : nullptr;
}

unsigned CommunicationNodeRestClient::AnswerStatus() const { return _impl->_answerStatus; }

bool CommunicationNodeRestClient::AnswerPastLimit() const { return _impl->_answerPastLimit; }

void CommunicationNodeRestClient::TellFailuresToCaller() { _impl->_callerTellsFailures = true; }

const std::string& CommunicationNodeRestClient::Failure() const { return _impl->_failure; }

bool CommunicationNodeRestClient::NameUnresolved() const { return _impl->_nameUnresolved; }

bool CommunicationNodeRestClient::EndedByStop() const { return _impl->_stopped; }

void CommunicationNodeRestClient::NameExchange(std::string operation) { _impl->_exchangeName = std::move(operation); }

std::string HttpStatusText(unsigned status) {
    const http::status known = http::int_to_status(status);
    if (known == http::status::unknown) return std::to_string(status);
    return std::to_string(status) + " " + std::string(http::obsolete_reason(known));
}

std::string CommunicationNodeRestClient::GetCurrentSocketIP() {
    LOG_ENTER(Logger::Detail);
    std::string result;
    try {
        result = _impl->Socket().local_endpoint().address().to_string();
    } catch (const boost::system::system_error& e) {
        LOG_ERR(format("Error: %1%") % e.what());
    } catch (const std::exception& e) {
        LOG_ERR(format("Exception: %1%") % e.what());
    } catch (...) {
        LOG_ERR("Error getting socket address ");
    }
    if (result.empty()) LOG_INF("Local endpoint addresss is empty");
    LOG_EXIT(Logger::Detail);
    return result;
}

bool CommunicationNodeRestClient::SendRequest(const Common::IRestRequest& request, Common::IRestResponse& response,
                                              const std::string& path, const std::string& operation) {
    return _impl->SendRequest(request, response, path, operation);
}

bool CommunicationNodeRestClient::SendOperation(Verb verb, bool logRequest, const Common::IRestRequest& request,
                                                Common::IRestResponse& response, const std::string& path,
                                                const std::string& operation) {
    _impl->_method = verb == Verb::Post ? http::verb::post : verb == Verb::Head ? http::verb::head : http::verb::get;
    _impl->_logRequest = logRequest;
    return _impl->SendRequest(request, response, path, operation);
}

bool CommunicationNodeRestClient::ProcessMessage(const Common::ProcessMessageRequest& request,
                                                 Common::ProcessMessageResponse& response) {
    return SendOperation(Verb::Post, true, request, response, Common::ProcessMessagePath, "ProcessMessage");
}

std::unique_ptr<Common::AgentInstallerInfo> CommunicationNodeRestClient::FileVersion(
    const Common::AgentInstallerRequestInfo& request) {
    LOG_ENTER(Logger::Detail);
    std::unique_ptr<Common::AgentInstallerInfo> result;
    Common::AgentInstallerInfo answer;
    if (SendOperation(Verb::Post, true, request, answer, Common::FileVersionPath, "FileVersion")) {
        result = std::make_unique<Common::AgentInstallerInfo>(answer);
    }
    LOG_EXIT(Logger::Detail);
    return result;
}

std::unique_ptr<Common::AgentInstallerInfo> CommunicationNodeRestClient::GetOZEAgentVersion(
    const Common::AgentInstallerRequestInfo& request) {
    LOG_ENTER(Logger::Detail);
    Common::AgentInstallerInfo answer;
    SendOperation(Verb::Get, false, request, answer, Common::AgentVersionPath, kGetAgentVersionOperation);
    LOG_EXIT(Logger::Detail);
    return std::make_unique<Common::AgentInstallerInfo>(answer);
}

std::unique_ptr<Common::FileInformationResponseInfo> CommunicationNodeRestClient::GetFileInformation(
    const Common::FileInformationRequestInfo& request) {
    LOG_ENTER(Logger::Detail);
    std::unique_ptr<Common::FileInformationResponseInfo> result;
    Common::DownloadFileRequestInfo download;
    download.kind = request.fileKind;
    download.identifier = static_cast<std::int32_t>(request.fileId);
    const std::string path = "/" + Common::ToString(download);
    Common::FileInformationResponseInfo answer;
    if (!SendOperation(Verb::Head, true, request, answer, path, "GetFileInformation")) {
        if (!_impl->_stopped && !_impl->_callerTellsFailures) LOG_WRN("Unable to send request for FileInformation");
    } else {
        result = std::make_unique<Common::FileInformationResponseInfo>();
        const auto header = _impl->_headerParser->get();
        const unsigned status = header.result_int();
        LOG_DBG(format("HTTP status code for FileInformation: %1%") % status);
        LOG_DBG(format("HTTP Body for FileInformation: %1%") % "");
        result->reachable = status != 503;
        result->notFound = status == 404;
        // A node's header lines carry what the log must not: a redirection's user information,
        // API keys, cookies, bearer values. Each line is read by the log's secret rule.
        for (const auto& field : header) {
            LOG_DBG(format("Header item %1%") %
                    Common::LogSanitizer::Excerpt(std::string(field.name_string()) + ": " + std::string(field.value())));
        }
        const auto disposition = header.find(http::field::content_disposition);
        if (status != 200) {
            // An error page (a failing node's, a proxy's) may carry a disposition too: its size
            // and date are not the file's, and would let a download follow.
            LOG_DBG(format("No file information in an answer %1%") % HttpStatusText(status));
        } else if (disposition == header.end()) {
            // A caller that checks the answer tells what it lacks (its size, its date).
            ORV_LOG(_impl->_callerTellsFailures ? Logger::Debug : Logger::Warning, "Content disposition not found on header");
        } else {
            const std::string value(disposition->value());
            LOG_DBG(format("Content disposition value: %1%") % Common::LogSanitizer::Excerpt(value));
            _impl->ReadContentDisposition(value, *result);
        }
    }
    if (result) {
        LOG_DBG(format("Result is not null. name: %1% Last ModDate: %2%") % Common::LogSanitizer::Excerpt(result->fileName) %
                (result->modificationDate.IsValid() ? static_cast<long long>(result->modificationDate.GetTicks()) : 0LL));
    } else if (!_impl->_stopped && !_impl->_callerTellsFailures) {
        LOG_WRN("Result is null");
    }
    LOG_EXIT(Logger::Detail);
    return result;
}

bool CommunicationNodeRestClient::UploadFile(const std::filesystem::path& path, bool& rejected) {
    LOG_ENTER(Logger::Detail);
    Impl& impl = *_impl;
    bool result = false;
    rejected = false;
    impl._method = http::verb::post;
    impl._logRequest = false;
    impl._failure.clear();
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        impl.NoteFailure("the file cannot be opened");
        LOG_EXIT(Logger::Detail);
        return false;
    }
    Common::UploadFileRequest description;
    description.fileName = path.filename().string();
    if (path.extension() == kAgentDataExtension) {
        description.fileType = "agentdata";
        description.isAgentData = true;
    }
    std::ostringstream json;
    boost::property_tree::write_json(json, static_cast<ptree>(description), false);
    const std::string target = impl.BuildTarget(Common::UploadFilePath);
    LOG_INF(format("About to upload file to URL : %1%") % target);
    impl.StartUploadDeadline();

    const std::string boundary = kBoundaryPrefix + std::to_string(Common::Now().time_since_epoch().count());
    http::request<http::empty_body> header(http::verb::post, target, 11);
    header.set(http::field::host, impl._urlHandler.Host());
    header.set(http::field::user_agent, kUserAgent);
    header.set(http::field::accept, kUploadAccept);
    // The node reads the boundary from after the "; ", not from the empty boundary parameter.
    header.set(http::field::content_type, (format("%1%; %2%") % "multipart/form-data;boundary=" % boundary).str());
    header.set(http::field::cache_control, "no-cache");
    header.set("parameters", Common::Base64Encode(json.str()));
    impl.AddAgentHeaders(header);

    const std::string head = boundary + "\r\nContent-Disposition: form-data; name=\"inputStream\"; filename=\"" +
                             description.fileName + "\"\r\nContent-Type: application/zip\r\n\r\n";
    const std::string tail = boundary + "--\r\n\r\n";
    std::error_code sizeError;
    const std::uint64_t fileSize = std::filesystem::file_size(path, sizeError);
    if (sizeError) {
        impl.NoteFailure("its size cannot be read: " + sizeError.message());
        ORV_LOG(impl.FaultLevel(),
                format("Unable to read the size of the file to upload %1%: %2%") % path.string() % sizeError.message());
        LOG_EXIT(Logger::Detail);
        return false;
    }
    const std::uint64_t sent = fileSize;
    header.content_length(head.size() + fileSize + tail.size());

    if (!impl.WriteUpload(header, head, file, fileSize, tail)) {
        ORV_LOG(impl.FaultLevel(), format(" Unable to Process Request for file  %1% ") % path.string());
    } else if (!impl.ProcessResponse()) {
        ORV_LOG(impl.FaultLevel(), "Failed processing response");
    } else {
        const unsigned status = impl._response.result_int();
        if (status == 200) {
            std::istringstream answer(impl._response.body());
            std::uint64_t received = 0;
            if (!(answer >> received)) {
                impl.NoteFailure("answered 200 with a count that is not a number: " +
                                 Common::LogSanitizer::Excerpt(impl._response.body()));
                ORV_LOG(impl.FaultLevel(),
                        format("Response for upload file is not a number: %1%") % Common::LogSanitizer::Excerpt(impl._response.body()));
            } else {
                LOG_DBG(format("uploadfile response expected %1% and resived %2%") % sent % received);
                result = received != 0;
                if (!result) impl.NoteFailure("answered that it received nothing of the file");
            }
        } else if (status == 204 || status == 413) {
            impl.NoteFailure("answered " + HttpStatusText(status) + ": the node refuses the file");
            ORV_LOG(impl._callerTellsFailures ? Logger::Debug : Logger::Warning,
                    format("Server returned HTTP status %1%. File will be deleted from outbox: %2%") % status % path.string());
            rejected = true;
        } else {
            impl.NoteFailure("answered " + HttpStatusText(status));
            ORV_LOG(impl.FaultLevel(), format("HTTP Status code for upload file is not an OK(200): %1%") % status);
        }
    }
    LOG_EXIT(Logger::Detail);
    return result;
}

}  // namespace Orvena::CORE
