// The client manager's questions about files on the node: one remote file's information, its
// status against the local copy, and the agent installer the server offers.
#include <chrono>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "CORE/CommunicationSystem/Client/ClientManagerExchange.h"
#include "CORE/CommunicationSystem/Client/FileProvider.h"
#include "Platform/AgentCommon/LogSanitizer.h"
#include "Platform/AgentCommon/TransferLimits.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE {

namespace {

enum FileStatus : std::int32_t { Unknown = 0, Updating = 1, Newer = 2, NotOnServer = 3, UpToDate = 4 };

}  // namespace

std::unique_ptr<Common::FileInformationResponseInfo> ClientManager::GetRemoteFileInformation(
    const Common::FileInformationRequestInfo& request) {
    if (!ValidateUrl()) {
        LOG_ERR("Invalid URL");
        return nullptr;
    }
    return AskFileInformation(request, "GetRemoteFileInformation");
}

std::unique_ptr<Common::FileInformationResponseInfo> ClientManager::AskFileInformation(
    const Common::FileInformationRequestInfo& request, const std::string& operation) {
    std::string node;
    std::string cause;
    bool stopped = false;
    try {
        NodeExchange exchange(*this, operation);
        node = exchange.Url();
        exchange.Client().TellFailuresToCaller();
        if (exchange.Client().OpenConnection()) {
            auto answer = exchange.Client().GetFileInformation(request);
            const unsigned status = exchange.Client().AnswerStatus();
            // 404 (no such file) and 503 (being prepared) are answers about the file; any other
            // status but 200 is the node's failure, and its header describes no file.
            if (answer && (status == 200 || status == 404 || status == 503)) return answer;
            if (answer) cause = "answered " + HttpStatusText(status);
        }
        if (cause.empty()) cause = exchange.Client().Failure();
        stopped = exchange.Client().EndedByStop();
    } catch (const std::exception& error) {
        // An exchange that failed before it had its node was meant for the current one.
        if (node.empty()) node = CurrentNode();
        cause = Common::LogSanitizer::Excerpt(error.what());
    }
    // One line for the exchange, whatever step failed: the client kept its own at the debug level.
    if (stopped || AgentStops()) {
        NodeExchange::TellStop(operation, node);
    } else {
        LOG_ERR(boost::format("File information for file %1% of kind %2% from node %3% failed: %4%") % request.fileId %
                request.fileKind % node % (cause.empty() ? std::string("no answer") : cause));
    }
    return nullptr;
}

std::int32_t ClientManager::GetRemoteFileInformationStatus(const Common::FileVersionInformationRequest& request) {
    if (!ValidateUrl()) {
        LOG_ERR("Invalid URL");
        return Unknown;
    }
    LOG_DBG("Getting information for file ...");
    const auto start = Platform::GetClock().SteadyNow();
    const auto answer = AskFileInformation(request, "GetRemoteFileInformationStatus");
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Platform::GetClock().SteadyNow() - start);
    LOG_DBG(boost::format("GetRemoteFileInformationStatus elapsed %1%[ms]") % elapsed.count());
    // Without an answer the exchange's line told why.
    if (!answer) return Unknown;
    return ValidateFileInformationResponse(*answer, request);
}

std::int32_t ClientManager::ValidateFileInformationResponse(const Common::FileInformationResponseInfo& response,
                                                            const Common::FileVersionInformationRequest& request) {
    if (response.notFound) return NotOnServer;
    if (!response.reachable) return Updating;
    if (!response.modificationDate.IsValid()) {
        LOG_ERR(boost::format("Modified date is not valid: the node's information for file %1% of kind %2% gives none") %
                request.fileId % request.fileKind);
        return Unknown;
    }
    // A configuration or a gateway list is downloaded into memory, up to the content limit: a
    // larger one would be fetched, only to fail at the limit, at every try.
    const bool content = request.fileKind == FileProvider::Configuration || request.fileKind == FileProvider::Gateways;
    if (content && response.size > 0 &&
        static_cast<std::uint64_t>(response.size) > Common::TransferLimits::kContentBytes) {
        LOG_ERR(boost::format("The node offers file %1% of kind %2% with %3% bytes, more than the %4% bytes the agent "
                              "takes of such a file: it is not downloaded") %
                request.fileId % request.fileKind % response.size % Common::TransferLimits::kContentBytes);
        return Unknown;
    }
    // A configuration or a gateway list is read up to the size its information gives: without
    // one, nothing bounds the download but the content limit, and an empty one is no profile.
    // The answer is of no use; the caller's next try asks again.
    if (content && response.size <= 0) {
        LOG_ERR(boost::format("The node's information for file %1% of kind %2% gives no size: it is not downloaded") %
                request.fileId % request.fileKind);
        return Unknown;
    }
    // Without a local copy (no date, or the epoch a request starts with) there is nothing to be
    // up to date with: a file the node has is newer, whatever its date says.
    const bool held = request.date.IsValid() && request.date.GetTicks() > 0;
    const wxDateTime local = held ? request.date : wxDateTime(static_cast<time_t>(0));
    // An empty remote file never counts as newer.
    if (response.size > 0 && (!held || response.modificationDate.IsLaterThan(local))) return Newer;
    return UpToDate;
}

std::unique_ptr<Common::AgentInstallerInfo> ClientManager::GetAgentInstallerInfo(const Common::AgentInstallerRequestInfo& request,
                                                                                 bool ozeService) {
    std::unique_ptr<Common::AgentInstallerInfo> result;
    NodeExchange exchange(*this, "GetAgentInstallerInfo");
    LOG_INF("Getting agent version from server");
    const auto start = Platform::GetClock().Now();
    if (exchange.Client().OpenConnection()) {
        if (ozeService) {
            LOG_INF("The connection to OZE is open");
            result = exchange.Client().GetOZEAgentVersion(request);
        } else {
            LOG_INF("The connection to OVL is open");
            result = exchange.Client().FileVersion(request);
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Platform::GetClock().Now() - start);
        LOG_DBG(boost::format("Elapsed %1%[ms]") % elapsed.count());
    } else if (!AgentStops()) {
        LOG_ERR("Could not open connection");
    }
    return result;
}

}  // namespace Orvena::CORE
