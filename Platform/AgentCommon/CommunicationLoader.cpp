/*
 * Keeps one set of communication settings for the process and asks a given node for its test page.
 * Set and GetCurrentInfo copy the settings in and out under one mutex, so a reader gets a copy
 * made between two writes, not during one. ValidateEndpointTest reads neither those settings nor
 * that mutex: it works on the URL it is given and takes its turn on the HTTP mutex.
 */
#include "Platform/AgentCommon/CommunicationLoader.h"

#include <map>
#include <mutex>

#include <boost/format.hpp>

#include "Base/Common/Communication/CommunicationRecords.h"
#include "Base/Common/CommunicationNodePaths.h"
#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/HttpDownloader.h"
#include "Platform/AgentCommon/StringFunctions.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/AgentCommon/TimedMutexInfo.h"

namespace Orvena::Common {

std::shared_ptr<CommunicationLoader> CommunicationLoader::GetInstance() {
    // Built once, even when several threads make the first call together.
    static const auto instance = std::make_shared<CommunicationLoader>();
    return instance;
}

void CommunicationLoader::Set(const CommunicationsInfo& info) {
    std::lock_guard lock(_mutex);
    _currentInfo = info;
}

CommunicationsInfo CommunicationLoader::GetCurrentInfo() const {
    std::lock_guard lock(_mutex);
    return _currentInfo;
}

bool CommunicationLoader::ValidateEndpointTest(const std::string& url, const std::function<bool()>& stillWanted) const {
    if (!URIHandler(url).IsValidUri()) return false;
    std::string site = trim(url);
    while (!site.empty() && site.back() == '/') site.pop_back();
    const std::string testUrl = site + CommunicationNodePath + kEndpointTestPath;
    // A node exchange like any other: spaced and never overlapping the client manager's.
    const auto httpMutex = TimedMutexInfo::GetHttpMutex();
    LOG_DBG("Waiting for HTTP mutex (ValidateEndpointTest)");
    std::lock_guard lock(*httpMutex);
    LOG_DBG("HTTP mutex acquired (ValidateEndpointTest)");
    // Called with the HTTP mutex held. An empty function counts as still wanted.
    if (stillWanted && !stillWanted()) return true;
    try {
        DownloadFileRequestInfo request;
        request.kind = 0;
        IO::HttpDownloader downloader(request);
        downloader.SetDeadline(kEndpointTimeout);
        const std::map<std::string, std::string> headers = {{"X-ORVENA-TENANT-ALIAS", ""},
                                                             {"X_ORVENA_AGENT_VERSION", GetAgentVersion()}};
        downloader.DownloadContent(testUrl, headers);
        // Another success status is no test page of a node.
        if (downloader.Status() == 200) return true;
        LOG_WRN(boost::format("Node %1% failed its test: HTTP status %2%") % site % downloader.Status());
    } catch (const std::exception& error) {
        // The stop ended the test: the node did nothing wrong, and stays. The caller tells the
        // end of what the test served.
        if (httpMutex->StopToken().stop_requested()) {
            LOG_DBG(boost::format("The test of node %1% ended: the agent stops") % site);
            return true;
        }
        LOG_WRN(boost::format("Node %1% failed its test: %2%") % site % error.what());
    }
    // Reached after a status other than 200 or an exception that no stop explains; both were
    // logged above.
    return false;
}

}  // namespace Orvena::Common
