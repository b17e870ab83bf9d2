#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CORE/Applications/Service/ServiceApplication.h"
#include "Platform/Windows/Services/ServiceControl.h"

namespace Orvena::CORE {

// The Windows service host. The process's main thread runs the control dispatcher, on which
// the service control manager calls the control handler; the service thread runs the service
// application with its event loop. Handlers never call the application: they post calls onto
// its loop.
class Win32Service {
public:
    // The command-line processing of the entry point, run on the service's start parameters.
    using ArgumentProcessor = std::function<std::int32_t(const std::vector<std::wstring>&)>;
    // Makes the application the service runs (tests hand in their own).
    using ApplicationFactory = std::function<std::unique_ptr<ServiceApplication>()>;

    static constexpr const wchar_t* kServiceName = L"Orvena Agent OCORE Service";

    // Hands the process to the service control manager and returns when the service has
    // stopped: 0, or the dispatcher's Windows error code (1063 when the process was not started
    // by the manager).
    static int Run(ArgumentProcessor processArguments, ApplicationFactory makeApplication = nullptr);

    virtual ~Win32Service();

    // The dispatcher's entry points.
    static void ServiceMain(Platform::DWORD argc, wchar_t** argv);
    static Platform::DWORD ServiceCtrlHandlerCallBack(Platform::DWORD control, Platform::DWORD eventType,
                                                      void* eventData, void* context);

    // Never called by the host; kept for the service base's shape.
    virtual std::uint32_t OnPause();
    virtual std::uint32_t OnCustomCommand(std::uint32_t command);
    virtual std::uint32_t OnContinue();

protected:
    Win32Service(ArgumentProcessor processArguments, ApplicationFactory makeApplication);

private:
    using Handler = void (Win32Service::*)(Platform::DWORD, Platform::DWORD, void*);

    void ServiceMainEntry(Platform::DWORD argc, wchar_t** argv);
    void ReportState(Platform::DWORD state, Platform::DWORD win32ExitCode = 0, Platform::DWORD specificExitCode = 0);
    void Start(Platform::DWORD argc, wchar_t** argv);
    void Stop();
    void CloseApplication();
    bool RegisterHardwareMonitor();
    void PostToApplication(std::function<void()> call);
    void CallOnApplicationThread(const std::function<void()>& call);
    // Called with _applicationMutex held.
    void StartCloseWatchdog();

    void OnStopControl(Platform::DWORD control, Platform::DWORD eventType, void* eventData);
    void OnPauseControl(Platform::DWORD control, Platform::DWORD eventType, void* eventData);
    void OnContinueControl(Platform::DWORD control, Platform::DWORD eventType, void* eventData);
    void OnShutdownControl(Platform::DWORD control, Platform::DWORD eventType, void* eventData);
    void OnPreshutdownControl(Platform::DWORD control, Platform::DWORD eventType, void* eventData);
    void OnPowerEventControl(Platform::DWORD control, Platform::DWORD eventType, void* eventData);
    void OnDeviceEvent(Platform::DWORD control, Platform::DWORD eventType, void* eventData);
    void SesionChangeCommand(Platform::DWORD control, Platform::DWORD eventType, void* eventData);

    static const std::map<Platform::DWORD, Handler>& ControlDispatchTable();

    // Written on the service thread; read by the posting handlers under _applicationMutex, so
    // that a post never reaches an application being destroyed.
    std::unique_ptr<ServiceApplication> _application;
    std::promise<void> _closedCondition;
    // Reported from both threads (running and stopped from the service thread, the pending
    // states from the handlers): guarded by _statusMutex.
    Platform::SERVICE_STATUS _status;
    Platform::SERVICE_STATUS_HANDLE _serviceHandle = nullptr;

    std::mutex _statusMutex;
    std::mutex _applicationMutex;
    ArgumentProcessor _processArguments;
    ApplicationFactory _makeApplication;
    // A stop or shutdown has come (guarded by _applicationMutex): an application not created yet
    // is never created, and the stop call is posted only once.
    bool _stopRequested = false;
    bool _stopCallPosted = false;
    bool _serviceStopped = false;
    // Whether the application's Entry returned without the stop call, and what it returned.
    bool _endedWithoutStop = false;
    int _entryResult = 0;
    std::atomic<bool> _serviceMainReturned{false};
    // Bounds a stop from the stop or shutdown control on: a stop not done by then ends the
    // process. Started and ended under _applicationMutex.
    std::jthread _closeWatchdog;
};

}  // namespace Orvena::CORE
