// A proxy named in the environment (http_proxy, HTTPS_PROXY, ALL_PROXY and the like) is never
// used by the agent's downloads and enrollment: their transfers go to the host itself, as the
// agent's node exchanges do.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CORE/CommunicationSystem/Client/tests/ClientManagerTestSupport.h"
#include "Platform/AgentCommon/EnrollmentManager.h"
#include "Platform/AgentCommon/HttpDownloader.h"
#include "Platform/TestSupport/TestServer.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::CORE {
namespace {

// A proxy of the test's own on loopback: it takes every connection, counts it and closes it.
class RecordingProxy {
public:
    RecordingProxy() {
        const auto listener = Orvena::Testing::ListenOnLoopback(16);
        _socket = listener.socket;
        _port = listener.port;
        _thread = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                pollfd waiting{_socket, POLLIN, 0};
                if (::poll(&waiting, 1, 20) <= 0) continue;
                const int taken = ::accept4(_socket, nullptr, nullptr, SOCK_CLOEXEC);
                if (taken < 0) continue;
                ++_connections;
                ::close(taken);
            }
        });
    }
    ~RecordingProxy() {
        _thread.request_stop();
        _thread.join();
        ::close(_socket);
    }
    RecordingProxy(const RecordingProxy&) = delete;
    RecordingProxy& operator=(const RecordingProxy&) = delete;

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(_port); }
    int Connections() const { return _connections; }

private:
    int _socket = -1;
    std::uint16_t _port = 0;
    std::atomic<int> _connections{0};
    std::jthread _thread;
};

// Every variable that names a proxy for libcurl set to `proxy` (and those that exempt hosts
// unset) for the scope's life; what the process had before is put back.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const std::string& proxy) {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY"}) {
            const char* before = std::getenv(name);
            _before.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
            const std::string variable(name);
            if (variable == "no_proxy" || variable == "NO_PROXY") {
                ::unsetenv(name);
            } else {
                ::setenv(name, proxy.c_str(), 1);
            }
        }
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

class ProxyEnvironmentTest : public Testing::NodeTest {};

// With every proxy variable naming a loopback proxy that records any connection, a download over
// HTTPS (the test node) and over HTTP, and an enrollment over both, reach their server and
// succeed; the proxy sees no connection.
TEST_F(ProxyEnvironmentTest, DownloadsAndEnrollmentGoToTheHostItselfNeverThroughAProxyNamedInTheEnvironment) {
    const nlohmann::json rules = nlohmann::json::array(
        {{{"method", "GET"}, {"path", "/files/agent.cfg"}, {"status", 200}, {"body", "the file's content"}},
         {{"method", "POST"}, {"path", "/node/api/device/enrollment"}, {"status", 200},
          {"body", R"({"type":1,"settings":"x"})"}}});
    Serve(rules);
    Orvena::Testing::TestServer plain(Orvena::Testing::TestServerOptions::Http({{"rules", rules}}));
    RecordingProxy proxy;
    const ProxyEnvironment environment(proxy.Url());

    for (const std::string& base : {_node->Url(), plain.Url()}) {
        SCOPED_TRACE(base);
        Common::CommunicationsServerInfo server;
        server.address = base + "/files/agent.cfg";
        const auto downloaded = Common::IO::HttpContentDownloader(Common::DownloadFileRequestInfo()).GenerateDownload(server);
        EXPECT_NE(downloaded, nullptr) << "the download failed";
        if (downloaded) {
            EXPECT_EQ(downloaded->content, "the file's content");
        }

        const auto enrolled = Common::EnrollmentManager::Enroll(base + "/node", "guid", "OVL");
        EXPECT_TRUE(enrolled.has_value()) << "the enrollment failed";
        if (enrolled) {
            EXPECT_EQ(enrolled->status, 200);
            EXPECT_EQ(enrolled->body, R"({"type":1,"settings":"x"})");
        }
    }
    EXPECT_EQ(_node->Records().size(), 2u);
    EXPECT_EQ(plain.Records().size(), 2u);
    EXPECT_EQ(proxy.Connections(), 0) << "a transfer went through the proxy the environment names";
}

}  // namespace
}  // namespace Orvena::CORE
