// Downloads and enrollment go through the proxy the environment names (http_proxy, https_proxy,
// ALL_PROXY and the like, no_proxy honoured), as the machine's other programs do, the proxy's name
// looked up by the process's resolver.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CORE/CommunicationSystem/Client/tests/ClientManagerTestSupport.h"
#include "Platform/AgentCommon/EnrollmentManager.h"
#include "Platform/AgentCommon/HttpDownloader.h"
#include "Platform/TestSupport/OwnProcess.h"
#include "Platform/TestSupport/PrivateHosts.h"
#include "Platform/TestSupport/TestServer.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::CORE {
namespace {

// An HTTP proxy of the test's own on loopback. It keeps the first line of every request; a
// request for a URL (absolute form) it answers itself, with "through the proxy"; a CONNECT it
// tunnels to 127.0.0.1 at the port asked, whatever the host.
class ForwardingProxy {
public:
    ForwardingProxy() {
        const auto listener = Orvena::Testing::ListenOnLoopback(16);
        _socket = listener.socket;
        _port = listener.port;
        _thread = std::jthread([this](std::stop_token stop) {
            std::vector<std::jthread> served;
            while (!stop.stop_requested()) {
                pollfd waiting{_socket, POLLIN, 0};
                if (::poll(&waiting, 1, 20) <= 0) continue;
                const int taken = ::accept4(_socket, nullptr, nullptr, SOCK_CLOEXEC);
                if (taken < 0) continue;
                served.emplace_back([this, taken](std::stop_token served) { Serve(taken, served); });
            }
        });
    }
    ~ForwardingProxy() {
        _thread.request_stop();
        _thread.join();
        ::close(_socket);
    }
    ForwardingProxy(const ForwardingProxy&) = delete;
    ForwardingProxy& operator=(const ForwardingProxy&) = delete;

    std::uint16_t Port() const { return _port; }
    std::vector<std::string> Requests() const {
        std::lock_guard lock(_mutex);
        return _requests;
    }

private:
    void Serve(int client, const std::stop_token& stop) {
        std::string head;
        char buffer[16384];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            pollfd readable{client, POLLIN, 0};
            if (stop.stop_requested()) break;
            if (::poll(&readable, 1, 20) <= 0) continue;
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        const std::string line = head.substr(0, head.find("\r\n"));
        {
            std::lock_guard lock(_mutex);
            _requests.push_back(line);
        }
        if (line.rfind("CONNECT ", 0) == 0) {
            const std::string authority = line.substr(8, line.find(' ', 8) - 8);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(authority.substr(authority.rfind(':') + 1))));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
                (void)!::send(client, established.data(), established.size(), MSG_NOSIGNAL);
                Relay(client, server, stop);
            }
            ::close(server);
        } else if (!line.empty()) {
            const std::string body = "through the proxy";
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        ::close(client);
    }

    static void Relay(int one, int other, const std::stop_token& stop) {
        char buffer[16384];
        while (!stop.stop_requested()) {
            pollfd both[2] = {{one, POLLIN, 0}, {other, POLLIN, 0}};
            if (::poll(both, 2, 20) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (both[i].revents == 0) continue;
                const ssize_t got = ::recv(both[i].fd, buffer, sizeof buffer, 0);
                if (got <= 0) return;
                if (::send(both[1 - i].fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) return;
            }
        }
    }

    int _socket = -1;
    std::uint16_t _port = 0;
    mutable std::mutex _mutex;
    std::vector<std::string> _requests;
    std::jthread _thread;
};

// Every variable that names a proxy or exempts hosts from it unset, then `set` set, for the
// scope's life; what the process had before is put back.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const std::map<std::string, std::string>& set) {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY"}) {
            const char* before = std::getenv(name);
            _before.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
            ::unsetenv(name);
        }
        for (const auto& [name, value] : set) ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ProxyEnvironment() {
        for (const auto& [name, value] : _before) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> _before;
};

class ProxyEnvironmentTest : public Testing::NodeTest {
protected:
    // The table below, with the proxy named `proxyName` (at the proxy's port) in the environment.
    void ThroughTheProxy(const std::string& proxyName) {
        const nlohmann::json rules = nlohmann::json::array(
            {{{"method", "GET"}, {"path", "/files/agent.cfg"}, {"status", 200}, {"body", "the file's content"}},
             {{"method", "POST"}, {"path", "/node/api/device/enrollment"}, {"status", 200},
              {"body", R"({"type":1,"settings":"x"})"}}});
        Serve(rules);
        ForwardingProxy proxy;
        const std::string at = proxyName + ":" + std::to_string(proxy.Port());
        const std::string node = _node->Url();
        const std::string authority = node.substr(node.find("://") + 3);
        struct Case {
            const char* what;
            std::map<std::string, std::string> environment;
            std::string base;
            // What the proxy sees first (empty: the transfer goes to the host itself).
            std::string seen;
            std::string content;
        };
        const std::vector<Case> cases = {
            // The host's name is never looked up by the agent: the proxy's to look up.
            {"http through http_proxy", {{"http_proxy", "http://" + at}}, "http://files.invalid",
             "GET http://files.invalid/files/agent.cfg HTTP/1.1", "through the proxy"},
            {"https tunnelled through https_proxy (no scheme)", {{"https_proxy", at}}, node,
             "CONNECT " + authority + " HTTP/1.1", "the file's content"},
            {"https tunnelled through HTTPS_PROXY", {{"HTTPS_PROXY", "http://" + at}}, node,
             "CONNECT " + authority + " HTTP/1.1", "the file's content"},
            {"https tunnelled through ALL_PROXY", {{"ALL_PROXY", "http://" + at}}, node,
             "CONNECT " + authority + " HTTP/1.1", "the file's content"},
            {"no_proxy sends the host direct",
             {{"https_proxy", "http://" + at}, {"no_proxy", "example.com, 127.0.0.0/8"}}, node, "", "the file's content"},
            // libcurl reads http_proxy in lower case only.
            {"HTTP_PROXY is not read for http", {{"HTTP_PROXY", "http://" + at}}, "http://127.0.0.1:" + std::to_string(_node->Port()),
             "", ""},
        };
        for (const auto& test : cases) {
            SCOPED_TRACE(test.what);
            const ProxyEnvironment environment(test.environment);
            const std::size_t before = proxy.Requests().size();
            Common::CommunicationsServerInfo server;
            server.address = test.base + "/files/agent.cfg";
            const auto downloaded = Common::IO::HttpContentDownloader(Common::DownloadFileRequestInfo()).GenerateDownload(server);
            const auto enrolled = Common::EnrollmentManager::Enroll(test.base + "/node", "guid", "OVL");
            const auto requests = proxy.Requests();
            if (test.seen.empty()) {
                EXPECT_EQ(requests.size(), before) << "the proxy saw " << requests.back();
            } else {
                ASSERT_EQ(requests.size(), before + 2);
                EXPECT_EQ(requests[before], test.seen);
                if (test.seen.rfind("GET", 0) == 0) {
                    EXPECT_EQ(requests[before + 1], "POST http://files.invalid/node/api/device/enrollment HTTP/1.1");
                } else {
                    EXPECT_EQ(requests[before + 1], test.seen);
                }
            }
            if (test.content.empty()) continue;  // http to the https node: no answer either way
            ASSERT_NE(downloaded, nullptr) << "the download failed";
            EXPECT_EQ(downloaded->content, test.content);
            ASSERT_TRUE(enrolled.has_value()) << "the enrollment failed";
            EXPECT_EQ(enrolled->status, 200);
        }
    }
};

// The proxy's name is known only to the system's hosts file of a mount namespace of the test's
// own (so only the resolver can find it); where one cannot be made, the proxy is named by its
// address, said in words.
TEST_F(ProxyEnvironmentTest, DownloadsAndEnrollmentGoThroughTheProxyTheEnvironmentNames) {
    if (const std::string why = Orvena::Testing::WhyNoPrivateMountNamespace(); !why.empty()) {
        std::printf("the proxy is named by its address, not by a name: %s\n", why.c_str());
        ThroughTheProxy("127.0.0.1");
        return;
    }
    Orvena::Testing::ExpectInOwnProcess([this] {
        // The child ends by exit, past the fixture's end: its node is ended here, else the node's
        // process would hold the child's report open.
        struct EndNode {
            std::unique_ptr<Orvena::Testing::TestServer>& node;
            ~EndNode() { node.reset(); }
        } endNode{_node};
        Orvena::Testing::TempDir folder;
        Orvena::Testing::UseHostsFileOfOwn(folder.Path(), "127.0.0.1 localhost\n127.0.0.1 proxy.test\n");
        ThroughTheProxy("proxy.test");
    });
}

}  // namespace
}  // namespace Orvena::CORE
