/*
 * Builds the server record for a download by copying the current node's record and replacing its
 * address. The client manager supplies the node, the request's kind selects how the address is
 * formed, and WithAddress lets it through only if it parses.
 */
#include "CORE/CommunicationSystem/Client/GeneratorDownloadUrl.h"

#include <utility>

#include <boost/format.hpp>

#include "Base/Common/CommunicationNodePaths.h"
#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/V2DataBase.h"

namespace Orvena::CORE {

namespace {

// The values 6 and 7 must stay equal to OgxAgent and OzeAgentInstaller in FileProvider::Type,
// because the request carries the bare number.
enum DownloadType : std::int32_t { Unknown = -1, RemoteControlAgent = 6, UpdateServiceInstaller = 7 };

// The node record with `address` in place of its own, when the address parses.
boost::optional<Common::CommunicationsServerInfo> WithAddress(Common::CommunicationsServerInfo node, std::string address,
                                                              bool logValid) {
    if (!Common::URIHandler(address).IsValidUri()) {
        LOG_WRN(boost::format("Invalid url %1%") % address);
        return boost::none;
    }
    if (logValid) LOG_DBG(boost::format("Url %1% is valid") % address);
    // Only the address changes; the node's other fields travel with the copy.
    node.address = std::move(address);
    return node;
}

}  // namespace

GeneratorDownloadUrl::GeneratorDownloadUrl(std::weak_ptr<IClientManager> clientManager)
    : _clientManager(std::move(clientManager)) {}

boost::optional<Common::CommunicationsServerInfo> GeneratorDownloadUrl::GetDownloadUrl(Common::DownloadFileRequestInfo request) {
    LOG_ENTER(Common::Logger::Detail);
    boost::optional<Common::CommunicationsServerInfo> node;
    // The lock keeps the manager alive during the query. If it is gone, node stays empty and the
    // switch decides what that means.
    if (const auto manager = _clientManager.lock()) {
        node = manager->GetConserverUrl();
        if (node) LOG_DBG(boost::format("Url found = %1%") % node->address);
    } else {
        LOG_WRN("Can not to access the information of the communications node");
    }

    boost::optional<Common::CommunicationsServerInfo> result;
    switch (request.kind) {
        case Unknown:
            LOG_DBG(" Download type is unknown");
            break;
        case RemoteControlAgent: {
            const auto settings = Common::V2::DataBase::GetOgxInfo();
            if (!settings) {
                LOG_ERR("It is not possible to access Ogx information");
                result = node;
            } else if (node) {
                // The address comes from the settings, but the rest of the record is the node's,
                // so without a node the result stays empty.
                result = WithAddress(*node, settings->url, false);
            }
            break;
        }
        default:
            // Without a node there is nothing to extend, whichever service the download is on.
            if (!node) {
                LOG_ERR("It is not possible to obtain the url");
                break;
            }
            if (request.kind == UpdateServiceInstaller) {
                // The update path brings its own slashes, while the other branch has to add one
                // before the resource name.
                result = WithAddress(*node, node->address + kAgentUpdatePath + kAgentPackage, true);
            } else {
                result = WithAddress(*node, node->address + Common::CommunicationNodePath + "/" + Common::ToString(request), true);
            }
            break;
    }
    // The cases break instead of returning, so that each of them passes this line and the entry
    // log gets its exit.
    LOG_EXIT(Common::Logger::Detail);
    return result;
}

}  // namespace Orvena::CORE
