#pragma once
// The national-language services the framework formats dates with, shaped like the Windows
// calls: GetDateFormatW and GetTimeFormatW with a locale, flags, a SYSTEMTIME and an optional
// picture ("ddd',' dd MMM yyyy", "HH':'mm':'ss"). The platform's locale data are the invariant
// locale and English (United States); every other locale formats as English (United States).
#include <optional>
#include <string>

#include "NativeFramework/KVCore/KVWin32/WinTypes.h"

namespace KVWin32 {

// The date in `time` by the locale's short or long date (DATE_SHORTDATE, DATE_LONGDATE) or by
// `picture` when it is not null. Nothing, with the last error set to ERROR_INVALID_PARAMETER,
// for a date that does not exist (the day of the week is computed, not read).
std::optional<std::wstring> GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME& time, const wchar_t* picture);
// The time of day by the locale's time format (TIME_NOSECONDS drops the seconds) or by
// `picture`.
std::optional<std::wstring> GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME& time, const wchar_t* picture);

// The locale of the calling thread: the system default locale.
LCID GetThreadLocale();

}  // namespace KVWin32
