#pragma once
// The service control manager as a service process sees it, with the shape of the Windows
// calls: the control dispatcher, the control handler, status reports and device-interface
// notifications.
//
// How this machine stands in for Windows:
// - The manager is a program of its own per machine (ServiceManager.h) listening on a socket
//   under the platform root. It starts a service's process with a one-time token in the
//   environment; StartServiceCtrlDispatcherW presents that token on a new connection and so
//   gets the process's own channel. A process the manager did not start has no token and gets
//   1063 (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT), as on Windows.
// - One service per process (SERVICE_WIN32_OWN_PROCESS): the table's entry named by the
//   manager runs. The dispatcher runs the service main on a new thread and the control
//   handler on the calling thread, one control at a time.
// - SIGTERM asks the manager to stop the service, as a stop control would.
// - The dispatcher returns once the service has reported SERVICE_STOPPED and its main has
//   returned (or has not returned within a short grace time).
#include <cstdint>

#include "Platform/Windows/System/ComBase.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD dwNumServicesArgs, wchar_t** lpServiceArgVectors);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD dwControl, DWORD dwEventType, void* lpEventData, void* lpContext);

struct SERVICE_TABLE_ENTRYW {
    const wchar_t* lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};
// The name the first wave gave the table entry.
using ServiceTableEntry = SERVICE_TABLE_ENTRYW;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};

struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;
using HDEVNOTIFY = void*;

// Service types and states.
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// Start types, as the registry keeps them.
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;

// Controls a service accepts.
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;
inline constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x8;
inline constexpr DWORD SERVICE_ACCEPT_NETBINDCHANGE = 0x10;
inline constexpr DWORD SERVICE_ACCEPT_HARDWAREPROFILECHANGE = 0x20;
inline constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x40;
inline constexpr DWORD SERVICE_ACCEPT_SESSIONCHANGE = 0x80;
inline constexpr DWORD SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

// Control codes.
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 6;
inline constexpr DWORD SERVICE_CONTROL_NETBINDADD = 7;
inline constexpr DWORD SERVICE_CONTROL_NETBINDDISABLE = 10;
inline constexpr DWORD SERVICE_CONTROL_DEVICEEVENT = 11;
inline constexpr DWORD SERVICE_CONTROL_HARDWAREPROFILECHANGE = 12;
inline constexpr DWORD SERVICE_CONTROL_POWEREVENT = 13;
inline constexpr DWORD SERVICE_CONTROL_SESSIONCHANGE = 14;
inline constexpr DWORD SERVICE_CONTROL_PRESHUTDOWN = 15;
// Codes from 128 to 255 are the service's own.
inline constexpr DWORD SERVICE_CONTROL_USER_FIRST = 128;
inline constexpr DWORD SERVICE_CONTROL_USER_LAST = 255;

// Session-change event types (WTS codes) and their notification record.
inline constexpr DWORD WTS_CONSOLE_CONNECT = 1;
inline constexpr DWORD WTS_SESSION_LOGON = 5;
inline constexpr DWORD WTS_SESSION_LOGOFF = 6;
inline constexpr DWORD WTS_SESSION_LOCK = 7;
inline constexpr DWORD WTS_SESSION_UNLOCK = 8;
struct WTSSESSION_NOTIFICATION {
    DWORD cbSize;
    DWORD dwSessionId;
};

// Power event types.
inline constexpr DWORD PBT_APMSUSPEND = 0x4;
inline constexpr DWORD PBT_APMRESUMESUSPEND = 0x7;
inline constexpr DWORD PBT_APMPOWERSTATUSCHANGE = 0xA;
inline constexpr DWORD PBT_APMRESUMEAUTOMATIC = 0x12;

// Device events and the device-interface record.
inline constexpr DWORD DBT_DEVICEARRIVAL = 0x8000;
inline constexpr DWORD DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 5;
inline constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 0x1;
inline constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 0x4;
struct DEV_BROADCAST_DEVICEINTERFACE_W {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    // The device's name follows, ended by a zero; the record's size covers it.
    char16_t dbcc_name[1];
};
// Windows declares the name as wchar_t of 2 bytes; char16_t keeps the record's 32-byte size.
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32);

// Error codes of the service calls and of the manager.
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr DWORD ERROR_DEPENDENT_SERVICES_RUNNING = 1051;
inline constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
inline constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
inline constexpr DWORD ERROR_SERVICE_NOT_IN_EXE = 1083;
inline constexpr DWORD ERROR_SHUTDOWN_IN_PROGRESS = 1115;

// Connects the process to the manager and runs the service of `table` (a list ended by an
// entry with a null name) that the manager started it for. Returns TRUE once that service has
// stopped; FALSE with the last error set: 1063 when the manager did not start this process
// (or has gone away), 1056 on a second call, 1083 when the table lacks the service, 87 for an
// empty table.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable);

// Registers the control handler of the service named `lpServiceName` of this process; null
// with 1060 for a name the dispatcher is not running, 1063 without a dispatcher.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(const wchar_t* lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                    void* lpContext);

// Reports the service's status to the manager. SERVICE_STOPPED ends the dispatcher.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, const SERVICE_STATUS* lpServiceStatus);

// Registers a service for device-interface events: `hRecipient` is its status handle and
// `Flags` must hold DEVICE_NOTIFY_SERVICE_HANDLE. The events then come as
// SERVICE_CONTROL_DEVICEEVENT controls, of every interface class when
// DEVICE_NOTIFY_ALL_INTERFACE_CLASSES is set, else of the filter's class.
HDEVNOTIFY RegisterDeviceNotificationW(void* hRecipient, const void* NotificationFilter, DWORD Flags);

}  // namespace Platform
