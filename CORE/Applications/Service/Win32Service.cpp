/*
 * Connects the application to the Windows service control manager. Run blocks in the dispatcher,
 * which starts ServiceMain on a separate thread; that thread registers the control handler,
 * creates the application and stays inside its Entry until the loop ends. Controls arrive on the
 * dispatcher's thread and are queued onto the application's loop instead of being run in place.
 * _applicationMutex guards the application pointer and the stop flags that both threads use, and
 * _statusMutex guards the reported status. A stop also starts a watchdog that ends the process if
 * closing takes too long.
 */
#include "CORE/Applications/Service/Win32Service.h"

#include <wx/app.h>
#include <wx/init.h>

#include <array>
#include <boost/format.hpp>
#include <chrono>
#include <exception>

#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/Threading.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/WideText.h"

namespace Orvena::CORE {

using Common::Logger;
using namespace Platform;

namespace {

// Every control waits this long before it is handled, so that a burst of controls reaches
// the application spaced out.
constexpr std::chrono::milliseconds kControlDelay{100};
// How long a stop may take, from the stop or shutdown control, before the process is ended.
constexpr std::chrono::minutes kCloseTimeout{2};

// The controls the service accepts: stop, pause and continue, shutdown, power events and
// session changes (199). Device events need no flag: they come through the registration for
// device-interface notifications.
constexpr DWORD kAcceptedControls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN |
                                    SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_SESSIONCHANGE;
// The sum is 1 (stop) + 2 (pause and continue) + 4 (shutdown) + 64 (power) + 128 (session) = 199.
static_assert(kAcceptedControls == 199);

// The USB device interface class; with DEVICE_NOTIFY_ALL_INTERFACE_CLASSES it does not narrow
// the notifications.
constexpr GUID kUsbDeviceInterfaceClass{0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// Indexed by the Windows state value, so the order matters: SERVICE_RUNNING is 4 and finds
// "Running". No state has the value 0, hence the filler in front.
constexpr std::array<const char*, 8> kStateNames = {"None",    "Stopped",         "StartPending", "StopPending",
                                                    "Running", "ContinuePending", "PausePending", "Paused"};

// Serves as a filter as well as a list of names: SesionChangeCommand forwards only reasons found
// here, so removing an entry also stops that event from reaching the application.
const std::map<std::uint32_t, std::string>& SessionChangeNames() {
    static const std::map<std::uint32_t, std::string> names{
        {Common::SessionChangeDescription::ConsoleConnect, "ConsoleConnect"},
        {Common::SessionChangeDescription::ConsoleDisconnect, "ConsoleDisconnect"},
        {Common::SessionChangeDescription::RemoteConnect, "RemoteConnect"},
        {Common::SessionChangeDescription::RemoteDisconnect, "RemoteDisconnect"},
        {Common::SessionChangeDescription::SessionLock, "SessionLock"},
        {Common::SessionChangeDescription::SessionLogoff, "SessionLogoff"},
        {Common::SessionChangeDescription::SessionLogon, "SessionLogon"},
        {Common::SessionChangeDescription::SessionRemoteControl, "SessionRemoteControl"},
    };
    return names;
}

// ServiceMain is a plain callback without a context argument, so it finds its object here. Run
// must set this before it starts the dispatcher.
Win32Service* g_instance = nullptr;

}  // namespace

// An empty factory is replaced by one that makes a ServiceApplication, so Start can call
// _makeApplication without a check. An empty argument processor stays empty and is tested in
// Start.
Win32Service::Win32Service(ArgumentProcessor processArguments, ApplicationFactory makeApplication)
    : _status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, kAcceptedControls, 0, 0, 0, 0},
      _processArguments(std::move(processArguments)),
      _makeApplication(makeApplication ? std::move(makeApplication)
                                       : [] { return std::make_unique<ServiceApplication>(); }) {}

Win32Service::~Win32Service() {
    // Assigning an empty jthread asks a running watchdog to stop and joins it, so no watchdog can
    // end the process after this line.
    _closeWatchdog = {};
    _application.reset();
}

std::uint32_t Win32Service::OnPause() {
    Logger::Trace("Not implemented!!");
    return 0;
}

std::uint32_t Win32Service::OnCustomCommand(std::uint32_t) {
    Logger::Trace("Not implemented!!");
    return 0;
}

std::uint32_t Win32Service::OnContinue() {
    Logger::Trace("Not implemented!!");
    return 0;
}

int Win32Service::Run(ArgumentProcessor processArguments, ApplicationFactory makeApplication) {
    Logger::Trace(">>Win32Service::Run");
    auto service = std::unique_ptr<Win32Service>(new Win32Service(std::move(processArguments), std::move(makeApplication)));
    g_instance = service.get();
    // The null pair marks the end of the table for the dispatcher.
    const SERVICE_TABLE_ENTRYW table[] = {{kServiceName, ServiceMain}, {nullptr, nullptr}};
    int result = 0;
    // Does not return while the service is running. It fails when the process was not started by
    // the service manager, for example from a console.
    if (StartServiceCtrlDispatcherW(table)) {
        Logger::Trace("ServiceBase::Run ok ");
    } else {
        Logger::Trace("ServiceBase::Run ... StartServiceCtrlDispatcher ");
        result = static_cast<int>(GetLastError());
    }
    Logger::Trace("<<Win32Service::Run");
    // The dispatcher gives up on a service thread that does not end (the manager went away, or
    // the service main hangs after its last report): that thread still uses the object.
    if (service->_serviceHandle != nullptr && !service->_serviceMainReturned) {
        (void)service.release();
    }
    return result;
}

// Called by Windows, so no exception may leave it; whatever escapes ServiceMainEntry is traced
// here.
void Win32Service::ServiceMain(DWORD argc, wchar_t** argv) {
    try {
        Logger::Trace(">>Service main callback");
        if (Logger* logger = Logger::GetInstance()) logger->RegisterThreadName(std::this_thread::get_id(), "WIN32_ENTRY");
        g_instance->ServiceMainEntry(argc, argv);
        Logger::Trace("<<Service main callback");
    } catch (...) {
        Logger::Trace("Unexpected exception in ServiceMain");
    }
    // Comes after the catch so that it is also set when the entry threw. Run deletes a registered
    // service object only once it sees this flag.
    if (g_instance != nullptr) g_instance->_serviceMainReturned = true;
}

void Win32Service::ServiceMainEntry(DWORD argc, wchar_t** argv) {
    Logger::Trace(">>ServiceBase::ServiceMainEntry");
    // The object passed as context is what ServiceCtrlHandlerCallBack casts back. Without a handle
    // no state can be reported, so the service is not started at all.
    _serviceHandle = RegisterServiceCtrlHandlerExW(kServiceName, ServiceCtrlHandlerCallBack, this);
    if (_serviceHandle == nullptr) return;
    Logger::Trace("ServiceBase::ServiceMainEntry ... _serviceHandle is not null ... ");
    // Reported ahead of Start because Start returns only after the application has ended;
    // reporting afterwards would leave the manager waiting for the whole life of the service.
    ReportState(SERVICE_RUNNING);
    Start(argc, argv);
    {
        // The stop is done: the process no longer needs ending from outside.
        std::lock_guard<std::mutex> guard(_applicationMutex);
        // Set under the lock that Stop takes, so a late stop control cannot start a new watchdog
        // once this one has been told to end.
        _serviceStopped = true;
        _closeWatchdog.request_stop();
    }
    // Without a configuration file, for example, Entry returns -1, CloseApplication finds no stop
    // and sets the flag, and the manager receives -1 as a DWORD, 4294967295, as the service's own
    // error code.
    if (_endedWithoutStop) {
        // The application ended by itself (no configuration, or its start refused): the
        // manager learns that the service failed, and with which result.
        ReportState(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(_entryResult));
    } else {
        ReportState(SERVICE_STOPPED);
    }
}

void Win32Service::ReportState(DWORD state, DWORD win32ExitCode, DWORD specificExitCode) {
    Logger::Trace(std::string("About to report new state:<") + (state < kStateNames.size() ? kStateNames[state] : "?") +
                  ">");
    // Both the service thread and the control handler report states; the lock keeps one report's
    // fields and its SetServiceStatus call together.
    std::lock_guard<std::mutex> guard(_statusMutex);
    _status.dwCurrentState = state;
    _status.dwWin32ExitCode = win32ExitCode;
    _status.dwServiceSpecificExitCode = specificExitCode;
    if (_serviceHandle != nullptr) SetServiceStatus(_serviceHandle, &_status);
}

// Covers the application's whole life on the service thread. Exceptions from the try block are
// traced and go no further, so ServiceMainEntry still reaches its final report.
void Win32Service::Start(DWORD argc, wchar_t** argv) {
    Logger::Trace(">>Win32Service::OnStart");
    Common::SetThreadUnhandleCallback();
    try {
        std::vector<std::wstring> arguments;
        for (DWORD i = 0; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : L"");
        Logger::Trace(RegisterHardwareMonitor() ? "hardware monitor started" : "Cannot start hardware monitor");
        // Runs before the application is created, so whatever the arguments change is already in
        // place for its construction.
        if (_processArguments) _processArguments(arguments);
        Logger::Trace("Win32Service::OnStart about to call application entry");
        ServiceApplication* application = nullptr;
        {
            std::lock_guard<std::mutex> guard(_applicationMutex);
            // Decided under the same lock as in Stop, which leaves two cases: Stop came first and
            // its request is seen here, or the application already exists when Stop looks and the
            // stop call can be posted to it.
            if (_stopRequested) {
                LOG_INF("The service was asked to stop before its application was created; it is not started");
            } else {
                _application = _makeApplication();
                application = _application.get();
            }
        }
        if (application != nullptr) {
            std::vector<std::string> narrow;
            for (const auto& argument : arguments) narrow.push_back(ToUtf8(argument));
            // Entry expects a C-style argument array. The pointers are taken only after narrow is
            // complete, because growing it later could move the strings. Two arguments give a
            // count of 2 and an array of 3 pointers, the last one null.
            std::vector<char*> entryArguments;
            for (auto& argument : narrow) entryArguments.push_back(argument.data());
            entryArguments.push_back(nullptr);
            _entryResult = application->Entry(static_cast<int>(narrow.size()), entryArguments.data());
            LOG_INF("_application->Entry has exited now wait for fully closed service");
            CloseApplication();
            LOG_INF("CloseApplication called");
        }
    } catch (const std::exception& ex) {
        Logger::Trace(ex.what());
    } catch (...) {
        Logger::Trace("Win32Service Ex ??");
    }
    LOG_INF("<<about to close");
}

// Needs _serviceHandle, since the notifications are delivered to the service's control handler as
// SERVICE_CONTROL_DEVICEEVENT. A false result does not stop the start: Start only traces it and
// goes on.
bool Win32Service::RegisterHardwareMonitor() {
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_reserved = 0;
    filter.dbcc_classguid = kUsbDeviceInterfaceClass;
    // The handle is not kept: the notifications end with the process.
    return RegisterDeviceNotificationW(_serviceHandle, &filter,
                                       DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != nullptr;
}

void Win32Service::CloseApplication() {
    LOG_ENTER(Logger::Information);
    // The stop call fulfils the promise before the loop ends. Entry can also return without it
    // (no configuration file, OnInit refused): then nothing would ever fulfil it, and waiting
    // would only keep a failed service reporting RUNNING.
    auto closed = _closedCondition.get_future();
    // A zero wait only polls the promise. Its future can be taken only once, so this method must
    // run once per object.
    if (closed.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        _endedWithoutStop = true;
        LOG_INF(boost::format("The application ended without being stopped (result %1%)") % _entryResult);
    }
    LOG_INF("about to delete _application");
    {
        std::lock_guard<std::mutex> guard(_applicationMutex);
        _application.reset();
    }
    LOG_INF("about to wxUninitialize");
    // Comes after the application is destroyed, so that its destructor still has the framework. It
    // pairs with the wxInitialize call in ApplicationBase::StartFramework.
    wxUninitialize();
    LOG_EXIT(Logger::Information);
}

DWORD Win32Service::ServiceCtrlHandlerCallBack(DWORD control, DWORD eventType, void* eventData, void* context) {
    Common::SetThreadUnhandleCallback();
    // The wait holds up the dispatcher's thread, which delivers controls one after another: ten
    // controls in a row take at least 1000 ms.
    GetClock().SleepFor(kControlDelay);
    try {
        Logger::Trace(">>ServiceBase::ServiceCtrlHandlerCallBack ");
        auto* service = static_cast<Win32Service*>(context);
        const auto& table = ControlDispatchTable();
        if (const auto it = table.find(control); it != table.end()) {
            (service->*(it->second))(control, eventType, eventData);
            return 0;
        }
        Logger::Trace("ServiceBase::ServiceCtrlHandlerCallBack ... default ");
        // Controls defined by a service itself are acknowledged but have no effect; an unknown
        // control outside that range is answered with an error.
        if (control >= SERVICE_CONTROL_USER_FIRST && control <= SERVICE_CONTROL_USER_LAST) {
            Logger::Trace("Not implemented!!");
            return 0;
        }
        return ERROR_CALL_NOT_IMPLEMENTED;
    } catch (const std::exception& ex) {
        Logger::Trace(std::string("Unable to send control message to service due to ex = ") + ex.what());
        return 0;
    }
}

// Built on first use and then shared. The handlers have one common signature so that the table can
// hold them, which is why several ignore their parameters.
const std::map<DWORD, Win32Service::Handler>& Win32Service::ControlDispatchTable() {
    static const std::map<DWORD, Handler> table{
        {SERVICE_CONTROL_STOP, &Win32Service::OnStopControl},
        {SERVICE_CONTROL_PAUSE, &Win32Service::OnPauseControl},
        {SERVICE_CONTROL_CONTINUE, &Win32Service::OnContinueControl},
        {SERVICE_CONTROL_SHUTDOWN, &Win32Service::OnShutdownControl},
        {SERVICE_CONTROL_DEVICEEVENT, &Win32Service::OnDeviceEvent},
        {SERVICE_CONTROL_POWEREVENT, &Win32Service::OnPowerEventControl},
        {SERVICE_CONTROL_SESSIONCHANGE, &Win32Service::SesionChangeCommand},
        {SERVICE_CONTROL_PRESHUTDOWN, &Win32Service::OnPreshutdownControl},
    };
    return table;
}

void Win32Service::OnStopControl(DWORD, DWORD, void*) {
    Logger::Trace("ServiceBase::ServiceCtrlHandlerCallBack ... SERVICE_CONTROL_STOP ");
    // The manager hears at once that the stop is under way. The final SERVICE_STOPPED comes later
    // from ServiceMainEntry, on the service thread, when the application is gone.
    ReportState(SERVICE_STOP_PENDING);
    Stop();
}

void Win32Service::OnPauseControl(DWORD, DWORD, void*) {
    Logger::Trace("ServiceBase::ServiceCtrlHandlerCallBack ... SERVICE_CONTROL_PAUSE ");
    ReportState(SERVICE_PAUSE_PENDING);
    Logger::Trace("Not implemented!!");
    ReportState(SERVICE_PAUSED);
}

void Win32Service::OnContinueControl(DWORD, DWORD, void*) {
    Logger::Trace("ServiceBase::ServiceCtrlHandlerCallBack ... SERVICE_CONTROL_CONTINUE ");
    ReportState(SERVICE_CONTINUE_PENDING);
    Logger::Trace("Not implemented!!");
    ReportState(SERVICE_RUNNING);
}

void Win32Service::OnShutdownControl(DWORD, DWORD, void*) {
    Logger::Trace("ServiceBase::ServiceCtrlHandlerCallBack ... SERVICE_CONTROL_SHUTDOWN ");
    // Queued before Stop queues its own call. Queued calls run in order, so the application hears
    // of the shutdown while it still holds its core.
    PostToApplication([this] { _application->Win32OnShutdown(); });
    Stop();
}

void Win32Service::OnPreshutdownControl(DWORD, DWORD, void*) {
    Logger::Trace("ServiceBase::ServiceCtrlHandlerCallBack ... SERVICE_CONTROL_PRESHUTDOWN ");
    PostToApplication([this] { _application->Win32OnShutdown(); });
    Stop();
}

void Win32Service::OnPowerEventControl(DWORD, DWORD eventType, void*) {
    Logger::Trace("ServiceBase::ServiceCtrlHandlerCallBack ... SERVICE_CONTROL_POWEREVENT ");
    // The event type is captured by value because the call runs after this handler has returned.
    // Reading _application there needs no lock: the thread that runs the loop is also the one that
    // later destroys the application.
    PostToApplication([this, eventType] { _application->OnPowerEvent(eventType); });
}

void Win32Service::OnDeviceEvent(DWORD, DWORD, void*) {
    Logger::Trace("ServiceBase::ServiceCtrlHandlerCallBack ... SERVICE_CONTROL_DEVICEEVENT ");
    // PostToApplication already absorbs std::exception. The catch-all matters for other thrown
    // types, which ServiceCtrlHandlerCallBack does not catch.
    try {
        PostToApplication([this] { _application->OnHardwareChanged(); });
    } catch (const std::exception& ex) {
        Logger::Trace(ex.what());
    } catch (...) {
        Logger::Trace("Hardware change unknown exception");
    }
}

void Win32Service::SesionChangeCommand(DWORD, DWORD eventType, void* eventData) {
    Logger::Trace("ServiceBase::ServiceCtrlHandlerCallBack ... SERVICE_CONTROL_SESSIONCHANGE ");
    // The event data is read here, during the control call, because Windows owns that memory; the
    // queued call carries its own copy of the description.
    const Common::SessionChangeDescription description(eventType, eventData);
    if (description.sessionId == Common::SessionChangeDescription::kNoSession) {
        LOG_INF(boost::format("Session event caught %1% not valid ") % description.reason);
        return;
    }
    const auto& names = SessionChangeNames();
    if (const auto it = names.find(description.reason); it != names.end()) {
        LOG_INF(boost::format("Session event caught %1% valid %2%") % description.reason % it->second);
        PostToApplication([this, description] { _application->OnSessionChange(description); });
    } else {
        LOG_INF(boost::format("Session event caught %1% valid but not used") % description.reason);
    }
}

// Can be called repeatedly and before the application exists. The request is then only remembered,
// and Start declines to create the application.
void Win32Service::Stop() {
    LOG_ENTER(Logger::Detail);
    bool post = false;
    {
        std::lock_guard<std::mutex> guard(_applicationMutex);
        if (!_serviceStopped) StartCloseWatchdog();
        _stopRequested = true;
        // A second stop, or a shutdown and then a stop, would fulfil the promise twice.
        post = !_stopCallPosted && _application != nullptr;
        if (post) _stopCallPosted = true;
    }
    // Must stay outside the locked block: CallOnApplicationThread takes the same mutex, which is
    // not recursive, so posting under the lock would deadlock.
    if (post) {
        PostToApplication([this] {
            LOG_INF("about to call _application->Stop");
            // The core is released while the loop is still running, and only then is the loop told
            // to end.
            _application->Stop();
            LOG_INF("about to call _application->ExitMainLoop");
            _application->ExitMainLoop();
            LOG_INF("about to call _closedCondition.set_value");
            // Belongs to the same queued call as ExitMainLoop. The loop cannot return before this
            // call finishes, so the promise is already fulfilled when Entry returns and
            // CloseApplication polls it.
            _closedCondition.set_value();
            LOG_INF("_closedCondition.set_value done");
        });
    }
    LOG_EXIT(Logger::Detail);
}

// The caller holds _applicationMutex. The thread stays joinable after its first start, so later
// requests keep the first deadline: a stop at 0:00 and a shutdown at 1:30 still give a limit of
// 2:00.
void Win32Service::StartCloseWatchdog() {
    if (_closeWatchdog.joinable()) return;
    _closeWatchdog = std::jthread([](std::stop_token stop) {
        // A true result means the full time has passed. A stop request from ServiceMainEntry or
        // the destructor cuts the sleep short, and the thread then ends without touching the
        // process.
        if (GetClock().SleepFor(kCloseTimeout, stop)) {
            LOG_INF("the application did not stop properly, however the service will be closed");
            std::terminate();
        }
    });
}

// A failure to queue is traced and the call is lost; control handlers carry on as if it had been
// posted.
void Win32Service::PostToApplication(std::function<void()> call) {
    try {
        CallOnApplicationThread(call);
    } catch (const std::exception& ex) {
        Logger::Trace(ex.what());
    }
}

void Win32Service::CallOnApplicationThread(const std::function<void()>& call) {
    // Held while the call is queued: CloseApplication destroys the application under the same
    // lock, so a call is queued on a live application or not at all (a queued call that never
    // runs is destroyed with the application).
    std::lock_guard<std::mutex> guard(_applicationMutex);
    // Events that arrive before the application is created or after it is destroyed are dropped,
    // not kept for later.
    if (_application == nullptr || !call) return;
    Logger::Trace("Calling wxApp::GetInstance()");
    // The queue used is that of the framework's current application, which need not be the same
    // object as _application.
    wxAppConsole* application = wxApp::GetInstance();
    if (application == nullptr) {
        Logger::Trace("ERROR wxApp::GetInstance() is null fix wxApp");
        return;
    }
    // Only queues the call and returns, so the control handler never waits for the application to
    // act on it.
    application->CallAfter(call);
}

}  // namespace Orvena::CORE
