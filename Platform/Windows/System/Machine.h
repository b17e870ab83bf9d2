#pragma once
// The Windows installation a platform root presents. Both programs read it from here, so that
// one machine reports one operating system, and a new root starts out as a fresh installation
// would: the standard folders at its first use, the standard registry values when its registry
// is made (from this description).
//
// The description is "<root>/windows/system.ini", one "key = value" per line ('#' or ';' start
// a comment, [sections] are ignored, keys ignore case, values are UTF-8):
//
//   version          = 10.0.22631        major.minor.build (default: a current workstation)
//   productType      = workstation       or server, domaincontroller, 1, 2, 3
//   productName      = Windows 11 Pro    as the registry shows it; also editionId, displayVersion
//   servicePack      = Service Pack 1    text (default empty)
//   servicePackMajor = 1                 numbers may be decimal or 0x-hexadecimal
//   servicePackMinor = 0
//   suiteMask        = 0x100
//   platformId       = 2
//   language         = 0x0409            the system default language id
//   administrator    = yes               yes/no, true/false, 1/0 (default: effective uid 0)
//   computerName     = PC1               default: this host's name (HostComputerName)
//   systemRoot       = C:\Windows
//
// A missing file or key takes the default; the file is read on every call, so a test changes
// the machine by writing the file (before the registry is first used, for the registry's values).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

struct WindowsDescription {
    DWORD majorVersion = 10;
    DWORD minorVersion = 0;
    DWORD buildNumber = 22631;
    DWORD platformId = 2;  // VER_PLATFORM_WIN32_NT
    std::wstring servicePack;
    WORD servicePackMajor = 0;
    WORD servicePackMinor = 0;
    WORD suiteMask = 0x0100;        // VER_SUITE_SINGLEUSERTS, as a workstation reports it
    std::uint8_t productType = 1;   // VER_NT_WORKSTATION
    std::uint16_t language = 0x0409;
    std::optional<bool> administrator;
    std::wstring productName = L"Windows 11 Pro";
    std::wstring editionId = L"Professional";
    std::wstring displayVersion = L"23H2";
    std::wstring computerName;  // empty: HostComputerName()
    std::wstring systemRoot = L"C:\\Windows";
};

// The description, or nothing with the last error set to ERROR_INVALID_DATA when the file
// holds an unknown key or a value that does not read.
std::optional<WindowsDescription> ReadWindowsDescription();

// The computer's NetBIOS name: the description's, else this host's name up to its first dot,
// upper case, at most 15 characters.
std::wstring HostComputerName();
std::wstring ComputerNameOf(const WindowsDescription& description);

// Makes C:\Windows\System32, C:\Windows\Temp and C:\ProgramData below `root` where they are
// missing. Root() calls it at a root's first use in each process; errors are ignored, since a
// root that cannot be written fails later where it is written.
void SeedFreshMachine(const std::filesystem::path& root);

}  // namespace Platform
