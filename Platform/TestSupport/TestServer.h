#pragma once
// Starts and stops the scriptable HTTP(S) test server (Platform/Outside/TestServer) for one test:
// its script, record and port file live in a temporary folder of their own.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/TestSupport/TestCertificates.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::Testing {

struct TestServerOptions {
    // Serves HTTPS with this certificate (chain file) and key when set.
    std::filesystem::path certificate;
    std::filesystem::path key;
    // The loopback address to listen on ("127.0.0.1" or "::1").
    std::string address = "127.0.0.1";
    // The script the server starts with.
    nlohmann::json script = nlohmann::json::object();

    static TestServerOptions Http(nlohmann::json script) {
        TestServerOptions options;
        options.script = std::move(script);
        return options;
    }
    static TestServerOptions Https(const CertificateFiles& certificate, nlohmann::json script) {
        TestServerOptions options = Http(std::move(script));
        options.certificate = certificate.certificate;
        options.key = certificate.key;
        return options;
    }
};

class TestServer {
public:
    // Starts the server and waits until it listens; throws when it does not.
    explicit TestServer(const TestServerOptions& options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    unsigned short Port() const { return _port; }
    // "http://127.0.0.1:<port>" or "https://...", with `path` after it; IPv6 in brackets.
    std::string Url(const std::string& path = "") const;
    // Replaces the script; the next request is answered from it.
    void SetScript(const nlohmann::json& script);
    // Every request recorded so far, one JSON object each, in the order they were read.
    std::vector<nlohmann::json> Records() const;
    // Records() once it holds at least `count` entries, or after `timeout` (scaled) what it holds
    // then.
    // For what the server writes after the client has already given up (a failed handshake).
    std::vector<nlohmann::json> WaitForRecords(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    const std::filesystem::path& Folder() const { return _folder.Path(); }
    // Ends the server; the destructor does it too.
    void Stop();

private:
    TestServerOptions _options;
    TempDir _folder;
    pid_t _pid = -1;
    unsigned short _port = 0;
};

// The path of the test server program.
std::filesystem::path TestServerProgram();

}  // namespace Orvena::Testing
