#include "CORE/CommunicationSystem/Service/Rest/AdministrationRest.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <chrono>
#include <optional>
#include <sstream>

#include <boost/format.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "Base/Common/LogMessage.h"
#include "CORE/IdentificationSystem/GuidText.h"
#include "Platform/AgentCommon/JsonLimits.h"
#include "Platform/AgentCommon/LogThrottle.h"
#include "Platform/AgentCommon/MemoryRelease.h"
#include "Platform/AgentCommon/MessageSerializer.h"
#include "Platform/AgentCommon/LogSanitizer.h"

namespace Orvena::CORE {

using boost::format;
using boost::property_tree::ptree;
using Common::Logger;
namespace HTTP = Common::IO::HTTP;

namespace {

// The server's settings: the port may be bound again at once after a restart (SO_REUSEADDR only:
// no other socket, of this account or another, can listen on it beside the service), plain HTTP,
// one listening socket and four network threads (tasks run on the server's handler threads): a
// flood of connections is taken in and shed on all four.
constexpr bool kReuseAddress = true;
constexpr bool kUseTls = false;
constexpr int kAcceptors = 1;
constexpr int kThreads = 4;
// A task is a few hundred bytes; the server is reachable from the network.
constexpr std::size_t kRequestBodyLimit = 256 * 1024;
// Each open connection holds a descriptor of the service, which also needs them for its own
// work (registration, database, queues): a flood of connections must leave it most of them. Past
// these, as many again may hold one for a few seconds, waiting for a slot or answered and closing.
constexpr std::size_t kMaxConnections = 64;
// One peer's share of the slots. No caller is turned away for its address (local callers all come
// from 127.0.0.1): at a full door a place is given up to every newcomer, by the peer holding the
// most places first, the newcomer's own counted (docs/task-service.md). When every slot is taken,
// request bodies still on their way of a peer holding more than this give their slots up to
// callers in line, so that a host that holds the token and sends bodies slowly holds no more of
// the slots than this against another.
constexpr std::size_t kMaxConnectionsPerPeer = 16;
// A caller waits for its task's result, but not for ever and not in numbers that would hold
// every connection: past these, the task is answered in progress and runs on.
constexpr std::size_t kMaxWaitingTasks = 8;
constexpr std::chrono::milliseconds kTaskWaitLimit = std::chrono::minutes(2);
// The authentication scheme, compared without regard to case as every HTTP authentication scheme
// is, and separated from its token by one or more blanks or tabs.
const std::string kBearer = "Bearer";
// A port held by another program is tried again after a pause, doubled each time up to the
// longest: the service serves soon after it is free, and a port held for long costs a try a few
// minutes apart.
constexpr std::chrono::seconds kFirstBindPause{1};
constexpr std::chrono::seconds kLongestBindPause{240};

std::string CompactJson(const ptree& tree) {
    std::ostringstream stream;
    boost::property_tree::write_json(stream, tree, false);
    std::string text = stream.str();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The answer to a request without the agent's bearer token: no body, nothing about the token.
void AnswerUnauthorized(HTTP::HttpResponse& response) {
    // Anyone who reaches the port can send these, as fast as the server answers.
    if (const auto heldBack = Common::LogThrottle::Shared().Admit("rest-unauthorized")) {
        LOG_WRN(Common::LogThrottle::WithCount("unauthorized request", *heldBack));
    }
    response.status = 401;
}

// Compares without revealing through its time how much of the token matched.
bool SameSecret(const std::string& offered, const std::string& expected) {
    if (offered.size() != expected.size()) return false;
    return CRYPTO_memcmp(offered.data(), expected.data(), expected.size()) == 0;
}

}  // namespace

AdministrationRest::AdministrationRest(std::uint16_t port, std::weak_ptr<Common::IActionSystem> actionSystem,
                                       std::weak_ptr<IModuleValidator> moduleValidator,
                                       std::weak_ptr<Common::IModule> coreModule,
                                       std::weak_ptr<Common::IIdentificationSystem> identificationSystem)
    : _actionSystem(actionSystem), _moduleValidator(moduleValidator), _coreModule(coreModule),
      _identificationSystem(identificationSystem), _agentGuid(ReadAgentGuid(identificationSystem)), _port(port),
      _executor(kRestExecutorPolicy, std::move(actionSystem), std::move(moduleValidator), std::move(coreModule), _agentGuid) {
    _executor.LimitWaits(kMaxWaitingTasks, kTaskWaitLimit);
}

AdministrationRest::~AdministrationRest() {
    {
        std::lock_guard lock(_serverMutex);
        _retryStopping = true;
    }
    _retryWake.notify_all();
    if (_retry.joinable()) _retry.join();
}

bool AdministrationRest::IsRunning() const {
    std::lock_guard lock(_serverMutex);
    return _httpServer != nullptr;
}

std::uint16_t AdministrationRest::ListeningPort() const {
    std::lock_guard lock(_serverMutex);
    return _httpServer ? _httpServer->Port() : 0;
}

std::unique_ptr<HTTP::HttpServerController> AdministrationRest::MakeServer() {
    auto server = std::make_unique<HTTP::HttpServerController>(_port, kReuseAddress, kUseTls, kAcceptors, kThreads,
                                                               kRequestBodyLimit, kMaxConnections, kMaxConnectionsPerPeer);
    server->RegisterHandler("POST", "/task", [this](const HTTP::HttpRequest& request, HTTP::HttpResponse& response,
                                                    const std::vector<HTTP::PathParameter>& parameters) {
        Post(request, response, parameters);
    });
    // The token is judged with the head, before the server reads any of the body: a caller
    // without it is answered at once and holds no connection with a body that never ends. The
    // judgement runs on the network threads (at a full door, on the accepting one) and waits for
    // nothing: it compares with the identity's copy of the GUID, which the identity's own thread
    // reads again from the registry; so at a full door a flood without the token is answered as
    // it is taken, holding nothing.
    server->CheckHeads(
        [this](const HTTP::HttpRequest& head, HTTP::HttpResponse& refusal) {
            return !Refused(Judge(head), refusal);
        },
        HTTP::HeadCheckWaits::Never);
    return server;
}

void AdministrationRest::Start() {
    {
        std::lock_guard lock(_serverMutex);
        if (_httpServer || _retry.joinable()) return;
    }
    auto server = MakeServer();
    try {
        server->RunAsync();
    } catch (const std::exception& e) {
        // Whoever holds the port would be sent the callers' bearer tokens: worth a line, once.
        LOG_ERR(format("Unable to start the REST service on port %1%: %2%; trying again in %3% s, then after "
                       "longer pauses (up to %4% s) until the port is free") %
                _port % e.what() % kFirstBindPause.count() % kLongestBindPause.count());
        std::lock_guard lock(_serverMutex);
        _retryStopping = false;
        _retry = std::thread([this, server = std::move(server)]() mutable { RetryBinding(std::move(server)); });
        return;
    }
    std::lock_guard lock(_serverMutex);
    _httpServer = std::move(server);
}

void AdministrationRest::RetryBinding(std::unique_ptr<HTTP::HttpServerController> server) {
    std::chrono::seconds pause = kFirstBindPause;
    std::unique_lock lock(_serverMutex);
    for (unsigned tries = 1;; ++tries) {
        if (_retryWake.wait_for(lock, pause, [this] { return _retryStopping; })) return;
        lock.unlock();
        bool bound = true;
        try {
            server->RunAsync();
        } catch (const std::exception&) {
            bound = false;
        }
        lock.lock();
        if (bound) {
            LOG_INF(format("The REST service listens on port %1% after %2% tries") % _port % (tries + 1));
            if (_retryStopping) {
                lock.unlock();
                server->Stop();
                return;
            }
            _httpServer = std::move(server);
            return;
        }
        pause = std::min(pause * 2, kLongestBindPause);
    }
}

void AdministrationRest::Stop() {
    std::unique_ptr<HTTP::HttpServerController> server;
    {
        std::lock_guard lock(_serverMutex);
        _retryStopping = true;
        server = std::move(_httpServer);
    }
    _retryWake.notify_all();
    if (_retry.joinable()) _retry.join();
    {
        std::lock_guard lock(_serverMutex);
        // The tries may have bound it meanwhile.
        if (!server) server = std::move(_httpServer);
        _retryStopping = false;
    }
    if (server) server->Stop();
}

void AdministrationRest::Post(const HTTP::HttpRequest& request, HTTP::HttpResponse& response,
                              const std::vector<HTTP::PathParameter>&) {
    if (Refused(Judge(request), response)) return;
    Common::TaskResponse answer;
    answer.agentGuid = _agentGuid;
    response.status = 200;
    std::unique_ptr<Common::TaskRequest> task;
    try {
        // A body that is not JSON is no task either; it is answered like one.
        task = std::make_unique<Common::TaskRequest>(
            Common::IO::MessageSerializer::JsonStrToPtree(request.body, Common::JsonLimits::kTask));
    } catch (const std::exception& e) {
        if (const auto heldBack = Common::LogThrottle::Shared().Admit("rest-unreadable-body")) {
            LOG_WRN(Common::LogThrottle::WithCount((format("Error serializing task REST request %1%") % Common::LogSanitizer::Excerpt(e.what())).str(),
                                                   *heldBack));
        }
        answer.message = std::string("It was not possible to serialize task request: ") + e.what();
        answer.status = Common::TaskResponse::Refused;
        response.status = 400;
    }
    if (task) PerformTask(*task, answer);
    task.reset();
    Common::ReleaseFreeMemoryAfter(request.body.size());

    try {
        response.body = CompactJson(static_cast<ptree>(answer));
    } catch (const std::exception& e) {
        LOG_ERR(format("Error serializing task REST response %1%") % e.what());
        ptree error;
        error.put("Error", std::string("Error serializing response"));
        response.body = CompactJson(error);
        response.status = 500;
    }
    response.SetHeader("Content-Type", "application/json");
}

bool AdministrationRest::IsAuthorized(const HTTP::HttpRequest& request) const {
    return Judge(request) == Verdict::Authorized;
}

bool AdministrationRest::Refused(Verdict verdict, HTTP::HttpResponse& response) {
    switch (verdict) {
        case Verdict::Authorized:
            return false;
        case Verdict::NotReady:
            // The GUID is being read (the service's first moments, or just after the agent was
            // given a new one): nothing is wrong with the caller, who may send the same request
            // again in a moment.
            response.status = 503;
            response.SetHeader("Retry-After", "1");
            response.SetHeader("Content-Type", "text/plain");
            response.body = "The agent's identity is being read; try again in a second.";
            return true;
        case Verdict::Unauthorized:
            break;
    }
    AnswerUnauthorized(response);
    return true;
}

AdministrationRest::Verdict AdministrationRest::Judge(const HTTP::HttpRequest& request) const {
    const std::string* value = request.FindHeader("Authorization");
    if (value == nullptr || value->size() <= kBearer.size() ||
        strncasecmp(value->c_str(), kBearer.c_str(), kBearer.size()) != 0) {
        return Verdict::Unauthorized;
    }
    const std::size_t token = value->find_first_not_of(" \t", kBearer.size());
    if (token == kBearer.size()) return Verdict::Unauthorized;
    const auto identification = _identificationSystem.lock();
    if (!identification) return Verdict::Unauthorized;
    const std::optional<std::string> copy = identification->GetGuidWithoutWaiting();
    if (!copy) return Verdict::NotReady;
    const std::string& guid = *copy;
    // Without a stored GUID every token would be compared with the empty text, and "Bearer "
    // alone would pass.
    if (guid.empty()) return Verdict::Unauthorized;
    const std::string offered = token == std::string::npos ? std::string() : value->substr(token);
    // The token is the GUID, and one GUID has several written forms (letter case, braces): a
    // caller holding it in the node's form and one holding the agent's are the same caller. Text
    // that is no GUID is compared as it is.
    const auto offeredDigits = GuidDigits(offered);
    const auto guidDigits = GuidDigits(guid);
    const bool same = offeredDigits && guidDigits ? SameSecret(*offeredDigits, *guidDigits) : SameSecret(offered, guid);
    return same ? Verdict::Authorized : Verdict::Unauthorized;
}

void AdministrationRest::PerformTask(const Common::TaskRequest& task, Common::TaskResponse& response) const {
    _executor.PerformTask(&task, response);
}

}  // namespace Orvena::CORE
