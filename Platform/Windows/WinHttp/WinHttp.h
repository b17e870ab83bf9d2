#pragma once
// The WinHTTP calls the orchestrator's HTTP download makes, with their Windows shape, over
// libcurl's multi interface on this machine.
//
// How this machine stands in for Windows:
// - Handles: a session (user agent, proxy), a connection (host, port) and a request (verb,
//   path, secure flag). Every call is synchronous. A send starts a transfer; receiving the
//   response runs it until the final answer's header has arrived; each read runs it until some
//   body bytes are there. At most about 256 KiB of body wait in memory at a time: the transfer
//   pauses until they are read.
// - Proxies: the session's proxy is always set explicitly, so proxy variables of the
//   environment (http_proxy, https_proxy, no_proxy) are never used, as on Windows. The
//   machine's default proxy is read from <root>/windows/winhttp-proxy.json
//   ({"proxy": "host:port", "bypass": "a;b"}; no file: no proxy). The current user's proxy
//   settings are the Internet Settings values of HKEY_CURRENT_USER in the registry stand-in
//   (ProxyEnable, ProxyServer, ProxyOverride, AutoConfigURL, AutoDetect). Automatic detection
//   and configuration scripts are not evaluated here: WinHttpGetProxyForUrl fails with 12167
//   when a script URL is given, else 12180.
// - Authentication: WinHttpQueryAuthSchemes reads the challenges of the last answer
//   (WWW-Authenticate for 401, Proxy-Authenticate otherwise); the first scheme offered is
//   "first". Credentials set with WinHttpSetCredentials go with the next send only. Basic and
//   Digest are answered (NTLM where the libcurl build has it). Without a user name (the
//   logged-on user) or for Negotiate and Passport the call succeeds and sends nothing.
// - Redirects are followed as WinHTTP does by default: at most 10, never from https to http; the
//   server's credentials go to the first host only.
// - Names: every host a request connects to (each hop's, or the proxy's through one; the bypass
//   list decides which) is looked up by the process's resolver (Net/NameResolver.h) within the
//   resolve timeout, and libcurl is handed the addresses. A lookup libcurl would start itself is
//   refused: the request fails with 12007.
// - TLS peers are verified, chain and host name, against the machine's "Root" store (and the
//   TLS library's default trust).
// - A connection that closes without an answer fails the receive with 12032 (resend).
//
// Failures return FALSE or null with the WinHTTP error as the last error.
#include <cstdint>

#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

using HINTERNET = void*;
using INTERNET_PORT = WORD;

inline constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
inline constexpr DWORD WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
inline constexpr DWORD WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;

inline constexpr DWORD WINHTTP_FLAG_REFRESH = 0x00000100;
inline constexpr DWORD WINHTTP_FLAG_SECURE = 0x00800000;

inline constexpr DWORD WINHTTP_OPTION_PROXY = 38;
inline constexpr DWORD WINHTTP_OPTION_MAX_CONNS_PER_SERVER = 73;
inline constexpr DWORD WINHTTP_OPTION_MAX_CONNS_PER_1_0_SERVER = 74;
inline constexpr DWORD WINHTTP_OPTION_AUTOLOGON_POLICY = 77;
inline constexpr DWORD WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH = 2;

inline constexpr DWORD WINHTTP_QUERY_STATUS_CODE = 19;
inline constexpr DWORD WINHTTP_QUERY_FLAG_NUMBER = 0x20000000;

inline constexpr DWORD WINHTTP_AUTH_SCHEME_BASIC = 0x00000001;
inline constexpr DWORD WINHTTP_AUTH_SCHEME_NTLM = 0x00000002;
inline constexpr DWORD WINHTTP_AUTH_SCHEME_PASSPORT = 0x00000004;
inline constexpr DWORD WINHTTP_AUTH_SCHEME_DIGEST = 0x00000008;
inline constexpr DWORD WINHTTP_AUTH_SCHEME_NEGOTIATE = 0x00000010;
inline constexpr DWORD WINHTTP_AUTH_TARGET_SERVER = 0x00000000;
inline constexpr DWORD WINHTTP_AUTH_TARGET_PROXY = 0x00000001;

inline constexpr DWORD WINHTTP_AUTOPROXY_AUTO_DETECT = 0x00000001;
inline constexpr DWORD WINHTTP_AUTOPROXY_CONFIG_URL = 0x00000002;
inline constexpr DWORD WINHTTP_AUTOPROXY_RUN_INPROCESS = 0x00010000;

inline constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
inline constexpr DWORD ERROR_WINHTTP_INTERNAL_ERROR = 12004;
inline constexpr DWORD ERROR_WINHTTP_INVALID_URL = 12005;
inline constexpr DWORD ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
inline constexpr DWORD ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
inline constexpr DWORD ERROR_WINHTTP_INVALID_OPTION = 12009;
inline constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_TYPE = 12018;
inline constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
inline constexpr DWORD ERROR_WINHTTP_CANNOT_CONNECT = 12029;
inline constexpr DWORD ERROR_WINHTTP_CONNECTION_ERROR = 12030;
inline constexpr DWORD ERROR_WINHTTP_RESEND_REQUEST = 12032;
inline constexpr DWORD ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
inline constexpr DWORD ERROR_WINHTTP_REDIRECT_FAILED = 12156;
inline constexpr DWORD ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT = 12167;
inline constexpr DWORD ERROR_WINHTTP_SECURE_FAILURE = 12175;
inline constexpr DWORD ERROR_WINHTTP_AUTODETECTION_FAILED = 12180;
inline constexpr DWORD ERROR_INVALID_OPERATION = 4317;

// Strings a call returns in these records are released with GlobalFree.
struct WINHTTP_PROXY_INFO {
    DWORD dwAccessType;
    wchar_t* lpszProxy;
    wchar_t* lpszProxyBypass;
};

struct WINHTTP_CURRENT_USER_IE_PROXY_CONFIG {
    BOOL fAutoDetect;
    wchar_t* lpszAutoConfigUrl;
    wchar_t* lpszProxy;
    wchar_t* lpszProxyBypass;
};

struct WINHTTP_AUTOPROXY_OPTIONS {
    DWORD dwFlags;
    DWORD dwAutoDetectFlags;
    const wchar_t* lpszAutoConfigUrl;
    void* lpvReserved;
    DWORD dwReserved;
    BOOL fAutoLogonIfChallenged;
};

BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* pProxyInfo);
BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* pProxyConfig);
// Releases a string returned in the records above; null is fine.
void* GlobalFree(void* hMem);

// dwFlags: only synchronous sessions (0) exist here.
HINTERNET WinHttpOpen(const wchar_t* pszAgentW, DWORD dwAccessType, const wchar_t* pszProxyW,
                      const wchar_t* pszProxyBypassW, DWORD dwFlags);
BOOL WinHttpSetOption(HINTERNET hInternet, DWORD dwOption, void* lpBuffer, DWORD dwBufferLength);
// On a session (for the requests opened after) or a request, in milliseconds. The resolve timeout
// bounds each hop's name lookup and the connect timeout its connection; 0 or -1 keeps this
// layer's own limit (60 s). The send and receive timeouts are not used (a receive that stalls for
// 30 s fails).
BOOL WinHttpSetTimeouts(HINTERNET hInternet, int nResolveTimeout, int nConnectTimeout, int nSendTimeout,
                        int nReceiveTimeout);
BOOL WinHttpGetProxyForUrl(HINTERNET hSession, const wchar_t* lpcwszUrl, WINHTTP_AUTOPROXY_OPTIONS* pAutoProxyOptions,
                           WINHTTP_PROXY_INFO* pProxyInfo);
// Port 0 is the scheme's default.
HINTERNET WinHttpConnect(HINTERNET hSession, const wchar_t* pswzServerName, INTERNET_PORT nServerPort, DWORD dwReserved);
HINTERNET WinHttpOpenRequest(HINTERNET hConnect, const wchar_t* pwszVerb, const wchar_t* pwszObjectName,
                             const wchar_t* pwszVersion, const wchar_t* pwszReferrer, const wchar_t** ppwszAcceptTypes,
                             DWORD dwFlags);
// Sends without additional headers or body (the only form the system uses).
BOOL WinHttpSendRequest(HINTERNET hRequest, const wchar_t* lpszHeaders, DWORD dwHeadersLength, void* lpOptional,
                        DWORD dwOptionalLength, DWORD dwTotalLength, ULONG_PTR dwContext);
BOOL WinHttpReceiveResponse(HINTERNET hRequest, void* lpReserved);
// Only WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER (a DWORD) is known.
BOOL WinHttpQueryHeaders(HINTERNET hRequest, DWORD dwInfoLevel, const wchar_t* pwszName, void* lpBuffer,
                         DWORD* lpdwBufferLength, DWORD* lpdwIndex);
BOOL WinHttpQueryAuthSchemes(HINTERNET hRequest, DWORD* lpdwSupportedSchemes, DWORD* lpdwFirstScheme,
                             DWORD* pdwAuthTarget);
BOOL WinHttpSetCredentials(HINTERNET hRequest, DWORD AuthTargets, DWORD AuthScheme, const wchar_t* pwszUserName,
                           const wchar_t* pwszPassword, void* pAuthParams);
// *lpdwNumberOfBytesRead 0 with TRUE: the body is complete.
BOOL WinHttpReadData(HINTERNET hRequest, void* lpBuffer, DWORD dwNumberOfBytesToRead, DWORD* lpdwNumberOfBytesRead);
BOOL WinHttpCloseHandle(HINTERNET hInternet);

}  // namespace Platform
