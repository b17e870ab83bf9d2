// A small service for the manager's tests. Command line: "<service name>" runs the service,
// "--no-dispatcher" never connects. Start parameters:
//   nopause   does not accept pause and continue
//   crash     ends abnormally right after reporting RUNNING
//   slowstop  stays STOP_PENDING until the file "testservice.release" appears in the platform
//             root (two minutes at most)
// Control 130 registers it for device events. Every control is appended to
// <root>/testservice.log as "<code> <event type>".
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/Windows/Services/ServiceControl.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"

namespace {

using namespace Platform;

constexpr DWORD kRegisterDevicesControl = 130;

std::wstring g_name;
SERVICE_STATUS_HANDLE g_handle = nullptr;
std::mutex g_mutex;
std::condition_variable g_stop;
bool g_stopRequested = false;
bool g_slowStop = false;
DWORD g_accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;

void Report(DWORD state) {
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, g_accepted, 0, 0, 0, 0};
    SetServiceStatus(g_handle, &status);
}

void Log(DWORD control, DWORD eventType) {
    std::ofstream(Root() / "testservice.log", std::ios::app) << control << ' ' << eventType << '\n';
}

DWORD Handler(DWORD control, DWORD eventType, void*, void*) {
    Log(control, eventType);
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN: {
            Report(SERVICE_STOP_PENDING);
            std::lock_guard<std::mutex> guard(g_mutex);
            g_stopRequested = true;
            g_stop.notify_all();
            return 0;
        }
        case SERVICE_CONTROL_PAUSE:
            Report(SERVICE_PAUSED);
            return 0;
        case SERVICE_CONTROL_CONTINUE:
            Report(SERVICE_RUNNING);
            return 0;
        case SERVICE_CONTROL_INTERROGATE:
            return 0;
        case SERVICE_CONTROL_DEVICEEVENT:
            return 0;
        case kRegisterDevicesControl: {
            DEV_BROADCAST_DEVICEINTERFACE_W filter{};
            filter.dbcc_size = sizeof(filter);
            filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            return RegisterDeviceNotificationW(g_handle, &filter,
                                               DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES)
                       ? 0
                       : GetLastError();
        }
        default:
            return control >= SERVICE_CONTROL_USER_FIRST && control <= SERVICE_CONTROL_USER_LAST
                       ? 0
                       : ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void ServiceMain(DWORD argc, wchar_t** argv) {
    bool crash = false;
    for (DWORD i = 1; i < argc; ++i) {
        const std::wstring parameter = argv[i];
        if (parameter == L"nopause") g_accepted &= ~SERVICE_ACCEPT_PAUSE_CONTINUE;
        if (parameter == L"crash") crash = true;
        if (parameter == L"slowstop") g_slowStop = true;
    }
    g_handle = RegisterServiceCtrlHandlerExW(argv[0], Handler, nullptr);
    if (g_handle == nullptr) return;
    Report(SERVICE_RUNNING);
    if (crash) std::abort();
    std::unique_lock<std::mutex> lock(g_mutex);
    g_stop.wait(lock, [] { return g_stopRequested; });
    lock.unlock();
    // Held until the test lets go, however long the test needs to ask its questions meanwhile.
    for (int waited = 0; g_slowStop && waited < 120'000 && !std::filesystem::exists(Root() / "testservice.release");
         waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Report(SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--no-dispatcher") {
        while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    g_name = FromUtf8(argc > 1 ? argv[1] : "TestService");
    const SERVICE_TABLE_ENTRYW table[] = {{g_name.c_str(), ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        const DWORD error = GetLastError();
        std::fprintf(stderr, "StartServiceCtrlDispatcherW failed: %u\n", error);
        return static_cast<int>(error & 0xFF);
    }
    return 0;
}
