#pragma once
// A real mosquitto broker on loopback for tests: plain or TLS, anonymous or with accounts in a
// password file, stopped and started again on the same port. Its configuration, password file
// and log live in a temporary folder of its own.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::Testing {

struct BrokerAccount {
    std::string user;
    std::string password;
};

// The broker's TLS files: the CA that clients trust, the server certificate and its key.
struct BrokerTlsFiles {
    std::filesystem::path ca;
    std::filesystem::path certificate;
    std::filesystem::path key;
};

// A CA and a server certificate for localhost and 127.0.0.1 issued by it, made into `folder`
// by the test certificate maker; files are named after `name`.
BrokerTlsFiles MakeBrokerTlsFiles(const std::filesystem::path& folder, const std::string& name = "broker");
// The shared test material: the server certificate under the CA tests trust, and the one
// under the CA nobody trusts.
BrokerTlsFiles StandardBrokerTls();
BrokerTlsFiles StrayBrokerTls();

struct BrokerOptions {
    bool allowAnonymous = true;
    // Written to the broker's password file.
    std::vector<BrokerAccount> accounts;
    std::optional<BrokerTlsFiles> tls;
    // Further configuration lines, written after the listener's.
    std::vector<std::string> extraConfiguration;
};

// A child process started without a shell, its output going to a file.
class ChildProcess {
public:
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& output);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Running();
    // Waits at most `limit` for the process to end; false when it still runs.
    bool WaitForExit(std::chrono::milliseconds limit);
    // SIGTERM, then SIGKILL when it has not ended within `grace`.
    void Terminate(std::chrono::milliseconds grace = std::chrono::seconds(10));
    // The exit status once ended, -1 while running or after a signal.
    int ExitStatus() const { return _exitStatus; }
    // Sends `signal` to the process while it runs.
    void Signal(int signal);

private:
    void Reap(int status);

    pid_t _pid = -1;
    int _exitStatus = -1;
};

class MosquittoBroker {
public:
    static constexpr const char* kHost = "127.0.0.1";

    explicit MosquittoBroker(BrokerOptions options = {});
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // The first start takes a free port from a range below the ephemeral ports (mosquitto
    // cannot be given port 0), trying another one when the port is taken. Later starts use the
    // same port again, retrying while it is still held. Throws std::runtime_error with the
    // broker's log when it does not come up.
    void Start();
    void Stop();
    bool IsRunning();
    // Freezes the broker (SIGSTOP) and lets it go on (SIGCONT): connections stay open but
    // nothing is answered, as with a broker that hangs or a network that drops everything.
    void Pause();
    void Resume();

    std::uint16_t Port() const { return _port; }
    const std::filesystem::path& Folder() const { return _folder.Path(); }
    const BrokerOptions& Options() const { return _options; }

    std::string LogText() const;
    // Waits (at most `limit`, scaled) until the broker's log holds `fragment` at least `count`
    // times.
    bool WaitForLog(const std::string& fragment, std::size_t count = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    // Arguments of mosquitto_pub and mosquitto_sub that reach this broker: host, port, the CA
    // of a TLS broker and, when given, an account.
    std::vector<std::string> ClientArguments(const std::optional<BrokerAccount>& account = {}) const;

    // Publishes one message with mosquitto_pub.
    ProcessResult Publish(const std::string& topic, const std::string& message, int qos = 1,
                          const std::optional<BrokerAccount>& account = {}) const;
    // The same message `count` times in a row from one client, so they arrive in order.
    ProcessResult PublishRepeated(const std::string& topic, const std::string& message, int count) const;
    // The same through a file, for messages longer than a command line's argument may be;
    // `retain` leaves the message on the topic for every later subscriber.
    ProcessResult PublishFile(const std::string& topic, const std::string& message, bool retain) const;

private:
    bool TryStart(std::uint16_t port, bool& portTaken);
    void WriteConfiguration(std::uint16_t port);

    BrokerOptions _options;
    TempDir _folder;
    std::uint16_t _port = 0;
    std::optional<ChildProcess> _process;
};

// mosquitto_sub in the background, subscribed once the constructor returns; it ends after
// `count` messages or `timeoutSeconds` (scaled by WaitScale(), like every wait of the tests).
class BrokerSubscriber {
public:
    BrokerSubscriber(const MosquittoBroker& broker, const std::string& topic, int count = 1, int timeoutSeconds = 30,
                     const std::optional<BrokerAccount>& account = {});
    ~BrokerSubscriber();
    BrokerSubscriber(const BrokerSubscriber&) = delete;
    BrokerSubscriber& operator=(const BrokerSubscriber&) = delete;

    // Waits for the subscriber to end and returns the payloads it received, as they came, with
    // nothing between them.
    std::string Wait();

private:
    TempDir _folder;
    std::optional<ChildProcess> _process;
};

}  // namespace Orvena::Testing
