/*
 * Runs one service inside its process and links it to the manager over a single channel.
 * StartServiceCtrlDispatcherW trades the token for a start message, launches the service main on a
 * new thread and then polls the channel and a wake-up pipe on the calling thread, where control
 * handlers also run. The main registers its handler and reports its status through the shared
 * Dispatcher, whose mutex orders their sends. Registration works only while the channel is open,
 * and a SERVICE_STOPPED report starts the way out of the loop.
 */
#include "Platform/Windows/Services/ServiceControl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Windows/Services/ServiceChannel.h"
#include "Platform/Windows/System/WideText.h"
#include "Platform/Windows/System/WinError.h"

namespace Platform {
namespace {

using Services::ReceiveMessage;
using Services::SendMessage;

// How long the dispatcher waits, once the service has reported SERVICE_STOPPED, for its main
// to return before it hands control back anyway (real time: the main's last lines are traces).
constexpr std::chrono::milliseconds kMainReturnGrace{5000};

// Bytes on the dispatcher's wake-up pipe.
constexpr char kWakeSigterm = 't';
// Written by SetServiceStatus once a SERVICE_STOPPED report has been sent.
constexpr char kWakeStopped = 's';
// Written by the service thread after the service main returns.
constexpr char kWakeMainReturned = 'm';

// The one dispatcher of the process. Never destroyed: the service thread may still report
// while the process exits.
struct Dispatcher {
    std::mutex mutex;  // guards every field and every send on the channel
    int channel = -1;
    std::wstring serviceName;
    // Null until the service registers; controls that arrive earlier are answered with
    // ERROR_CALL_NOT_IMPLEMENTED.
    LPHANDLER_FUNCTION_EX handler = nullptr;
    void* context = nullptr;
    // Starts at 1 because a zero handle would read as a failed registration.
    std::uintptr_t nextNotification = 1;
};

Dispatcher& TheDispatcher() {
    static auto* dispatcher = new Dispatcher;
    return *dispatcher;
}

// Claimed by the first dispatcher call and released only if that call fails before the service
// main starts. After a run it stays set, so a later call gets ERROR_SERVICE_ALREADY_RUNNING.
std::atomic<bool> g_running{false};
// Written by the SIGTERM handler, so a plain int read by it.
std::atomic<int> g_wakeWrite{-1};

// The one valid status handle is the dispatcher's own address; it serves only for comparison.
SERVICE_STATUS_HANDLE TheHandle() { return reinterpret_cast<SERVICE_STATUS_HANDLE>(&TheDispatcher()); }

// Runs in the signal handler too, so it keeps to an atomic load and write(), and takes no lock.
// The pipe is non-blocking, so a full one cannot hang the caller.
void Wake(char reason) {
    const int fd = g_wakeWrite.load();
    if (fd >= 0) (void)!::write(fd, &reason, 1);
}

void OnSigterm(int) {
    // The write may change errno while the interrupted code is about to read its own.
    const int saved = errno;
    Wake(kWakeSigterm);
    errno = saved;
}

// Service names compare as Windows compares names: ignoring case.
bool SameServiceName(std::wstring_view a, std::wstring_view b) { return FileNamesEqual(a, b); }

// The event record a control carries, built in `storage`; null when it carries none.
void* EventData(const nlohmann::json& data, std::vector<std::uint8_t>& storage) {
    if (data.contains("session")) {
        storage.resize(sizeof(WTSSESSION_NOTIFICATION));
        const WTSSESSION_NOTIFICATION notification{sizeof(WTSSESSION_NOTIFICATION), data["session"].get<DWORD>()};
        std::memcpy(storage.data(), &notification, sizeof(notification));
        return storage.data();
    }
    if (data.contains("class")) {
        const std::u16string name = [&] {
            std::u16string text;
            for (wchar_t c : FromUtf8(data.value("name", std::string()))) text += static_cast<char16_t>(c);
            return text;
        }();
        // The name starts at byte 28, so three characters give 28 + (3 + 1) * 2 = 36 bytes. An
        // empty name gives 30, but the storage still gets the struct's full 32. The zero fill
        // supplies the name's closing zero.
        const std::size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * 2;
        storage.assign(std::max(size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)), 0);
        auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(storage.data());
        record->dbcc_size = static_cast<DWORD>(size);
        record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        record->dbcc_classguid = Services::GuidFromText(data["class"].get<std::string>()).value_or(GUID{});
        std::memcpy(storage.data() + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name), name.data(),
                    name.size() * 2);
        return storage.data();
    }
    return nullptr;
}

DWORD RunControl(const nlohmann::json& control) {
    LPHANDLER_FUNCTION_EX handler;
    void* context;
    {
        // The handler is copied out and called without the lock, because a handler that calls
        // SetServiceStatus takes the same mutex in Send and would otherwise block itself. The
        // event record lives in `storage`, so the handler's pointer to it is good only during the
        // call.
        Dispatcher& dispatcher = TheDispatcher();
        std::lock_guard<std::mutex> guard(dispatcher.mutex);
        handler = dispatcher.handler;
        context = dispatcher.context;
    }
    if (handler == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
    std::vector<std::uint8_t> storage;
    void* data = EventData(control.value("data", nlohmann::json::object()), storage);
    return handler(control.value("code", DWORD{0}), control.value("eventType", DWORD{0}), data, context);
}

// Holding the mutex through the send keeps the channel from being closed or replaced midway.
// Returns false when no dispatcher is serving.
bool Send(const nlohmann::json& message) {
    Dispatcher& dispatcher = TheDispatcher();
    std::lock_guard<std::mutex> guard(dispatcher.mutex);
    return dispatcher.channel >= 0 && SendMessage(dispatcher.channel, message);
}

// Connects with the token the manager gave this process and returns the start message, or
// nothing (the last error set) when the manager does not know this process.
std::optional<nlohmann::json> Connect(int& channel) {
    const char* token = std::getenv(Services::kServiceTokenVariable);
    const std::string tokenText = token != nullptr ? token : "";
    ::unsetenv(Services::kServiceTokenVariable);
    if (tokenText.empty()) return std::nullopt;
    channel = Services::ConnectToManager();
    if (channel < 0) return std::nullopt;
    if (!SendMessage(channel, {{"op", "connect"}, {"token", tokenText}, {"pid", ::getpid()}})) return std::nullopt;
    auto start = ReceiveMessage(channel);
    if (!start || start->value("op", "") != "start") return std::nullopt;
    return start;
}

// The dispatcher's wake-up pipe. Made once and never closed: a service thread that outlives
// its dispatcher may still write to it, and a closed descriptor could by then be another file.
class WakePipe {
public:
    WakePipe() {
        static const int readEnd = [] {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
            g_wakeWrite = fds[1];
            return fds[0];
        }();
        _readEnd = readEnd;
        // Reasons left by an earlier dispatcher of this process are no news to this one.
        char stale[64];
        while (_readEnd >= 0 && ::read(_readEnd, stale, sizeof(stale)) > 0) {
        }
    }
    int ReadEnd() const { return _readEnd; }

private:
    int _readEnd;
};

}  // namespace

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
    if (table == nullptr || table[0].lpServiceName == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return 0;
    }
    if (g_running.exchange(true)) {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return 0;
    }
    int channel = -1;
    const auto start = Connect(channel);
    if (!start) {
        // Connect can fail after opening the socket and leaves closing it to this caller.
        if (channel >= 0) ::close(channel);
        g_running = false;
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return 0;
    }
    const std::wstring name = FromUtf8(start->value("service", std::string()));
    const SERVICE_TABLE_ENTRYW* entry = table;
    while (entry->lpServiceName != nullptr && !SameServiceName(entry->lpServiceName, name)) ++entry;
    if (entry->lpServiceName == nullptr || entry->lpServiceProc == nullptr) {
        ::close(channel);
        g_running = false;
        SetLastError(ERROR_SERVICE_NOT_IN_EXE);
        return 0;
    }

    // The service main gets its name, then the start parameters. The thread shares the texts:
    // a service main still running when the dispatcher gives up on it keeps them alive.
    struct Arguments {
        std::vector<std::wstring> texts;
        std::vector<wchar_t*> argv;
    };
    auto arguments = std::make_shared<Arguments>();
    arguments->texts.push_back(entry->lpServiceName);
    for (const auto& parameter : start->value("args", nlohmann::json::array())) {
        arguments->texts.push_back(FromUtf8(parameter.get<std::string>()));
    }
    // Pointers are taken only once all texts are in place, since a growing vector moves its
    // strings. Two parameters give a count of 3 and four pointers, the last one null.
    for (auto& text : arguments->texts) arguments->argv.push_back(text.data());
    arguments->argv.push_back(nullptr);

    Dispatcher& dispatcher = TheDispatcher();
    {
        // The channel and name must be set before the service thread starts, or its first
        // RegisterServiceCtrlHandlerExW would be refused.
        std::lock_guard<std::mutex> guard(dispatcher.mutex);
        dispatcher.channel = channel;
        dispatcher.serviceName = entry->lpServiceName;
    }
    // Comes before the SIGTERM handler and the service thread, as both write to this pipe.
    WakePipe wake;
    struct sigaction action{};
    action.sa_handler = OnSigterm;
    // Restarts many system calls that the signal interrupts on whichever thread receives it; poll
    // is not among them.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    struct sigaction previous{};
    ::sigaction(SIGTERM, &action, &previous);

    const auto serviceMain = entry->lpServiceProc;
    std::thread serviceThread([serviceMain, arguments] {
        serviceMain(static_cast<DWORD>(arguments->texts.size()), arguments->argv.data());
        Wake(kWakeMainReturned);
    });

    bool managerGone = false;
    bool stopped = false;
    bool mainReturned = false;
    std::chrono::steady_clock::time_point graceEnd{};
    while (!(stopped && mainReturned)) {
        int timeout = -1;
        if (stopped) {
            // The wait is worked out anew on each pass, so controls arriving meanwhile do not
            // extend the grace time. If 2000 ms have passed since the stop was noted, poll waits
            // at most 3000 ms more.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(graceEnd -
                                                                                     std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            timeout = static_cast<int>(left.count());
        }
        pollfd fds[2] = {{channel, POLLIN, 0}, {wake.ReadEnd(), POLLIN, 0}};
        // A signal ends poll early with an error; the next pass then finds the handler's byte in
        // the pipe.
        if (::poll(fds, 2, timeout) < 0) continue;
        // The pipe is read before the channel, so a stop already noted there counts even if the
        // manager hangs up in the same round.
        if (fds[1].revents & POLLIN) {
            char reasons[16];
            const ssize_t count = ::read(wake.ReadEnd(), reasons, sizeof(reasons));
            for (ssize_t i = 0; i < count; ++i) {
                if (reasons[i] == kWakeSigterm) Send({{"op", "sigterm"}});
                if (reasons[i] == kWakeMainReturned) mainReturned = true;
                if (reasons[i] == kWakeStopped && !stopped) {
                    stopped = true;
                    graceEnd = std::chrono::steady_clock::now() + kMainReturnGrace;
                }
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const auto message = ReceiveMessage(channel);
            if (!message) {
                managerGone = true;
                break;
            }
            if (message->value("op", "") == "control") {
                DWORD result = ERROR_CALL_NOT_IMPLEMENTED;
                // Fields of the wrong type in the control become an error reply, so the manager
                // still gets an answer under the same id.
                try {
                    result = RunControl(*message);
                } catch (const nlohmann::json::exception&) {
                    result = kErrorInvalidParameter;
                }
                Send({{"op", "reply"}, {"id", message->value("id", std::uint64_t{0})}, {"result", result}});
            }
        }
    }

    ::sigaction(SIGTERM, &previous, nullptr);
    // A returned main leaves its thread nothing more than its end, so the join is short. Otherwise
    // the thread must be detached, as destroying a joinable std::thread ends the process.
    if (mainReturned) {
        serviceThread.join();
    } else {
        serviceThread.detach();
    }
    {
        // From here on a service thread still running finds the channel at -1: its status reports
        // fail with ERROR_INVALID_HANDLE instead of reaching a closed descriptor.
        std::lock_guard<std::mutex> guard(dispatcher.mutex);
        ::close(dispatcher.channel);
        dispatcher.channel = -1;
        dispatcher.handler = nullptr;
        dispatcher.context = nullptr;
    }
    // A manager that leaves after the stop was noted does not make the run a failure.
    if (managerGone && !stopped) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return 0;
    }
    return 1;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(const wchar_t* name, LPHANDLER_FUNCTION_EX handler,
                                                    void* context) {
    Dispatcher& dispatcher = TheDispatcher();
    std::lock_guard<std::mutex> guard(dispatcher.mutex);
    if (dispatcher.channel < 0) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return nullptr;
    }
    if (name == nullptr || !SameServiceName(name, dispatcher.serviceName)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    if (handler == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    dispatcher.handler = handler;
    dispatcher.context = context;
    return TheHandle();
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
    if (handle != TheHandle()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (status == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return 0;
    }
    if (!Send({{"op", "status"}, {"status", Services::ToJson(*status)}})) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Wakes the dispatcher only after the report is sent, since the loop may end on this byte and
    // close the channel.
    if (status->dwCurrentState == SERVICE_STOPPED) Wake(kWakeStopped);
    return 1;
}

HDEVNOTIFY RegisterDeviceNotificationW(void* recipient, const void* filter, DWORD flags) {
    if ((flags & DEVICE_NOTIFY_SERVICE_HANDLE) == 0) {
        // Window recipients do not exist on this machine.
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (recipient != TheHandle()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    DEV_BROADCAST_DEVICEINTERFACE_W record{};
    if (filter != nullptr) {
        std::memcpy(static_cast<void*>(&record), filter, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name));
    }
    // A filter is required even when all classes are asked for. Its size must reach at least the
    // name's offset, 28 bytes; the name itself is not used.
    if (filter == nullptr || record.dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        record.dbcc_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    const bool allClasses = (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0;
    if (!Send({{"op", "device-notify"}, {"all", allClasses}, {"class", Services::GuidToText(record.dbcc_classguid)}})) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    Dispatcher& dispatcher = TheDispatcher();
    std::lock_guard<std::mutex> guard(dispatcher.mutex);
    return reinterpret_cast<HDEVNOTIFY>(dispatcher.nextNotification++);
}

}  // namespace Platform
