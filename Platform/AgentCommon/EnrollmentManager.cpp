/*
 * Sends one enrollment request with libcurl and hands back the status and body of whatever answer
 * came. Enroll prepares the handle, has the host name looked up outside libcurl, and performs the
 * transfer only if that lookup succeeded. During the transfer libcurl calls back into the helpers
 * here: AppendBody gathers the answer, EndOnStop watches for the agent's stop and AddTrust fills
 * the TLS context. Their failures come back as libcurl codes, which Enroll turns into a log line
 * and an empty result.
 */
#include "Platform/AgentCommon/EnrollmentManager.h"

#include <cstdio>
#include <memory>
#include <stop_token>
#include <string>

#include <boost/format.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/TimedMutexInfo.h"
#include "Platform/AgentCommon/TlsTrust.h"
#include "Platform/Windows/Net/CurlNameLookup.h"

namespace Orvena::Common {
namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* target) {
    auto& body = *static_cast<std::string*>(target);
    const std::size_t length = size * count;
    // Returning fewer bytes than offered makes libcurl end the transfer with CURLE_WRITE_ERROR.
    // With the limit at 1048576, a body of 1040000 bytes refuses a further 16384 (1056384 in all),
    // while a body of exactly the limit is accepted.
    if (body.size() + length > EnrollmentManager::kBodyLimit) return 0;
    body.append(data, length);
    return length;
}

// Called at least once a second while the request is under way: the agent's stop ends it.
int EndOnStop(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero result makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, the code
    // Enroll takes for the stop.
    return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

// libcurl calls this while it sets up TLS. An error returned here fails the request, so it does
// not go on without the agent's trust store.
CURLcode AddTrust(CURL*, void* context, void*) {
    return LoadAgentTrust(static_cast<SSL_CTX*>(context)) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

std::optional<EnrollmentResponse> EnrollmentManager::Enroll(const std::string& url, const std::string& guid,
                                                            const std::string& product) {
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return std::nullopt;
    std::unique_ptr<curl_slist, HeaderListDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    if (!headers) return std::nullopt;
    const std::string endpoint = url + kEnrollmentPath;
    const std::string request = nlohmann::json{{"deviceId", guid}, {"product", product}}.dump();
    std::string body;
    char error[CURL_ERROR_SIZE] = {};
    CURL* curl = handle.get();
    curl_easy_setopt(curl, CURLOPT_URL, endpoint.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    // libcurl keeps this pointer without copying the text, so the request string must stay
    // unchanged until the transfer is over. The header list is held the same way.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    // Keeps libcurl from using signals for its time limits, as they would disturb a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTotalTimeoutSeconds);
    // Only the token is taken from the HTTP mutex object; the mutex is not locked here. The
    // callback gets the address of this local copy, which must therefore outlive the transfer.
    const std::stop_token stop = TimedMutexInfo::GetHttpMutex()->StopToken();
    // libcurl leaves the progress callback uncalled unless this is switched off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &EndOnStop);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &AddTrust);
    // The whole trust comes from the agent's shared store: curl reads no bundle of its own.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    // The name is looked up by the process's resolver, left at the connection's limit or the stop;
    // libcurl is handed the address found.
    const auto lookup = Platform::LookUpForCurl(curl, endpoint, std::chrono::seconds(kConnectTimeoutSeconds),
                                                [] { return true; }, stop);
    // The lookup's outcome is put into libcurl's own codes, so the checks below serve both steps.
    // The transfer runs only when the lookup neither was left nor failed.
    const CURLcode code = lookup.end == Platform::CurlNameLookup::End::Left     ? CURLE_ABORTED_BY_CALLBACK
                          : lookup.end == Platform::CurlNameLookup::End::Failed ? CURLE_COULDNT_RESOLVE_HOST
                                                                                : curl_easy_perform(curl);
    // No transfer ran to fill the error buffer, so the lookup's reason goes there for the log line
    // below; a longer text is cut to fit.
    if (lookup.end == Platform::CurlNameLookup::End::Failed) snprintf(error, sizeof error, "%s", lookup.failure.c_str());
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        // The progress callback ends a request only for the stop: no failure of the server's.
        LOG_INF(boost::format("Enrollment request to %1% ended: the agent stops") % endpoint);
        return std::nullopt;
    }
    if (code != CURLE_OK) {
        // The body's writer fails only at the limit.
        const std::string why = code == CURLE_WRITE_ERROR
                                    ? "the answer passed the limit of " + std::to_string(kBodyLimit) + " bytes"
                                    : std::string(error[0] ? error : curl_easy_strerror(code));
        LOG_WRN(boost::format("Enrollment request to %1% got no answer: %2%") % endpoint % why);
        return std::nullopt;
    }
    // Any HTTP status counts as an answer, 404 and 500 included, since libcurl is not told to fail
    // on them. The caller has to look at the status.
    EnrollmentResponse response;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(body);
    return response;
}

bool EnrollmentManager::CheckIfMessagingIsNotConfigured(const EnrollmentResponse& response) {
    return response.status == 404;
}

}  // namespace Orvena::Common
