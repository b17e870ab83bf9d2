// The WinHTTP stand-in against the test server: redirects, proxy lookups and reads.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cwchar>
#include <functional>
#include <mutex>
#include <thread>

#include "Platform/TestSupport/NameServers/TestNameServers.h"
#include "Platform/TestSupport/TestCertificates.h"
#include "Platform/TestSupport/TestServer.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Net/NameResolver.h"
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

// Where a request goes and through what.
struct Ask {
    std::wstring host = L"127.0.0.1";
    unsigned short port = 0;
    std::wstring path = L"/";
    bool secure = false;
    std::wstring proxy;  // none when empty
    std::wstring bypass;
    int resolveTimeoutMs = 0;  // this layer's own limit when 0
};

// One GET as `ask` says, read to the end.
Exchange Get(const Ask& ask) {
    Exchange result;
    HINTERNET session = ask.proxy.empty()
                            ? WinHttpOpen(L"test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0)
                            : WinHttpOpen(L"test", WINHTTP_ACCESS_TYPE_NAMED_PROXY, ask.proxy.c_str(), ask.bypass.c_str(), 0);
    EXPECT_TRUE(WinHttpSetTimeouts(session, ask.resolveTimeoutMs, 0, 0, 0));
    const unsigned short port = ask.port;
    const std::wstring path = ask.path;
    const bool secure = ask.secure;
    HINTERNET connection = WinHttpConnect(session, ask.host.c_str(), port, 0);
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

// One GET of `path` on 127.0.0.1:`port`, read to the end.
Exchange Get(unsigned short port, const std::wstring& path, bool secure = false) {
    Ask ask;
    ask.port = port;
    ask.path = path;
    ask.secure = secure;
    return Get(ask);
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

json RedirectTo(const std::string& url) {
    return {{"rules", json::array({{{"status", 302}, {"headers", json::array({json::array({"Location", url})})}}})}};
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

// An HTTP proxy on loopback that serves CONNECT alone: whatever host the request line names, the
// tunnel goes to 127.0.0.1 at the named port (the proxy's own lookup, which the test stands in
// for), and the bytes are relayed both ways until either side closes. Records each request line.
class ConnectProxy {
public:
    ConnectProxy() {
        const auto listener = Orvena::Testing::ListenOnLoopback(8);
        _listener = listener.socket;
        _port = listener.port;
        if (::pipe2(_wake, O_CLOEXEC) != 0) {
            ::close(_listener);
            throw std::runtime_error("the proxy could not make its wake pipe");
        }
        _acceptor = std::thread([this] { Accept(); });
    }
    ~ConnectProxy() {
        (void)!::write(_wake[1], "x", 1);
        // The acceptor adds the tunnels' threads: it is joined first.
        _acceptor.join();
        for (auto& tunnel : _tunnels) tunnel.join();
        for (const int fd : {_listener, _wake[0], _wake[1]}) ::close(fd);
    }
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    unsigned short Port() const { return _port; }
    int Connections() const { return _connections; }
    std::vector<std::string> RequestLines() const {
        std::lock_guard lock(_mutex);
        return _lines;
    }

private:
    // Waits for `fd` to be readable; false when the proxy ends first.
    bool Readable(int fd) const {
        pollfd watched[2] = {{fd, POLLIN, 0}, {_wake[0], POLLIN, 0}};
        while (::poll(watched, 2, -1) < 0) {
        }
        return watched[1].revents == 0;
    }

    void Accept() {
        while (Readable(_listener)) {
            const int client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++_connections;
            _tunnels.emplace_back([this, client] {
                Tunnel(client);
                ::close(client);
            });
        }
    }

    void Tunnel(int client) {
        std::string head;
        char buffer[16384];
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!Readable(client)) return;
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        const std::string line = head.substr(0, head.find("\r\n"));
        {
            std::lock_guard lock(_mutex);
            _lines.push_back(line);
        }
        const auto colon = line.rfind(':');
        const auto space = line.rfind(' ');
        if (line.rfind("CONNECT ", 0) != 0 || colon == std::string::npos || space == std::string::npos || space < colon) {
            const std::string refused = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
            (void)!::send(client, refused.data(), refused.size(), MSG_NOSIGNAL);
            return;
        }
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(static_cast<unsigned short>(std::stoi(line.substr(colon + 1, space - colon - 1))));
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (server < 0) return;
        if (::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
            const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
            (void)!::send(client, established.data(), established.size(), MSG_NOSIGNAL);
            for (;;) {
                pollfd watched[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {_wake[0], POLLIN, 0}};
                if (::poll(watched, 3, -1) < 0) continue;
                if (watched[2].revents != 0) break;
                const int from = watched[0].revents != 0 ? client : server;
                const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
                if (got <= 0 || ::send(from == client ? server : client, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) {
                    break;
                }
            }
        }
        ::close(server);
    }

    int _listener = -1;
    int _wake[2] = {-1, -1};
    unsigned short _port = 0;
    std::atomic<int> _connections{0};
    mutable std::mutex _mutex;
    std::vector<std::string> _lines;
    std::thread _acceptor;
    std::vector<std::thread> _tunnels;
};

// Every name a request connects to is looked up by the process's resolver, which asks the system's:
// each test runs in namespaces of its own (ORV_IN_OWN_NAMESPACES), with a hosts file and a silent
// name server of its own: a name in the hosts file is reached, and a name the silent server is
// asked ends the request at the resolve timeout.
class WinHttpLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Orvena::Testing::InOwnNamespaces()) return;
        _silent = std::make_unique<Orvena::Testing::LoopbackNameServer>(
            [](const unsigned char*, std::size_t) { return std::vector<unsigned char>(); }, "127.0.0.1", 53);
        UseHosts("127.0.0.1 other.hosts.test direct.hosts.test proxy.hosts.test localhost\n"
                 "127.0.0.1 plain a.b.hosts.test hosts.test other.example\n");
    }

    // The silent server's lookups end after a second (the system's settings), so that a name
    // asked again is asked anew rather than joining a lookup its last caller left.
    void UseHosts(const std::string& hosts) {
        ASSERT_EQ(_files.Use("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", hosts, "hosts: files dns", false), "");
    }

    Orvena::Testing::SystemFiles _files;
    std::unique_ptr<Orvena::Testing::LoopbackNameServer> _silent;
};

// A redirect to another name, a host the proxy's bypass list sends direct, and the proxy named:
// each name is looked up by the resolver (in the hosts file: reached; asked of the silent server:
// the request fails at its resolve timeout, the lookup left).
TEST_F(WinHttpLookupTest, EveryNameARequestConnectsToIsLookedUpByTheResolver) {
    ORV_IN_OWN_NAMESPACES();
    TestServer server(TestServerOptions::Http({{"rules", json::array({{{"body", "arrived"}}})}}));
    TestServer proxy(TestServerOptions::Http({{"rules", json::array({{{"body", "through the proxy"}}})}}));
    TestServer redirecting(TestServerOptions::Http(json::object()));
    const std::string port = std::to_string(server.Port());
    const std::wstring proxyPort = Wide(std::to_string(proxy.Port()));
    struct Case {
        const char* name;
        std::function<Ask(const std::string& host)> ask;
        const char* body;
        TestServer* asked;
    };
    const std::vector<Case> cases{
        {"a redirect to another name",
         [&](const std::string& host) {
             redirecting.SetScript(RedirectTo("http://" + host + ".test:" + port + "/x"));
             Ask ask;
             ask.port = redirecting.Port();
             return ask;
         },
         "arrived", &server},
        {"a host the bypass list sends direct",
         [&](const std::string& host) {
             Ask ask;
             ask.host = Wide(host + ".test");
             ask.port = server.Port();
             ask.proxy = L"proxy.hosts.test:" + proxyPort;
             ask.bypass = L"<local>; *.hosts.test;silent.test";
             return ask;
         },
         "arrived", &server},
        {"a proxy by name",
         [&](const std::string& host) {
             Ask ask;
             ask.host = L"origin.example";
             ask.port = server.Port();
             ask.proxy = Wide(host + ".test:") + proxyPort;
             ask.bypass = L"<local>";
             return ask;
         },
         "through the proxy", &proxy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t asked = c.asked->Records().size();
        const auto reached = Get(c.ask("direct.hosts"));
        EXPECT_TRUE(reached.received) << reached.error;
        EXPECT_EQ(reached.status, 200u);
        EXPECT_EQ(reached.body, c.body);
        EXPECT_EQ(c.asked->Records().size(), asked + 1);

        EXPECT_TRUE(Orvena::Testing::Eventually([] { return NameResolver::SystemLookupsRunning() == 0; }));
        const int queries = _silent->Queries();
        Ask silent = c.ask("never.silent");
        silent.resolveTimeoutMs = 300;
        const auto unresolved = Get(silent);
        EXPECT_FALSE(unresolved.received);
        EXPECT_EQ(unresolved.error, static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT));
        EXPECT_GT(_silent->Queries(), queries) << "the resolver asked its name server";
        EXPECT_EQ(c.asked->Records().size(), asked + 1);
        EXPECT_TRUE(Orvena::Testing::Eventually([] { return NameResolver::LookupsUnderWay() == 0; }, std::chrono::seconds(2)))
            << "the lookup was left with the request";
    }
    const auto through = proxy.Records();
    ASSERT_FALSE(through.empty());
    EXPECT_EQ(through.back().value("target", ""), "http://origin.example:" + port + "/");
}

// A redirect's hop is checked against the name in its URL, whatever address it was given.
TEST_F(WinHttpLookupTest, AHopsCertificateIsCheckedAgainstItsUrlsName) {
    ORV_IN_OWN_NAMESPACES();
    Orvena::Testing::ScopedPlatformRoot root;
    Orvena::Testing::TrustInMachineRoot(Orvena::Testing::StandardTlsMaterial().ca.certificate);
    TestServer server(TestServerOptions::Https(Orvena::Testing::StandardTlsMaterial().server,
                                               {{"rules", json::array({{{"body", "arrived"}}})}}));
    TestServer redirecting(TestServerOptions::Https(Orvena::Testing::StandardTlsMaterial().server, json::object()));
    const std::string port = std::to_string(server.Port());
    Ask ask;
    ask.port = redirecting.Port();
    ask.secure = true;

    redirecting.SetScript(RedirectTo("https://localhost:" + port + "/x"));
    const auto named = Get(ask);
    EXPECT_TRUE(named.received) << named.error;
    EXPECT_EQ(named.body, "arrived");

    redirecting.SetScript(RedirectTo("https://other.hosts.test:" + port + "/x"));
    const auto otherName = Get(ask);
    EXPECT_FALSE(otherName.received);
    EXPECT_EQ(otherName.error, static_cast<DWORD>(ERROR_WINHTTP_SECURE_FAILURE));
    EXPECT_EQ(server.Records().size(), 1u);
}

// An https request's redirect to http is refused before anything is sent to it, whatever name it
// gives; the same redirect of an http request is followed.
TEST_F(WinHttpLookupTest, AnHttpsRequestIsNeverRedirectedToHttp) {
    ORV_IN_OWN_NAMESPACES();
    Orvena::Testing::ScopedPlatformRoot root;
    Orvena::Testing::TrustInMachineRoot(Orvena::Testing::StandardTlsMaterial().ca.certificate);
    TestServer plain(TestServerOptions::Http({{"rules", json::array({{{"body", "plain"}}})}}));
    const json toPlain = RedirectTo("http://other.hosts.test:" + std::to_string(plain.Port()) + "/x");
    TestServer secure(TestServerOptions::Https(Orvena::Testing::StandardTlsMaterial().server, toPlain));
    TestServer insecure(TestServerOptions::Http(toPlain));

    const auto refused = Get(secure.Port(), L"/start", true);
    EXPECT_FALSE(refused.received);
    EXPECT_EQ(refused.error, static_cast<DWORD>(ERROR_WINHTTP_REDIRECT_FAILED));
    EXPECT_EQ(secure.Records().size(), 1u);
    EXPECT_TRUE(plain.Records().empty());

    const auto followed = Get(insecure.Port(), L"/start");
    EXPECT_TRUE(followed.received) << followed.error;
    EXPECT_EQ(followed.body, "plain");
}

// The bypass list as WinHTTP reads it: a host or a domain above it, wildcards, and "<local>" for
// any name without a dot.
TEST_F(WinHttpLookupTest, TheBypassListDecidesWhichHostsGoDirect) {
    ORV_IN_OWN_NAMESPACES();
    TestServer proxy(TestServerOptions::Http({{"rules", json::array({{{"body", "through the proxy"}}})}}));
    TestServer server(TestServerOptions::Http({{"rules", json::array({{{"body", "direct"}}})}}));
    const struct {
        const wchar_t* host;
        const wchar_t* bypass;
        const char* body;
    } cases[] = {
        {L"plain", L"<local>", "direct"},
        {L"a.b.hosts.test", L"<local>", "through the proxy"},
        {L"a.b.hosts.test", L"hosts.test", "direct"},
        {L"a.b.hosts.test", L".HOSTS.test", "direct"},
        {L"hosts.test", L"b.hosts.test", "through the proxy"},
        {L"a.b.hosts.test", L"other.example;*.b.*", "direct"},
        {L"other.example", L"*.b.*  x.example", "through the proxy"},
        {L"127.0.0.1", L"127.0.*", "direct"},
        {L"127.0.0.1", L"<local>", "through the proxy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host, c.host + std::wcslen(c.host)) + " / " + std::string(c.bypass, c.bypass + std::wcslen(c.bypass)));
        Ask ask;
        ask.host = c.host;
        ask.port = server.Port();
        ask.proxy = L"127.0.0.1:" + Wide(std::to_string(proxy.Port()));
        ask.bypass = c.bypass;
        const auto result = Get(ask);
        EXPECT_TRUE(result.received) << result.error;
        EXPECT_EQ(result.body, c.body);
    }
}

// HTTPS through a proxy named in the hosts file: the request tunnels through it (CONNECT), the
// proxy's name is the only one looked up, by the resolver (the target's name is the proxy's to
// look up: neither the resolver, whose name server never answers, nor libcurl is asked it), and
// the server's certificate is checked against the URL's name at the tunnel's end. A proxy whose
// name is never answered ends the request at the resolve timeout, the proxy never reached.
TEST_F(WinHttpLookupTest, AnHttpsRequestTunnelsThroughAProxyByName) {
    ORV_IN_OWN_NAMESPACES();
    Orvena::Testing::ScopedPlatformRoot root;
    Orvena::Testing::TrustInMachineRoot(Orvena::Testing::StandardTlsMaterial().ca.certificate);
    TestServer server(TestServerOptions::Https(Orvena::Testing::StandardTlsMaterial().server,
                                               {{"rules", json::array({{{"body", "through the tunnel"}}})}}));
    ConnectProxy proxy;
    // The proxy's name alone: "localhost" and "other.example" are no names the resolver answers.
    UseHosts("127.0.0.1 proxy.tunnel.test\n");
    const std::string port = std::to_string(server.Port());
    Ask ask;
    ask.host = L"localhost";
    ask.port = server.Port();
    ask.path = L"/x";
    ask.secure = true;
    ask.proxy = L"proxy.tunnel.test:" + Wide(std::to_string(proxy.Port()));
    ask.resolveTimeoutMs = 300;

    const auto tunnelled = Get(ask);
    EXPECT_TRUE(tunnelled.received) << tunnelled.error;
    EXPECT_EQ(tunnelled.status, 200u);
    EXPECT_EQ(tunnelled.body, "through the tunnel");
    ASSERT_EQ(proxy.RequestLines().size(), 1u);
    EXPECT_EQ(proxy.RequestLines().front(), "CONNECT localhost:" + port + " HTTP/1.1");
    const auto records = server.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records.front().value("tls", false));

    ask.host = L"other.example";
    const auto otherName = Get(ask);
    EXPECT_FALSE(otherName.received);
    EXPECT_EQ(otherName.error, static_cast<DWORD>(ERROR_WINHTTP_SECURE_FAILURE));
    ASSERT_EQ(proxy.RequestLines().size(), 2u);
    EXPECT_EQ(proxy.RequestLines().back(), "CONNECT other.example:" + port + " HTTP/1.1");
    EXPECT_EQ(server.Records().size(), 1u) << "nothing was sent to a server the certificate does not name";

    const int connections = proxy.Connections();
    const int queries = _silent->Queries();
    ask.host = L"localhost";
    ask.proxy = L"never.silent.test:" + Wide(std::to_string(proxy.Port()));
    const auto begin = std::chrono::steady_clock::now();
    const auto unresolved = Get(ask);
    EXPECT_FALSE(unresolved.received);
    EXPECT_EQ(unresolved.error, static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
    EXPECT_GT(_silent->Queries(), queries) << "the resolver asked its name server";
    EXPECT_EQ(proxy.Connections(), connections);
    EXPECT_TRUE(Orvena::Testing::Eventually([] { return NameResolver::LookupsUnderWay() == 0; }, std::chrono::seconds(2)))
        << "the lookup was left with the request";
}

}  // namespace
}  // namespace Platform
