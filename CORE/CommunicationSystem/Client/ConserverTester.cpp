/*
 * Turns the fetch of a site's test page into a yes or no: a return from the download means alive,
 * and a standard exception thrown by it is logged and means not alive.
 */
#include "CORE/CommunicationSystem/Client/ConserverTester.h"

#include <map>
#include <mutex>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/HttpDownloader.h"
#include "Platform/AgentCommon/StringFunctions.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/AgentCommon/TimedMutexInfo.h"

namespace Orvena::CORE {

ConserverTester::ConserverTester() : _httpMutex(Common::TimedMutexInfo::GetHttpMutex()) {}

bool ConserverTester::Test(const std::string& site) {
    std::string trimmed = Common::trim(site);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    // Trailing slashes are gone by now, so "node//" and "node" both give
    // "node/CommunicationNodeV2/Test", without a doubled slash.
    const std::string url = (boost::format("%1%/%2%") % trimmed % "CommunicationNodeV2/Test").str();
    LOG_DBG("Waiting for HTTP mutex (Test)");
    // Held until the method returns, so the whole download runs under it. It is taken before the
    // try, so a failure to lock is not reported as a dead site.
    std::lock_guard lock(*_httpMutex);
    LOG_DBG("HTTP mutex acquired (Test)");
    try {
        Common::DownloadFileRequestInfo request;
        request.kind = 0;
        Common::IO::HttpDownloader downloader(request);
        // The site test speaks for no tenant: the alias goes out empty.
        const std::map<std::string, std::string> headers = {{"X-ORVENA-TENANT-ALIAS", ""},
                                                             {"X_ORVENA_AGENT_VERSION", Common::GetAgentVersion()}};
        downloader.DownloadContent(url, headers);
        return true;
    } catch (const std::exception& error) {
        LOG_ERR(boost::format("the site %1% is not alive. Error: %2%") % trimmed % error.what());
        return false;
    }
}

}  // namespace Orvena::CORE
