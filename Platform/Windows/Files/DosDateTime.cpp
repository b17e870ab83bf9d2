/*
 * Converts between FILETIME, a count of 100-nanosecond ticks since 1601, and packed DOS date and
 * time words. Both directions go through a day count, shifted between the 1601 and 1970 epochs so
 * that std::chrono can do the calendar work. Refused input ends in Fail before any output is
 * written.
 */
#include "Platform/Windows/Files/DosDateTime.h"

#include <chrono>

#include "Platform/Windows/System/LastError.h"

namespace Platform {
namespace {

// Days from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kDaysTo1970 = 134774;
constexpr std::uint64_t kTicksPerSecond = 10'000'000;

BOOL Fail() {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}

}  // namespace

BOOL FileTimeToDosDateTime(const FILETIME* lpFileTime, WORD* lpFatDate, WORD* lpFatTime) {
    if (lpFileTime == nullptr || lpFatDate == nullptr || lpFatTime == nullptr) return Fail();
    const std::uint64_t ticks = (static_cast<std::uint64_t>(lpFileTime->dwHighDateTime) << 32) | lpFileTime->dwLowDateTime;
    const std::int64_t seconds = static_cast<std::int64_t>(ticks / kTicksPerSecond);
    const std::int64_t days = seconds / 86400;
    const std::int64_t secondOfDay = seconds % 86400;
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days - kDaysTo1970}}};
    const int year = static_cast<int>(date.year());
    // Seven bits hold 0 to 127, hence 1980 to 2107; an earlier year would make the shifted value
    // negative.
    if (year < 1980 || year > 2107) return Fail();
    *lpFatDate = static_cast<WORD>(((year - 1980) << 9) | (static_cast<unsigned>(date.month()) << 5) |
                                   static_cast<unsigned>(date.day()));
    const auto hour = static_cast<unsigned>(secondOfDay / 3600);
    const auto minute = static_cast<unsigned>(secondOfDay / 60 % 60);
    // Halving drops odd seconds: 59 is stored as 29 and reads back as 58.
    const auto second = static_cast<unsigned>(secondOfDay % 60);
    *lpFatTime = static_cast<WORD>((hour << 11) | (minute << 5) | (second / 2));
    return 1;
}

BOOL DosDateTimeToFileTime(WORD wFatDate, WORD wFatTime, FILETIME* lpFileTime) {
    if (lpFileTime == nullptr) return Fail();
    // For example, 0x0021 unpacks to year 0, month 1, day 1: 1980-01-01.
    const std::chrono::year_month_day date{std::chrono::year{1980 + (wFatDate >> 9)},
                                           std::chrono::month{static_cast<unsigned>((wFatDate >> 5) & 0x0F)},
                                           std::chrono::day{static_cast<unsigned>(wFatDate & 0x1F)}};
    const unsigned hour = wFatTime >> 11;
    const unsigned minute = (wFatTime >> 5) & 0x3F;
    const unsigned second = (wFatTime & 0x1F) * 2;
    // The bit fields can hold more than a real date or time: month 0 or 15, February 30, or a
    // seconds field of 31, which doubles to 62.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return Fail();
    const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count() + kDaysTo1970;
    // Widening days first keeps the large products in 64 bits.
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(days) * 86400 + hour * 3600 + minute * 60 + second) * kTicksPerSecond;
    lpFileTime->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    lpFileTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return 1;
}

}  // namespace Platform
