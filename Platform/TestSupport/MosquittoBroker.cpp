/*
 * Runs mosquitto and its command-line clients as child processes and follows the broker by reading
 * its log file. MosquittoBroker writes the password file once, on construction, and the
 * configuration anew for each start attempt, then holds the server in a ChildProcess whose
 * destructor ends it. Clients need a successful Start first, because ClientArguments uses the port
 * that Start stored. BrokerSubscriber returns from its constructor only after the log shows its
 * SUBACK, so a message published afterwards finds the subscription in place.
 */
#include "Platform/TestSupport/MosquittoBroker.h"

#include "Platform/TestSupport/TestCertificates.h"
#include "Platform/TestSupport/TestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace Orvena::Testing {

namespace {

using namespace std::chrono_literals;

// Ports below Linux's ephemeral range (32768 and up), so that no connection of the machine is
// handed one of them by the kernel while a broker is not listening on it.
constexpr std::uint16_t kFirstPort = 20000;
// Picks run from 20000 to 31999, which stays below 32768.
constexpr std::uint16_t kPortCount = 12000;
constexpr int kPortAttempts = 50;
// A stopped broker's port may still be held for a moment (by the old process's last breath or
// by whoever took it meanwhile): a restart keeps trying for this long (scaled).
constexpr auto kRestartPatience = 20s;
// How long a broker may take to open its listener (scaled).
constexpr auto kStartLimit = 20s;

// Looks in fixed folders, in this order, and ignores PATH: the sbin folders that hold the server
// are often not in an ordinary user's PATH.
std::filesystem::path FindProgram(const std::string& name) {
    for (const char* folder : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
        const auto candidate = std::filesystem::path(folder) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error(name + " is not installed (Debian packages mosquitto and mosquitto-clients)");
}

// A missing file reads as empty, so the log can be polled before the broker has created it.
std::string ReadIfThere(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return {};
    return ReadFile(path);
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t CountOf(const std::string& text, const std::string& fragment) {
    std::size_t count = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

void RunChecked(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    const ProcessResult result = RunProcess(program, arguments);
    if (result.exitStatus != 0) {
        throw std::runtime_error(program.filename().string() + " failed (" + std::to_string(result.exitStatus) +
                                 "): " + result.output);
    }
}

// A broker drops a connected client when another connects with the same id. The process id keeps
// parallel test processes apart and the counter keeps calls within one process apart, as in
// "orv-pub-4321-1".
std::string UniqueClientId(const char* prefix) {
    static std::atomic<int> counter{0};
    return std::string(prefix) + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

BrokerTlsFiles MakeBrokerTlsFiles(const std::filesystem::path& folder, const std::string& name) {
    CertificateMaker maker(folder);
    CertificateRequest authority;
    authority.commonName = "Orvena Test Broker CA " + name;
    authority.usage = CertificateUsage::CertificateAuthority;
    const CertificateFiles ca = maker.SelfSigned(name + "-ca", authority);
    CertificateRequest server;
    server.commonName = "localhost";
    server.dnsNames = {"localhost"};
    server.ipAddresses = {"127.0.0.1"};
    const CertificateFiles issued = maker.Issue(name, ca, server);
    return {ca.certificate, issued.certificate, issued.key};
}

BrokerTlsFiles StandardBrokerTls() {
    const TlsMaterial& material = StandardTlsMaterial();
    return {material.ca.certificate, material.server.certificate, material.server.key};
}

BrokerTlsFiles StrayBrokerTls() {
    const TlsMaterial& material = StandardTlsMaterial();
    return {material.strayCa.certificate, material.strayServer.certificate, material.strayServer.key};
}

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::filesystem::path& output) {
    std::vector<std::string> argText{program.string()};
    argText.insert(argText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers refer into argText, which must be complete by now and stay unchanged until
    // the spawn: a later insertion could move the strings.
    for (auto& text : argText) argv.push_back(text.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps the output of earlier starts that used the same file.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Must come after descriptor 1 is opened, so that stderr joins stdout in the file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn " + program.string());
}

ChildProcess::~ChildProcess() { Terminate(); }

// A negative _pid marks the child as ended and keeps later calls from signalling a number the
// system may have given to another process. After death by signal _exitStatus stays -1.
void ChildProcess::Reap(int status) {
    _pid = -1;
    if (WIFEXITED(status)) _exitStatus = WEXITSTATUS(status);
}

// Polls without blocking and collects the child if it has ended, which is also when ExitStatus()
// gets its value. A child frozen by SIGSTOP still counts as running.
bool ChildProcess::Running() {
    if (_pid < 0) return false;
    int status = 0;
    if (waitpid(_pid, &status, WNOHANG) == _pid) Reap(status);
    return _pid >= 0;
}

// The state is checked before the deadline, so a limit of zero still reports a child that has
// already ended.
bool ChildProcess::WaitForExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Running()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Until it is reaped, an ended child keeps its process id, so after Running() returns true the
// signal cannot reach an unrelated process.
void ChildProcess::Signal(int signal) {
    if (Running()) kill(_pid, signal);
}

void ChildProcess::Terminate(std::chrono::milliseconds grace) {
    if (!Running()) return;
    kill(_pid, SIGTERM);
    if (WaitForExit(grace)) return;
    kill(_pid, SIGKILL);
    int status = 0;
    // Blocking is fine here, since SIGKILL cannot be caught or ignored; the wait also leaves no
    // zombie behind.
    waitpid(_pid, &status, 0);
    Reap(status);
}

MosquittoBroker::MosquittoBroker(BrokerOptions options) : _options(std::move(options)) {
    if (_options.accounts.empty()) return;
    const auto passwd = FindProgram("mosquitto_passwd");
    const auto file = Folder() / "passwords";
    // Without its create option mosquitto_passwd updates an existing file, so an empty one has to
    // be there before the first account is added.
    WriteFile(file, "");
    for (const auto& account : _options.accounts) RunChecked(passwd, {"-b", file.string(), account.user, account.password});
}

MosquittoBroker::~MosquittoBroker() { Stop(); }

void MosquittoBroker::WriteConfiguration(std::uint16_t port) {
    std::string text = "listener " + std::to_string(port) + " " + kHost + "\n";
    // The TLS lines apply to the listener declared above them, so they must follow it directly.
    if (_options.tls) {
        text += "cafile " + _options.tls->ca.string() + "\ncertfile " + _options.tls->certificate.string() +
                "\nkeyfile " + _options.tls->key.string() + "\nrequire_certificate false\n";
    }
    for (const auto& line : _options.extraConfiguration) text += line + "\n";
    text += std::string("allow_anonymous ") + (_options.allowAnonymous ? "true" : "false") + "\n";
    if (!_options.accounts.empty()) text += "password_file " + (Folder() / "passwords").string() + "\n";
    // Started as root, mosquitto would switch to its own account before reading the TLS and
    // password files of this folder.
    text +=
        "user root\npersistence false\nset_tcp_nodelay true\nlog_dest file " + (Folder() / "mosquitto.log").string() +
        "\nlog_type all\nconnection_messages true\nlog_timestamp true\n";
    WriteFile(Folder() / "mosquitto.conf", text);
}

bool MosquittoBroker::TryStart(std::uint16_t port, bool& portTaken) {
    portTaken = false;
    WriteConfiguration(port);
    // The log keeps the lines of earlier starts, so only an increase counts: with two " running"
    // lines already there, this start is up when a third appears.
    const std::size_t runningBefore = CountOf(LogText(), " running");
    const std::size_t takenBefore = CountOf(LogText(), "Address already in use");
    _process.emplace(FindProgram("mosquitto"), std::vector<std::string>{"-c", (Folder() / "mosquitto.conf").string()},
                     Folder() / "mosquitto.out");
    const auto deadline = std::chrono::steady_clock::now() + Scaled(kStartLimit);
    while (std::chrono::steady_clock::now() < deadline) {
        // The version line ends in " running" once every listener is open.
        if (CountOf(LogText(), " running") > runningBefore) return true;
        if (!_process->Running()) {
            // Tells the caller whether trying again makes sense; any other early exit leaves
            // portTaken false.
            portTaken = CountOf(LogText(), "Address already in use") > takenBefore;
            _process.reset();
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    // Time ran out with the process alive: dropping it ends it, and portTaken stays false, so
    // Start gives up.
    _process.reset();
    return false;
}

void MosquittoBroker::Start() {
    if (IsRunning()) return;
    bool portTaken = false;
    if (_port == 0) {
        // Mixing process id and clock makes test processes started together unlikely to try the
        // same ports in the same order.
        std::mt19937 random(static_cast<unsigned>(getpid()) ^
                            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
        for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
            const auto port = static_cast<std::uint16_t>(kFirstPort + random() % kPortCount);
            if (TryStart(port, portTaken)) {
                // Stored only after success; from then on each Start takes the restart branch with
                // this port.
                _port = port;
                return;
            }
            // Another port would not cure a bad configuration or a timeout.
            if (!portTaken) break;
        }
    } else {
        const auto deadline = std::chrono::steady_clock::now() + Scaled(kRestartPatience);
        // The port is tried at least once, and again only while it is reported as taken.
        do {
            if (TryStart(_port, portTaken)) return;
            std::this_thread::sleep_for(50ms);
        } while (portTaken && std::chrono::steady_clock::now() < deadline);
    }
    throw std::runtime_error("mosquitto did not start:\n" + ReadIfThere(Folder() / "mosquitto.out") + LogText());
}

void MosquittoBroker::Stop() {
    // A paused process would not act on SIGTERM until continued, and ending it would use up the
    // whole grace period before SIGKILL.
    Resume();
    _process.reset();
}

void MosquittoBroker::Pause() {
    if (_process) _process->Signal(SIGSTOP);
}

void MosquittoBroker::Resume() {
    if (_process) _process->Signal(SIGCONT);
}

bool MosquittoBroker::IsRunning() { return _process && _process->Running(); }

std::string MosquittoBroker::LogText() const { return ReadIfThere(Folder() / "mosquitto.log"); }

// Counts over the whole log, earlier starts included, so after a restart a caller has to ask for a
// higher count to see a new line.
bool MosquittoBroker::WaitForLog(const std::string& fragment, std::size_t count, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(limit);
    while (CountOf(LogText(), fragment) < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::vector<std::string> MosquittoBroker::ClientArguments(const std::optional<BrokerAccount>& account) const {
    std::vector<std::string> arguments{"-h", _options.tls ? "localhost" : kHost, "-p", std::to_string(_port), "-V",
                                       "mqttv311"};
    if (_options.tls) arguments.insert(arguments.end(), {"--cafile", _options.tls->ca.string()});
    if (account) arguments.insert(arguments.end(), {"-u", account->user, "-P", account->password});
    return arguments;
}

// A client failure is not thrown: the caller reads it from the result's exit status, for instance
// when a refused account is what the test expects.
ProcessResult MosquittoBroker::Publish(const std::string& topic, const std::string& message, int qos,
                                       const std::optional<BrokerAccount>& account) const {
    auto arguments = ClientArguments(account);
    arguments.insert(arguments.end(), {"-i", UniqueClientId("orv-pub"), "-t", topic, "-m", message, "-q",
                                       std::to_string(qos)});
    return RunProcess(FindProgram("mosquitto_pub"), arguments);
}

ProcessResult MosquittoBroker::PublishRepeated(const std::string& topic, const std::string& message, int count) const {
    auto arguments = ClientArguments();
    arguments.insert(arguments.end(), {"-i", UniqueClientId("orv-pub"), "-t", topic, "-m", message, "-q", "1",
                                       "--repeat", std::to_string(count)});
    return RunProcess(FindProgram("mosquitto_pub"), arguments);
}

ProcessResult MosquittoBroker::PublishFile(const std::string& topic, const std::string& message, bool retain) const {
    // The folder has to outlive RunProcess, as mosquitto_pub reads the message from it.
    TempDir folder;
    const auto file = folder.Path() / "message";
    WriteFile(file, message);
    auto arguments = ClientArguments();
    arguments.insert(arguments.end(), {"-i", UniqueClientId("orv-pub"), "-t", topic, "-f", file.string(), "-q", "1"});
    if (retain) arguments.push_back("-r");
    return RunProcess(FindProgram("mosquitto_pub"), arguments);
}

BrokerSubscriber::BrokerSubscriber(const MosquittoBroker& broker, const std::string& topic, int count,
                                   int timeoutSeconds, const std::optional<BrokerAccount>& account) {
    const std::string id = UniqueClientId("orv-sub");
    auto arguments = broker.ClientArguments(account);
    // Subscribing with QoS 2 lets messages arrive at the QoS they were published with. -C and -W
    // end the client by count or by time, and -N leaves out the newline after each payload, so
    // "ab" and "cd" are stored as "abcd".
    arguments.insert(arguments.end(), {"-i", id, "-t", topic, "-q", "2", "-C", std::to_string(count), "-W",
                                       std::to_string(timeoutSeconds * WaitScale()), "-N"});
    _process.emplace(FindProgram("mosquitto_sub"), arguments, _folder.Path() / "received");
    // The broker has the subscription once it answers it.
    if (!broker.WaitForLog("Sending SUBACK to " + id)) {
        throw std::runtime_error("mosquitto_sub did not subscribe to " + topic + ":\n" +
                                 ReadIfThere(_folder.Path() / "received"));
    }
}

// Members are destroyed in reverse order: the process ends first, then the folder it writes into
// goes.
BrokerSubscriber::~BrokerSubscriber() = default;

// Returns whatever has arrived even when fewer messages than asked for came, so a timeout shows up
// as shorter text. The file also holds the client's error output.
std::string BrokerSubscriber::Wait() {
    if (_process) _process->WaitForExit(std::chrono::minutes(2));
    return ReadIfThere(_folder.Path() / "received");
}

}  // namespace Orvena::Testing
