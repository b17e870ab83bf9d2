#include "Platform/AgentCommon/HttpDownloader.h"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "Platform/AgentCommon/TlsTrust.h"

namespace Orvena::Common::IO {
namespace {

// Answers are held whole in memory; a content fetch is never larger than this.
constexpr std::size_t kContentLimit = 16 * 1024 * 1024;
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kTransferTimeoutSeconds = 120;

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

}  // namespace

HttpDownloader::HttpDownloader(DownloadFileRequestInfo request) : _request(std::move(request)) {}

std::string HttpDownloader::DownloadContent(const std::string& url, const std::map<std::string, std::string>& headers) {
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
    std::string body;
    char error[CURL_ERROR_SIZE] = {};
    CURL* curl = handle.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &AddTrust);
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) throw std::runtime_error(error[0] ? error : curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) throw std::runtime_error("HTTP status " + std::to_string(status));
    return body;
}

}  // namespace Orvena::Common::IO
