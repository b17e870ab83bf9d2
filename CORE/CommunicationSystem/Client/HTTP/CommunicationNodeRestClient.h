#pragma once
// The agent's HTTP(S) client of one communication node, for one exchange: the caller opens the
// connection, performs one operation and destroys the client, holding the process-wide HTTP
// mutex throughout. Every call is synchronous for the caller; each network step runs on the
// client's own I/O context for at most its time limit, within the deadline of the whole exchange,
// and ends when the agent stops (TimedMutexInfo::StopToken).
//
// TLS peers are verified, chain and host name, against the agent's trust (the TLS library's
// default paths and the machine's "Root" store): a node that anyone on the path could
// impersonate would hand out brokers and could deprovision the agent with a 410.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Base/Common/Communication/CommunicationRecords.h"
#include "Base/Common/CommunicationNodePaths.h"
#include "Platform/AgentCommon/TransferLimits.h"

namespace Orvena::CORE {

// Time limits of the network steps, each counted from the start of its step, in real time: a
// step that outlasts its limit has stalled.
struct CommunicationNodeLimits {
    // An unreachable node is given up quickly.
    std::chrono::milliseconds connect = std::chrono::seconds(30);
    std::chrono::milliseconds handshake = std::chrono::seconds(30);
    // Large uploads over slow links.
    std::chrono::milliseconds write = std::chrono::minutes(15);
    std::chrono::milliseconds readHeader = std::chrono::seconds(300);
    // Slow nodes answering large bodies.
    std::chrono::milliseconds read = std::chrono::seconds(3600);
    std::chrono::milliseconds shutdown = std::chrono::seconds(30);
    // The whole exchange, from the connection to the answer's end, on the agent's clock: a node
    // that answers, but too slowly to ever end, is given up (TransferLimits). An upload has its
    // write limit on top of this.
    std::chrono::milliseconds whole = Common::TransferLimits::kNodeExchange;
};

// A name lookup: the addresses of a host name, as text. For tests, which replace the system's
// lookup with one of their own (SetNameLookupForTests; an empty one restores it) to hold a lookup
// that never answers, without traffic off the machine. A host given as an address is not looked up.
using NameLookup = std::function<std::vector<std::string>(const std::string& host)>;
void SetNameLookupForTests(NameLookup lookup);

// An HTTP status as the logs name it: "503 Service Unavailable"; a status without a standard
// reason is its number alone.
std::string HttpStatusText(unsigned status);

class CommunicationNodeRestClient {
public:
    CommunicationNodeRestClient(std::string url, std::string tenantAlias, CommunicationNodeLimits limits = {});
    ~CommunicationNodeRestClient();
    CommunicationNodeRestClient(const CommunicationNodeRestClient&) = delete;
    CommunicationNodeRestClient& operator=(const CommunicationNodeRestClient&) = delete;

    // Called on the exchange's thread when the node answers 410 to a register, process-message,
    // file-version or agent-version request.
    void RegisterDeprovisionNotification(std::function<void()> callback);

    // Resolves, connects and, for HTTPS, completes the verified handshake.
    bool OpenConnection();
    // The local address of the connected socket; empty when it cannot be read.
    std::string GetCurrentSocketIP();
    // Closes the connection; true also when it was closed already.
    bool FinalizeConnection();

    // One request and its answer: true only for status 200 with an answer that could be read and
    // (except for HEAD) parsed into `response`.
    bool SendRequest(const Common::IRestRequest& request, Common::IRestResponse& response, const std::string& path,
                     const std::string& operation);
    // The body of the last answer read, as received (empty before one was read).
    const std::string& ResponseBody() const;
    // The last 200 answer's body as it was read into the operation's record, for a caller that
    // checks its JSON types; null when no body was taken. No object in it names a key twice.
    const nlohmann::ordered_json* AnswerJson() const;
    // The HTTP status of the last answer read; 0 when no answer was read (the node was not
    // reached, or what came back was no HTTP answer). A node that answered 503 did answer: the
    // logs say so rather than that nothing came.
    unsigned AnswerStatus() const;
    // Whether the last answer's body was past what the client reads of one; the node answered
    // (AnswerStatus() says with what), but its answer is not read.
    bool AnswerPastLimit() const;
    // For a caller that tells a failed exchange in its own words, in one line: from now on the
    // client's own lines about a failure are kept to the debug level (a 410's deprovisioning line
    // excepted), and Failure() says what failed.
    void TellFailuresToCaller();
    // What ended the last connection or exchange without an answer that could be read, in words
    // ("no answer: end of stream", "answered 503 Service Unavailable"); empty after one that
    // got such an answer.
    const std::string& Failure() const;
    // Whether the last connection failed in the node's name lookup: the name did not resolve, or
    // its lookup did not end within the connection's limit or the exchange's deadline.
    bool NameUnresolved() const;
    // Whether the agent's stop ended the exchange; the client said so in one line (below the
    // error level, like its other lines about the end, for a caller that tells failures).
    bool EndedByStop() const;
    // The operation the exchange serves, as the stop's line names it ("The SendProcessMessage
    // exchange with node ... ended: the agent stops").
    void NameExchange(std::string operation);

    // The operations on the open connection.

    // The registration records belong to the registration exchange, which names them here.
    template <typename RegisterResponse, typename RegisterRequest>
    std::optional<RegisterResponse> Register(const RegisterRequest& request) {
        RegisterResponse response;
        if (SendOperation(Verb::Post, true, request, response, Common::RegisterPath, "Register")) return response;
        return std::nullopt;
    }
    bool ProcessMessage(const Common::ProcessMessageRequest& request, Common::ProcessMessageResponse& response);
    std::unique_ptr<Common::AgentInstallerInfo> FileVersion(const Common::AgentInstallerRequestInfo& request);
    // Always an answer: its status field holds the HTTP status, or 0 when none was read.
    std::unique_ptr<Common::AgentInstallerInfo> GetOZEAgentVersion(const Common::AgentInstallerRequestInfo& request);
    std::unique_ptr<Common::FileInformationResponseInfo> GetFileInformation(const Common::FileInformationRequestInfo& request);
    // `rejected` is set when the node refuses the file for good (204, 413): the caller drops it.
    bool UploadFile(const std::filesystem::path& path, bool& rejected);

private:
    enum class Verb { Get, Head, Post };
    bool SendOperation(Verb verb, bool logRequest, const Common::IRestRequest& request, Common::IRestResponse& response,
                       const std::string& path, const std::string& operation);

    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace Orvena::CORE
