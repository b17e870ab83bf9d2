#include "Platform/AgentCommon/HttpDownloader.h"

#include <curl/curl.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/StringFunctions.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/AgentCommon/TlsTrust.h"

namespace Orvena::Common::IO {
namespace {

// Answers are held whole in memory; a content fetch is never larger than this.
constexpr std::size_t kContentLimit = 16 * 1024 * 1024;
constexpr long kConnectTimeoutSeconds = 30;
// A transfer that moves nothing for this long has stalled.
constexpr long kStallSeconds = 60;

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* target) {
    auto& body = *static_cast<std::string*>(target);
    const std::size_t length = size * count;
    if (body.size() + length > kContentLimit) return 0;
    body.append(data, length);
    return length;
}

CURLcode AddTrust(CURL*, void* context, void*) {
    return LoadAgentTrust(static_cast<SSL_CTX*>(context)) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// One GET of `url` with these headers; the body goes to `sink`. Fills the announced length (-1
// when none) and the "Content-Disposition" header. Throws std::runtime_error when the transfer
// fails or the status is outside 2xx.
struct Transfer {
    using Sink = std::size_t (*)(char*, std::size_t, std::size_t, void*);
    std::int64_t announced = -1;
    std::string disposition;
    long status = 0;
    // 0: no limit on the whole transfer.
    std::chrono::milliseconds deadline{0};

    void Run(const std::string& url, const std::map<std::string, std::string>& headers, Sink sink, void* target) {
        std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
        if (!handle) throw std::runtime_error("cannot start a transfer");
        std::unique_ptr<curl_slist, HeaderListDeleter> list;
        for (const auto& [name, value] : headers) {
            // "Name;" is how the transfer library sends a header with an empty value.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            curl_slist* extended = curl_slist_append(list.get(), line.c_str());
            if (!extended) throw std::runtime_error("cannot build the request headers");
            list.release();
            list.reset(extended);
        }
        char error[CURL_ERROR_SIZE] = {};
        CURL* curl = handle.get();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, sink);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, target);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &ReadHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
        if (deadline.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count()));
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &AddTrust);
        // The whole trust comes from the agent's shared store: curl reads no bundle of its own.
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        const CURLcode code = curl_easy_perform(curl);
        if (code != CURLE_OK) throw std::runtime_error(error[0] ? error : curl_easy_strerror(code));
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) throw std::runtime_error("HTTP status " + std::to_string(status));
        curl_off_t length = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) announced = length;
    }

    static std::size_t ReadHeader(char* data, std::size_t size, std::size_t count, void* self) {
        const std::size_t length = size * count;
        const std::string line(data, length);
        static const std::string kName = "content-disposition:";
        if (line.size() > kName.size() &&
            std::equal(kName.begin(), kName.end(), line.begin(), [](char a, char b) { return a == std::tolower(b); }))
            static_cast<Transfer*>(self)->disposition = trim(line.substr(kName.size()));
        return length;
    }
};

std::size_t WriteFile(char* data, std::size_t size, std::size_t count, void* target) {
    auto& file = *static_cast<std::ofstream*>(target);
    file.write(data, static_cast<std::streamsize>(size * count));
    return file ? size * count : 0;
}

// The last component of the "filename=" that the server gives, without quotes; empty when
// there is none or it names no file.
std::string FileNameOf(const std::string& disposition) {
    static const std::string kFileName = "filename=";
    std::istringstream pieces(disposition);
    for (std::string piece; std::getline(pieces, piece, ';');) {
        piece = trim(piece);
        if (piece.compare(0, kFileName.size(), kFileName) != 0) continue;
        std::string name = piece.substr(kFileName.size());
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
        std::replace(name.begin(), name.end(), '\\', '/');
        name = std::filesystem::path(name).filename().string();
        return name == "." || name == ".." ? std::string() : name;
    }
    return {};
}

}  // namespace

HttpDownloader::HttpDownloader(DownloadFileRequestInfo request) : _request(std::move(request)) {}

std::string HttpDownloader::DownloadContent(const std::string& url, const std::map<std::string, std::string>& headers) {
    std::string body;
    Transfer transfer;
    transfer.deadline = _deadline;
    try {
        transfer.Run(url, headers, &AppendBody, &body);
    } catch (const std::exception&) {
        _status = transfer.status;
        throw;
    }
    _status = transfer.status;
    return body;
}

HttpContentDownloader::HttpContentDownloader(DownloadFileRequestInfo request) : _request(std::move(request)) {}

std::unique_ptr<DownloadFileResponseInfo> HttpContentDownloader::GenerateDownload(
    const boost::optional<CommunicationsServerInfo>& server) {
    if (!server) {
        LOG_ERR("There is no server to download from");
        return nullptr;
    }
    std::map<std::string, std::string> headers = {{"X_ORVENA_AGENT_VERSION", GetAgentVersion()}};
    if (server->tenantAlias) headers["X-ORVENA-TENANT-ALIAS"] = *server->tenantAlias;
    auto result = std::make_unique<DownloadFileResponseInfo>();
    Transfer transfer;
    if (_request.destination.empty()) {
        try {
            transfer.Run(server->address, headers, &AppendBody, &result->content);
        } catch (const std::exception& error) {
            LOG_ERR(boost::format("Download of %1% failed: %2%") % server->address % error.what());
            return nullptr;
        }
        result->size = transfer.announced >= 0 ? transfer.announced : static_cast<std::int64_t>(result->content.size());
        return result;
    }

    const std::filesystem::path folder(_request.destination);
    std::string temporary = (folder / ".download-XXXXXX").string();
    const int descriptor = ::mkstemp(temporary.data());
    if (descriptor < 0) {
        LOG_ERR(boost::format("Cannot create a file in %1%: %2%") % folder.string() % std::strerror(errno));
        return nullptr;
    }
    ::close(descriptor);
    std::error_code ignored;
    try {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        transfer.Run(server->address, headers, &WriteFile, &file);
        file.close();
        if (!file) throw std::runtime_error("cannot write " + temporary);
        const auto received = static_cast<std::int64_t>(std::filesystem::file_size(temporary));
        if (transfer.announced >= 0 && received != transfer.announced)
            throw std::runtime_error("received " + std::to_string(received) + " of " + std::to_string(transfer.announced) + " bytes");
        std::string name = FileNameOf(transfer.disposition);
        if (name.empty()) name = FileNameOf("filename=" + server->address.substr(0, server->address.find('?')));
        if (name.empty()) name = "download-" + std::to_string(_request.identifier);
        const auto final = folder / name;
        std::filesystem::rename(temporary, final);
        result->filePath = final.string();
        result->size = transfer.announced >= 0 ? transfer.announced : received;
        return result;
    } catch (const std::exception& error) {
        LOG_ERR(boost::format("Download of %1% failed: %2%") % server->address % error.what());
        std::filesystem::remove(temporary, ignored);
        return nullptr;
    }
}

}  // namespace Orvena::Common::IO
