#pragma once
// The Windows facts this machine reports to the orchestrator, which runs on Linux and so has
// no Windows of its own: the version it emulates, the system language and whether the process
// counts as an administrator. They come from "<platform root>/windows/system.ini", one
// "key = value" per line ('#' or ';' start a comment, [sections] are ignored, keys ignore case):
//
//   version          = 10.0.22631        major.minor.build (default: a current workstation)
//   productType      = workstation       or server, domaincontroller, 1, 2, 3
//   servicePack      = Service Pack 1    text (default empty)
//   servicePackMajor = 1                 numbers may be decimal or 0x-hexadecimal
//   servicePackMinor = 0
//   suiteMask        = 0x100
//   platformId       = 2
//   language         = 0x0409            the system default language id
//   administrator    = yes               yes/no, true/false, 1/0 (default: effective uid 0)
//
// A missing file or key takes the default; the file is read on every call, so a test changes
// the machine by writing the file.
#include <optional>
#include <string>

#include "NativeFramework/KVCore/KVWin32/WinTypes.h"

namespace KVWin32 {

struct SystemSettings {
    DWORD majorVersion = 10;
    DWORD minorVersion = 0;
    DWORD buildNumber = 22631;
    DWORD platformId = VER_PLATFORM_WIN32_NT;
    std::wstring servicePack;
    WORD servicePackMajor = 0;
    WORD servicePackMinor = 0;
    WORD suiteMask = 0x0100;  // VER_SUITE_SINGLEUSERTS, as a workstation reports it
    std::uint8_t productType = VER_NT_WORKSTATION;
    LANGID language = 0x0409;
    std::optional<bool> administrator;
};

// The settings, or nothing with the last error set to ERROR_INVALID_DATA when the file holds
// an unknown key or a value that does not read.
std::optional<SystemSettings> ReadSystemSettings();

}  // namespace KVWin32
