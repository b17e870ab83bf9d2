#pragma once
// Fetches one URL's content into memory over HTTP(S), with the agent's TLS trust.
#include <map>
#include <string>

#include "Base/Common/Communication/CommunicationRecords.h"

namespace Orvena::Common::IO {

class HttpDownloader {
public:
    explicit HttpDownloader(DownloadFileRequestInfo request);

    // The body of a GET of `url` with these headers. Throws std::runtime_error when the transfer
    // fails or the status is outside 2xx.
    std::string DownloadContent(const std::string& url, const std::map<std::string, std::string>& headers);

private:
    DownloadFileRequestInfo _request;
};

}  // namespace Orvena::Common::IO
