// The client manager's questions about files on the node: one remote file's information, its
// status against the local copy, and the agent installer the server offers.
#include <chrono>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "CORE/CommunicationSystem/Client/ClientManagerExchange.h"
#include "CORE/CommunicationSystem/Client/FileProvider.h"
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
    NodeExchange exchange(*this, "GetRemoteFileInformation");
    if (exchange.Client().OpenConnection()) return exchange.Client().GetFileInformation(request);
    if (!AgentStops()) LOG_ERR("Could not open connection");
    return nullptr;
}

std::int32_t ClientManager::GetRemoteFileInformationStatus(const Common::FileVersionInformationRequest& request) {
    if (!ValidateUrl()) {
        LOG_ERR("Invalid URL");
        return Unknown;
    }
    std::unique_ptr<Common::FileInformationResponseInfo> answer;
    {
        NodeExchange exchange(*this, "GetRemoteFileInformationStatus");
        LOG_DBG("Getting information for file ...");
        const auto start = Platform::GetClock().SteadyNow();
        if (exchange.Client().OpenConnection()) {
            answer = exchange.Client().GetFileInformation(request);
        } else if (!AgentStops()) {
            LOG_ERR("Could not opend connection ");
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Platform::GetClock().SteadyNow() - start);
        LOG_DBG(boost::format("GetRemoteFileInformationStatus elapsed %1%[ms]") % elapsed.count());
    }
    if (!answer) {
        if (!AgentStops()) LOG_ERR(" Response Data is nullptr");
        return Unknown;
    }
    return ValidateFileInformationResponse(*answer, request);
}

std::int32_t ClientManager::ValidateFileInformationResponse(const Common::FileInformationResponseInfo& response,
                                                            const Common::FileVersionInformationRequest& request) {
    if (response.notFound) return NotOnServer;
    if (!response.reachable) return Updating;
    if (!response.modificationDate.IsValid()) {
        LOG_WRN("Modified date is not valid");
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
