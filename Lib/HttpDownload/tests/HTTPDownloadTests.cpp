// Downloads from the scriptable test server, directly, through the machine's default proxy and
// through a real proxy (tinyproxy) named in the user's settings.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "Lib/HttpDownload/HTTPDownload.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/Uri.h"
#include "Platform/TestSupport/TestServer.h"
#include "Platform/Windows/Registry/Registry.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"

extern char** environ;

namespace httpDownload {
namespace {

using KVCore::Diagnostics::TraceEventKind;
using KVCore::Security::Cryptography::CProtectedString;
using nlohmann::json;
using Orvena::Testing::StandardTlsMaterial;
using Orvena::Testing::TestServer;
using Orvena::Testing::TestServerOptions;

const std::wstring kServerPassword = L"server-pw-71a3";
const std::wstring kProxyPassword = L"proxy-pw-9c0e";
// "user:server-pw-71a3" and "proxyuser:proxy-pw-9c0e" in Basic form.
const std::string kServerAuthorization = "Basic dXNlcjpzZXJ2ZXItcHctNzFhMw==";

// Keeps what is traced on "KVN.Net" while it lives.
class NetTraceCapture {
public:
    NetTraceCapture() : m_listener(std::make_shared<Listener>()) {
        auto& net = KVCore::Diagnostics::TraceSources::Net();
        m_level = net.GetSwitch()->GetLevel();
        net.GetSwitch()->SetLevel(KVCore::Diagnostics::SourceLevels::All);
        net.AddListener(m_listener);
    }
    ~NetTraceCapture() {
        auto& net = KVCore::Diagnostics::TraceSources::Net();
        net.ClearListeners();
        net.GetSwitch()->SetLevel(m_level);
    }
    std::vector<std::wstring> Messages() const {
        std::lock_guard lock(m_listener->mutex);
        return m_listener->messages;
    }
    std::size_t Count(const std::wstring& text) const {
        std::size_t count = 0;
        for (const auto& message : Messages()) count += message == text ? 1 : 0;
        return count;
    }
    bool Contains(const std::wstring& text) const {
        for (const auto& message : Messages()) {
            if (message.find(text) != std::wstring::npos) return true;
        }
        return false;
    }

private:
    struct Listener final : KVCore::Diagnostics::CTraceListener {
        Listener() : CTraceListener(L"capture") {}
        void Close() override {}
        void WriteEvent(const KVCore::Diagnostics::CTraceEventInfo&, std::wstring_view, TraceEventKind, std::int32_t,
                        std::wstring_view message) override {
            std::lock_guard lock(mutex);
            messages.emplace_back(message);
        }
        mutable std::mutex mutex;
        std::vector<std::wstring> messages;
    };
    std::shared_ptr<Listener> m_listener;
    KVCore::Diagnostics::SourceLevels m_level{};
};

// A loopback port nothing listens on.
unsigned short DeadPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Debian's tinyproxy on a loopback port, with Basic authentication, in a folder of its own.
class Tinyproxy {
public:
    explicit Tinyproxy(const std::string& user = "", const std::string& password = "") {
        std::mt19937 random(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
        // tinyproxy cannot take port 0: try ports below the ephemeral range until one binds.
        for (int attempt = 0; attempt < 20 && m_pid <= 0; ++attempt) {
            m_port = static_cast<unsigned short>(20000 + random() % 10000);
            std::string configuration = "Port " + std::to_string(m_port) + "\nListen 127.0.0.1\nTimeout 30\n" +
                                        "MaxClients 20\nLogLevel Info\nLogFile \"" + Log().string() + "\"\n" +
                                        "Allow 127.0.0.1\nDisableViaHeader Yes\n";
            if (!user.empty()) configuration += "BasicAuth " + user + " " + password + "\n";
            Orvena::Testing::WriteFile(m_folder.Path() / "tinyproxy.conf", configuration);
            std::vector<std::string> arguments{"/usr/bin/tinyproxy", "-d", "-c", (m_folder.Path() / "tinyproxy.conf").string()};
            std::vector<char*> argv;
            for (auto& argument : arguments) argv.push_back(argument.data());
            argv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, (m_folder.Path() / "out.txt").c_str(), O_WRONLY | O_CREAT, 0600);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
            pid_t pid = 0;
            const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            if (rc != 0) throw std::runtime_error("cannot start tinyproxy");
            if (WaitListening(pid)) {
                m_pid = pid;
            } else {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        if (m_pid <= 0) throw std::runtime_error("tinyproxy did not start: " + Orvena::Testing::ReadFile(m_folder.Path() / "out.txt"));
    }
    ~Tinyproxy() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    unsigned short Port() const { return m_port; }
    std::filesystem::path Log() const { return m_folder.Path() / "tinyproxy.log"; }
    std::string LogText() const { return std::filesystem::exists(Log()) ? Orvena::Testing::ReadFile(Log()) : ""; }

private:
    bool WaitListening(pid_t pid) {
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(m_port);
            const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            close(fd);
            if (connected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    Orvena::Testing::TempDir m_folder;
    unsigned short m_port = 0;
    pid_t m_pid = -1;
};

class HttpDownloadTest : public ::testing::Test {
protected:
    void SetUp() override { Orvena::Testing::TrustInMachineRoot(StandardTlsMaterial().ca.certificate); }
    void TearDown() override {
        for (const auto& message : _trace.Messages()) {
            for (const auto& secret : {kServerPassword, kProxyPassword}) {
                EXPECT_EQ(message.find(secret), std::wstring::npos) << Platform::ToUtf8(message);
            }
        }
    }

    std::filesystem::path Output() const { return _files.Path() / "out.bin"; }

    // A download of `url` into Output() with the test's credentials.
    std::unique_ptr<CHTTPDownload> Downloader(const std::string& url, std::int64_t expectedSize = 0) {
        auto download = std::make_unique<CHTTPDownload>(L"TestAgent/1.0");
        download->SetURL(Platform::FromUtf8(url));
        // The caller names the port; the download itself takes only the scheme's default.
        if (url.find("127.0.0.1:") != std::string::npos) download->SetPort(KVCore::CUriBuilder(Platform::FromUtf8(url)).GetPort());
        download->SetOutputPath(Output().wstring());
        download->SetServerCredentials(L"user", CProtectedString(kServerPassword));
        download->SetProxyCredentials(L"proxyuser", CProtectedString(kProxyPassword));
        download->SetExpectedSize(expectedSize);
        return download;
    }

    void SetUserProxy(const std::wstring& proxy) {
        Platform::HKEY key = nullptr;
        ASSERT_EQ(Platform::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                                            0, nullptr, 0, Platform::KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  0);
        const Platform::DWORD enable = 1;
        Platform::RegSetValueExW(key, L"ProxyEnable", 0, Platform::REG_DWORD, reinterpret_cast<const Platform::BYTE*>(&enable),
                                 sizeof enable);
        Platform::RegSetValueExW(key, L"ProxyServer", 0, Platform::REG_SZ, reinterpret_cast<const Platform::BYTE*>(proxy.c_str()),
                                 static_cast<Platform::DWORD>((proxy.size() + 1) * sizeof(wchar_t)));
        Platform::RegCloseKey(key);
    }

    Orvena::Testing::ScopedPlatformRoot _root;
    Orvena::Testing::TempDir _files;
    NetTraceCapture _trace;
};

json Challenge(const char* field, int status, int count = -1) {
    json rule{{"path", "/f"}, {"status", status}, {"headers", json::array({json::array({field, "Basic realm=\"test\""})})}};
    if (count > 0) rule["count"] = count;
    return rule;
}

struct ScriptCase {
    const char* name;
    json rules;
    bool result;
    std::uint32_t lastError;
    std::size_t requests;
};

class HttpDownloadScripts : public HttpDownloadTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(HttpDownloadScripts, EndAsTheServerAnswers) {
    const ScriptCase& c = GetParam();
    TestServer server(TestServerOptions::Http({{"rules", c.rules}}));
    auto download = Downloader(server.Url("/f"));
    EXPECT_EQ(download->Download(), c.result);
    if (!c.result) {
        EXPECT_EQ(download->LastError(), c.lastError);
        EXPECT_FALSE(std::filesystem::exists(Output()));
    } else {
        EXPECT_EQ(Orvena::Testing::ReadFile(Output()), "payload");
    }
    EXPECT_EQ(server.Records().size(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpDownloadScripts,
    ::testing::Values(
        ScriptCase{"EmptyBody", json::array({{{"path", "/f"}}}), false, 0, 1},
        ScriptCase{"NotFound", json::array({{{"path", "/f"}, {"status", 404}}}), false, 404, 1},
        ScriptCase{"ServerError", json::array({{{"path", "/f"}, {"status", 500}, {"body", "x"}}}), false, 500, 1},
        ScriptCase{"ChallengedOnce",
                   json::array({Challenge("WWW-Authenticate", 401, 1),
                                {{"path", "/f"}, {"whenHeaders", {{"Authorization", kServerAuthorization}}}, {"body", "payload"}}}),
                   true, 0, 2},
        ScriptCase{"ChallengedAgain", json::array({Challenge("WWW-Authenticate", 401)}), false, 1326, 2},
        ScriptCase{"NegotiateOnly",
                   json::array({{{"path", "/f"}, {"status", 401}, {"headers", json::array({json::array({"WWW-Authenticate", "Negotiate"})})}}}),
                   false, 1326, 2},
        ScriptCase{"ProxyChallengeAfterServerCredentials",
                   json::array({Challenge("WWW-Authenticate", 401, 1), Challenge("Proxy-Authenticate", 407)}), false, 5, 2},
        ScriptCase{"ForbiddenTwice", json::array({Challenge("Proxy-Authenticate", 403)}), false, 403, 2},
        ScriptCase{"ClosesThenAnswers", json::array({{{"path", "/f"}, {"count", 2}, {"action", "close"}}, {{"path", "/f"}, {"body", "payload"}}}),
                   true, 0, 3},
        ScriptCase{"ClosesForever", json::array({{{"path", "/f"}, {"action", "close"}}}), false, 12032, 10}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpDownloadTest, ServerCredentialsGoOnlyAfterTheChallenge) {
    TestServer server(TestServerOptions::Http(
        {{"rules", json::array({Challenge("WWW-Authenticate", 401, 1), {{"path", "/f"}, {"body", "payload"}}})}}));
    ASSERT_TRUE(Downloader(server.Url("/f"))->Download());
    const auto records = server.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["headerBlock"].get<std::string>().find("Authorization"), std::string::npos);
    EXPECT_NE(records[1]["headerBlock"].get<std::string>().find("Authorization: " + kServerAuthorization), std::string::npos);
    EXPECT_NE(records[0]["headerBlock"].get<std::string>().find("User-Agent: TestAgent/1.0\r\n"), std::string::npos);
    EXPECT_TRUE(_trace.Contains(L"Sending Basic credentials to '127.0.0.1' without TLS."));
}

TEST_F(HttpDownloadTest, StreamsALargeBodyAndTracesEachTenthOnce) {
    TestServer server(TestServerOptions::Http({{"rules", json::array({{{"path", "/f"}, {"bodySize", 1'000'000}}})}}));
    auto download = Downloader(server.Url("/f"), 1'000'000);
    ASSERT_TRUE(download->Download());
    EXPECT_EQ(std::filesystem::file_size(Output()), 1'000'000u);
    EXPECT_EQ(_trace.Count(L"Expected size is 1000000 bytes."), 1u);
    for (int tenth = 1; tenth <= 10; ++tenth) EXPECT_EQ(_trace.Count(std::to_wstring(tenth) + L"0% Complete."), 1u) << tenth;
    EXPECT_EQ(_trace.Count(L"00% Complete."), 0u);
}

TEST_F(HttpDownloadTest, AnUnknownSizeIsTracedAgainstTenMillionBytes) {
    TestServer server(TestServerOptions::Http({{"rules", json::array({{{"path", "/f"}, {"bodySize", 10'300'000}}})}}));
    ASSERT_TRUE(Downloader(server.Url("/f"))->Download());
    EXPECT_TRUE(_trace.Contains(L"Unknown expected size. Assuming expected size is 10000000 bytes."));
    // Reads of at most 100,000 bytes: at least three end past 10,000,000, each traced as complete.
    EXPECT_GE(_trace.Count(L"100% Complete."), 3u);
}

TEST_F(HttpDownloadTest, AnEmptyUrlFailsWithoutASession) {
    CHTTPDownload download;
    EXPECT_THROW(download.SetURL(L""), KVCore::CArgumentNullException);
    EXPECT_FALSE(download.Download());
    EXPECT_EQ(download.LastError(), 87u);
    EXPECT_TRUE(_trace.Messages().empty());
    EXPECT_EQ(download.UserAgent().find(L" ("), download.UserAgent().find(L'(') - 1);
}

TEST_F(HttpDownloadTest, HttpsWithoutAPortTries443) {
    auto download = Downloader("https://127.0.0.1/f");
    EXPECT_FALSE(download->Download());
    EXPECT_TRUE(_trace.Contains(L"Using HTTPS."));
    EXPECT_EQ(download->LastError(), 12029u);
}

TEST_F(HttpDownloadTest, TlsNeedsTheMachinesTrustAndTheRightHost) {
    const auto& tls = StandardTlsMaterial();
    struct Case {
        Orvena::Testing::CertificateFiles certificate;
        bool succeeds;
    };
    for (const auto& c : {Case{tls.server, true}, Case{tls.strayServer, false}, Case{tls.wrongHost, false}, Case{tls.expired, false}}) {
        SCOPED_TRACE(c.certificate.certificate.filename().string());
        TestServer server(TestServerOptions::Https(c.certificate, {{"rules", json::array({{{"path", "/f"}, {"body", "payload"}}})}}));
        auto download = Downloader(server.Url("/f"));
        EXPECT_EQ(download->Download(), c.succeeds);
        EXPECT_EQ(std::filesystem::exists(Output()), c.succeeds);
        if (!c.succeeds) {
            EXPECT_EQ(download->LastError(), 12175u);
        }
        std::filesystem::remove(Output());
    }
}

TEST_F(HttpDownloadTest, ADeadDefaultProxyFallsBackToDirect) {
    Orvena::Testing::WriteFile(Platform::Root() / "windows" / "winhttp-proxy.json",
                               json{{"proxy", "127.0.0.1:" + std::to_string(DeadPort())}}.dump());
    TestServer server(TestServerOptions::Http({{"rules", json::array({{{"path", "/f"}, {"body", "payload"}}})}}));
    ASSERT_TRUE(Downloader(server.Url("/f"))->Download());
    EXPECT_TRUE(_trace.Contains(L"AttemptDefaultSession failed."));
    EXPECT_EQ(server.Records().size(), 1u);
}

TEST_F(HttpDownloadTest, ProxyVariablesOfTheEnvironmentChangeNothing) {
    const std::string dead = "http://127.0.0.1:" + std::to_string(DeadPort());
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) setenv(name, dead.c_str(), 1);
    TestServer server(TestServerOptions::Http({{"rules", json::array({{{"path", "/f"}, {"body", "payload"}}})}}));
    const bool result = Downloader(server.Url("/f"))->Download();
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(name);
    EXPECT_TRUE(result);
}

TEST_F(HttpDownloadTest, TheUsersProxyCarriesHttpAndHttpsWithItsCredentials) {
    Tinyproxy proxy("proxyuser", Platform::ToUtf8(kProxyPassword));
    SetUserProxy(L"127.0.0.1:" + std::to_wstring(proxy.Port()));
    TestServer plain(TestServerOptions::Http({{"rules", json::array({{{"path", "/f"}, {"body", "payload"}}})}}));
    auto download = Downloader(plain.Url("/f"));
    ASSERT_TRUE(download->Download());
    EXPECT_TRUE(_trace.Contains(L"Using IE manual proxy settings - 127.0.0.1:"));
    EXPECT_TRUE(_trace.Contains(L"407."));

    std::filesystem::remove(Output());
    TestServer secure(TestServerOptions::Https(StandardTlsMaterial().server,
                                               {{"rules", json::array({{{"path", "/f"}, {"body", "payload"}}})}}));
    ASSERT_TRUE(Downloader(secure.Url("/f"))->Download());
    EXPECT_EQ(Orvena::Testing::ReadFile(Output()), "payload");
    // Both went through the proxy: the direct way was never needed.
    EXPECT_FALSE(_trace.Contains(L"AttemptIEProxySession failed."));
    EXPECT_EQ(_trace.Count(L"407."), 2u);
    const std::string log = proxy.LogText();
    EXPECT_NE(log.find("GET http://127.0.0.1:" + std::to_string(plain.Port()) + "/f"), std::string::npos) << log;
    EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(secure.Port())), std::string::npos) << log;
}

}  // namespace
}  // namespace httpDownload
