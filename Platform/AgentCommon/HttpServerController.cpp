#include "Platform/AgentCommon/HttpServerController.h"

#include "Platform/Asio/BoostAsio.h"

#include <strings.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/Threading.h"

namespace Orvena::Common::IO::HTTP {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// A peer that opens a connection and sends nothing, or sends a request slowly, must not hold a
// worker's connection slot for ever.
constexpr auto kRequestReadLimit = std::chrono::seconds(30);
// Headers beyond this are refused; a task request needs a few hundred bytes of them.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;

void Log(Logger::Level level, const std::string& text) {
    if (Logger* logger = Logger::GetInstance()) {
        logger->Log(level, text, __FILE__, __LINE__, "Orvena::Common::IO::HTTP::HttpServerController");
    }
}

}  // namespace

const std::string* HttpRequest::FindHeader(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return &value;
    }
    return nullptr;
}

void HttpResponse::SetHeader(const std::string& name, const std::string& value) {
    for (auto& [key, held] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) {
            held = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

class HttpServerController::Impl {
public:
    Impl(std::uint16_t port, bool reuseAddress, int acceptors, int threads, std::size_t bodyLimit)
        : _port(port), _reuseAddress(reuseAddress), _acceptorCount(std::max(1, acceptors)),
          _threadCount(std::max(1, threads)), _bodyLimit(bodyLimit) {}

    ~Impl() { Stop(); }

    void Register(const std::string& method, const std::string& path, Handler handler) {
        _routes[{method, path}] = std::move(handler);
    }

    void RunAsync() {
        if (!_threads.empty()) return;
        _io.restart();
        for (int i = 0; i < _acceptorCount; ++i) {
            auto acceptor = std::make_unique<tcp::acceptor>(_io);
            Open(*acceptor, i == 0 ? _port : _boundPort.load());
            _boundPort = acceptor->local_endpoint().port();
            _acceptors.push_back(std::move(acceptor));
        }
        for (auto& acceptor : _acceptors) Accept(*acceptor);
        _work.emplace(asio::make_work_guard(_io));
        for (int i = 0; i < _threadCount; ++i) {
            _threads.emplace_back([this, i] {
                SetThreadName("HttpServer" + std::to_string(i));
                SetThreadUnhandleCallback();
                Run();
            });
        }
    }

    void Stop() {
        if (_threads.empty()) return;
        _work.reset();
        _io.stop();
        for (auto& thread : _threads) thread.join();
        _threads.clear();
        // No thread runs the context now: close what is open, then let the aborted operations
        // complete here, so that none of them runs again after a later RunAsync.
        boost::system::error_code ignored;
        for (auto& acceptor : _acceptors) acceptor->close(ignored);
        {
            std::lock_guard lock(_sessionsMutex);
            for (auto* socket : _sessions) socket->close(ignored);
        }
        _io.restart();
        _io.poll();
        _acceptors.clear();
        _boundPort = 0;
    }

    std::uint16_t Port() const { return _boundPort; }

private:
    struct Session : std::enable_shared_from_this<Session> {
        explicit Session(tcp::socket socket) : stream(std::move(socket)) {}
        beast::tcp_stream stream;
        beast::flat_buffer buffer;
        std::optional<http::request_parser<http::string_body>> parser;
        http::response<http::string_body> response;
    };

    // Listens on every address: IPv6 with IPv4 mapped in, or IPv4 alone where the machine has
    // no IPv6.
    void Open(tcp::acceptor& acceptor, std::uint16_t port) {
        boost::system::error_code error;
        acceptor.open(tcp::v6(), error);
        tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
        if (!error) {
            acceptor.set_option(asio::ip::v6_only(false), error);
        }
        if (error) {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            acceptor.open(tcp::v4());
            endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
        }
        acceptor.set_option(asio::socket_base::reuse_address(_reuseAddress));
        acceptor.bind(endpoint, error);
        if (error) throw std::system_error(error.value(), std::system_category(), "bind port " + std::to_string(port));
        acceptor.listen(asio::socket_base::max_listen_connections);
    }

    void Run() {
        // A handler's exception is answered where the handler is called; anything escaping the
        // run loop is logged, and the thread goes back to serving.
        while (true) {
            try {
                _io.run();
                return;
            } catch (const std::exception& e) {
                Log(Logger::Error, std::string("HTTP server thread error: ") + e.what());
            }
        }
    }

    void Accept(tcp::acceptor& acceptor) {
        acceptor.async_accept(asio::make_strand(_io), [this, &acceptor](boost::system::error_code error, tcp::socket socket) {
            if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (!error) {
                auto session = std::make_shared<Session>(std::move(socket));
                Track(session, true);
                Read(session);
            }
            Accept(acceptor);
        });
    }

    void Track(const std::shared_ptr<Session>& session, bool add) {
        std::lock_guard lock(_sessionsMutex);
        auto* socket = &session->stream.socket();
        if (add) _sessions.insert(socket);
        else _sessions.erase(socket);
    }

    void Read(const std::shared_ptr<Session>& session) {
        session->parser.emplace();
        session->parser->header_limit(kHeaderLimit);
        session->parser->body_limit(_bodyLimit);
        session->stream.expires_after(kRequestReadLimit);
        http::async_read(session->stream, session->buffer, *session->parser,
                         [this, session](beast::error_code error, std::size_t) {
                             if (error == http::error::body_limit) {
                                 Refuse(session, http::status::payload_too_large);
                                 return;
                             }
                             if (error) {
                                 Close(session);
                                 return;
                             }
                             Answer(session);
                         });
    }

    void Refuse(const std::shared_ptr<Session>& session, http::status status) {
        session->response = {};
        session->response.result(status);
        session->response.keep_alive(false);
        session->response.prepare_payload();
        Write(session, false);
    }

    void Answer(const std::shared_ptr<Session>& session) {
        const auto& message = session->parser->get();
        HttpRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        for (const auto& field : message) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        request.body = message.body();
        const bool keepAlive = message.keep_alive();
        const unsigned version = message.version();

        HttpResponse response;
        const std::string path = request.target.substr(0, request.target.find('?'));
        const auto route = _routes.find({request.method, path});
        if (route == _routes.end()) {
            response.status = 404;
        } else {
            try {
                route->second(request, response, {});
            } catch (const std::exception& e) {
                Log(Logger::Error, std::string("HTTP handler failed on ") + path + ": " + e.what());
                response = HttpResponse{500, {}, {}};
            } catch (...) {
                Log(Logger::Error, "HTTP handler failed on " + path + " with an unknown error");
                response = HttpResponse{500, {}, {}};
            }
        }
        session->response = {};
        session->response.version(version);
        session->response.result(response.status);
        for (const auto& [name, value] : response.headers) session->response.set(name, value);
        session->response.body() = std::move(response.body);
        session->response.keep_alive(keepAlive);
        session->response.prepare_payload();
        Write(session, keepAlive);
    }

    void Write(const std::shared_ptr<Session>& session, bool keepAlive) {
        session->stream.expires_after(kRequestReadLimit);
        http::async_write(session->stream, session->response, [this, session, keepAlive](beast::error_code error, std::size_t) {
            if (error || !keepAlive) {
                Close(session);
                return;
            }
            Read(session);
        });
    }

    void Close(const std::shared_ptr<Session>& session) {
        Track(session, false);
        boost::system::error_code ignored;
        session->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        session->stream.socket().close(ignored);
    }

    std::uint16_t _port;
    bool _reuseAddress;
    int _acceptorCount;
    int _threadCount;
    std::size_t _bodyLimit;
    std::atomic<std::uint16_t> _boundPort{0};
    std::map<std::pair<std::string, std::string>, Handler> _routes;
    asio::io_context _io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> _work;
    std::vector<std::unique_ptr<tcp::acceptor>> _acceptors;
    std::vector<std::thread> _threads;
    std::mutex _sessionsMutex;
    std::set<tcp::socket*> _sessions;
};

HttpServerController::HttpServerController(std::uint16_t port, bool reuseAddress, bool useTls, int acceptors,
                                           int threads, std::size_t bodyLimit) {
    if (useTls) throw std::invalid_argument("the HTTP server does not speak TLS");
    _impl = std::make_unique<Impl>(port, reuseAddress, acceptors, threads, bodyLimit);
}

HttpServerController::~HttpServerController() = default;

void HttpServerController::RegisterHandler(const std::string& method, const std::string& path, Handler handler) {
    _impl->Register(method, path, std::move(handler));
}

void HttpServerController::RunAsync() { _impl->RunAsync(); }

void HttpServerController::Stop() { _impl->Stop(); }

std::uint16_t HttpServerController::Port() const { return _impl->Port(); }

}  // namespace Orvena::Common::IO::HTTP
