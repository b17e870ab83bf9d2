#include "Platform/Windows/WinHttp/WinHttp.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fnmatch.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Windows/Crypto/WinCrypt.h"
#include "Platform/Windows/Net/CurlNameLookup.h"
#include "Platform/Windows/Registry/Registry.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"
#include "Platform/Windows/System/WinError.h"

namespace Platform {
namespace {

constexpr BOOL kTrue = 1;
constexpr BOOL kFalse = 0;
// Body bytes kept in memory before the transfer pauses for the reader.
constexpr std::size_t kBufferedBodyLimit = 256 * 1024;
// Larger socket reads than libcurl's 16 KiB default: fewer calls per body byte.
constexpr long kReceiveBufferBytes = 256 * 1024;
// WinHTTP's default limits: connect 60 s, and a receive that stalls for 30 s fails.
constexpr long kConnectTimeoutSeconds = 60;
constexpr long kStallSeconds = 30;
constexpr long kMaxRedirects = 10;
const wchar_t* const kInternetSettingsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

enum class Kind { Session, Connection, Request };

struct Handle {
    explicit Handle(Kind k) : kind(k) {}
    virtual ~Handle() = default;
    Kind kind;
};

// WinHttpSetTimeouts' values (milliseconds; 0: this layer's own limit).
struct Timeouts {
    int resolve = 0;
    int connect = 0;
};

struct Session final : Handle {
    Session() : Handle(Kind::Session) {}
    std::string userAgent;
    DWORD accessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    std::string proxy;
    std::string bypass;
    Timeouts timeouts;
};

struct Connection final : Handle {
    Connection() : Handle(Kind::Connection) {}
    Session* session = nullptr;
    std::string host;
    INTERNET_PORT port = 0;
};

struct Credentials {
    DWORD scheme = 0;
    std::string user;
    std::string password;
    bool set = false;
};

struct Request final : Handle {
    Request() : Handle(Kind::Request) {}
    ~Request() override { Stop(); }

    void Stop() {
        if (easy != nullptr) {
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
        if (multi != nullptr) {
            curl_multi_cleanup(multi);
            multi = nullptr;
        }
        lookups.clear();
    }

    Connection* connection = nullptr;
    std::string verb;
    std::string path;
    bool secure = false;
    Credentials server, proxy;  // for the next send only
    Timeouts timeouts;

    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    // The addresses of the hosts each hop connects to, for libcurl (CURLOPT_RESOLVE): kept until
    // the transfer ends, as libcurl does not copy them.
    std::vector<std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>> lookups;
    // The host the current hop connects to is an address: libcurl reads it without a lookup.
    bool connectsToAddress = false;
    // "scheme://host:port" of the first hop: credentials go to no other.
    std::string origin;
    int redirects = 0;
    // The verb of the current hop: a redirect may turn it into GET, for this send only.
    std::string hopVerb;
    std::vector<std::string> headers;  // of the last answer read so far
    bool headerComplete = false;
    // The answer is a redirect this layer follows: its body is dropped.
    bool redirect = false;
    bool bodyStarted = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    // The request's failure when this layer ended it itself (0: libcurl's result tells).
    DWORD failure = 0;
    std::string body;
    std::size_t bodyOffset = 0;
    bool paused = false;
};

std::mutex handlesLock;
std::set<Handle*> handles;

template <typename T>
T* Find(HINTERNET handle, Kind kind) {
    std::lock_guard lock(handlesLock);
    auto* h = static_cast<Handle*>(handle);
    if (h == nullptr || handles.count(h) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (h->kind != kind) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return static_cast<T*>(h);
}

HINTERNET Register(std::unique_ptr<Handle> handle) {
    std::lock_guard lock(handlesLock);
    Handle* raw = handle.release();
    handles.insert(raw);
    return raw;
}

std::string Narrow(const wchar_t* text) { return text == nullptr ? std::string() : ToUtf8(text); }

wchar_t* CopyOut(const std::wstring& text) {
    if (text.empty()) return nullptr;
    auto* copy = static_cast<wchar_t*>(std::calloc(text.size() + 1, sizeof(wchar_t)));
    std::wmemcpy(copy, text.c_str(), text.size());
    return copy;
}

bool IsAddress(const std::string& host) {
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Whether the proxy's bypass list sends `host` direct. Entries are separated by ";", "," or white
// space; "<local>" is any name without a dot; "*" and "?" are wildcards; any other entry is the
// host itself or a domain above it (a leading "." or a "scheme://" before it is read past).
bool Bypassed(const std::string& host, const std::string& bypass) {
    const std::string name = Lower(host);
    std::string text = bypass;
    for (char& c : text) {
        if (c == ';' || c == ' ' || c == '\t') c = ',';
    }
    std::istringstream parts(text);
    std::string entry;
    while (std::getline(parts, entry, ',')) {
        entry = Lower(entry);
        if (const auto scheme = entry.find("://"); scheme != std::string::npos) entry = entry.substr(scheme + 3);
        if (entry.empty()) continue;
        if (entry == "<local>") {
            if (name.find('.') == std::string::npos && !IsAddress(name)) return true;
            continue;
        }
        if (entry.find_first_of("*?") != std::string::npos) {
            if (fnmatch(entry.c_str(), name.c_str(), 0) == 0) return true;
            continue;
        }
        if (entry.front() == '.') entry.erase(0, 1);
        if (name == entry || (name.size() > entry.size() && name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
                              name[name.size() - entry.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

struct Target {
    std::string scheme;
    std::string host;  // without brackets
    int port = 0;
};

// The scheme, host and port of an absolute URL (the scheme's default port when it names none).
std::optional<Target> ParseUrl(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto get = [&](CURLUPart part, unsigned flags) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(parsed.get(), part, &value, flags) != CURLUE_OK) return std::nullopt;
        std::string text = value;
        curl_free(value);
        return text;
    };
    const auto scheme = get(CURLUPART_SCHEME, 0);
    const auto host = get(CURLUPART_HOST, 0);
    const auto port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    Target target{*scheme, *host, std::atoi(port->c_str())};
    target.scheme = Lower(target.scheme);
    if (target.host.size() > 2 && target.host.front() == '[' && target.host.back() == ']') {
        target.host = target.host.substr(1, target.host.size() - 2);
    }
    return target;
}

std::string HostForUrl(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// "host:port", "http://host:port" or "http=host:port;https=host:port": the proxy for `secure`.
std::string CurlProxy(const std::string& proxy, bool secure) {
    if (proxy.find('=') == std::string::npos) return proxy;
    std::string chosen;
    std::istringstream parts(proxy);
    std::string part;
    while (std::getline(parts, part, ';')) {
        const auto eq = part.find('=');
        if (eq == std::string::npos) continue;
        const std::string scheme = part.substr(0, eq);
        if ((secure && scheme == "https") || (!secure && scheme == "http")) return part.substr(eq + 1);
        if (chosen.empty()) chosen = part.substr(eq + 1);
    }
    return chosen;
}

long CurlAuth(DWORD scheme) {
    switch (scheme) {
        case WINHTTP_AUTH_SCHEME_BASIC: return CURLAUTH_BASIC;
        case WINHTTP_AUTH_SCHEME_DIGEST: return CURLAUTH_DIGEST;
        case WINHTTP_AUTH_SCHEME_NTLM: return CURLAUTH_NTLM;
        default: return CURLAUTH_NONE;
    }
}

DWORD MapCurlError(CURLcode code) {
    switch (code) {
        case CURLE_OK: return 0;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return ERROR_WINHTTP_NAME_NOT_RESOLVED;
        case CURLE_COULDNT_CONNECT: return ERROR_WINHTTP_CANNOT_CONNECT;
        case CURLE_OPERATION_TIMEDOUT: return ERROR_WINHTTP_TIMEOUT;
        case CURLE_GOT_NOTHING: return ERROR_WINHTTP_RESEND_REQUEST;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR: return ERROR_WINHTTP_SECURE_FAILURE;
        case CURLE_TOO_MANY_REDIRECTS: return ERROR_WINHTTP_REDIRECT_FAILED;
        case CURLE_UNSUPPORTED_PROTOCOL: return ERROR_WINHTTP_REDIRECT_FAILED;
        case CURLE_URL_MALFORMAT: return ERROR_WINHTTP_INVALID_URL;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE: return ERROR_WINHTTP_CONNECTION_ERROR;
        default: return ERROR_WINHTTP_INTERNAL_ERROR;
    }
}

// The machine's trusted roots join the TLS library's default trust of each connection.
CURLcode AddMachineRoots(CURL*, void* sslContext, void*) {
    X509_STORE* trust = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
                                     L"Root");
    if (store == nullptr) return CURLE_OK;
    for (PCCERT_CONTEXT certificate = CertEnumCertificatesInStore(store, nullptr); certificate != nullptr;
         certificate = CertEnumCertificatesInStore(store, certificate)) {
        const unsigned char* der = certificate->pbCertEncoded;
        if (X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded))) {
            X509_STORE_add_cert(trust, x509);
            X509_free(x509);
        }
    }
    CertCloseStore(store, 0);
    return CURLE_OK;
}

bool IsRedirectStatus(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Whether an answer's header asks for a redirect: its status and a Location field.
bool IsFollowedRedirect(const std::vector<std::string>& headers) {
    if (headers.empty() || headers.front().rfind("HTTP/", 0) != 0) return false;
    const auto space = headers.front().find(' ');
    if (space == std::string::npos || !IsRedirectStatus(std::atol(headers.front().c_str() + space + 1))) return false;
    for (const auto& line : headers) {
        if (strncasecmp(line.c_str(), "Location:", 9) == 0) return true;
    }
    return false;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* request = static_cast<Request*>(user);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        // A new answer (after a redirect, an interim answer or an answered challenge).
        request->headers.clear();
        request->headerComplete = false;
    }
    if (line.empty()) {
        request->headerComplete = true;
        request->redirect = IsFollowedRedirect(request->headers);
    } else {
        request->headers.push_back(line);
    }
    return size * count;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* request = static_cast<Request*>(user);
    if (request->redirect) return size * count;
    if (request->body.size() - request->bodyOffset >= kBufferedBodyLimit) {
        request->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    request->bodyStarted = true;
    request->body.append(data, size * count);
    return size * count;
}

// Runs the transfer until `ready` holds or it has ended.
template <typename Ready>
void Drive(Request& request, Ready ready) {
    while (!request.done && !ready()) {
        int running = 0;
        curl_multi_perform(request.multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(request.multi, &left)) {
            if (message->msg == CURLMSG_DONE) {
                request.done = true;
                request.result = message->data.result;
            }
        }
        if (request.done || ready()) break;
        curl_multi_poll(request.multi, nullptr, 0, 100, nullptr);
    }
}

// libcurl is handed the addresses of every host it connects to (CURLOPT_RESOLVE): a lookup it
// would start itself is a name this layer did not look up, which a name server that never
// answers could hold on libcurl's own thread. It is refused: the request fails as unresolved.
int RefuseOwnLookups(void*, void*, void* user) {
    // libcurl asks here for addresses too, and reads those without a lookup.
    return static_cast<const Request*>(user)->connectsToAddress ? 0 : 1;
}

void Fail(Request& request, DWORD failure) {
    request.done = true;
    request.failure = failure;
}

// Points the transfer at `url` and starts it: decides whether it goes through the proxy (the
// bypass list read here), looks up the host it connects to (the proxy's, through one) with the
// process's resolver, within the resolve timeout, and hands libcurl the addresses found. The
// certificate is still checked against the URL's name.
void Aim(Request& request, const std::string& url) {
    CURL* easy = request.easy;
    const Session& session = *request.connection->session;
    const auto target = ParseUrl(url);
    if (!target) return Fail(request, ERROR_WINHTTP_INVALID_URL);
    const bool secure = target->scheme == "https";
    const bool viaProxy = session.accessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !session.proxy.empty() &&
                          !Bypassed(target->host, session.bypass);
    Target connectTo = *target;
    std::string proxyUrl;
    if (viaProxy) {
        std::string proxy = CurlProxy(session.proxy, secure);
        if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
        const auto parsed = ParseUrl(proxy);
        // An HTTP proxy only: through another kind libcurl would look the server's name up itself.
        if (!parsed || parsed->scheme != "http") return Fail(request, ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
        connectTo = *parsed;
        // The port named, else 80: libcurl's own default for a proxy is another.
        proxyUrl = "http://" + HostForUrl(connectTo.host) + ":" + std::to_string(connectTo.port);
    }
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // An explicit proxy (empty: none) keeps libcurl from reading proxy variables; the bypass is
    // decided above.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxyUrl.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    request.connectsToAddress = IsAddress(connectTo.host);
    const auto limit = request.timeouts.resolve > 0 ? std::chrono::milliseconds(request.timeouts.resolve)
                                                     : std::chrono::milliseconds(kConnectTimeoutSeconds * 1000);
    CurlNameLookup lookup = LookUpHostForCurl(easy, connectTo.host, connectTo.port, limit, [] { return true; }, {});
    if (lookup.end != CurlNameLookup::End::Found) {
        return Fail(request, lookup.timedOut ? ERROR_WINHTTP_TIMEOUT : ERROR_WINHTTP_NAME_NOT_RESOLVED);
    }
    if (lookup.entries) request.lookups.push_back(std::move(lookup.entries));
    curl_multi_add_handle(request.multi, easy);
}

// Follows the redirect the last answer asked for, as WinHTTP does by default: at most
// kMaxRedirects of them, to http or https but never from an https request to http; 303 (and a
// POST's 301 or 302) turns the verb into GET. Each hop's host is looked up like the first's.
void FollowRedirect(Request& request) {
    request.redirect = false;
    CURL* easy = request.easy;
    long status = 0;
    char* location = nullptr;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    const std::string next = location != nullptr ? location : "";
    const auto target = ParseUrl(next);
    if (!target || ++request.redirects > kMaxRedirects || (target->scheme != "http" && target->scheme != "https") ||
        (request.secure && target->scheme != "https")) {
        return Fail(request, ERROR_WINHTTP_REDIRECT_FAILED);
    }
    curl_multi_remove_handle(request.multi, easy);
    if ((status == 303 && request.hopVerb != "HEAD") || ((status == 301 || status == 302) && request.hopVerb == "POST")) {
        request.hopVerb = "GET";
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    }
    // The server's credentials go to the first hop's scheme, host and port only.
    if (target->scheme + "://" + HostForUrl(Lower(target->host)) + ":" + std::to_string(target->port) != request.origin) {
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_NONE);
        curl_easy_setopt(easy, CURLOPT_USERNAME, nullptr);
        curl_easy_setopt(easy, CURLOPT_PASSWORD, nullptr);
    }
    request.headers.clear();
    request.headerComplete = false;
    Aim(request, next);
}

bool StartTransfer(Request& request) {
    request.Stop();
    request.headers.clear();
    request.headerComplete = request.redirect = request.bodyStarted = request.done = request.paused = false;
    request.result = CURLE_OK;
    request.failure = 0;
    request.redirects = 0;
    request.hopVerb = request.verb;
    request.body.clear();
    request.bodyOffset = 0;
    Connection& connection = *request.connection;
    Session& session = *connection.session;

    request.multi = curl_multi_init();
    request.easy = curl_easy_init();
    if (request.multi == nullptr || request.easy == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    CURL* easy = request.easy;
    const INTERNET_PORT port = connection.port != 0 ? connection.port : (request.secure ? 443 : 80);
    const std::string scheme = request.secure ? "https" : "http";
    request.origin = scheme + "://" + HostForUrl(Lower(connection.host)) + ":" + std::to_string(port);
    const std::string url = scheme + "://" + HostForUrl(connection.host) + ":" + std::to_string(port) +
                            (request.path.empty() || request.path.front() != '/' ? "/" : "") + request.path;
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.verb == "GET" ? nullptr : request.verb.c_str());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, session.userAgent.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, so that each hop's name is looked up like the first's.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, RefuseOwnLookups);
    curl_easy_setopt(easy, CURLOPT_RESOLVER_START_DATA, &request);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, AddMachineRoots);
    if (request.timeouts.connect > 0) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect));
    } else {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    }
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &request);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &request);
    if (request.server.set) {
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CurlAuth(request.server.scheme));
        curl_easy_setopt(easy, CURLOPT_USERNAME, request.server.user.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, request.server.password.c_str());
    }
    if (request.proxy.set) {
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CurlAuth(request.proxy.scheme));
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, request.proxy.user.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, request.proxy.password.c_str());
    }
    // libcurl copies option texts, so the credentials leave memory with this send.
    request.server = {};
    request.proxy = {};
    // A failed lookup is the answer's: WinHttpReceiveResponse tells it.
    Aim(request, url);
    return true;
}

// The transfer's failure as a WinHTTP error.
DWORD FailureOf(const Request& request) { return request.failure != 0 ? request.failure : MapCurlError(request.result); }

// The status of the last answer: the server's, or the proxy's answer to a tunnel request that
// it refused (a 407 to CONNECT ends the transfer before any server answers).
long StatusOf(const Request& request) {
    if (request.easy == nullptr) return 0;
    long status = 0;
    if (curl_easy_getinfo(request.easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0) return status;
    if (curl_easy_getinfo(request.easy, CURLINFO_HTTP_CONNECTCODE, &status) == CURLE_OK && status >= 300) return status;
    return 0;
}

std::string HeaderValue(const std::string& line) {
    const auto colon = line.find(':');
    std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : value.substr(first);
}

DWORD SchemeOf(const std::string& challenge) {
    const std::string name = challenge.substr(0, challenge.find_first_of(" \t,"));
    if (strcasecmp(name.c_str(), "Basic") == 0) return WINHTTP_AUTH_SCHEME_BASIC;
    if (strcasecmp(name.c_str(), "NTLM") == 0) return WINHTTP_AUTH_SCHEME_NTLM;
    if (strcasecmp(name.c_str(), "Passport1.4") == 0) return WINHTTP_AUTH_SCHEME_PASSPORT;
    if (strcasecmp(name.c_str(), "Digest") == 0) return WINHTTP_AUTH_SCHEME_DIGEST;
    if (strcasecmp(name.c_str(), "Negotiate") == 0) return WINHTTP_AUTH_SCHEME_NEGOTIATE;
    return 0;
}

std::wstring ReadRegistryText(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ || size == 0) return {};
    std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS) return {};
    return std::wstring(text.data());
}

DWORD ReadRegistryNumber(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD) {
        return 0;
    }
    return value;
}

}  // namespace

void* GlobalFree(void* hMem) {
    std::free(hMem);
    return nullptr;
}

BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* pProxyInfo) {
    if (pProxyInfo == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kFalse;
    }
    *pProxyInfo = {WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
    std::ifstream file(Root() / "windows" / "winhttp-proxy.json");
    if (!file) return kTrue;
    std::stringstream text;
    text << file.rdbuf();
    const auto settings = nlohmann::json::parse(text.str(), nullptr, false);
    if (!settings.is_object()) {
        SetLastError(ERROR_WINHTTP_INTERNAL_ERROR);
        return kFalse;
    }
    const std::string proxy = settings.value("proxy", std::string());
    if (!proxy.empty()) {
        pProxyInfo->dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        pProxyInfo->lpszProxy = CopyOut(FromUtf8(proxy));
        pProxyInfo->lpszProxyBypass = CopyOut(FromUtf8(settings.value("bypass", std::string())));
    }
    return kTrue;
}

BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* pProxyConfig) {
    if (pProxyConfig == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kFalse;
    }
    *pProxyConfig = WINHTTP_CURRENT_USER_IE_PROXY_CONFIG{kFalse, nullptr, nullptr, nullptr};
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return kTrue;
    pProxyConfig->fAutoDetect = ReadRegistryNumber(key, L"AutoDetect") != 0 ? kTrue : kFalse;
    pProxyConfig->lpszAutoConfigUrl = CopyOut(ReadRegistryText(key, L"AutoConfigURL"));
    if (ReadRegistryNumber(key, L"ProxyEnable") != 0) {
        pProxyConfig->lpszProxy = CopyOut(ReadRegistryText(key, L"ProxyServer"));
        pProxyConfig->lpszProxyBypass = CopyOut(ReadRegistryText(key, L"ProxyOverride"));
    }
    RegCloseKey(key);
    return kTrue;
}

HINTERNET WinHttpOpen(const wchar_t* pszAgentW, DWORD dwAccessType, const wchar_t* pszProxyW,
                      const wchar_t* pszProxyBypassW, DWORD) {
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto session = std::make_unique<Session>();
    session->userAgent = Narrow(pszAgentW);
    session->accessType = dwAccessType;
    if (dwAccessType == WINHTTP_ACCESS_TYPE_DEFAULT_PROXY) {
        WINHTTP_PROXY_INFO info{};
        if (!WinHttpGetDefaultProxyConfiguration(&info)) return nullptr;
        session->accessType = info.dwAccessType;
        session->proxy = Narrow(info.lpszProxy);
        session->bypass = Narrow(info.lpszProxyBypass);
        GlobalFree(info.lpszProxy);
        GlobalFree(info.lpszProxyBypass);
    } else if (dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        session->proxy = Narrow(pszProxyW);
        session->bypass = Narrow(pszProxyBypassW);
    } else if (dwAccessType != WINHTTP_ACCESS_TYPE_NO_PROXY) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Register(std::move(session));
}

BOOL WinHttpSetOption(HINTERNET hInternet, DWORD dwOption, void* lpBuffer, DWORD dwBufferLength) {
    switch (dwOption) {
        case WINHTTP_OPTION_PROXY: {
            auto* session = Find<Session>(hInternet, Kind::Session);
            if (session == nullptr) return kFalse;
            const auto* info = static_cast<const WINHTTP_PROXY_INFO*>(lpBuffer);
            if (info == nullptr || dwBufferLength < sizeof(WINHTTP_PROXY_INFO)) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return kFalse;
            }
            session->accessType = info->dwAccessType;
            session->proxy = Narrow(info->lpszProxy);
            session->bypass = Narrow(info->lpszProxyBypass);
            return kTrue;
        }
        case WINHTTP_OPTION_MAX_CONNS_PER_SERVER:
        case WINHTTP_OPTION_MAX_CONNS_PER_1_0_SERVER:
            // One request at a time here: the limit holds trivially.
            return Find<Session>(hInternet, Kind::Session) != nullptr ? kTrue : kFalse;
        case WINHTTP_OPTION_AUTOLOGON_POLICY:
            // Credentials are only ever sent after a challenge and WinHttpSetCredentials here.
            return Find<Request>(hInternet, Kind::Request) != nullptr ? kTrue : kFalse;
        default:
            SetLastError(ERROR_WINHTTP_INVALID_OPTION);
            return kFalse;
    }
}

BOOL WinHttpSetTimeouts(HINTERNET hInternet, int nResolveTimeout, int nConnectTimeout, int, int) {
    if (nResolveTimeout < -1 || nConnectTimeout < -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kFalse;
    }
    // 0 and -1 (no limit on Windows) keep this layer's own limit: no lookup goes unbounded.
    const Timeouts timeouts{std::max(nResolveTimeout, 0), std::max(nConnectTimeout, 0)};
    Handle* handle = nullptr;
    {
        std::lock_guard lock(handlesLock);
        auto* h = static_cast<Handle*>(hInternet);
        if (h != nullptr && handles.count(h) != 0) handle = h;
    }
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return kFalse;
    }
    if (handle->kind == Kind::Session) {
        static_cast<Session*>(handle)->timeouts = timeouts;
    } else if (handle->kind == Kind::Request) {
        static_cast<Request*>(handle)->timeouts = timeouts;
    } else {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        return kFalse;
    }
    return kTrue;
}

BOOL WinHttpGetProxyForUrl(HINTERNET hSession, const wchar_t*, WINHTTP_AUTOPROXY_OPTIONS* pAutoProxyOptions,
                           WINHTTP_PROXY_INFO*) {
    if (Find<Session>(hSession, Kind::Session) == nullptr) return kFalse;
    const bool script = pAutoProxyOptions != nullptr && (pAutoProxyOptions->dwFlags & WINHTTP_AUTOPROXY_CONFIG_URL) != 0;
    SetLastError(script ? ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT : ERROR_WINHTTP_AUTODETECTION_FAILED);
    return kFalse;
}

HINTERNET WinHttpConnect(HINTERNET hSession, const wchar_t* pswzServerName, INTERNET_PORT nServerPort, DWORD) {
    auto* session = Find<Session>(hSession, Kind::Session);
    if (session == nullptr) return nullptr;
    if (pswzServerName == nullptr || *pswzServerName == L'\0') {
        SetLastError(ERROR_WINHTTP_INVALID_URL);
        return nullptr;
    }
    auto connection = std::make_unique<Connection>();
    connection->session = session;
    connection->host = Narrow(pswzServerName);
    if (connection->host.size() > 2 && connection->host.front() == '[' && connection->host.back() == ']') {
        connection->host = connection->host.substr(1, connection->host.size() - 2);
    }
    connection->port = nServerPort;
    return Register(std::move(connection));
}

HINTERNET WinHttpOpenRequest(HINTERNET hConnect, const wchar_t* pwszVerb, const wchar_t* pwszObjectName, const wchar_t*,
                             const wchar_t*, const wchar_t**, DWORD dwFlags) {
    auto* connection = Find<Connection>(hConnect, Kind::Connection);
    if (connection == nullptr) return nullptr;
    auto request = std::make_unique<Request>();
    request->connection = connection;
    request->verb = pwszVerb == nullptr ? "GET" : Narrow(pwszVerb);
    request->path = pwszObjectName == nullptr ? "/" : Narrow(pwszObjectName);
    request->secure = (dwFlags & WINHTTP_FLAG_SECURE) != 0;
    request->timeouts = connection->session->timeouts;
    return Register(std::move(request));
}

BOOL WinHttpSendRequest(HINTERNET hRequest, const wchar_t*, DWORD, void*, DWORD, DWORD, ULONG_PTR) {
    auto* request = Find<Request>(hRequest, Kind::Request);
    if (request == nullptr) return kFalse;
    return StartTransfer(*request) ? kTrue : kFalse;
}

BOOL WinHttpReceiveResponse(HINTERNET hRequest, void*) {
    auto* request = Find<Request>(hRequest, Kind::Request);
    if (request == nullptr) return kFalse;
    if (request->easy == nullptr) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        return kFalse;
    }
    // The final answer's header is complete once its body starts or the transfer ends; a
    // redirect's transfer ends, and the next hop starts.
    for (;;) {
        Drive(*request, [&] { return request->bodyStarted || request->paused; });
        if (!request->done || !request->redirect || request->result != CURLE_OK) break;
        request->done = false;
        FollowRedirect(*request);
    }
    // An answer whose body never started did not arrive: a closed connection, a redirect that
    // cannot be followed, a body cut off at once.
    long serverStatus = 0;
    curl_easy_getinfo(request->easy, CURLINFO_RESPONSE_CODE, &serverStatus);
    const bool tunnelRefused = serverStatus == 0 && StatusOf(*request) != 0;
    if (request->done && (request->result != CURLE_OK || request->failure != 0) && !request->bodyStarted && !tunnelRefused) {
        SetLastError(FailureOf(*request));
        return kFalse;
    }
    return kTrue;
}

BOOL WinHttpQueryHeaders(HINTERNET hRequest, DWORD dwInfoLevel, const wchar_t*, void* lpBuffer, DWORD* lpdwBufferLength,
                         DWORD*) {
    auto* request = Find<Request>(hRequest, Kind::Request);
    if (request == nullptr) return kFalse;
    if (dwInfoLevel != (WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER) || lpBuffer == nullptr ||
        lpdwBufferLength == nullptr || *lpdwBufferLength < sizeof(DWORD)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kFalse;
    }
    const long status = StatusOf(*request);
    if (status == 0) {
        SetLastError(ERROR_WINHTTP_HEADER_NOT_FOUND);
        return kFalse;
    }
    const auto value = static_cast<DWORD>(status);
    std::memcpy(lpBuffer, &value, sizeof value);
    *lpdwBufferLength = sizeof value;
    return kTrue;
}

BOOL WinHttpQueryAuthSchemes(HINTERNET hRequest, DWORD* lpdwSupportedSchemes, DWORD* lpdwFirstScheme, DWORD* pdwAuthTarget) {
    auto* request = Find<Request>(hRequest, Kind::Request);
    if (request == nullptr) return kFalse;
    const bool server = StatusOf(*request) == 401;
    const char* field = server ? "WWW-Authenticate:" : "Proxy-Authenticate:";
    DWORD supported = 0, first = 0;
    for (const auto& line : request->headers) {
        if (strncasecmp(line.c_str(), field, std::strlen(field)) != 0) continue;
        const DWORD scheme = SchemeOf(HeaderValue(line));
        supported |= scheme;
        if (first == 0) first = scheme;
    }
    if (supported == 0) {
        SetLastError(ERROR_INVALID_OPERATION);
        return kFalse;
    }
    if (lpdwSupportedSchemes != nullptr) *lpdwSupportedSchemes = supported;
    if (lpdwFirstScheme != nullptr) *lpdwFirstScheme = first;
    if (pdwAuthTarget != nullptr) *pdwAuthTarget = server ? WINHTTP_AUTH_TARGET_SERVER : WINHTTP_AUTH_TARGET_PROXY;
    return kTrue;
}

BOOL WinHttpSetCredentials(HINTERNET hRequest, DWORD AuthTargets, DWORD AuthScheme, const wchar_t* pwszUserName,
                           const wchar_t* pwszPassword, void*) {
    auto* request = Find<Request>(hRequest, Kind::Request);
    if (request == nullptr) return kFalse;
    Credentials& credentials = AuthTargets == WINHTTP_AUTH_TARGET_PROXY ? request->proxy : request->server;
    credentials = {};
    // No user name means the logged-on user, and Negotiate and Passport need a ticket service:
    // this machine can answer neither, so nothing is sent and the next challenge fails.
    if (pwszUserName == nullptr || *pwszUserName == L'\0' || CurlAuth(AuthScheme) == CURLAUTH_NONE) return kTrue;
    credentials.scheme = AuthScheme;
    credentials.user = Narrow(pwszUserName);
    credentials.password = Narrow(pwszPassword);
    credentials.set = true;
    return kTrue;
}

BOOL WinHttpReadData(HINTERNET hRequest, void* lpBuffer, DWORD dwNumberOfBytesToRead, DWORD* lpdwNumberOfBytesRead) {
    auto* request = Find<Request>(hRequest, Kind::Request);
    if (request == nullptr) return kFalse;
    if (lpdwNumberOfBytesRead != nullptr) *lpdwNumberOfBytesRead = 0;
    if (request->easy == nullptr) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        return kFalse;
    }
    if (request->bodyOffset == request->body.size()) {
        request->body.clear();
        request->bodyOffset = 0;
        if (request->paused) {
            request->paused = false;
            curl_easy_pause(request->easy, CURLPAUSE_CONT);
        }
        Drive(*request, [&] { return request->body.size() > request->bodyOffset || request->paused; });
        if (request->body.size() == request->bodyOffset && request->done &&
            (request->result != CURLE_OK || request->failure != 0)) {
            SetLastError(FailureOf(*request));
            return kFalse;
        }
    }
    const std::size_t count = std::min<std::size_t>(dwNumberOfBytesToRead, request->body.size() - request->bodyOffset);
    std::memcpy(lpBuffer, request->body.data() + request->bodyOffset, count);
    request->bodyOffset += count;
    if (lpdwNumberOfBytesRead != nullptr) *lpdwNumberOfBytesRead = static_cast<DWORD>(count);
    return kTrue;
}

BOOL WinHttpCloseHandle(HINTERNET hInternet) {
    std::unique_ptr<Handle> handle;
    {
        std::lock_guard lock(handlesLock);
        auto* h = static_cast<Handle*>(hInternet);
        if (h == nullptr || handles.erase(h) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return kFalse;
        }
        handle.reset(h);
    }
    return kTrue;
}

}  // namespace Platform
