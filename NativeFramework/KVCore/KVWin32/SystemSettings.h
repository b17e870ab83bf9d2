#pragma once
// The Windows facts this machine reports to the orchestrator, which runs on Linux and so has
// no Windows of its own: the version it emulates, the system language and whether the process
// counts as an administrator. They are the machine's Windows description, shared with the
// rest of the platform: "<platform root>/windows/system.ini" (its keys are listed in
// Platform/Windows/System/Machine.h). A missing file or key takes the default (a current
// workstation); the file is read on every call, so a test changes the machine by writing it.
#include <optional>

#include "NativeFramework/KVCore/KVWin32/WinTypes.h"
#include "Platform/Windows/System/Machine.h"

namespace KVWin32 {

using SystemSettings = Platform::WindowsDescription;

// The settings, or nothing with the last error set to ERROR_INVALID_DATA when the file holds
// an unknown key or a value that does not read.
inline std::optional<SystemSettings> ReadSystemSettings() { return Platform::ReadWindowsDescription(); }

}  // namespace KVWin32
