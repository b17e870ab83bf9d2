#pragma once
// Process services: environment variables (names ignore case, as on Windows), the current
// directory in Windows form, the machine name, the processor architecture and whether the
// process runs as an administrator. Changes are process-wide; callers serialise them.
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVWin32/WinTypes.h"

namespace KVCore {

class CEnvironment {
public:
    // An empty value removes the variable; removing one that does not exist is no error. A null
    // name throws CArgumentNullException ("name"), an empty one CArgumentException ("name").
    static void SetEnvironmentVariableW(const wchar_t* name, const std::wstring& value);
    // The value; a variable that does not exist gives an empty text.
    static std::wstring GetEnvironmentVariableW(const wchar_t* name);
    // The process's environment block: every "NAME=value" entry, in the block's order.
    static std::vector<std::wstring> GetEnvironmentStrings();
    // Replaces every %NAME% reference in one pass from left to right; a value put in is not
    // searched again, so a variable that names itself cannot loop. A reference to a variable
    // that does not exist throws CArgumentException ("toExpand"); "%%" and a lone "%" stay.
    static std::wstring ExpandEnvironmentVariables(const wchar_t* toExpand);

    // The current directory as a Windows path when it lies on a drive or share of the platform
    // root, else as it is.
    static std::wstring GetCurrentDirectoryW();
    // Windows paths map onto the platform root. A null path throws CArgumentNullException
    // ("path"), an empty one CArgumentException ("path"); a failure CWin32Exception.
    static void SetCurrentDirectoryW(CTextRef path);

    // The computer's name in the given format; an unknown format throws CWin32Exception (87).
    static std::wstring GetMachineName(KVWin32::COMPUTER_NAME_FORMAT format);
    // The native processor architecture (PROCESSOR_ARCHITECTURE_*), found once per process.
    static KVWin32::WORD GetProcessorArchitecture();
    // Whether the process counts as a member of the local Administrators group: as the
    // machine's settings say, else when it runs with effective user id 0.
    static bool IsUserAdministrator();
};

}  // namespace KVCore
