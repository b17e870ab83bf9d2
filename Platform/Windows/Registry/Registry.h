#pragma once
// The registry, with the shape of the Windows registry calls.
//
// The machine's registry is one SQLite file below the platform root
// (<root>/registry/registry.sqlite3), shared safely by every thread and process of the
// machine. Hives: HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_USERS, HKEY_CLASSES_ROOT and
// HKEY_CURRENT_CONFIG, each a tree of its own (there are no user profiles: HKEY_CURRENT_USER
// is one hive for every process of the machine). HKEY_PERFORMANCE_DATA and HKEY_DYN_DATA
// exist as handles only; calls on them fail with ERROR_INVALID_HANDLE.
//
// As on Windows:
// - key and value names compare case-insensitively and keep the case they were created with;
//   sub-keys enumerate in name order, values in the order they were first set;
// - a key opened in the 32-bit view (KEY_WOW64_32KEY) under HKEY_LOCAL_MACHINE\Software lands
//   below HKEY_LOCAL_MACHINE\Software\WOW6432Node; KEY_WOW64_64KEY is the native view; a call
//   that names neither uses the process's view (see SetProcessRegistryView);
// - the calls return a Windows error code and leave the last error alone; a short buffer gives
//   ERROR_MORE_DATA with the needed size, a null buffer asks for the size only;
// - RegDeleteKeyW refuses (ERROR_ACCESS_DENIED) a key that still has sub-keys; a handle to a
//   key deleted meanwhile gives ERROR_KEY_DELETED;
// - a handle allows what its access mask allows: values are read with KEY_QUERY_VALUE, written
//   with KEY_SET_VALUE, sub-keys listed with KEY_ENUMERATE_SUB_KEYS.
//
// Wide text crosses these calls as this program's wchar_t text. REG_SZ, REG_EXPAND_SZ and
// REG_MULTI_SZ data is given and returned as wchar_t units, and its sizes are bytes of those
// units (terminating zero included when the caller wrote one): size / sizeof(wchar_t) is the
// number of characters, as Windows code reads it. The file keeps such data as UTF-16LE bytes,
// the way Windows stores it; a trailing partial wchar_t in written string data is dropped.
// Other types are stored and returned byte for byte.
//
// Remote registries: RegConnectRegistryW("\\host" or "host") reaches the registry file of that
// machine, <root>/unc/<host>/registry/registry.sqlite3. A machine exists when its folder
// <root>/unc/<host> exists (the same folder that holds its shares); otherwise the call fails
// with ERROR_BAD_NETPATH. Only HKEY_LOCAL_MACHINE and HKEY_USERS can be connected remotely.
//
// Names from callers only ever reach the file as bound SQL values; a machine name becomes one
// checked folder name below <root>/unc.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "Platform/Windows/System/WinError.h"
#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;

// The predefined keys carry the values Windows gives them, sign-extended as on 64-bit Windows.
inline HKEY PredefinedRegistryKey(std::uint32_t value) {
    return reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<std::int32_t>(value)));
}

}  // namespace Platform

// Macros, as on Windows, so that they work in static initialisers of any unit.
#define HKEY_CLASSES_ROOT (::Platform::PredefinedRegistryKey(0x80000000u))
#define HKEY_CURRENT_USER (::Platform::PredefinedRegistryKey(0x80000001u))
#define HKEY_LOCAL_MACHINE (::Platform::PredefinedRegistryKey(0x80000002u))
#define HKEY_USERS (::Platform::PredefinedRegistryKey(0x80000003u))
#define HKEY_PERFORMANCE_DATA (::Platform::PredefinedRegistryKey(0x80000004u))
#define HKEY_CURRENT_CONFIG (::Platform::PredefinedRegistryKey(0x80000005u))
#define HKEY_DYN_DATA (::Platform::PredefinedRegistryKey(0x80000006u))

namespace Platform {

// Access rights.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_WOW64_RES = 0x0300;
inline constexpr REGSAM READ_CONTROL = 0x00020000;
inline constexpr REGSAM SYNCHRONIZE = 0x00100000;
inline constexpr REGSAM KEY_READ = 0x00020019;
inline constexpr REGSAM KEY_WRITE = 0x00020006;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// Creation options and dispositions.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
inline constexpr DWORD REG_OPTION_VOLATILE = 0x1;
inline constexpr DWORD REG_OPTION_BACKUP_RESTORE = 0x4;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Opens an existing key. A null or empty `lpSubKey` opens another handle to `hKey` itself.
LSTATUS RegOpenKeyExW(HKEY hKey, const wchar_t* lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);

// Creates a key with every missing key above it, or opens it when it exists.
// REG_OPTION_VOLATILE is kept as non-volatile here (this machine does not restart), and
// REG_OPTION_BACKUP_RESTORE grants all access. `lpClass` and `lpSecurityAttributes` are ignored.
LSTATUS RegCreateKeyExW(HKEY hKey, const wchar_t* lpSubKey, DWORD Reserved, wchar_t* lpClass, DWORD dwOptions,
                        REGSAM samDesired, const void* lpSecurityAttributes, PHKEY phkResult,
                        DWORD* lpdwDisposition);

// A null or empty value name is the key's default value. `lpData` null with `lpcbData` set asks
// for the size; a short buffer gives ERROR_MORE_DATA with the needed size in `*lpcbData`.
LSTATUS RegQueryValueExW(HKEY hKey, const wchar_t* lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                         DWORD* lpcbData);

LSTATUS RegSetValueExW(HKEY hKey, const wchar_t* lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData);

LSTATUS RegDeleteValueW(HKEY hKey, const wchar_t* lpValueName);

// Deletes a key that has no sub-keys, with its values, in the process's view. An empty
// `lpSubKey` deletes the key of `hKey` itself; a predefined key cannot be deleted.
LSTATUS RegDeleteKeyW(HKEY hKey, const wchar_t* lpSubKey);
// The same in the view named by `samDesired` (KEY_WOW64_32KEY or KEY_WOW64_64KEY).
LSTATUS RegDeleteKeyExW(HKEY hKey, const wchar_t* lpSubKey, REGSAM samDesired, DWORD Reserved);

// Sub-key `dwIndex` in name order. `*lpcchName` is the buffer's size in characters on entry
// and the name's length without its terminating zero on return; a short buffer gives
// ERROR_MORE_DATA, an index past the last key ERROR_NO_MORE_ITEMS. Keys have no class here.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, wchar_t* lpName, DWORD* lpcchName, DWORD* lpReserved,
                      wchar_t* lpClass, DWORD* lpcchClass, FILETIME* lpftLastWriteTime);

// Value `dwIndex` in the order the values were first set; the name buffer as RegEnumKeyExW's,
// the data as RegQueryValueExW's.
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, wchar_t* lpValueName, DWORD* lpcchValueName, DWORD* lpReserved,
                      DWORD* lpType, BYTE* lpData, DWORD* lpcbData);

// Counts and largest sizes: name lengths in characters without the terminating zero, data
// sizes in bytes as RegQueryValueExW would return them. Keys have no class and no security
// descriptor here (both sizes 0).
LSTATUS RegQueryInfoKeyW(HKEY hKey, wchar_t* lpClass, DWORD* lpcchClass, DWORD* lpReserved, DWORD* lpcSubKeys,
                         DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen, DWORD* lpcValues,
                         DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen, DWORD* lpcbSecurityDescriptor,
                         FILETIME* lpftLastWriteTime);

// Closing a predefined key succeeds and does nothing.
LSTATUS RegCloseKey(HKEY hKey);

// A handle to a predefined key of a machine: this one when `lpMachineName` is null, empty,
// "localhost", "127.0.0.1", "." or this host's name (with or without leading backslashes),
// else the machine's registry below <root>/unc (see above). The handle is closed with
// RegCloseKey.
LSTATUS RegConnectRegistryW(const wchar_t* lpMachineName, HKEY hKey, PHKEY phkResult);

// The view of calls that name none: 64-bit by default. A program that keeps the registry
// view of a 32-bit Windows program sets RegistryView::Bits32 once at start-up.
enum class RegistryView { Bits64, Bits32 };
void SetProcessRegistryView(RegistryView view);
RegistryView GetProcessRegistryView();

// Injected failures, for tests. A fault makes matching calls on this machine return `error`
// without doing anything, `times` times (or every time when negative). Faults are kept in the
// machine's registry file, so they reach every process that uses the machine.
enum class RegistryCall : std::int32_t {
    Any = 0,
    OpenKey,          // RegOpenKeyExW
    CreateKey,        // RegCreateKeyExW
    QueryValue,       // RegQueryValueExW
    SetValue,         // RegSetValueExW
    DeleteValue,      // RegDeleteValueW
    DeleteKey,        // RegDeleteKeyW, RegDeleteKeyExW
    EnumKey,          // RegEnumKeyExW
    EnumValue,        // RegEnumValueW
    QueryInfoKey,     // RegQueryInfoKeyW
    CloseKey,         // RegCloseKey
    ConnectRegistry,  // RegConnectRegistryW
};

struct RegistryFault {
    RegistryCall call = RegistryCall::Any;
    // The key the call works on, as its full path in the file, compared case-insensitively;
    // a key opened in the 32-bit view is "HKEY_LOCAL_MACHINE\Software\WOW6432Node\X". A key of another
    // machine is prefixed by "\\host\"; RegConnectRegistryW works on "\\host\HKEY_LOCAL_MACHINE".
    // Empty: every key.
    std::wstring keyPath;
    LONG error = ERROR_ACCESS_DENIED;
    int times = -1;
};

// Returns false when the fault could not be recorded (the registry file is unusable).
bool InjectRegistryFault(const RegistryFault& fault);
void ClearRegistryFaults();

// The registry file of this machine (below the current platform root).
std::filesystem::path RegistryFilePath();

}  // namespace Platform
