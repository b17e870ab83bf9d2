#pragma once
// Fetches a URL's content over HTTP(S), with the agent's TLS trust: into memory, or into a file
// of a download folder.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/optional.hpp>

#include "Base/Common/Configuration/AgentConfigurationInfo.h"

#include "Base/Common/Communication/CommunicationRecords.h"

namespace Orvena::Common::IO {

class HttpDownloader {
public:
    explicit HttpDownloader(DownloadFileRequestInfo request);

    // The body of a GET of `url` with these headers. Throws std::runtime_error when the transfer
    // fails or the status is outside 2xx.
    std::string DownloadContent(const std::string& url, const std::map<std::string, std::string>& headers);

    // Bounds the whole transfer, connection and TLS handshake included (by default only a stall
    // ends it): for quick liveness checks that must not hang on a node that accepts and says
    // nothing.
    void SetDeadline(std::chrono::milliseconds deadline) { _deadline = deadline; }
    // The HTTP status of the last DownloadContent; 0 when no answer was read.
    long Status() const { return _status; }

private:
    DownloadFileRequestInfo _request;
    std::chrono::milliseconds _deadline{0};
    long _status = 0;
};

class HttpContentDownloader {
public:
    explicit HttpContentDownloader(DownloadFileRequestInfo request);

    // Fetches `server`'s address, with its tenant alias and the agent's version as headers. With
    // a target folder in the request the body goes to a temporary file there, renamed once the
    // transfer is complete to the name the server gives (its last component only) or else the
    // address's last segment; without one it is kept as the content. The result's size is the
    // length the server announced (the bytes received when it announced none). Empty, with an
    // error line and no file left, on any failure or a status outside 2xx.
    std::unique_ptr<DownloadFileResponseInfo> GenerateDownload(const boost::optional<CommunicationsServerInfo>& server);

    // The size announced for the file before it is fetched (0: none). A body longer than that is
    // given up once it passes it, in one line naming both sizes; its deadline is that size's.
    void ExpectSize(std::uint64_t bytes) { _expected = bytes; }

private:
    DownloadFileRequestInfo _request;
    std::uint64_t _expected = 0;
};

}  // namespace Orvena::Common::IO
