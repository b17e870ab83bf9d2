/*
 * Runs a service manager as a single poll loop over a Unix socket, a signal pipe, a pipe that
 * reports ended processes, and the open connections. Client requests arrive as JSON messages; some
 * are answered at once, others leave their connection id with a service until a status, a reply, a
 * process end or a deadline settles them. Launching starts a process with a fresh token, and the
 * process must connect back with that token before controls can reach it. Controls then go out one
 * at a time per service, each with a deadline. Shutdown tells the services that accept it, ends
 * the remaining processes, and stops the loop once none is left.
 */
#include "Platform/Windows/Services/ServiceManager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/Process/Synchronization.h"
#include "Platform/Windows/Services/ServiceChannel.h"
#include "Platform/Windows/Services/ServiceConfig.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"
#include "Platform/Windows/System/WinError.h"

extern char** environ;

namespace Platform::Services {
namespace {

using json = nlohmann::json;
using SteadyTime = Clock::SteadyTime;
using ConnectionId = std::uint64_t;

constexpr DWORD kWaitTimeout = 258;  // WAIT_TIMEOUT, the answer of a wait that ran out

// The write end of the signal pipe. It is a global because a signal handler receives no context
// pointer, and it must be set before the handlers are installed.
int g_signalWrite = -1;

// Does no more than write one byte, because only async-signal-safe calls are allowed here. The
// loop reads the byte later and begins the shutdown in ordinary code.
void OnSignal(int) {
    // The handler can run between a failing system call and the code that reads errno, so the
    // write must not change the value that code sees.
    const int saved = errno;
    const char byte = 'x';
    (void)!::write(g_signalWrite, &byte, 1);
    errno = saved;
}

// Builds 32 hex digits from four 32-bit random values. Each snprintf writes 8 digits and a
// terminator, at offsets 0, 8, 16 and 24; the next one overwrites the previous terminator, and the
// last lands in text[32], which is why the buffer has 33 bytes.
std::string NewToken() {
    std::random_device random;
    char text[33];
    for (int i = 0; i < 4; ++i) std::snprintf(text + 8 * i, 9, "%08x", random());
    return text;
}

// Makes the key of the service map. Spellings of a name that differ only in case give the same
// key, so they share one entry.
std::string Upper(const std::wstring& name) {
    std::wstring upper;
    for (wchar_t c : name) upper += UpcaseChar(c);
    return ToUtf8(upper);
}

// The process's full exit code. Kept in one place: the process layer is to return the full
// code of programs whose code does not fit 8 bits.
DWORD ServiceProcessExitCode(HANDLE process) {
    // A failed query gives 0, so in the record it looks the same as a process that ended with code
    // 0.
    DWORD code = 0;
    return GetExitCodeProcess(process, &code) ? code : 0;
}

// START_PENDING and STOP_PENDING are left out along with STOPPED: a service in one of those states
// gets neither machine events nor the shutdown control.
bool IsRunningState(DWORD state) {
    return state == SERVICE_RUNNING || state == SERVICE_PAUSED || state == SERVICE_PAUSE_PENDING ||
           state == SERVICE_CONTINUE_PENDING;
}

// A control waiting to go to a service, and who waits for its answer.
struct Broadcast;
// At most one of client and broadcast is set. A control with neither, such as the shutdown control
// or a stop that follows a sigterm message, has nobody waiting, and its result is dropped in
// Finish.
struct PendingControl {
    DWORD code = 0;
    DWORD eventType = 0;
    json data = json::object();
    std::optional<ConnectionId> client;    // a control request waiting for its answer
    std::shared_ptr<Broadcast> broadcast;  // a machine event gathering one line per service
};

// Shared by the controls of one machine event. Each finished control adds a line and lowers
// remaining; the one that brings it to 0 sends the answer, and the object goes away with the last
// control that holds it.
struct Broadcast {
    ConnectionId client = 0;
    std::size_t remaining = 0;
    json lines = json::array();
};

// A client waiting for a service to reach a state. It leaves the list when the state is reached,
// when the deadline passes, or when a service marked for deletion is removed.
struct StateWaiter {
    ConnectionId client;
    DWORD state;
    SteadyTime deadline;
};

// The state of one service across its starts. The status is what the service last reported, or
// what the manager set for it, while process says whether a process exists; the two can differ, as
// when a service has reported STOPPED but its process has not ended yet.
struct Service {
    std::wstring name;
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    HANDLE process = nullptr;
    DWORD pid = 0;
    // Blocks until the process ends. It must be joined before the process handle is closed and
    // before Launch assigns a new thread, since assigning over a joinable std::thread terminates
    // the program.
    std::thread waiter;
    std::string token;
    // The connection on which the service takes controls and reports its status. Empty until the
    // process has connected with its token, and again once that connection closes.
    std::optional<ConnectionId> channel;
    std::vector<std::string> args;
    // Set from launch until the process connects or ends. When it passes first, the process is
    // terminated.
    std::optional<SteadyTime> connectDeadline;
    // Clients whose start request is still open. They are answered when the process connects, when
    // it fails to do so in time, or when it ends.
    std::vector<ConnectionId> startWaiters;
    // Set before the manager terminates the process, so that OnProcessEnded does not take the end
    // for a failure and schedule a restart.
    bool killedByManager = false;
    std::deque<PendingControl> queue;
    std::optional<PendingControl> inFlight;
    // The id sent with the control in flight. A reply must carry the same id, so a late reply to a
    // control that has timed out cannot answer the one after it.
    std::uint64_t inFlightId = 0;
    SteadyTime inFlightDeadline{};
    bool deviceNotify = false;
    bool allClasses = false;
    std::string deviceClass;
    // Picks the failure action to take. A new start does not reset it; only the configured reset
    // period does.
    unsigned failures = 0;
    SteadyTime lastFailure{};
    std::optional<SteadyTime> restartAt;
    std::vector<StateWaiter> waiters;
    bool markedForDelete = false;
};

struct Connection {
    int fd = -1;
    std::optional<std::string> service;  // set for a service's channel
};

// All members belong to the thread that runs the loop, except _exited, which the waiter threads
// fill under _exitMutex; these threads also write to _exitWrite. Nothing else is locked, so new
// code on another thread must go through the same pair.
class Manager {
public:
    explicit Manager(const ManagerTimeouts& timeouts) : _timeouts(timeouts) {}
    int Run();

private:
    // Set-up and the loop.
    bool Listen();
    void Loop();
    int NextTimeout() const;
    void RunTimers();
    void Accept();
    void OnReadable(ConnectionId id);
    void DrainExits();
    void Close(ConnectionId id);
    void Answer(ConnectionId id, const json& answer, bool close = true);

    // Client requests.
    void OnRequest(ConnectionId id, const json& request);
    json Create(const json& request);
    json Delete(const std::wstring& name);
    json Failure(const json& request);
    void Start(ConnectionId id, const std::wstring& name, const std::vector<std::string>& args);
    void Control(ConnectionId id, const std::wstring& name, DWORD code);
    void MachineEvent(ConnectionId id, DWORD control, DWORD eventType, const json& data);
    void Query(ConnectionId id, const json& request);
    void Wait(ConnectionId id, const std::wstring& name, DWORD state, std::chrono::milliseconds timeout);
    void BeginShutdown(std::optional<ConnectionId> requester);

    // Services.
    Service* Find(const std::wstring& name, bool create);
    DWORD Launch(Service& service, const std::vector<std::string>& args);
    DWORD ControlError(const Service& service, DWORD code) const;
    void Enqueue(Service& service, PendingControl control);
    void SendNext(Service& service);
    void Finish(Service& service, const PendingControl& control, DWORD error);
    void OnServiceMessage(const std::string& key, const json& message);
    void OnConnect(ConnectionId id, const json& message);
    void OnProcessEnded(Service& service);
    void RunFailureAction(Service& service);
    void CheckWaiters(Service& service);
    void Record(const Service& service, const std::string& event, json extra = json::object());
    json Describe(const Service& service) const;
    void CheckShutdownDone();

    ManagerTimeouts _timeouts;
    Clock& _clock = GetClock();
    int _listen = -1;
    int _lock = -1;
    int _signalRead = -1;
    int _exitRead = -1;
    int _exitWrite = -1;
    std::map<ConnectionId, Connection> _connections;
    // Ids count up and are not reused, unlike file descriptors. An id kept in a waiter list after
    // its client has gone therefore finds nothing, instead of reaching a newer client.
    ConnectionId _nextConnection = 1;
    // The entries are held by pointer, so a Service& stays valid while others are added or
    // removed. It ends only when its own entry is erased, in Delete or OnProcessEnded.
    std::map<std::string, std::unique_ptr<Service>> _services;
    // Starts at 1, which leaves 0 to stand for a reply that carries no id.
    std::uint64_t _nextControlId = 1;

    std::mutex _exitMutex;
    std::vector<DWORD> _exited;  // ids of processes whose waiter saw them end

    bool _shuttingDown = false;
    std::optional<ConnectionId> _shutdownRequester;
    SteadyTime _shutdownDeadline{};
    bool _killedRest = false;
    bool _done = false;
};

// Returns 1 when the set-up fails and 0 once the loop has ended. The lock comes first because
// Listen removes the existing socket file, which would cut off a manager that is still running.
int Manager::Run() {
    CreateManagerFolder();
    // The descriptor stays open for as long as the process runs, and the lock with it. The kernel
    // drops a flock when its holder dies, so a lock file left behind does not block the next
    // start.
    _lock = ::open((ManagerFolder() / "manager.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (_lock < 0 || ::flock(_lock, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "Another service manager runs for %s\n", Root().c_str());
        return 1;
    }
    if (!Listen()) return 1;
    int fds[2];
    // Both pipes are non-blocking: the loops that drain them stop at an empty pipe instead of
    // hanging, and the signal handler cannot block on a full one.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    _signalRead = fds[0];
    g_signalWrite = fds[1];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    _exitRead = fds[0];
    _exitWrite = fds[1];
    struct sigaction action{};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    // The boot: automatic services start with the manager.
    for (const auto& name : ServiceNames()) {
        const auto config = ReadServiceConfig(name);
        if (config && config->startType == SERVICE_AUTO_START) {
            Service* service = Find(name, true);
            if (const DWORD error = Launch(*service, {}); error != ERROR_SUCCESS) {
                // A service that fails to launch is only recorded. The other automatic services
                // still start, and no restart is scheduled, since failure actions run only after a
                // process has ended.
                Record(*service, "start-failed", {{"error", error}});
            }
        }
    }
    Loop();
    // Normally every service process has ended by now; after a failed poll some may still run,
    // and their waiters must end before the manager does.
    for (auto& [key, service] : _services) {
        if (service->process == nullptr) continue;
        // Ending the process is what lets the waiter return, so the join on the next line would
        // hang without it. The handle is closed last because the waiter still waits on it.
        TerminateProcess(service->process, ERROR_PROCESS_ABORTED);
        if (service->waiter.joinable()) service->waiter.join();
        CloseHandle(service->process);
    }
    ::unlink(ManagerSocketPath().c_str());
    for (auto& [id, connection] : _connections) ::close(connection.fd);
    ::close(_listen);
    return 0;
}

bool Manager::Listen() {
    const std::string path = ManagerSocketPath().string();
    sockaddr_un address{};
    // The path and its terminator must both fit. With the 108 bytes Linux gives sun_path, 107
    // characters is the longest path accepted.
    if (path.size() >= sizeof(address.sun_path)) {
        std::fprintf(stderr, "Socket path too long: %s\n", path.c_str());
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());  // a socket left by a manager that died; the lock says none runs
    // SOCK_SEQPACKET keeps message boundaries, so messages on a connection do not run together as
    // they could on a byte stream.
    _listen = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // bind creates the socket file with the mode the umask leaves: 0777 without 0177 is 0600. This
    // way the file is not open to other accounts even in the moment before the chmod. The umask
    // applies to the whole process, hence the restore right after.
    const mode_t previous = ::umask(0177);
    const bool bound = _listen >= 0 && ::bind(_listen, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::umask(previous);
    if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(_listen, 64) != 0) {
        std::fprintf(stderr, "Cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Each pass waits, handles signals and process ends, takes a new connection, reads the known ones,
// and then runs the timers. Pending exits are drained before requests are read, so a start request
// in the same pass finds the ended process already cleared.
void Manager::Loop() {
    while (!_done) {
        std::vector<pollfd> fds{{_listen, POLLIN, 0}, {_signalRead, POLLIN, 0}, {_exitRead, POLLIN, 0}};
        // The ids in the order of their poll entries, so ids[i] belongs to fds[3 + i]. Handling
        // one connection can close others, and OnReadable looks each id up again rather than
        // trusting this list.
        std::vector<ConnectionId> ids;
        for (const auto& [id, connection] : _connections) {
            fds.push_back({connection.fd, POLLIN, 0});
            ids.push_back(id);
        }
        // A signal interrupts poll with EINTR, which is no failure. Any other error leaves the
        // loop, and Run then ends the processes that are left.
        if (::poll(fds.data(), fds.size(), NextTimeout()) < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) {
            char bytes[16];
            while (::read(_signalRead, bytes, sizeof(bytes)) > 0) {
            }
            if (!_shuttingDown) BeginShutdown(std::nullopt);
        }
        if (fds[2].revents & POLLIN) DrainExits();
        if (fds[0].revents & POLLIN) Accept();
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (fds[3 + i].revents & (POLLIN | POLLHUP | POLLERR)) OnReadable(ids[i]);
        }
        RunTimers();
    }
}

// Gives poll its timeout: -1 to sleep until something happens when no deadline is set, 0 when one
// has passed, and otherwise the milliseconds to the nearest. Each deadline RunTimers acts on must
// be counted here too, or it would be noticed only when something else wakes the loop.
int Manager::NextTimeout() const {
    std::optional<SteadyTime> next;
    const auto consider = [&next](SteadyTime when) {
        if (!next || when < *next) next = when;
    };
    for (const auto& [key, service] : _services) {
        if (service->connectDeadline) consider(*service->connectDeadline);
        if (service->inFlight) consider(service->inFlightDeadline);
        if (service->restartAt) consider(*service->restartAt);
        for (const auto& waiter : service->waiters) consider(waiter.deadline);
    }
    // Left out once the remaining processes have been killed: the deadline then lies in the past
    // and would make poll return at once, again and again, until the last process is gone.
    if (_shuttingDown && !_killedRest) consider(_shutdownDeadline);
    if (!next) return -1;
    const auto left = *next - _clock.SteadyNow();
    if (left <= Clock::Duration::zero()) return 0;
    // Rounded up, because 0.4 ms rounded down would give 0 and the loop would spin until the
    // deadline arrived.
    const auto real = std::chrono::ceil<std::chrono::milliseconds>(_clock.RealWaitSlice(left));
    // Waking after at most a minute does no harm: RunTimers compares every deadline with the
    // clock, and the next pass computes the rest.
    return static_cast<int>(std::min<long long>(real.count(), 60'000));
}

// Acts on every deadline that has passed. It terminates processes but does not clear their
// entries; that follows in OnProcessEnded when the waiter reports the end, so no service is erased
// while this loop walks the map.
void Manager::RunTimers() {
    const SteadyTime now = _clock.SteadyNow();
    for (auto& [key, entry] : _services) {
        Service& service = *entry;
        if (service.connectDeadline && now >= *service.connectDeadline && service.process != nullptr) {
            service.connectDeadline.reset();
            Record(service, "connect-timeout");
            for (ConnectionId waiter : service.startWaiters) Answer(waiter, {{"error", ERROR_SERVICE_REQUEST_TIMEOUT}});
            service.startWaiters.clear();
            // Must be set before the process can be seen to end. OnProcessEnded then reports
            // ERROR_SERVICE_REQUEST_TIMEOUT as the exit code and skips the failure action.
            service.killedByManager = true;
            TerminateProcess(service.process, ERROR_SERVICE_REQUEST_TIMEOUT);
        }
        if (service.inFlight && now >= service.inFlightDeadline) {
            const PendingControl control = std::move(*service.inFlight);
            // The slot is freed before Finish and SendNext, since SendNext sends nothing while a
            // control is in flight. The service itself keeps running after a control timeout.
            service.inFlight.reset();
            Record(service, "control-timeout", {{"control", control.code}});
            Finish(service, control, ERROR_SERVICE_REQUEST_TIMEOUT);
            SendNext(service);
        }
        if (service.restartAt && now >= *service.restartAt) {
            service.restartAt.reset();
            // The service may have been started in another way by now, or the manager may be
            // shutting down; the scheduled restart is then dropped.
            if (service.status.dwCurrentState == SERVICE_STOPPED && service.process == nullptr && !_shuttingDown) {
                const DWORD error = Launch(service, {});
                Record(service, "restart", {{"error", error}});
            }
        }
        for (auto it = service.waiters.begin(); it != service.waiters.end();) {
            if (now >= it->deadline) {
                Answer(it->client, {{"error", kWaitTimeout}, {"status", ToJson(service.status)}});
                it = service.waiters.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (_shuttingDown && !_killedRest && now >= _shutdownDeadline) {
        // Set once, so the processes are not terminated again on each pass while their ends are
        // still being reported.
        _killedRest = true;
        for (auto& [key, service] : _services) {
            if (service->process != nullptr) {
                service->killedByManager = true;
                Record(*service, "shutdown-kill");
                TerminateProcess(service->process, ERROR_PROCESS_ABORTED);
            }
        }
    }
    CheckShutdownDone();
}

void Manager::Accept() {
    const int fd = ::accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Only this account (or the machine's administrator) may talk to the manager; the socket's
    // mode already says so, the peer's credentials make sure.
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || (peer.uid != ::getuid() && peer.uid != 0)) {
        ::close(fd);
        return;
    }
    // The connection starts out as a client's. It becomes a service's channel only when OnConnect
    // accepts its token.
    _connections[_nextConnection++] = Connection{fd, std::nullopt};
}

// Reads one message and sends it to the handler for that kind of connection. The id may belong to
// a connection closed earlier in the same pass, and is then ignored.
void Manager::OnReadable(ConnectionId id) {
    const auto it = _connections.find(id);
    if (it == _connections.end()) return;
    const auto message = ReceiveMessage(it->second.fd);
    // A copy, because the handlers can close this connection and erase the map entry the string
    // lives in.
    const std::optional<std::string> service = it->second.service;
    if (!message) {
        if (service) {
            // Losing the channel does not mean the service has stopped: its status stays until the
            // process ends. Until then, new controls for it fail with ERROR_SERVICE_NOT_ACTIVE.
            if (auto found = _services.find(*service); found != _services.end()) found->second->channel.reset();
        }
        Close(id);
        return;
    }
    try {
        if (service) {
            OnServiceMessage(*service, *message);
        } else if (message->value("op", "") == "connect") {
            OnConnect(id, *message);
        } else {
            OnRequest(id, *message);
        }
    } catch (const json::exception& error) {
        // A malformed message from a client ends its connection; the manager goes on.
        Answer(id, {{"error", ERROR_INVALID_PARAMETER}, {"message", error.what()}});
    }
}

void Manager::Close(ConnectionId id) {
    const auto it = _connections.find(id);
    if (it == _connections.end()) return;
    ::close(it->second.fd);
    _connections.erase(it);
}

// Sends the answer and, unless told otherwise, closes the connection, so a client gets one answer
// per connection. A client that has already left is skipped, which lets waiter lists keep ids
// without tidying them when a client disconnects.
void Manager::Answer(ConnectionId id, const json& answer, bool close) {
    const auto it = _connections.find(id);
    if (it == _connections.end()) return;
    SendMessage(it->second.fd, answer);
    if (close) Close(id);
}

// The pipe is emptied before the list is taken. An exit that arrives in between is either in the
// list already or leaves a new byte that wakes the next pass; in the reverse order its byte could
// be swallowed and the exit left unnoticed.
void Manager::DrainExits() {
    char bytes[64];
    while (::read(_exitRead, bytes, sizeof(bytes)) > 0) {
    }
    std::vector<DWORD> exited;
    {
        std::lock_guard<std::mutex> guard(_exitMutex);
        exited.swap(_exited);
    }
    for (DWORD pid : exited) {
        for (auto& [key, service] : _services) {
            if (service->process != nullptr && service->pid == pid) {
                OnProcessEnded(*service);
                // The break is needed, not just quicker: OnProcessEnded may erase this entry from
                // the map, which makes the loop's iterator invalid.
                break;
            }
        }
    }
}

// --- client requests ---

void Manager::OnRequest(ConnectionId id, const json& request) {
    const std::string op = request.value("op", "");
    const std::wstring name = FromUtf8(request.value("name", std::string()));
    if (op == "query") return Query(id, request);
    // Queries and waits still work during a shutdown, so a client can watch services stop.
    // Everything else is refused, a second shutdown request included.
    if (_shuttingDown && op != "wait") return Answer(id, {{"error", ERROR_SHUTDOWN_IN_PROGRESS}});
    if (op == "create") return Answer(id, Create(request));
    if (op == "delete") return Answer(id, Delete(name));
    if (op == "failure") return Answer(id, Failure(request));
    if (op == "start") return Start(id, name, request.value("args", std::vector<std::string>{}));
    if (op == "control") return Control(id, name, request.at("code").get<DWORD>());
    if (op == "wait") {
        const auto state = StateFromName(request.value("state", std::string()));
        if (!state) return Answer(id, {{"error", ERROR_INVALID_PARAMETER}});
        return Wait(id, name, *state, std::chrono::milliseconds(request.value("timeoutMs", std::uint64_t{60'000})));
    }
    if (op == "session") {
        json data = json::object();
        if (request.contains("session")) data["session"] = request["session"].get<DWORD>();
        return MachineEvent(id, SERVICE_CONTROL_SESSIONCHANGE, request.at("event").get<DWORD>(), data);
    }
    if (op == "power") return MachineEvent(id, SERVICE_CONTROL_POWEREVENT, request.at("event").get<DWORD>(), json::object());
    if (op == "device") {
        const json data{{"class", request.value("class", std::string("{A5DCBF10-6530-11D2-901F-00C04FB951ED}"))},
                        {"name", request.value("device", std::string())}};
        return MachineEvent(id, SERVICE_CONTROL_DEVICEEVENT, request.at("event").get<DWORD>(), data);
    }
    if (op == "shutdown") return BeginShutdown(id);
    Answer(id, {{"error", ERROR_INVALID_PARAMETER}});
}

json Manager::Create(const json& request) {
    ServiceConfig config;
    config.name = FromUtf8(request.value("name", std::string()));
    config.imagePath = FromUtf8(request.value("imagePath", std::string()));
    config.displayName = FromUtf8(request.value("displayName", std::string()));
    config.startType = request.value("start", SERVICE_DEMAND_START);
    return {{"error", CreateServiceConfig(config)}};
}

// With no process the configuration and the entry go at once. With one, success is answered now
// and OnProcessEnded does the removal; until then further starts and deletes get
// ERROR_SERVICE_MARKED_FOR_DELETE.
json Manager::Delete(const std::wstring& name) {
    Service* service = Find(name, false);
    if (service != nullptr && service->markedForDelete) return {{"error", ERROR_SERVICE_MARKED_FOR_DELETE}};
    if (service != nullptr && service->process != nullptr) {
        // As on Windows: a running service is removed once it has stopped.
        service->markedForDelete = true;
        return {{"error", ERROR_SUCCESS}};
    }
    const DWORD error = DeleteServiceConfig(name);
    if (error == ERROR_SUCCESS) _services.erase(Upper(name));
    return {{"error", error}};
}

json Manager::Failure(const json& request) {
    std::vector<FailureAction> actions;
    for (const auto& action : request.value("actions", json::array())) {
        actions.push_back({action.at("type").get<DWORD>(), action.at("delayMs").get<DWORD>()});
    }
    return {{"error", WriteFailureActions(FromUtf8(request.value("name", std::string())), request.value("reset", DWORD{0}),
                                          actions)}};
}

// Answers at once only when the start is refused or the launch fails. Otherwise the client waits
// until the process connects, which is before the service reports RUNNING.
void Manager::Start(ConnectionId id, const std::wstring& name, const std::vector<std::string>& args) {
    const auto config = ReadServiceConfig(name);
    if (!config) return Answer(id, {{"error", ERROR_SERVICE_DOES_NOT_EXIST}});
    if (config->startType == SERVICE_DISABLED) return Answer(id, {{"error", ERROR_SERVICE_DISABLED}});
    Service* service = Find(name, true);
    if (service->markedForDelete) return Answer(id, {{"error", ERROR_SERVICE_MARKED_FOR_DELETE}});
    // Both are checked because a service can report STOPPED while its process is still ending; a
    // second launch at that point would overwrite the handle and the waiter thread.
    if (service->process != nullptr || service->status.dwCurrentState != SERVICE_STOPPED) {
        return Answer(id, {{"error", ERROR_SERVICE_ALREADY_RUNNING}});
    }
    // A start by hand takes the place of a restart that was scheduled after a failure.
    service->restartAt.reset();
    if (const DWORD error = Launch(*service, args); error != ERROR_SUCCESS) return Answer(id, {{"error", error}});
    service->startWaiters.push_back(id);
}

// Decides whether a service can take a control now, from its state, its process and the controls
// it said it accepts. It is asked when a control is requested and again in SendNext when its turn
// comes, since the state can change in between.
DWORD Manager::ControlError(const Service& service, DWORD code) const {
    const DWORD state = service.status.dwCurrentState;
    if (state == SERVICE_STOPPED || service.process == nullptr) return ERROR_SERVICE_NOT_ACTIVE;
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    const DWORD accepted = service.status.dwControlsAccepted;
    switch (code) {
        case SERVICE_CONTROL_INTERROGATE:
            return ERROR_SUCCESS;
        case SERVICE_CONTROL_STOP:
            return (accepted & SERVICE_ACCEPT_STOP) ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
            return (accepted & SERVICE_ACCEPT_PAUSE_CONTINUE) ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
        case SERVICE_CONTROL_PARAMCHANGE:
            return (accepted & SERVICE_ACCEPT_PARAMCHANGE) ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
        case SERVICE_CONTROL_SHUTDOWN:
            return (accepted & SERVICE_ACCEPT_SHUTDOWN) ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
        case SERVICE_CONTROL_POWEREVENT:
            return (accepted & SERVICE_ACCEPT_POWEREVENT) ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
        case SERVICE_CONTROL_SESSIONCHANGE:
            return (accepted & SERVICE_ACCEPT_SESSIONCHANGE) ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
        case SERVICE_CONTROL_DEVICEEVENT:
            return service.deviceNotify ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
        default:
            if (code >= SERVICE_CONTROL_NETBINDADD && code <= SERVICE_CONTROL_NETBINDDISABLE) {
                return (accepted & SERVICE_ACCEPT_NETBINDCHANGE) ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
            }
            // User-defined codes, 128 to 255, need no accept flag: 200 passes, while 50 falls
            // through every case and gives ERROR_INVALID_PARAMETER.
            return code >= SERVICE_CONTROL_USER_FIRST && code <= SERVICE_CONTROL_USER_LAST ? ERROR_SUCCESS
                                                                                            : ERROR_INVALID_PARAMETER;
    }
}

void Manager::Control(ConnectionId id, const std::wstring& name, DWORD code) {
    // Looked up without creating, so a request for an unknown service leaves no entry behind. An
    // entry is made further down, once the configuration is known to exist.
    Service* service = Find(name, false);
    if (service == nullptr && !ReadServiceConfig(name)) return Answer(id, {{"error", ERROR_SERVICE_DOES_NOT_EXIST}});
    // Shutdown and the machine events come from the machine, never from a caller.
    if (code == SERVICE_CONTROL_SHUTDOWN || code == SERVICE_CONTROL_PRESHUTDOWN || code == SERVICE_CONTROL_DEVICEEVENT ||
        code == SERVICE_CONTROL_POWEREVENT || code == SERVICE_CONTROL_SESSIONCHANGE ||
        code == SERVICE_CONTROL_HARDWAREPROFILECHANGE || code > SERVICE_CONTROL_USER_LAST) {
        return Answer(id, {{"error", ERROR_INVALID_PARAMETER}});
    }
    if (service == nullptr) service = Find(name, true);
    if (const DWORD error = ControlError(*service, code); error != ERROR_SUCCESS) {
        return Answer(id, {{"error", error}, {"status", ToJson(service->status)}});
    }
    PendingControl control;
    control.code = code;
    control.client = id;
    Enqueue(*service, std::move(control));
}

// Sends one event to every service that can take it and answers the client when all of them have
// finished. A service that does not accept the event gets no line in the answer.
void Manager::MachineEvent(ConnectionId id, DWORD code, DWORD eventType, const json& data) {
    auto broadcast = std::make_shared<Broadcast>();
    broadcast->client = id;
    std::vector<Service*> reached;
    for (auto& [key, service] : _services) {
        if (IsRunningState(service->status.dwCurrentState) && ControlError(*service, code) == ERROR_SUCCESS) {
            reached.push_back(service.get());
        }
    }
    // The full count must be set before the first Enqueue. A control can finish inside that call,
    // for instance when the channel is gone; with a count kept as they are sent, the first would
    // reach 0 and answer for all.
    broadcast->remaining = reached.size();
    if (reached.empty()) return Answer(id, {{"error", ERROR_SUCCESS}, {"lines", json::array()}});
    for (Service* service : reached) {
        PendingControl control;
        control.code = code;
        control.eventType = eventType;
        control.data = data;
        control.broadcast = broadcast;
        Enqueue(*service, std::move(control));
    }
}

void Manager::Query(ConnectionId id, const json& request) {
    json lines = json::array();
    if (request.contains("name")) {
        const std::wstring name = FromUtf8(request["name"].get<std::string>());
        if (!ReadServiceConfig(name)) return Answer(id, {{"error", ERROR_SERVICE_DOES_NOT_EXIST}});
        // A service that has not been started yet gets an entry here, so it is listed as STOPPED
        // with pid 0.
        lines.push_back(Describe(*Find(name, true)));
    } else {
        for (const auto& name : ServiceNames()) {
            if (ReadServiceConfig(name)) lines.push_back(Describe(*Find(name, true)));
        }
    }
    Answer(id, {{"error", ERROR_SUCCESS}, {"lines", lines}});
}

void Manager::Wait(ConnectionId id, const std::wstring& name, DWORD state, std::chrono::milliseconds timeout) {
    Service* service = Find(name, false);
    if (service == nullptr && !ReadServiceConfig(name)) return Answer(id, {{"error", ERROR_SERVICE_DOES_NOT_EXIST}});
    if (service == nullptr) service = Find(name, true);
    // The same test as in CheckWaiters: STOPPED counts only once the process has gone, so a client
    // that waits for it can start the service again right away.
    if (service->status.dwCurrentState == state && !(state == SERVICE_STOPPED && service->process != nullptr)) {
        return Answer(id, {{"error", ERROR_SUCCESS}, {"status", ToJson(service->status)}});
    }
    // A timeout of 0 works as a plain check: RunTimers, at the end of the same pass, finds the
    // deadline reached and answers with kWaitTimeout and the current status.
    service->waiters.push_back({id, state, _clock.SteadyNow() + timeout});
}

// Begins the shutdown for a client, or for a signal when there is no requester. The client's
// answer is held back until CheckShutdownDone finds no process left.
void Manager::BeginShutdown(std::optional<ConnectionId> requester) {
    if (_shuttingDown) {
        if (requester) Answer(*requester, {{"error", ERROR_SHUTDOWN_IN_PROGRESS}});
        return;
    }
    _shuttingDown = true;
    _shutdownRequester = requester;
    _shutdownDeadline = _clock.SteadyNow() + _timeouts.shutdown;
    for (auto& [key, service] : _services) {
        // Without this, a service that had failed shortly before would keep a restart time that no
        // longer applies.
        service->restartAt.reset();
        if (service->process != nullptr && IsRunningState(service->status.dwCurrentState) &&
            (service->status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN)) {
            Record(*service, "shutdown");
            PendingControl control;
            control.code = SERVICE_CONTROL_SHUTDOWN;
            Enqueue(*service, std::move(control));
        }
    }
    // With no process running, the shutdown is complete at this point, and no later event would
    // come to end the loop.
    CheckShutdownDone();
}

// Called after each change that can complete the shutdown. A live process whose latest status
// accepts SHUTDOWN and is not STOPPED holds it back until the deadline; when none does, the
// processes left are ended early, and once all are gone the client is answered and the loop stops.
void Manager::CheckShutdownDone() {
    if (!_shuttingDown || _done) return;
    bool waitingForShutdown = false;
    bool anyProcess = false;
    for (const auto& [key, service] : _services) {
        if (service->process == nullptr) continue;
        anyProcess = true;
        if ((service->status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) &&
            service->status.dwCurrentState != SERVICE_STOPPED) {
            waitingForShutdown = true;
        }
    }
    if (waitingForShutdown && !_killedRest) return;
    if (anyProcess) {
        if (!_killedRest) {
            // Every service that takes part in the shutdown has stopped: the rest are ended now.
            _shutdownDeadline = _clock.SteadyNow();
        }
        return;
    }
    if (_shutdownRequester) {
        json lines = json::array();
        for (const auto& [key, service] : _services) lines.push_back(Describe(*service));
        Answer(*_shutdownRequester, {{"error", ERROR_SUCCESS}, {"lines", lines}});
    }
    _done = true;
}

// --- services ---

Service* Manager::Find(const std::wstring& name, bool create) {
    const std::string key = Upper(name);
    const auto it = _services.find(key);
    if (it != _services.end()) return it->second.get();
    if (!create) return nullptr;
    auto service = std::make_unique<Service>();
    const auto config = ReadServiceConfig(name);
    // Takes the spelling from the configuration, so records and answers show the configured name
    // and not whatever the first request used.
    service->name = config ? config->name : name;
    return _services.emplace(key, std::move(service)).first->second.get();
}

// Starts the process and sets the service to START_PENDING; the caller must know that no process
// is running. On failure it returns the error and leaves the state and the process handle as they
// were.
DWORD Manager::Launch(Service& service, const std::vector<std::string>& args) {
    const auto config = ReadServiceConfig(service.name);
    if (!config) return ERROR_SERVICE_DOES_NOT_EXIST;
    service.token = NewToken();
    // The environment block: this process's environment and the token.
    std::wstring block;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        // A token inherited from this process's own environment is left out, so the new process
        // finds only the one made for this start.
        if (std::strncmp(*variable, kServiceTokenVariable, std::strlen(kServiceTokenVariable)) == 0) continue;
        block += FromUtf8(*variable);
        block += L'\0';
    }
    block += FromUtf8(std::string(kServiceTokenVariable) + "=" + service.token);
    block += L'\0';
    // Each variable ends with one null character, and a second one after the last marks the end of
    // the block.
    block += L'\0';
    // A copy, because CreateProcessW may write to the command line it is given.
    std::wstring commandLine = config->imagePath;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, 0, CREATE_UNICODE_ENVIRONMENT, block.data(),
                        nullptr, &startup, &info)) {
        return GetLastError();
    }
    if (info.hThread != nullptr) CloseHandle(info.hThread);
    service.process = info.hProcess;
    service.pid = info.dwProcessId;
    service.args = args;
    service.killedByManager = false;
    service.deviceNotify = false;
    // What the previous process set up does not carry over: the new one must connect and ask for
    // device events itself.
    service.channel.reset();
    service.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
    service.connectDeadline = _clock.SteadyNow() + _timeouts.connect;
    const HANDLE process = service.process;
    const DWORD pid = service.pid;
    // The handle and the id are captured by value, so the thread does not read the Service, which
    // belongs to the loop. It hands over only the id; the loop does the clean-up.
    service.waiter = std::thread([this, process, pid] {
        WaitForSingleObject(process, 0xFFFFFFFF);
        {
            std::lock_guard<std::mutex> guard(_exitMutex);
            // The id goes into the list before the byte goes into the pipe, so a loop woken by the
            // byte finds it there.
            _exited.push_back(pid);
        }
        const char byte = 'x';
        (void)!::write(_exitWrite, &byte, 1);
    });
    Record(service, "launched", {{"pid", pid}});
    return ERROR_SUCCESS;
}

void Manager::Enqueue(Service& service, PendingControl control) {
    service.queue.push_back(std::move(control));
    SendNext(service);
}

// Sends the next control if none is in flight. Controls that can no longer be delivered are
// finished with an error and the loop goes on to the one behind them, so it ends with a control in
// flight or with an empty queue.
void Manager::SendNext(Service& service) {
    while (!service.inFlight && !service.queue.empty()) {
        PendingControl control = std::move(service.queue.front());
        service.queue.pop_front();
        // The state may have changed while the control waited (a stop ahead of it).
        const bool fromMachine = control.code == SERVICE_CONTROL_SHUTDOWN || control.broadcast;
        // Example: a stop and a pause are queued. If the service reports STOP_PENDING while it
        // handles the stop, the pause fails here with ERROR_SERVICE_CANNOT_ACCEPT_CTRL and is not
        // sent.
        DWORD error = ControlError(service, control.code);
        if (fromMachine && error != ERROR_SUCCESS && service.process != nullptr &&
            service.status.dwCurrentState == SERVICE_STOP_PENDING) {
            error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        }
        const auto channel = service.channel ? _connections.find(*service.channel) : _connections.end();
        if (error == ERROR_SUCCESS && channel == _connections.end()) error = ERROR_SERVICE_NOT_ACTIVE;
        if (error != ERROR_SUCCESS) {
            Finish(service, control, error);
            continue;
        }
        service.inFlightId = _nextControlId++;
        // The time runs from sending, not from queueing, so a control is not charged for the ones
        // ahead of it.
        service.inFlightDeadline = _clock.SteadyNow() + _timeouts.control;
        SendMessage(channel->second.fd, {{"op", "control"},
                                         {"id", service.inFlightId},
                                         {"code", control.code},
                                         {"eventType", control.eventType},
                                         {"data", control.data}});
        // Moved only now, because the message above still reads the control's fields.
        service.inFlight = std::move(control);
    }
}

// Reports the result of one control to whoever waits for it. Each control must come through here
// exactly once: a broadcast missed would leave its client without an answer, and one counted twice
// would answer too early.
void Manager::Finish(Service& service, const PendingControl& control, DWORD error) {
    if (control.client) Answer(*control.client, {{"error", error}, {"status", ToJson(service.status)}});
    if (control.broadcast) {
        control.broadcast->lines.push_back({{"service", ToUtf8(service.name)}, {"error", error}});
        if (--control.broadcast->remaining == 0) {
            Answer(control.broadcast->client, {{"error", ERROR_SUCCESS}, {"lines", control.broadcast->lines}});
        }
    }
}

// Accepts a process as a service's channel when token and process id match a start that has no
// channel yet. It then gets the start message with its arguments, and the connection stays open;
// otherwise it is refused and closed.
void Manager::OnConnect(ConnectionId id, const json& message) {
    const auto connection = _connections.find(id);
    ucred peer{};
    socklen_t length = sizeof(peer);
    ::getsockopt(connection->second.fd, SOL_SOCKET, SO_PEERCRED, &peer, &length);
    const std::string token = message.value("token", std::string());
    for (auto& [key, entry] : _services) {
        Service& service = *entry;
        // The token names the start; the peer's process id makes sure that the process the
        // manager started presents it, not one that read it from somewhere.
        if (service.process == nullptr || service.channel || token.empty() || token != service.token ||
            static_cast<DWORD>(peer.pid) != service.pid) {
            continue;
        }
        service.channel = id;
        service.connectDeadline.reset();
        // From here on OnReadable sends this connection's messages to OnServiceMessage instead of
        // treating them as client requests.
        connection->second.service = key;
        SendMessage(connection->second.fd, {{"op", "start"}, {"service", ToUtf8(service.name)}, {"args", service.args}});
        Record(service, "connected");
        for (ConnectionId waiter : service.startWaiters) {
            // The status sent here is normally still START_PENDING; a client that needs RUNNING
            // follows up with a wait request.
            Answer(waiter, {{"error", ERROR_SUCCESS}, {"status", ToJson(service.status)}});
        }
        service.startWaiters.clear();
        return;
    }
    Answer(id, {{"op", "refused"}});
}

// Handles what a connected service sends: its status, the reply to a control, a request for device
// events, or word that it received SIGTERM.
void Manager::OnServiceMessage(const std::string& key, const json& message) {
    const auto it = _services.find(key);
    if (it == _services.end()) return;
    Service& service = *it->second;
    const std::string op = message.value("op", "");
    if (op == "status") {
        const SERVICE_STATUS reported = StatusFromJson(message.at("status"));
        service.status = reported;
        service.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        Record(service, "status");
        // The control in flight is left alone, as it is often the very stop that led here and its
        // reply may still come. If it does not, the deadline or the end of the process finishes
        // it.
        if (reported.dwCurrentState == SERVICE_STOPPED) {
            // Controls that have not gone out find the service stopped.
            while (!service.queue.empty()) {
                Finish(service, service.queue.front(), ERROR_SERVICE_NOT_ACTIVE);
                service.queue.pop_front();
            }
        }
        CheckWaiters(service);
        CheckShutdownDone();
    } else if (op == "reply") {
        // A reply without an id counts as 0 and matches nothing, because control ids start at 1.
        if (service.inFlight && message.value("id", std::uint64_t{0}) == service.inFlightId) {
            const PendingControl control = std::move(*service.inFlight);
            service.inFlight.reset();
            Finish(service, control, message.value("result", DWORD{0}));
            SendNext(service);
        }
    } else if (op == "device-notify") {
        service.deviceNotify = true;
        service.allClasses = message.value("all", false);
        service.deviceClass = message.value("class", std::string());
        Record(service, "device-notify");
    } else if (op == "sigterm") {
        Record(service, "sigterm");
        // Turns the signal into an ordinary stop control, so it is queued and timed like one from
        // a client. A service that does not accept STOP only gets the record line.
        if (ControlError(service, SERVICE_CONTROL_STOP) == ERROR_SUCCESS) {
            PendingControl control;
            control.code = SERVICE_CONTROL_STOP;
            Enqueue(service, std::move(control));
        }
    }
}

// Clears up after a process and settles everyone who waits on it. The service can be erased here,
// so callers must not use it afterwards.
void Manager::OnProcessEnded(Service& service) {
    // The thread has already reported the end, so the join is brief. It must come before
    // CloseHandle, and the exit code must be read while the handle is still open.
    if (service.waiter.joinable()) service.waiter.join();
    const DWORD exitCode = ServiceProcessExitCode(service.process);
    CloseHandle(service.process);
    service.process = nullptr;
    if (service.channel) {
        Close(*service.channel);
        service.channel.reset();
    }
    service.connectDeadline.reset();
    const bool reportedStopped = service.status.dwCurrentState == SERVICE_STOPPED;
    if (!reportedStopped) {
        // A service that did not report STOPPED gets a status made up for it: a timeout if the
        // manager killed it for not connecting, and ERROR_PROCESS_ABORTED if it died by itself or
        // during the shutdown.
        const DWORD code = service.killedByManager && !_shuttingDown ? ERROR_SERVICE_REQUEST_TIMEOUT
                                                                     : ERROR_PROCESS_ABORTED;
        service.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, code, 0, 0, 0};
    }
    Record(service, "ended", {{"pid", service.pid}, {"exitCode", exitCode}, {"reportedStopped", reportedStopped}});
    // Start requests still open here belong to a process that ended before it connected; they get
    // the exit code set above as their error.
    for (ConnectionId waiter : service.startWaiters) Answer(waiter, {{"error", service.status.dwWin32ExitCode}});
    service.startWaiters.clear();
    if (service.inFlight) {
        const PendingControl control = std::move(*service.inFlight);
        service.inFlight.reset();
        Finish(service, control, ERROR_SERVICE_NOT_ACTIVE);
    }
    while (!service.queue.empty()) {
        Finish(service, service.queue.front(), ERROR_SERVICE_NOT_ACTIVE);
        service.queue.pop_front();
    }
    // Only an end that nobody announced counts as a failure. A service that reports STOPPED first,
    // even with an error code, is not restarted.
    if (!reportedStopped && !service.killedByManager && !_shuttingDown) RunFailureAction(service);
    // Must follow the clearing of process, since waiters for STOPPED are released only when no
    // process is left.
    CheckWaiters(service);
    if (service.markedForDelete) {
        // Those left wait for a state this service will not reach, and the list is about to go
        // with it.
        for (const auto& waiter : service.waiters) Answer(waiter.client, {{"error", ERROR_SERVICE_MARKED_FOR_DELETE}});
        DeleteServiceConfig(service.name);
        // This destroys the object that service refers to, so nothing below may use it.
        _services.erase(Upper(service.name));
    }
    CheckShutdownDone();
}

// Counts the failure and schedules a restart if the configured action says so. The configuration
// is read again each time, so actions changed while the service ran apply to this failure.
void Manager::RunFailureAction(Service& service) {
    const auto config = ReadServiceConfig(service.name);
    if (!config || config->failureActions.empty()) return;
    const SteadyTime now = _clock.SteadyNow();
    // The period is measured from one failure to the next. With 60 seconds and a last failure 75
    // seconds ago, a count of 3 goes back to 0 and this failure takes the first action. A period
    // of 0 leaves the count growing.
    if (config->resetPeriodSeconds != 0 && service.failures != 0 &&
        now - service.lastFailure >= std::chrono::seconds(config->resetPeriodSeconds)) {
        service.failures = 0;
    }
    ++service.failures;
    service.lastFailure = now;
    // The n-th failure takes the n-th action; the last one repeats.
    const auto& actions = config->failureActions;
    // With two actions, failure 1 takes index 0, failure 2 index 1, and failure 5 also index 1, as
    // min(5, 2) - 1 is 1. The list is not empty here, so the index cannot go below 0.
    const FailureAction& action = actions[std::min<std::size_t>(service.failures, actions.size()) - 1];
    // Other action types are counted as failures but start nothing.
    if (action.type == SC_ACTION_RESTART) {
        service.restartAt = now + std::chrono::milliseconds(action.delayMs);
        Record(service, "restart-scheduled", {{"failures", service.failures}, {"delayMs", action.delayMs}});
    }
}

void Manager::CheckWaiters(Service& service) {
    for (auto it = service.waiters.begin(); it != service.waiters.end();) {
        // Waiting for STOPPED means for the process to be gone as well.
        const bool reached = service.status.dwCurrentState == it->state &&
                             !(it->state == SERVICE_STOPPED && service.process != nullptr);
        if (reached) {
            Answer(it->client, {{"error", ERROR_SUCCESS}, {"status", ToJson(service.status)}});
            it = service.waiters.erase(it);
        } else {
            ++it;
        }
    }
}

json Manager::Describe(const Service& service) const {
    json line = ToJson(service.status);
    line["service"] = ToUtf8(service.name);
    // The stored pid outlives the process, so it is shown only while there is one.
    line["pid"] = service.process != nullptr ? service.pid : 0;
    return line;
}

// Appends one JSON object per line to the status record: the service's current status, the event
// and the wall-clock time in milliseconds. Call it after changing the status, or the line shows
// the old one.
void Manager::Record(const Service& service, const std::string& event, json extra) {
    json line = Describe(service);
    line["event"] = event;
    line["time"] = std::chrono::duration_cast<std::chrono::milliseconds>(_clock.Now().time_since_epoch()).count();
    // Written last, so extra fields replace those from Describe. The "ended" event relies on this:
    // the process is already cleared and Describe gives pid 0, but the line keeps the real one.
    for (auto& [name, value] : extra.items()) line[name] = value;
    std::ofstream out(StatusRecordPath(), std::ios::app);
    out << line.dump() << '\n';
}

}  // namespace

// Blocks until the manager has shut down and returns its exit code.
int RunServiceManager(const ManagerTimeouts& timeouts) {
    Manager manager(timeouts);
    return manager.Run();
}

}  // namespace Platform::Services
