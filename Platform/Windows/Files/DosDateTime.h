#pragma once
// MS-DOS date and time stamps, as ZIP headers carry them: the date packs the year since 1980
// (7 bits), month and day; the time packs hours, minutes and seconds halved (2-second steps).
#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

// FALSE with ERROR_INVALID_PARAMETER for a time outside 1980-01-01 to 2107-12-31, which the
// format cannot hold. No time zone is applied: the stamp reads as the FILETIME does.
BOOL FileTimeToDosDateTime(const FILETIME* lpFileTime, WORD* lpFatDate, WORD* lpFatTime);
BOOL DosDateTimeToFileTime(WORD wFatDate, WORD wFatTime, FILETIME* lpFileTime);

}  // namespace Platform
