/*
 * Downloads one URL over WinHTTP into a file, trying up to three routes in turn: the default
 * proxy, the current user's IE proxy settings, and no proxy. A route opens a session, a connection
 * and one request, then loops over send, receive and status until the body is stored or the route
 * fails. Answers 401, 407 and 403 lead to credentials being set and the same request being sent
 * again. The handles, the last error and the latest challenge's scheme and target are members
 * shared by these steps, so their order matters. A route's handles are closed before the next
 * route starts.
 */
#include "Lib/HttpDownload/HTTPDownload.h"

#include <cstdio>
#include <filesystem>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/OrchestratorConstants.h"
#include "NativeFramework/KVCore/KVCore/Uri.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WinError.h"

namespace httpDownload {

using KVCore::Diagnostics::TraceEventKind;
using KVCore::Diagnostics::TraceSources::Net;
using namespace Platform;

namespace {

// The body is read this many bytes at a time straight into the output file.
constexpr DWORD kChunkBytes = 100'000;
// Size of the scratch buffer for answer bodies that are read only to be thrown away.
constexpr DWORD kClearChunkBytes = 1'024;
// Assumed when the caller gives no size, so that progress is still traced.
constexpr std::int64_t kAssumedSize = 10'000'000;
// A peer that keeps asking for resends would otherwise keep the request loop spinning.
constexpr int kMaxConsecutiveResends = 10;
// Applied to the session twice, as WinHTTP keeps separate limits for HTTP/1.0 servers and for the
// others.
constexpr DWORD kConnectionsPerServer = 100;
// The last error when an answer came without a readable status (the first WinHTTP error number).
constexpr std::uint32_t kStatusUnreadable = 12000;

// Owns the strings WinHTTP allocates for a proxy query, which the caller has to release with
// GlobalFree. The zeroed start keeps the destructor from freeing garbage when the query fails. A
// copy would free the same strings twice.
struct ProxyInfoStrings {
    WINHTTP_PROXY_INFO info{};
    ~ProxyInfoStrings() {
        GlobalFree(info.lpszProxy);
        GlobalFree(info.lpszProxyBypass);
    }
};

// The same ownership for the three strings of the IE proxy query. Pointers taken from `config` are
// valid only as long as this object lives.
struct IESettings {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    ~IESettings() {
        GlobalFree(config.lpszAutoConfigUrl);
        GlobalFree(config.lpszProxy);
        GlobalFree(config.lpszProxyBypass);
    }
};

}  // namespace

// Replacing a zero or negative size also keeps Report from dividing by zero.
CPercentTraceOutput::CPercentTraceOutput(std::int64_t expectedSize) : m_expectedSize(expectedSize) {
    if (m_expectedSize <= 0) {
        m_expectedSize = kAssumedSize;
        KV_TRACE(Net(), TraceEventKind::Verbose, L"Unknown expected size. Assuming expected size is %lld bytes.",
                 static_cast<long long>(m_expectedSize));
    } else {
        KV_TRACE(Net(), TraceEventKind::Verbose, L"Expected size is %lld bytes.", static_cast<long long>(m_expectedSize));
    }
}

// Traces progress in steps of ten percent, and only when a higher step is reached. With 1000 bytes
// expected, a total of 350 gives tenth 3 and the line "30% Complete."; 390 gives 3 again and stays
// silent. A large read may jump over steps, which are then not traced.
void CPercentTraceOutput::Report(std::int64_t total) {
    if (total > m_expectedSize) {
        KV_TRACE(Net(), TraceEventKind::Verbose, L"100%% Complete.");
        return;
    }
    // Multiplied before the division, since total / m_expectedSize in whole numbers would be 0
    // until the end. A total equal to the expected size gives 10, which the format's literal 0
    // turns into "100%".
    const int tenth = static_cast<int>(total * 10 / m_expectedSize);
    if (tenth > m_lastTenth) {
        m_lastTenth = tenth;
        KV_TRACE(Net(), TraceEventKind::Verbose, L"%d0%% Complete.", tenth);
    }
}

CHTTPDownload::CHTTPDownload(const std::wstring& userAgent)
    : m_userAgent(userAgent.empty() ? KVCore::DefaultUserAgent.Get() : userAgent) {}

CHTTPDownload::~CHTTPDownload() { CleanUp(); }

// An empty URL throws before the assignment, so the URL set earlier stays in force.
void CHTTPDownload::SetURL(const std::wstring& url) {
    if (url.empty()) KV_THROW(KVCore::CArgumentNullException, L"strURL", nullptr);
    m_url = url;
}

void CHTTPDownload::SetServerCredentials(const std::wstring& user,
                                         const KVCore::Security::Cryptography::CProtectedString& password) {
    m_serverUser = user;
    m_serverPassword = password;
}

void CHTTPDownload::SetProxyCredentials(const std::wstring& user,
                                        const KVCore::Security::Cryptography::CProtectedString& password) {
    m_proxyUser = user;
    m_proxyPassword = password;
}

// Closes the handles from the inside out: request, then connection, then session. Handles that are
// null are skipped and closed ones are nulled, so the destructor can run this again after a
// session has already cleaned up.
void CHTTPDownload::CleanUp() {
    struct {
        // A reference, so that the nulling in the loop reaches the member itself and not a copy.
        HINTERNET& handle;
        const wchar_t* failure;
    } handles[] = {{m_request, L"Failed to close request handle: %lu."},
                   {m_connection, L"Failed to close connect handle: %lu."},
                   {m_session, L"Failed to close session handle: %lu."}};
    for (auto& [handle, failure] : handles) {
        if (handle == nullptr) continue;
        if (!WinHttpCloseHandle(handle)) {
            m_lastError = GetLastError();
            KV_TRACE(Net(), TraceEventKind::Error, failure, m_lastError);
        }
        // Nulled even when closing failed, so that the same handle is not closed a second time.
        handle = nullptr;
    }
}

// Returns true at the first route that delivers the file. Each route resets m_lastError, so after
// a failure it describes the last route tried and not the earlier ones. Without a URL no route is
// tried, and the error is ERROR_INVALID_PARAMETER.
bool CHTTPDownload::Download() {
    if (m_url.empty()) {
        m_lastError = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (DefaultProxyDataExists() && AttemptDefaultSession()) return true;
    if (AttemptIEProxySession()) return true;
    return AttemptStraightSession();
}

// True only when the default configuration names a proxy. For direct access the first route is
// skipped, since AttemptStraightSession covers that case at the end. A failed query is traced but
// not kept in m_lastError.
bool CHTTPDownload::DefaultProxyDataExists() {
    ProxyInfoStrings proxy;
    if (!WinHttpGetDefaultProxyConfiguration(&proxy.info)) {
        KV_TRACE(Net(), TraceEventKind::Error, L"WinHttpGetDefaultProxyConfiguration failed: %lu.", GetLastError());
        return false;
    }
    return proxy.info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY;
}

// The common body of the three routes: opens the session, runs the whole exchange and closes the
// handles whatever the result. `settings` is null except on the IE route, where it supplies the
// proxy and bypass strings. `failure` is the line traced when the route brings no file.
bool CHTTPDownload::AttemptSession(DWORD accessType, const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* settings,
                                   const wchar_t* failure) {
    bool result = false;
    m_session = WinHttpOpen(m_userAgent.c_str(), accessType, settings != nullptr ? settings->lpszProxy : nullptr,
                            settings != nullptr ? settings->lpszProxyBypass : nullptr, 0);
    if (m_session == nullptr) {
        m_lastError = GetLastError();
        KV_TRACE(Net(), TraceEventKind::Error, L"WinHttpOpen failed: %lu.", m_lastError);
    } else {
        // The result is not looked at: if no proxy could be set here, the exchange still goes
        // ahead with the session as it was opened. It must come before the connection is made,
        // because it changes the session's proxy.
        if (settings != nullptr) UseIEProxy(*settings);
        result = AttemptServerViaWinHTTP();
    }
    CleanUp();
    if (!result) KV_TRACE(Net(), TraceEventKind::Error, failure);
    return result;
}

bool CHTTPDownload::AttemptDefaultSession() {
    m_lastError = 0;
    return AttemptSession(WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, L"AttemptDefaultSession failed.");
}

bool CHTTPDownload::AttemptIEProxySession() {
    m_lastError = 0;
    KV_TRACE(Net(), TraceEventKind::Verbose, L"Get settings from IE.");
    // Has to outlive AttemptSession, which works with pointers into these strings.
    IESettings settings;
    if (!WinHttpGetIEProxyConfigForCurrentUser(&settings.config)) {
        KV_TRACE(Net(), TraceEventKind::Warning, L"IE Proxy not found: %lu.", GetLastError());
        KV_TRACE(Net(), TraceEventKind::Error, L"AttemptIEProxySession failed.");
        return false;
    }
    const auto& config = settings.config;
    // With no detection, no script address and no named proxy there is nothing for this route to
    // use, so it gives way to the straight session.
    if (!config.fAutoDetect && config.lpszAutoConfigUrl == nullptr && config.lpszProxy == nullptr) return false;
    return AttemptSession(WINHTTP_ACCESS_TYPE_NAMED_PROXY, &config, L"AttemptIEProxySession failed.");
}

bool CHTTPDownload::AttemptStraightSession() {
    m_lastError = 0;
    return AttemptSession(WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, L"AttemptStraightSession failed.");
}

// Sets the session's proxy from the IE settings. Detection and the script address come first, and
// success there returns at once. If the lookup or the setting of its result fails, the manual
// proxy is the fallback. False means that no proxy was set.
bool CHTTPDownload::UseIEProxy(const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& settings) {
    bool result = false;
    if (settings.fAutoDetect || settings.lpszAutoConfigUrl != nullptr) {
        WINHTTP_AUTOPROXY_OPTIONS options{};
        options.dwFlags = WINHTTP_AUTOPROXY_RUN_INPROCESS;
        if (settings.fAutoDetect) {
            options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
            KV_TRACE(Net(), TraceEventKind::Verbose, L"IE Proxy Autodetect on.");
        }
        if (settings.lpszAutoConfigUrl != nullptr) {
            options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
            options.lpszAutoConfigUrl = settings.lpszAutoConfigUrl;
            KV_TRACE(Net(), TraceEventKind::Verbose, L"IE Proxy AutoConfigUrl = %s.", settings.lpszAutoConfigUrl);
        }
        options.fAutoLogonIfChallenged = 1;
        // Frees the strings of the lookup on leaving the block, including the early return after
        // the option is set.
        ProxyInfoStrings proxy;
        if (WinHttpGetProxyForUrl(m_session, m_url.c_str(), &options, &proxy.info)) {
            KV_TRACE(Net(), TraceEventKind::Verbose, L"Using data from AutoConfigUrl. ProxyInfo.dwAccessType = **%lu**.",
                     proxy.info.dwAccessType);
            if (proxy.info.lpszProxy != nullptr) {
                KV_TRACE(Net(), TraceEventKind::Verbose, L"ProxyInfo.lpszProxy = **%s**.", proxy.info.lpszProxy);
            }
            if (proxy.info.lpszProxyBypass != nullptr) {
                KV_TRACE(Net(), TraceEventKind::Verbose, L"ProxyInfo.lpszProxyBypass = **%s**.", proxy.info.lpszProxyBypass);
            }
            if (WinHttpSetOption(m_session, WINHTTP_OPTION_PROXY, &proxy.info, sizeof proxy.info)) return true;
        } else {
            KV_TRACE(Net(), TraceEventKind::Error, L"WinHttpGetProxyForURL error: %lu.", GetLastError());
        }
    }
    if (settings.lpszProxy != nullptr) {
        KV_TRACE(Net(), TraceEventKind::Verbose, L"Using IE manual proxy settings - %s.", settings.lpszProxy);
        if (settings.lpszProxyBypass != nullptr) {
            KV_TRACE(Net(), TraceEventKind::Verbose, L"ProxyCfg.lpszProxyBypass = %s.", settings.lpszProxyBypass);
        }
        // A plain structure, not ProxyInfoStrings: its strings are borrowed from `settings`, whose
        // owner frees them, and a second owner would free them twice.
        WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, settings.lpszProxy, settings.lpszProxyBypass};
        result = WinHttpSetOption(m_session, WINHTTP_OPTION_PROXY, &info, sizeof info) != 0;
    }
    return result;
}

// Runs one complete exchange on the open session. With a server that wants a login, the state goes
// from NothingSent through a 401 to ServerCredentialsSet, the request is sent again, and a 200
// followed by a stored body gives BodyRead, which is the one state that counts as success.
bool CHTTPDownload::AttemptServerViaWinHTTP() {
    DWORD connections = kConnectionsPerServer;
    // A failure here costs only the raised connection limits, so it is traced and the download
    // goes on.
    if (!WinHttpSetOption(m_session, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &connections, sizeof connections) ||
        !WinHttpSetOption(m_session, WINHTTP_OPTION_MAX_CONNS_PER_1_0_SERVER, &connections, sizeof connections)) {
        KV_TRACE(Net(), TraceEventKind::Error, L"WinHttpSetOption LastError = %lu.", GetLastError());
    }
    const KVCore::CUriBuilder uri(m_url);
    m_host = uri.GetHost();
    m_requestPath = uri.GetPath() + uri.GetExtraInfo();
    std::wstring scheme = uri.GetScheme();
    for (auto& c : scheme) c = static_cast<wchar_t>(std::towlower(c));
    m_https = scheme == L"https";
    KV_TRACE(Net(), TraceEventKind::Verbose, L"Download Host=*%s* File=*%s* Out=*%s*.", m_host, m_requestPath, m_outputPath);
    if (!ConnectToServer() || !MakeARequest()) return false;

    int state = NothingSent;
    // Counts resends in a row, not in total: any answer that arrives sets it back to 0. The tenth
    // in a row ends the route, so at most ten requests go out without an answer between them.
    int resends = 0;
    while (state < BodyRead) {
        const Step sent = SendRequest();
        if (sent == Step::Failed) return false;
        // When the send itself asks for a resend there is no answer to wait for, so GetResponse is
        // skipped and both cases share the counting below.
        const Step received = sent == Step::Resend ? Step::Resend : GetResponse();
        if (received == Step::Failed) return false;
        if (received == Step::Resend) {
            if (++resends >= kMaxConsecutiveResends) {
                m_lastError = ERROR_WINHTTP_RESEND_REQUEST;
                KV_TRACE(Net(), TraceEventKind::Error, L"Request resent %d times in a row; giving up.", resends);
                return false;
            }
            continue;
        }
        resends = 0;
        const std::uint32_t status = CheckStatus();
        switch (status) {
            case 200:
                KV_TRACE(Net(), TraceEventKind::Verbose, L"200.");
                state = ReadFile() ? BodyRead : Failed;
                break;
            case 401:
                KV_TRACE(Net(), TraceEventKind::Verbose, L"401.");
                Set401Credentials(state);
                if (state == Failed) return false;
                break;
            case 407:
                KV_TRACE(Net(), TraceEventKind::Verbose, L"407.");
                Set407Credentials(state);
                if (state == Failed) return false;
                break;
            // Handled like a proxy challenge, so the proxy credentials get one try. If that fails,
            // the caller sees 403 in place of the code that Set407Credentials left behind.
            case 403:
                KV_TRACE(Net(), TraceEventKind::Verbose, L"403.");
                KV_TRACE(Net(), TraceEventKind::Verbose, L"407.");
                Set407Credentials(state);
                if (state == Failed) {
                    m_lastError = 403;
                    return false;
                }
                break;
            default:
                KV_TRACE(Net(), TraceEventKind::Warning, L"Default status: %lu.", status);
                // The HTTP status itself becomes the last error, for example 404. A status of 0
                // means that CheckStatus could not read one, and kStatusUnreadable then replaces
                // the error stored there.
                m_lastError = status != 0 ? status : kStatusUnreadable;
                return false;
        }
    }
    return state == BodyRead;
}

// A nonzero m_port takes precedence; otherwise the scheme decides, 443 for https and 80 for the
// rest. Needs m_host and m_https, which the caller takes from the URL beforehand.
bool CHTTPDownload::ConnectToServer() {
    INTERNET_PORT port = m_port;
    if (port == 0) {
        if (m_https) KV_TRACE(Net(), TraceEventKind::Verbose, L"Using HTTPS.");
        port = m_https ? 443 : 80;
    }
    m_connection = WinHttpConnect(m_session, m_host.c_str(), port, 0);
    if (m_connection == nullptr) {
        m_lastError = GetLastError();
        KV_TRACE(Net(), TraceEventKind::Warning, L"Failed to connect to'%s': %lu.", m_host, m_lastError);
        return false;
    }
    return true;
}

bool CHTTPDownload::MakeARequest() {
    // The refresh flag asks proxies for a fresh copy from the server instead of a cached one. The
    // secure flag has to match the port chosen in ConnectToServer, and both follow from m_https.
    m_request = WinHttpOpenRequest(m_connection, m_verb.c_str(), m_requestPath.c_str(), nullptr, nullptr, nullptr,
                                   WINHTTP_FLAG_REFRESH | (m_https ? WINHTTP_FLAG_SECURE : 0));
    if (m_request == nullptr) {
        m_lastError = GetLastError();
        KV_TRACE(Net(), TraceEventKind::Error, L"WinHttpOpenRequest failed: %lu.", m_lastError);
        return false;
    }
    // The high level keeps WinHTTP from logging on by itself with the Windows user's credentials.
    // The option is set before the first send, and the route fails if it cannot be set.
    DWORD policy = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    if (!WinHttpSetOption(m_request, WINHTTP_OPTION_AUTOLOGON_POLICY, &policy, sizeof policy)) {
        m_lastError = GetLastError();
        KV_TRACE(Net(), TraceEventKind::Error, L"WinHttpSetOption failed: %lu.", m_lastError);
        return false;
    }
    return true;
}

// Reads what is left of the previous answer, such as the error page of a 401, so that the request
// handle can be used again. Before the first send there is no answer and the read fails, which is
// expected: it ends the loop and leaves m_lastError alone.
void CHTTPDownload::ClearPreviousResponse() {
    std::vector<char> scratch(kClearChunkBytes);
    while (true) {
        DWORD read = 0;
        const BOOL ok = WinHttpReadData(m_request, scratch.data(), kClearChunkBytes, &read);
        KV_TRACE(Net(), TraceEventKind::Verbose,
                 L"Clearing previous response. ReadData result = '%d' lastError = '%lu' bytesRead = '%lu'", ok,
                 ok ? 0u : GetLastError(), read);
        if (!ok || read == 0) break;
    }
}

// Sends the request without a body, after draining the answer of the round before. Resend is not
// an error and leaves m_lastError unchanged. Exceptions are turned into Failed here, so the loop
// in AttemptServerViaWinHTTP sees nothing but the three steps.
CHTTPDownload::Step CHTTPDownload::SendRequest() {
    try {
        ClearPreviousResponse();
        const BOOL ok = WinHttpSendRequest(m_request, nullptr, 0, nullptr, 0, 0, 0);
        KV_TRACE(Net(), TraceEventKind::Verbose, L"Send request call %s.", ok ? L"succeeded" : L"failed");
        if (ok) return Step::Done;
        const DWORD error = GetLastError();
        if (error == ERROR_WINHTTP_RESEND_REQUEST) {
            KV_TRACE(Net(), TraceEventKind::Verbose, L"Request must be resent.");
            return Step::Resend;
        }
        m_lastError = error;
        KV_TRACE(Net(), TraceEventKind::Error, L"WinHttpSendRequest failed: %lu.", error);
    } catch (...) {
        KV_TRACE(Net(), TraceEventKind::Error, L"Failed in SendRequest. Exception caught.");
    }
    return Step::Failed;
}

// Waits for the headers of the answer. As in SendRequest, a resend demand is reported as its own
// step, and the caller must then send again before it receives.
CHTTPDownload::Step CHTTPDownload::GetResponse() {
    const BOOL ok = WinHttpReceiveResponse(m_request, nullptr);
    KV_TRACE(Net(), TraceEventKind::Verbose, L"Receive response %s.", ok ? L"succeeded" : L"failed");
    if (ok) return Step::Done;
    const DWORD error = GetLastError();
    if (error == ERROR_WINHTTP_RESEND_REQUEST) {
        KV_TRACE(Net(), TraceEventKind::Verbose, L"Request must be resent.");
        return Step::Resend;
    }
    m_lastError = error;
    KV_TRACE(Net(), TraceEventKind::Error, L"WinHttpReceiveResponse error code: %lu.", error);
    return Step::Failed;
}

// Returns the status as a number, or 0 when the header cannot be read. No HTTP status is 0, so the
// caller can tell the two apart.
std::uint32_t CHTTPDownload::CheckStatus() {
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(m_request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status, &size,
                             nullptr)) {
        m_lastError = GetLastError();
        KV_TRACE(Net(), TraceEventKind::Error, L"Failed to query headers: %lu.", m_lastError);
        status = 0;
    }
    return status;
}

// Stores the scheme and target of the current challenge, which SetCredentials reads, so it has to
// run after each challenge and before the credentials are set. On failure it sets `state` to
// Failed itself, and callers just return.
bool CHTTPDownload::GetAuthSchemes(int& state) {
    DWORD supported = 0, first = 0, target = 0;
    if (!WinHttpQueryAuthSchemes(m_request, &supported, &first, &target)) {
        m_lastError = GetLastError();
        KV_TRACE(Net(), TraceEventKind::Error, L"WinHttpQueryAuthSchemes failed: %lu.", m_lastError);
        state = Failed;
        return false;
    }
    m_firstScheme = first;
    m_target = target;
    KV_TRACE(Net(), TraceEventKind::Verbose, L"GetAuthSchemes Successful - Supported = %X, First = %X, Target = %X.",
             supported, first, target);
    return true;
}

void CHTTPDownload::Set407Credentials(int& state) {
    KV_TRACE(Net(), TraceEventKind::Verbose, L"Set407Credentials.");
    // Stops a proxy that keeps refusing. The first 407 sets the credentials and moves the state to
    // ProxyCredentialsSet; if the next answer is 407 again, this test ends the route with
    // ERROR_ACCESS_DENIED instead of sending the same credentials once more.
    if (state >= ProxyCredentialsSet) {
        m_lastError = ERROR_ACCESS_DENIED;
        state = Failed;
        return;
    }
    if (!GetAuthSchemes(state)) return;
    if (m_proxyUser.empty()) {
        KV_TRACE(Net(), TraceEventKind::Verbose, L"User did not supply credentials.");
    } else {
        KV_TRACE(Net(), TraceEventKind::Verbose, L"User supplied credentials.");
    }
    SetCredentials(m_proxyUser, m_proxyPassword, ProxyCredentialsSet, state);
}

// Attaches the credentials to the request for the next send; nothing goes over the network here.
// `state` becomes `stateOnSuccess` or Failed, and that value later tells the 401 and 407 handlers
// whether their turn is over.
void CHTTPDownload::SetCredentials(const std::wstring& user, const KVCore::Security::Cryptography::CProtectedString& password,
                                   int stateOnSuccess, int& state) {
    BOOL ok = 0;
    if (user.empty()) {
        // An empty user name is passed on as null for both name and password, not as empty
        // strings.
        ok = WinHttpSetCredentials(m_request, m_target, m_firstScheme, nullptr, nullptr, nullptr);
    } else {
        // The password is revealed for this one call only.
        std::wstring plain;
        password.GetValue(plain);
        ok = WinHttpSetCredentials(m_request, m_target, m_firstScheme, user.c_str(), plain.c_str(), nullptr);
        std::fill(plain.begin(), plain.end(), L'\0');
    }
    if (ok) {
        state = stateOnSuccess;
    } else {
        m_lastError = GetLastError();
        KV_TRACE(Net(), TraceEventKind::Error, L"WinHttpSetCredentials failed: %lu.", m_lastError);
        state = Failed;
    }
}

void CHTTPDownload::Set401Credentials(int& state) {
    KV_TRACE(Net(), TraceEventKind::Verbose, L"Set401C.");
    // The same guard as for the proxy: a further 401 after the credentials were set means that
    // they were refused, and the route ends with ERROR_LOGON_FAILURE.
    if (state >= ServerCredentialsSet) {
        m_lastError = ERROR_LOGON_FAILURE;
        state = Failed;
        return;
    }
    if (!GetAuthSchemes(state)) return;
    if (m_serverUser.empty()) {
        KV_TRACE(Net(), TraceEventKind::Verbose, L"User did not supply credentials - target = %X, Preferred = %X.",
                 m_target, m_firstScheme);
    } else if (!m_https && m_firstScheme == WINHTTP_AUTH_SCHEME_BASIC) {
        // Distribution servers may ask for Basic over plain http; the password then crosses the
        // network readable, which is worth a line in the trace.
        KV_TRACE(Net(), TraceEventKind::Warning, L"Sending Basic credentials to '%s' without TLS.", m_host);
    }
    SetCredentials(m_serverUser, m_serverPassword, ServerCredentialsSet, state);
}

// Stores the body of a 200 answer in the output file and returns true only if at least one byte
// arrived and all of it was written. Opening with "wb" empties an existing file at once, so its
// old content is lost even when the download fails later.
bool CHTTPDownload::ReadFile() {
    KV_TRACE(Net(), TraceEventKind::Verbose, L"ReadFile.");
    std::vector<char> buffer(kChunkBytes);
    // Kept in a variable so that the removal below acts on the very path that was opened.
    const std::filesystem::path output = MapPath(m_outputPath);
    std::FILE* file = std::fopen(output.c_str(), "wb");
    if (file == nullptr) {
        KV_TRACE(Net(), TraceEventKind::Error, L"File %s was not able to be opened.", m_outputPath);
        return false;
    }
    KV_TRACE(Net(), TraceEventKind::Verbose, L"'%s' opened for writing.", m_outputPath);
    CPercentTraceOutput progress(m_expectedSize);
    bool failed = false;
    std::uint64_t total = 0;
    while (true) {
        DWORD read = 0;
        if (!WinHttpReadData(m_request, buffer.data(), kChunkBytes, &read)) {
            m_lastError = GetLastError();
            KV_TRACE(Net(), TraceEventKind::Error, L"WinHttpReadData failed: %lu.", m_lastError);
            failed = true;
            break;
        }
        // A successful read of zero bytes is how WinHTTP marks the end of the body.
        if (read == 0) break;
        total += read;
        progress.Report(static_cast<std::int64_t>(total));
        const std::size_t written = std::fwrite(buffer.data(), 1, read, file);
        // Fewer bytes written than read, as on a full disk, ends the loop; the partial file is
        // removed below.
        if (written != read) {
            m_lastError = static_cast<std::uint32_t>(std::ferror(file));
            KV_TRACE(Net(), TraceEventKind::Error, L"BytesWritten = %Iu, dwBytesRead = %lu, fwrite error = %lu.", written,
                     read, m_lastError);
            failed = true;
            break;
        }
    }
    KV_TRACE(Net(), TraceEventKind::Verbose, L"Download file complete with total bytes read = %lu.",
             static_cast<unsigned long>(total));
    // Closed before the removal, because Windows does not delete a file that the run time still
    // holds open.
    std::fclose(file);
    // An empty body counts as a failure too, so a 200 without content leaves no empty file behind.
    if (failed || total == 0) {
        KV_TRACE(Net(), TraceEventKind::Warning, L"Deleting file %s. General file download failure.", m_outputPath);
        std::error_code ignored;
        // The overload with an error code does not throw, so a file that cannot be removed still
        // ends in a plain false.
        std::filesystem::remove(output, ignored);
        return false;
    }
    KV_TRACE(Net(), TraceEventKind::Verbose, L"Download complete!!!. File written to %s.", m_outputPath);
    return true;
}

}  // namespace httpDownload
