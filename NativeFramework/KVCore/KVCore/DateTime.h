#pragma once
// A point in time: 100-ns ticks since 0001-01-01 00:00:00 on the proleptic Gregorian calendar
// with a kind that says whether it is UTC, local time or unspecified. Local time is the time
// zone of the process (TZ); the current time comes from Platform::GetClock().
#include <compare>
#include <cstdint>
#include <string>

#include "NativeFramework/KVCore/KVCore/TimeSpan.h"
#include "NativeFramework/KVCore/KVWin32/WinTypes.h"

namespace KVCore {

enum class DateTimeKind : std::int32_t { Unspecified = 0, Utc = 1, Local = 2 };

class CDateTime {
public:
    static constexpr std::int64_t TicksPerMillisecond = CTimeSpan::TicksPerMillisecond;
    static constexpr std::int64_t TicksPerSecond = CTimeSpan::TicksPerSecond;
    static constexpr std::int64_t TicksPerMinute = CTimeSpan::TicksPerMinute;
    static constexpr std::int64_t TicksPerHour = CTimeSpan::TicksPerHour;
    static constexpr std::int64_t TicksPerDay = CTimeSpan::TicksPerDay;
    // Ticks of 1601-01-01 00:00:00, where FILETIME counts from.
    static constexpr std::int64_t FileTimeOffset = 504'911'232'000'000'000;
    // Ticks of 1970-01-01 00:00:00, where the system clock counts from.
    static constexpr std::int64_t UnixEpochTicks = 621'355'968'000'000'000;

    // 0001-01-01 00:00:00, unspecified.
    constexpr CDateTime() = default;
    constexpr CDateTime(std::int64_t ticks, DateTimeKind kind) : m_ticks(ticks), m_kind(kind) {}
    CDateTime(const KVWin32::FILETIME& fileTime, DateTimeKind kind);
    // Throws CWin32Exception (87) for a date or time that does not exist.
    CDateTime(const KVWin32::SYSTEMTIME& systemTime, DateTimeKind kind);

    // The current local time (kind local) and UTC time (kind UTC).
    static CDateTime Now();
    static CDateTime UtcNow();

    static bool IsLeapYear(std::int32_t year);
    // Throws CArgumentException ("year", "month") outside 1 to 9999 and 1 to 12.
    static std::int32_t DaysInMonth(std::int32_t year, std::int32_t month);

    // Calendar arithmetic in place; each returns the ticks after (AddMonths) or the ticks added.
    // Months beyond +-120,000 throw CArgumentOutOfRangeException ("months"); a year that leaves
    // 1 to 9999 throws CArgumentException ("year"). The day is cut to the new month's length.
    std::int64_t AddMonths(std::int32_t months);
    std::int64_t AddDays(std::int32_t days);
    std::int64_t AddHours(std::int32_t hours);
    std::int64_t AddMinutes(std::int32_t minutes);
    std::int64_t AddSeconds(std::int32_t seconds);

    std::int64_t GetTicks() const { return m_ticks; }
    DateTimeKind GetKind() const { return m_kind; }
    std::int32_t GetYear() const;
    std::int32_t GetMonth() const;
    std::int32_t GetDay() const;
    std::int32_t GetHour() const { return static_cast<std::int32_t>((m_ticks / TicksPerHour) % 24); }
    std::int32_t GetMinute() const { return static_cast<std::int32_t>((m_ticks / TicksPerMinute) % 60); }
    std::int32_t GetSecond() const { return static_cast<std::int32_t>((m_ticks / TicksPerSecond) % 60); }
    std::int32_t GetMillisecond() const { return static_cast<std::int32_t>((m_ticks / TicksPerMillisecond) % 1000); }
    // 0 = Sunday.
    std::int32_t GetDayOfWeek() const { return static_cast<std::int32_t>((m_ticks / TicksPerDay + 1) % 7); }

    KVWin32::FILETIME ToFileTime() const;
    KVWin32::SYSTEMTIME ToSystemTime() const;
    // A UTC copy; local and unspecified values are read as local time.
    CDateTime ToUniversalTime() const;
    // A local copy; UTC values are converted, local and unspecified values are kept as they are.
    CDateTime ToLocalTime() const;

    // One of the formats "d", "D", "t", "T", "f", "F", "g", "G" (by locale), "O"/"o" (round trip),
    // "R"/"r" (RFC 1123), "s" (sortable) and "u" (universal sortable); null or empty is "G".
    // Other formats throw CArgumentException ("format"); "M", "m", "U", "Y", "y" throw
    // CNotImplementedException.
    std::wstring ToString(const wchar_t* format = nullptr, KVWin32::LCID locale = KVWin32::LOCALE_USER_DEFAULT) const;
    std::wstring ToLongTimeString(KVWin32::LCID locale = KVWin32::LOCALE_USER_DEFAULT) const;
    std::wstring ToShortTimeString(KVWin32::LCID locale = KVWin32::LOCALE_USER_DEFAULT) const;

    // Reads `value` by `format`: "O"/"o" (the round-trip form, with "Z" for UTC or a "+hh:mm"
    // offset for local time), "G" (month/day/year and time with an optional AM/PM designator) or
    // a pattern such as "yyyy-MM-dd-T-HH-mm-ss". Field values out of range roll over (month 13
    // is January of the next year). Throws CArgumentException for text that does not match.
    static CDateTime ParseExact(const wchar_t* value, const wchar_t* format);

    CDateTime operator+(CTimeSpan span) const { return CDateTime(m_ticks + span.GetTicks(), m_kind); }
    CDateTime operator-(CTimeSpan span) const { return CDateTime(m_ticks - span.GetTicks(), m_kind); }
    // The ticks between two values, whatever their kinds.
    CTimeSpan operator-(const CDateTime& other) const { return CTimeSpan(m_ticks - other.m_ticks); }
    // Comparisons compare the ticks only.
    bool operator==(const CDateTime& other) const { return m_ticks == other.m_ticks; }
    std::strong_ordering operator<=>(const CDateTime& other) const { return m_ticks <=> other.m_ticks; }

private:
    enum class DatePart { Year, DayOfYear, Month, Day };
    std::int32_t GetDatePart(DatePart part) const;
    static std::int64_t DateToTicks(std::int32_t year, std::int32_t month, std::int32_t day);
    std::wstring GetTimeZoneString() const;
    std::wstring FormatDateByLocale(KVWin32::LCID locale, KVWin32::DWORD flags, const wchar_t* picture) const;
    std::wstring FormatTimeByLocale(KVWin32::LCID locale, KVWin32::DWORD flags, const wchar_t* picture) const;
    static CDateTime ParseInternal(const std::wstring& value, const std::wstring& pattern, KVWin32::LCID locale);
    static bool ParseGeneral(const std::wstring& value, CDateTime& result);
    static std::wstring DeriveGFormatFromDateTime(const std::wstring& text, const wchar_t* dateSeparator,
                                                  const wchar_t* timeSeparator);

    std::int64_t m_ticks = 0;
    DateTimeKind m_kind = DateTimeKind::Unspecified;
};

}  // namespace KVCore
