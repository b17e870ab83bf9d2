#pragma once
// The system's message texts for error codes, as FormatMessage with FORMAT_MESSAGE_FROM_SYSTEM
// gives them: one table of the Win32 errors, Winsock errors and HRESULTs this program meets,
// with every code that the XML, cryptography and file-signature layers below it return.
// An HRESULT made from a Win32 error (0x8007xxxx) has the text of that error.
#include <optional>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVWin32/WinTypes.h"

namespace KVWin32 {

// The text with its trailing "\r\n", or nothing when the system has no text for the code.
std::optional<std::wstring> FormatSystemMessage(DWORD code);

// The text of `code` with its inserts ("%1", "%2", ..., as FormatMessage writes them) filled:
// insert n takes inserts[n - 1] when the caller has a non-empty one; one the caller lacks takes
// what the message table says stands there ("%1 is not a valid Win32 application." without a
// file name reads "The file is not ..."), or goes with the blank before it. No "%n" is left.
std::wstring FillMessageInserts(std::wstring text, DWORD code, const std::vector<std::wstring>& inserts = {});

}  // namespace KVWin32
