// The WinHTTP stand-in against the test server: redirects, proxy lookups and reads.
#include <gtest/gtest.h>

#include "Platform/TestSupport/TestServer.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/WinHttp/WinHttp.h"

namespace Platform {
namespace {

using nlohmann::json;
using Orvena::Testing::TestServer;
using Orvena::Testing::TestServerOptions;

struct Exchange {
    bool received = false;
    DWORD error = 0;
    DWORD status = 0;
    std::string body;
};

// One GET of `path` on 127.0.0.1:`port`, read to the end.
Exchange Get(unsigned short port, const std::wstring& path, bool secure = false) {
    Exchange result;
    HINTERNET session = WinHttpOpen(L"test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    HINTERNET connection = WinHttpConnect(session, L"127.0.0.1", port, 0);
    HINTERNET request = WinHttpOpenRequest(connection, L"GET", path.c_str(), nullptr, nullptr, nullptr,
                                           secure ? WINHTTP_FLAG_SECURE : 0);
    result.received = WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0) && WinHttpReceiveResponse(request, nullptr);
    if (!result.received) {
        result.error = GetLastError();
    } else {
        DWORD size = sizeof result.status;
        WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &result.status, &size, nullptr);
        char buffer[7];
        DWORD read = 0;
        while (WinHttpReadData(request, buffer, sizeof buffer, &read) && read > 0) result.body.append(buffer, read);
    }
    WinHttpCloseHandle(request);
    WinHttpCloseHandle(connection);
    WinHttpCloseHandle(session);
    return result;
}

TEST(WinHttp, FollowsAtMostTenRedirects) {
    TestServer server(TestServerOptions::Http({{"rules",
                                                json::array({{{"prefix", "/hop"}, {"status", 302}, {"headers", json::array({json::array({"Location", "/next"})})}},
                                                             {{"path", "/next"}, {"count", 9}, {"status", 302}, {"headers", json::array({json::array({"Location", "/next"})})}},
                                                             {{"path", "/next"}, {"body", "arrived"}}})}}));
    const auto ten = Get(server.Port(), L"/hop");
    EXPECT_TRUE(ten.received);
    EXPECT_EQ(ten.status, 200u);
    EXPECT_EQ(ten.body, "arrived");

    server.SetScript({{"rules", json::array({{{"status", 302}, {"headers", json::array({json::array({"Location", "/again"})})}}})}});
    const auto endless = Get(server.Port(), L"/loop");
    EXPECT_FALSE(endless.received);
    EXPECT_EQ(endless.error, static_cast<DWORD>(ERROR_WINHTTP_REDIRECT_FAILED));
}

TEST(WinHttp, NeverFollowsHttpsToHttp) {
    TestServer plain(TestServerOptions::Http({{"rules", json::array({{{"body", "plain"}}})}}));
    TestServer secure(TestServerOptions::Https(
        Orvena::Testing::StandardTlsMaterial().server,
        {{"rules", json::array({{{"status", 302}, {"headers", json::array({json::array({"Location", plain.Url("/x")})})}}})}}));
    Orvena::Testing::ScopedPlatformRoot root;
    // Trust comes from the machine's store; an empty store fails the handshake before any redirect.
    const auto result = Get(secure.Port(), L"/start", true);
    EXPECT_FALSE(result.received);
    EXPECT_TRUE(plain.Records().empty());
}

TEST(WinHttp, ProxyScriptsAndDetectionAreNotEvaluated) {
    Orvena::Testing::ScopedPlatformRoot root;
    HINTERNET session = WinHttpOpen(L"test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    WINHTTP_PROXY_INFO info{};
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    EXPECT_FALSE(WinHttpGetProxyForUrl(session, L"http://x/", &options, &info));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_AUTODETECTION_FAILED);
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = L"http://wpad/wpad.dat";
    EXPECT_FALSE(WinHttpGetProxyForUrl(session, L"http://x/", &options, &info));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
    WinHttpCloseHandle(session);
}

TEST(WinHttp, TheDefaultProxyComesFromTheMachinesSettings) {
    Orvena::Testing::ScopedPlatformRoot root;
    WINHTTP_PROXY_INFO info{};
    ASSERT_TRUE(WinHttpGetDefaultProxyConfiguration(&info));
    EXPECT_EQ(info.dwAccessType, WINHTTP_ACCESS_TYPE_NO_PROXY);
    EXPECT_EQ(info.lpszProxy, nullptr);
    Orvena::Testing::WriteFile(Root() / "windows" / "winhttp-proxy.json", R"({"proxy":"127.0.0.1:3128","bypass":"<local>"})");
    ASSERT_TRUE(WinHttpGetDefaultProxyConfiguration(&info));
    EXPECT_EQ(info.dwAccessType, WINHTTP_ACCESS_TYPE_NAMED_PROXY);
    EXPECT_EQ(std::wstring(info.lpszProxy), L"127.0.0.1:3128");
    EXPECT_EQ(std::wstring(info.lpszProxyBypass), L"<local>");
    GlobalFree(info.lpszProxy);
    GlobalFree(info.lpszProxyBypass);
}

TEST(WinHttp, HandlesAreCheckedByKind) {
    HINTERNET session = WinHttpOpen(L"test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    EXPECT_EQ(WinHttpOpenRequest(session, L"GET", L"/", nullptr, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    EXPECT_TRUE(WinHttpCloseHandle(session));
    EXPECT_FALSE(WinHttpCloseHandle(session));
}

}  // namespace
}  // namespace Platform
