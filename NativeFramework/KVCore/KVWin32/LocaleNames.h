#pragma once
// Locale names of Windows locale identifiers, with the shape of LCIDToLocaleName, from ICU's
// table of Windows identifiers. Names read as Windows writes them: "en-US", "de-DE",
// "sr-Latn-RS", "zh-CN" (no script for Chinese), "en" for a neutral identifier. The default
// identifiers (LOCALE_USER_DEFAULT, LOCALE_SYSTEM_DEFAULT, LOCALE_NEUTRAL) stand for the
// machine's system language (SystemSettings.h); the invariant locale has the empty name.
#include "NativeFramework/KVCore/KVWin32/WinTypes.h"

namespace KVWin32 {

inline constexpr DWORD LOCALE_ALLOW_NEUTRAL_NAMES = 0x08000000;
inline constexpr int LOCALE_NAME_MAX_LENGTH = 85;

// The name's length with its terminator, or 0 with the last error: ERROR_INVALID_PARAMETER for
// an identifier without a name, ERROR_INSUFFICIENT_BUFFER for a short buffer. A buffer size of
// 0 asks for the length. Without LOCALE_ALLOW_NEUTRAL_NAMES a neutral identifier has no name.
int LCIDToLocaleName(LCID locale, wchar_t* lpName, int cchName, DWORD dwFlags);

}  // namespace KVWin32
