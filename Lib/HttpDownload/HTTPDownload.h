#pragma once
// One file fetched over HTTP or HTTPS into a local file through WinHTTP. Three ways to the
// server are tried in order: the machine's default proxy, the current user's proxy settings,
// no proxy. At most one proxy challenge (407, and 403 like it) and one server challenge (401)
// are answered; the body goes to the output file in chunks, never whole in memory. Traces go
// to "KVN.Net".
#include <cstdint>
#include <string>

#include "NativeFramework/KVCore/KVCore/Security/Cryptography/ProtectedMemory.h"
#include "Platform/Windows/WinHttp/WinHttp.h"

namespace httpDownload {

// Progress of one body read, traced in tenths of the expected size.
class CPercentTraceOutput {
public:
    // An expected size of 0 or less is taken as 10,000,000 bytes.
    explicit CPercentTraceOutput(std::int64_t expectedSize);
    void Report(std::int64_t total);

private:
    std::int64_t m_expectedSize;
    int m_lastTenth = 0;
};

class CHTTPDownload {
public:
    // An empty user agent selects the process's default one.
    explicit CHTTPDownload(const std::wstring& userAgent = L"");
    virtual ~CHTTPDownload();
    CHTTPDownload(const CHTTPDownload&) = delete;
    CHTTPDownload& operator=(const CHTTPDownload&) = delete;

    // Throws KVCore::CArgumentNullException ("strURL") for an empty URL.
    void SetURL(const std::wstring& url);
    void SetOutputPath(const std::wstring& path) { m_outputPath = path; }
    // An empty user name means the logged-on user.
    void SetServerCredentials(const std::wstring& user, const KVCore::Security::Cryptography::CProtectedString& password);
    void SetProxyCredentials(const std::wstring& user, const KVCore::Security::Cryptography::CProtectedString& password);
    // 0: the scheme's default port.
    void SetPort(std::uint16_t port) { m_port = port; }
    // 0 or less: not known.
    void SetExpectedSize(std::int64_t size) { m_expectedSize = size; }

    // True when the whole body reached the output file; otherwise LastError() tells why and no
    // output file is left behind by a failed body read.
    bool Download();
    std::uint32_t LastError() const { return m_lastError; }
    const std::wstring& UserAgent() const { return m_userAgent; }

    // Closes the request, connection and session handles, each only when open.
    void CleanUp();

private:
    enum AuthState { NothingSent = 0, ProxyCredentialsSet = 2, ServerCredentialsSet = 3, BodyRead = 4, Failed = 99 };

    bool DefaultProxyDataExists();
    bool AttemptDefaultSession();
    bool AttemptIEProxySession();
    bool AttemptStraightSession();
    // Opens a session of the access type (with the user's proxy settings when given), tries the
    // server through it and closes it again; traces `failure` when the attempt failed.
    bool AttemptSession(Platform::DWORD accessType, const Platform::WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* settings,
                        const wchar_t* failure);
    bool UseIEProxy(const Platform::WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& settings);
    bool AttemptServerViaWinHTTP();
    bool ConnectToServer();
    bool MakeARequest();
    enum class Step { Done, Resend, Failed };
    Step SendRequest();
    Step GetResponse();
    std::uint32_t CheckStatus();
    void ClearPreviousResponse();
    bool GetAuthSchemes(int& state);
    void Set407Credentials(int& state);
    void Set401Credentials(int& state);
    // Hands the user's credentials (none for an empty user name) to the request for its next
    // send; the state becomes `stateOnSuccess`, or Failed with the error kept.
    void SetCredentials(const std::wstring& user, const KVCore::Security::Cryptography::CProtectedString& password,
                        int stateOnSuccess, int& state);
    bool ReadFile();

    std::wstring m_userAgent;
    std::wstring m_verb = L"GET";
    std::wstring m_url;
    std::wstring m_host;
    std::wstring m_requestPath;
    std::wstring m_outputPath = L"TEMP_DOWNLOAD";
    std::wstring m_serverUser;
    KVCore::Security::Cryptography::CProtectedString m_serverPassword;
    std::wstring m_proxyUser;
    KVCore::Security::Cryptography::CProtectedString m_proxyPassword;
    Platform::HINTERNET m_session = nullptr;
    Platform::HINTERNET m_connection = nullptr;
    Platform::HINTERNET m_request = nullptr;
    std::uint32_t m_lastError = 0;
    std::uint32_t m_firstScheme = 0;
    std::uint32_t m_target = 0;
    std::uint16_t m_port = 0;
    std::int64_t m_expectedSize = 0;
    bool m_https = false;
};

}  // namespace httpDownload
