#pragma once
// The shell's path-text calls, with their Windows shape. They look at text only, never at the
// file system. Both separators count, so that a path of this machine ("/opt/x/y") splits as a
// Windows one does.
#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

// TRUE unless the path starts with a backslash or a drive ("C:"). A path starting with "/"
// counts as relative here as on Windows; the file calls take it as a path of this machine.
BOOL PathIsRelativeW(const wchar_t* pszPath);
// Cuts the last component and the separator before it; a root ("C:\", "\", "\\server",
// "/") stays. TRUE when something was cut.
BOOL PathRemoveFileSpecW(wchar_t* pszPath);
// "\\server..." (also "\\?\UNC\server...").
BOOL PathIsUNCW(const wchar_t* pszPath);
// "\\server" with nothing after the server name.
BOOL PathIsUNCServerW(const wchar_t* pszPath);
// "\\server\share" with nothing after the share name.
BOOL PathIsUNCServerShareW(const wchar_t* pszPath);

}  // namespace Platform
