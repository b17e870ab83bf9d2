/*
 * Converts between a count of 100-ns ticks and calendar fields, Windows file and system times,
 * local time and text. Calendar fields are read through GetDatePart and turned back into ticks by
 * DateToTicks, two methods that undo one another for dates in years 1 to 9999. For parsing,
 * ParseExact picks a pattern, ParseGeneral derives one from the text itself for "G", and
 * ParseInternal walks pattern and value side by side, collects the fields and then applies them to
 * tick zero. Local conversions go through LocalOffsetAt, which depends on the process's time zone
 * at the moment of the call, so the same ticks can convert differently after TZ changes.
 */
#include "NativeFramework/KVCore/KVCore/DateTime.h"

#include <algorithm>
#include <ctime>
#include <cwctype>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Nls.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/System/Clock.h"

namespace KVCore {
namespace {

// Entry m is the number of days before month m + 1, so month m starts at entry m - 1 and its
// length is entry m minus entry m - 1. The thirteenth entry, the whole year, makes that work for
// December too.
constexpr std::int32_t kDaysToMonth365[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
constexpr std::int32_t kDaysToMonth366[13] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366};
// 400 * 365 days plus 97 leap days: 100 multiples of four, less 4 centuries, plus the one year
// divisible by 400.
constexpr std::int32_t kDaysPer400Years = 146'097;
constexpr std::int32_t kDaysPer100Years = 36'524;
constexpr std::int32_t kDaysPer4Years = 1'461;
constexpr std::int32_t kDaysPerYear = 365;
// Months that AddMonths accepts either way: the whole calendar's span.
constexpr std::int64_t kMaxMonths = 120'000;
// The round-trip pattern of the "O" format.
constexpr const wchar_t* kRoundTripPattern = L"yyyy-MM-ddTHH:mm:ss.fffffff";

// Adds without overflow traps: values wrap as 64-bit integers do on the platforms the stored
// ticks come from.
std::int64_t WrappingAdd(std::int64_t a, std::int64_t b) {
    // Signed overflow is undefined in C++, while unsigned arithmetic is defined modulo 2^64, so
    // the sum is formed unsigned and cast back.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t WrappingMultiply(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// Rounds towards minus infinity, where the C++ division rounds towards zero. With b = 10,000,000,
// a = -1 gives q = 0 and a non-zero remainder with differing signs, so the result is -1. The
// divisor must not be zero.
std::int64_t FloorDivide(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// The offset of local time (the process's time zone, TZ) from UTC at the UTC instant `utcTicks`.
std::int64_t LocalOffsetAt(std::int64_t utcTicks) {
    // The zone is read again on every call, as Windows reads its time-zone information, so a
    // changed TZ takes effect at once.
    tzset();
    // Instants before 1970 give a negative difference. Flooring puts half a second before the
    // epoch into second -1 instead of second 0, so the zone lookup sees the second that contains
    // the instant.
    const std::time_t seconds = static_cast<std::time_t>(FloorDivide(utcTicks - CDateTime::UnixEpochTicks, CTimeSpan::TicksPerSecond));
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) {
        // localtime_r reports through its return value, so the Windows-style last error has to be
        // set before the macro that throws from it.
        Platform::SetLastError(KVWin32::ERROR_INVALID_PARAMETER);
        KV_THROW_LAST_ERROR();
    }
    // tm_gmtoff is in seconds east of UTC with daylight saving included, so adding the result to
    // UTC ticks gives local ticks.
    return static_cast<std::int64_t>(local.tm_gmtoff) * CTimeSpan::TicksPerSecond;
}

// The UTC instant of a local time; at a clock change the offset in force after it is used.
std::int64_t LocalToUtc(std::int64_t localTicks) {
    // The offset depends on the UTC instant, which is what is being looked for. The first lookup
    // therefore reads the local ticks as if they were UTC, and the second uses the instant found
    // that way. In a zone fixed at +02:00, 10:00 local gives the guess 08:00, whose offset is
    // +02:00 again, so the result is 08:00 UTC.
    const std::int64_t guess = localTicks - LocalOffsetAt(localTicks);
    return localTicks - LocalOffsetAt(guess);
}

// Callers pass 7 minus a digit count of 1 to 7, so the exponent stays within 0 to 6 and the
// product far from overflow.
std::int64_t PowerOfTen(std::size_t exponent) {
    std::int64_t value = 1;
    while (exponent-- > 0) value *= 10;
    return value;
}

// Looks at the last two characters alone, in either case, and does not ask for a blank before
// them. `pm` is written only when the result is true.
bool EndsWithDesignator(const std::wstring& text, bool& pm) {
    if (text.size() < 2) return false;
    const wchar_t first = static_cast<wchar_t>(std::towupper(text[text.size() - 2]));
    const wchar_t second = static_cast<wchar_t>(std::towupper(text[text.size() - 1]));
    if (second != L'M' || (first != L'A' && first != L'P')) return false;
    pm = first == L'P';
    return true;
}

// The length of a zone designator that ends `value` after `start`: "Z", or with `offsets` a
// "+hh:mm"/"-hh:mm" offset; 0 when there is none.
std::size_t ZoneSuffixLength(const std::wstring& value, std::size_t start, bool offsets) {
    // `start` must not lie beyond the end of `value`, because this unsigned subtraction would wrap
    // to a huge length.
    const std::size_t left = value.size() - start;
    if (left >= 1 && value.back() == L'Z') return 1;
    if (offsets && left >= 6) {
        const std::wstring_view tail = std::wstring_view(value).substr(value.size() - 6);
        const auto digit = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
        if ((tail[0] == L'+' || tail[0] == L'-') && digit(tail[1]) && digit(tail[2]) && tail[3] == L':' &&
            digit(tail[4]) && digit(tail[5])) {
            return 6;
        }
    }
    return 0;
}

// Parsed fields are applied year first, whatever their order in the pattern: a pattern that
// names the month before the year ("MM/d/yyyy") would otherwise move February 29 of a leap
// year into March of year 1, which has no such day.
enum class FieldKind { Year, Month, Day, Hour, Minute, Second, Fraction };
// One number read from the text. A Fraction is already scaled to ticks; the other kinds hold the
// number as written and are scaled when ParseInternal applies them.
struct Field {
    FieldKind kind;
    std::int64_t value;
};

}  // namespace

// A FILETIME also counts 100-ns units, so no scaling is needed, just the shift from its 1601 start
// to year 1.
CDateTime::CDateTime(const KVWin32::FILETIME& fileTime, DateTimeKind kind)
    : m_ticks(static_cast<std::int64_t>(KVWin32::ToUInt64(fileTime)) + FileTimeOffset), m_kind(kind) {}

// The year and month tests come before DaysInMonth in the condition because that method throws
// CArgumentException for values outside its range; short-circuiting keeps the failure a last-error
// exception. wDayOfWeek is not looked at, since the date alone determines it.
CDateTime::CDateTime(const KVWin32::SYSTEMTIME& t, DateTimeKind kind) : m_kind(kind) {
    // A FILETIME starts in 1601; our calendar ends in 9999.
    const bool valid = t.wYear >= 1601 && t.wYear <= 9999 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
                       t.wDay <= DaysInMonth(t.wYear, t.wMonth) && t.wHour < 24 && t.wMinute < 60 &&
                       t.wSecond < 60 && t.wMilliseconds < 1000;
    if (!valid) {
        Platform::SetLastError(KVWin32::ERROR_INVALID_PARAMETER);
        KV_THROW_LAST_ERROR();
    }
    m_ticks = DateToTicks(t.wYear, t.wMonth, t.wDay) + t.wHour * TicksPerHour + t.wMinute * TicksPerMinute +
              t.wSecond * TicksPerSecond + t.wMilliseconds * TicksPerMillisecond;
}

CDateTime CDateTime::UtcNow() {
    const auto sinceEpoch = Platform::GetClock().Now().time_since_epoch();
    // The clock's duration is counted in CTimeSpan's tick unit and moved from the 1970 epoch to
    // year 1.
    return CDateTime(UnixEpochTicks + std::chrono::duration_cast<CTimeSpan::Duration>(sinceEpoch).count(),
                     DateTimeKind::Utc);
}

CDateTime CDateTime::Now() {
    // One clock reading serves both as the time and as the instant for the offset lookup, so the
    // two cannot fall on different sides of a clock change.
    const std::int64_t utc = UtcNow().m_ticks;
    return CDateTime(utc + LocalOffsetAt(utc), DateTimeKind::Local);
}

bool CDateTime::IsLeapYear(std::int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Subtracts neighbouring entries of the cumulative table. February 1900 is 59 - 31 = 28 days, as
// 1900 is not a leap year, and February 2000 is 60 - 31 = 29.
std::int32_t CDateTime::DaysInMonth(std::int32_t year, std::int32_t month) {
    if (year < 1 || year > 9999) KV_THROW(CArgumentException, L"year", nullptr);
    if (month < 1 || month > 12) KV_THROW(CArgumentException, L"month", nullptr);
    const std::int32_t* days = IsLeapYear(year) ? kDaysToMonth366 : kDaysToMonth365;
    return days[month] - days[month - 1];
}

// Counts the days before the date and scales them to ticks, after checking year, month and day in
// that order, since each table lookup relies on the checks before it. For 1601-01-01, y is 1600
// and the total is 584,000 + 400 - 16 + 4 = 584,388 days, which is exactly FileTimeOffset.
std::int64_t CDateTime::DateToTicks(std::int32_t year, std::int32_t month, std::int32_t day) {
    if (year < 1 || year > 9999) KV_THROW(CArgumentException, L"year", nullptr);
    if (month < 1 || month > 12) KV_THROW(CArgumentException, L"month", nullptr);
    const std::int32_t* days = IsLeapYear(year) ? kDaysToMonth366 : kDaysToMonth365;
    if (day < 1 || day > days[month] - days[month - 1]) KV_THROW(CArgumentException, L"day", nullptr);
    const std::int64_t y = year - 1;
    const std::int64_t total = y * 365 + y / 4 - y / 100 + y / 400 + days[month - 1] + day - 1;
    return total * TicksPerDay;
}

// Peels whole cycles of 400, 100, 4 and 1 years off the day number, leaving in n the zero-based
// day of the year. The divisions truncate, so the ticks must not be negative.
std::int32_t CDateTime::GetDatePart(DatePart part) const {
    std::int64_t n = m_ticks / TicksPerDay;
    const std::int64_t y400 = n / kDaysPer400Years;
    n -= y400 * kDaysPer400Years;
    std::int64_t y100 = n / kDaysPer100Years;
    // A 400-year cycle is one day longer than four centuries of 36,524 days, so its last day would
    // land in a fifth century. Day 146,096 gives y100 = 4; held at 3, it goes on through y4 = 24
    // and y1 = 3 to n = 365, which is December 31 of year 400.
    if (y100 == 4) y100 = 3;
    n -= y100 * kDaysPer100Years;
    const std::int64_t y4 = n / kDaysPer4Years;
    n -= y4 * kDaysPer4Years;
    std::int64_t y1 = n / kDaysPerYear;
    // The same correction for the last day of a four-year cycle: day 1,460 divided by 365 gives 4,
    // but it is day 366 of the fourth year.
    if (y1 == 4) y1 = 3;
    n -= y1 * kDaysPerYear;
    const auto year = static_cast<std::int32_t>(y400 * 400 + y100 * 100 + y4 * 4 + y1 + 1);
    if (part == DatePart::Year) return year;
    if (part == DatePart::DayOfYear) return static_cast<std::int32_t>(n + 1);
    const std::int32_t* days = IsLeapYear(year) ? kDaysToMonth366 : kDaysToMonth365;
    // Advances while the day lies at or past the start of the next month. For n = 59 a leap year
    // stops at month 2, since 60 > 59, and gives day 59 - 31 + 1 = 29; a common year goes on to
    // March 1.
    std::int32_t month = 1;
    while (month < 12 && days[month] <= n) ++month;
    if (part == DatePart::Month) return month;
    return static_cast<std::int32_t>(n - days[month - 1] + 1);
}

std::int32_t CDateTime::GetYear() const { return GetDatePart(DatePart::Year); }
std::int32_t CDateTime::GetMonth() const { return GetDatePart(DatePart::Month); }
std::int32_t CDateTime::GetDay() const { return GetDatePart(DatePart::Day); }

std::int64_t CDateTime::AddMonths(std::int32_t months) {
    // The limit also keeps the month sum below well inside 32 bits. Whether the resulting year
    // exists is left to DaysInMonth.
    if (months < -kMaxMonths || months > kMaxMonths) {
        KV_THROW(CArgumentOutOfRangeException, L"months", CConvert::ToString(months), nullptr);
    }
    const std::int32_t year = GetYear();
    const std::int32_t month = GetMonth();
    const std::int32_t day = GetDay();
    // Zero-based month counted from January of the current year; it is negative when the result
    // falls in an earlier year.
    const std::int32_t i = month - 1 + months;
    std::int32_t newMonth, newYear;
    if (i >= 0) {
        newMonth = i % 12 + 1;
        newYear = year + i / 12;
    } else {
        // Division and remainder truncate towards zero, so negative counts need shifted forms. One
        // month back from January gives i = -1, hence month 12 + 0 and year - 12 / 12, the
        // December before. With i = -12 it is month 12 - 11 = 1 of the previous year.
        newMonth = 12 + (i + 1) % 12;
        newYear = year + (i - 11) / 12;
    }
    // January 31 plus one month becomes February 28 or 29. A year outside 1 to 9999 throws here,
    // before m_ticks is written, so a failed call leaves the value as it was.
    const std::int32_t newDay = std::min(day, DaysInMonth(newYear, newMonth));
    // The remainder is the time of day, which a change of month keeps.
    m_ticks = DateToTicks(newYear, newMonth, newDay) + m_ticks % TicksPerDay;
    return m_ticks;
}

// The product itself can wrap: beyond about 10.6 million days it no longer fits 64 bits. The
// return value is that product, wrapped or not, and not the new tick count.
std::int64_t CDateTime::AddDays(std::int32_t days) {
    const std::int64_t added = WrappingMultiply(days, TicksPerDay);
    m_ticks = WrappingAdd(m_ticks, added);
    return added;
}

// As with days, a large argument can wrap the product, here from about 256 million hours.
std::int64_t CDateTime::AddHours(std::int32_t hours) {
    const std::int64_t added = WrappingMultiply(hours, TicksPerHour);
    m_ticks = WrappingAdd(m_ticks, added);
    return added;
}

// The product of a 32-bit minute count fits 64 bits, so just the sum with m_ticks can wrap.
std::int64_t CDateTime::AddMinutes(std::int32_t minutes) {
    const std::int64_t added = WrappingMultiply(minutes, TicksPerMinute);
    m_ticks = WrappingAdd(m_ticks, added);
    return added;
}

// As for minutes, the product cannot wrap, whatever the argument.
std::int64_t CDateTime::AddSeconds(std::int32_t seconds) {
    const std::int64_t added = WrappingMultiply(seconds, TicksPerSecond);
    m_ticks = WrappingAdd(m_ticks, added);
    return added;
}

// Reverses the FILETIME constructor. The count is unsigned and starts in 1601, so the value has to
// be from that year or later.
KVWin32::FILETIME CDateTime::ToFileTime() const {
    return KVWin32::ToFileTime(static_cast<std::uint64_t>(m_ticks - FileTimeOffset));
}

// Ticks below a millisecond are dropped and the kind has no place in the structure, so a round
// trip through SYSTEMTIME can lose both.
KVWin32::SYSTEMTIME CDateTime::ToSystemTime() const {
    KVWin32::SYSTEMTIME t;
    t.wYear = static_cast<KVWin32::WORD>(GetYear());
    t.wMonth = static_cast<KVWin32::WORD>(GetMonth());
    t.wDay = static_cast<KVWin32::WORD>(GetDay());
    t.wDayOfWeek = static_cast<KVWin32::WORD>(GetDayOfWeek());
    t.wHour = static_cast<KVWin32::WORD>(GetHour());
    t.wMinute = static_cast<KVWin32::WORD>(GetMinute());
    t.wSecond = static_cast<KVWin32::WORD>(GetSecond());
    t.wMilliseconds = static_cast<KVWin32::WORD>(GetMillisecond());
    return t;
}

CDateTime CDateTime::ToUniversalTime() const {
    // Without this test a UTC value would be shifted a second time.
    if (m_kind == DateTimeKind::Utc) return *this;
    return CDateTime(LocalToUtc(m_ticks), DateTimeKind::Utc);
}

CDateTime CDateTime::ToLocalTime() const {
    // An unspecified value is taken to be local already: its kind changes, its ticks do not.
    if (m_kind != DateTimeKind::Utc) return CDateTime(m_ticks, DateTimeKind::Local);
    return CDateTime(m_ticks + LocalOffsetAt(m_ticks), DateTimeKind::Local);
}

// Supplies the suffix of the "O" format. An unspecified value gets none, and ParseInternal turns
// the missing suffix back into the unspecified kind.
std::wstring CDateTime::GetTimeZoneString() const {
    if (m_kind == DateTimeKind::Utc) return L"Z";
    if (m_kind == DateTimeKind::Unspecified) return L"";
    // The offset at the value's date: its fields read as a UTC time, years before 1900 as 1900.
    std::int64_t probe = m_ticks;
    // The day is limited because 1900 has no February 29: 1896-02-29 is looked up as 1900-02-28.
    if (GetYear() < 1900) {
        const std::int32_t month = GetMonth();
        probe = DateToTicks(1900, month, std::min(GetDay(), DaysInMonth(1900, month))) + m_ticks % TicksPerDay;
    }
    const std::int64_t offset = LocalOffsetAt(probe);
    // The sign is the offset's own, so that an offset of less than an hour west of UTC keeps it.
    const std::int64_t magnitude = offset < 0 ? -offset : offset;
    // For 3 hours 30 minutes west the magnitude is 126,000,000,000 ticks; dividing by the ticks of
    // an hour gives 3, the remainder gives 30 minutes, and the text is "-03:30".
    return CString::Format(L"%c%02d:%02d", offset < 0 ? L'-' : L'+', static_cast<int>(magnitude / TicksPerHour),
                           static_cast<int>((magnitude % TicksPerHour) / TicksPerMinute));
}

// A null `picture` leaves the layout to the locale and `flags`; callers that pass a picture pass
// zero flags. An empty optional means the call failed, and the last error becomes the exception.
std::wstring CDateTime::FormatDateByLocale(KVWin32::LCID locale, KVWin32::DWORD flags, const wchar_t* picture) const {
    std::optional<std::wstring> text = KVWin32::GetDateFormatW(locale, flags, ToSystemTime(), picture);
    if (!text) KV_THROW_LAST_ERROR();
    return *text;
}

std::wstring CDateTime::FormatTimeByLocale(KVWin32::LCID locale, KVWin32::DWORD flags, const wchar_t* picture) const {
    std::optional<std::wstring> text = KVWin32::GetTimeFormatW(locale, flags, ToSystemTime(), picture);
    if (!text) KV_THROW_LAST_ERROR();
    return *text;
}

std::wstring CDateTime::ToLongTimeString(KVWin32::LCID locale) const { return FormatTimeByLocale(locale, 0, nullptr); }

std::wstring CDateTime::ToShortTimeString(KVWin32::LCID locale) const {
    return FormatTimeByLocale(locale, KVWin32::TIME_NOSECONDS, nullptr);
}

// Accepts a single format letter. The locale matters for the letters that go through the date and
// time helpers with it; "O", "s" and "u" are built from the numeric fields, and "R" uses the
// invariant locale.
std::wstring CDateTime::ToString(const wchar_t* format, KVWin32::LCID locale) const {
    const std::wstring letter = format == nullptr || *format == L'\0' ? std::wstring(L"G") : std::wstring(format);
    // Custom patterns such as "yyyy-MM" are refused here, although ParseExact reads them.
    if (letter.size() != 1) KV_THROW(CArgumentException, L"format", letter);
    const int year = GetYear(), month = GetMonth(), day = GetDay();
    const int hour = GetHour(), minute = GetMinute(), second = GetSecond();
    switch (letter[0]) {
        case L'd': return FormatDateByLocale(locale, KVWin32::DATE_SHORTDATE, nullptr);
        case L'D': return FormatDateByLocale(locale, KVWin32::DATE_LONGDATE, nullptr);
        case L't': return ToShortTimeString(locale);
        case L'T': return ToLongTimeString(locale);
        case L'f': return FormatDateByLocale(locale, KVWin32::DATE_LONGDATE, nullptr) + L" " + ToShortTimeString(locale);
        case L'F': return FormatDateByLocale(locale, KVWin32::DATE_LONGDATE, nullptr) + L" " + ToLongTimeString(locale);
        case L'g': return FormatDateByLocale(locale, KVWin32::DATE_SHORTDATE, nullptr) + L" " + ToShortTimeString(locale);
        case L'G': return FormatDateByLocale(locale, KVWin32::DATE_SHORTDATE, nullptr) + L" " + ToLongTimeString(locale);
        case L'O':
        case L'o':
            // The precision pads the fraction to seven digits, which ParseInternal needs to scale
            // it back: one millisecond is 10,000 ticks and is written as "0010000".
            return CString::Format(L"%04hd-%02hd-%02hdT%02hd:%02hd:%02hd.%.7d%s", year, month, day, hour, minute,
                                   second, static_cast<int>(m_ticks % TicksPerSecond), GetTimeZoneString());
        case L'R':
        case L'r':
            // The stored fields as they are, labelled GMT: a local value is not converted.
            return FormatDateByLocale(KVWin32::LOCALE_INVARIANT, 0, L"ddd',' dd MMM yyyy") +
                   CString::Format(L" %s %s", FormatTimeByLocale(KVWin32::LOCALE_INVARIANT, 0, L"HH':'mm':'ss"), L"GMT");
        case L's':
            return CString::Format(L"%04hd-%02hd-%02hdT%02hd:%02hd:%02hd", year, month, day, hour, minute, second);
        case L'u':
            // The closing Z is fixed text. The fields are written as stored, so callers convert
            // with ToUniversalTime first when the value is not UTC.
            return CString::Format(L"%04hd-%02hd-%02hd %02hd:%02hd:%02hdZ", year, month, day, hour, minute, second);
        case L'M':
        case L'm':
        case L'U':
        case L'Y':
        case L'y':
            KV_THROW(CNotImplementedException, nullptr);
        default:
            KV_THROW(CArgumentException, L"format", letter);
    }
}

// A format longer than one character is taken as a pattern; single letters are standard formats,
// of which "O", "o" and "G" can be read.
CDateTime CDateTime::ParseExact(const wchar_t* value, const wchar_t* format) {
    if (value == nullptr) KV_THROW(CArgumentNullException, L"value", nullptr);
    if (format == nullptr) KV_THROW(CArgumentNullException, L"format", nullptr);
    if (*format == L'\0') KV_THROW(CArgumentException, L"format", nullptr);
    const std::wstring pattern(format);
    if (pattern.size() > 1) return ParseInternal(value, pattern, KVWin32::LOCALE_INVARIANT);
    if (pattern == L"O" || pattern == L"o") return ParseInternal(value, kRoundTripPattern, KVWin32::LOCALE_INVARIANT);
    // When the text does not fit "G", control falls through to the throw below, so the exception
    // names the format just as for an unknown letter.
    if (pattern == L"G") {
        CDateTime result;
        if (ParseGeneral(value, result)) return result;
    }
    KV_THROW(CArgumentException, L"format", pattern);
}

// Walks the pattern, consuming `value` from `pos`, and collects fields without applying them. What
// the pattern leaves over must be a zone suffix or nothing. The fields are then sorted and added
// to tick zero, so out-of-range numbers carry into the next larger unit.
CDateTime CDateTime::ParseInternal(const std::wstring& value, const std::wstring& pattern, KVWin32::LCID) {
    // The separators are "-" and ":" whatever the locale says, so the locale changes nothing.
    const bool roundTrip = pattern == kRoundTripPattern;
    std::vector<Field> fields;
    std::size_t pos = 0;
    std::size_t i = 0;
    while (i < pattern.size()) {
        const wchar_t c = pattern[i];
        // The length of a run of equal letters is the exact number of characters a date or time
        // field takes from the value: "yyyy" takes four, "M" takes one.
        std::size_t run = 1;
        while (i + run < pattern.size() && pattern[i + run] == c) ++run;
        const std::size_t left = value.size() - pos;
        switch (c) {
            case L'y':
            case L'M':
            case L'd':
            case L'H':
            case L'm':
            case L's': {
                if (left < run) KV_THROW(CArgumentException, L"value", value.substr(pos));
                const std::int64_t v = CConvert::ToInt32(value.substr(pos, run));
                pos += run;
                const FieldKind kind = c == L'y'   ? FieldKind::Year
                                       : c == L'M' ? FieldKind::Month
                                       : c == L'd' ? FieldKind::Day
                                       : c == L'H' ? FieldKind::Hour
                                       : c == L'm' ? FieldKind::Minute
                                                   : FieldKind::Second;
                fields.push_back({kind, v});
                break;
            }
            case L'F': {
                // Seven digits reach down to one tick. More would make the unsigned exponent 7 -
                // digits below wrap around.
                if (run > 7) KV_THROW(CArgumentException, L"format", pattern);
                std::size_t digits = 0;
                // An "F" fraction is optional: it takes the digits present, up to the run's
                // length, and none at all is accepted.
                while (pos + digits < value.size() && value[pos + digits] >= L'0' && value[pos + digits] <= L'9') {
                    ++digits;
                }
                if (digits > run) KV_THROW(CArgumentException, L"value", value.substr(pos));
                if (digits > 0) {
                    const std::int64_t v = CConvert::ToInt32(value.substr(pos, digits));
                    // The digits stand right after the decimal point, so fewer digits weigh more:
                    // "25" becomes 25 * 10^5 = 2,500,000 ticks, a quarter of a second.
                    fields.push_back({FieldKind::Fraction, v * PowerOfTen(7 - digits)});
                    pos += digits;
                }
                break;
            }
            case L'f': {
                if (run > 7) KV_THROW(CArgumentException, L"format", pattern);
                // An "f" fraction takes everything left except a zone suffix, so it has to be the
                // last field of its pattern. For "5Z" two characters are left, one is the suffix,
                // and the single digit gives 5 * 10^6 ticks, half a second. Offsets count as a
                // suffix in the round-trip pattern alone.
                const std::size_t take = left - ZoneSuffixLength(value, pos, roundTrip);
                if (take == 0 || take > run) KV_THROW(CArgumentException, L"value", value.substr(pos));
                const std::int64_t v = CConvert::ToInt32(value.substr(pos, take));
                fields.push_back({FieldKind::Fraction, v * PowerOfTen(7 - take)});
                pos += take;
                break;
            }
            default:
                // Literals are matched one character at a time, so a run of equal separators is
                // compared singly and a missing "." skips one pattern character.
                run = 1;
                if (pos < value.size() && value[pos] == c) {
                    ++pos;
                } else if (!(c == L'.' && i + 1 < pattern.size() && pattern[i + 1] == L'F')) {
                    // Only a "." before an optional fraction may be missing from the value.
                    KV_THROW(CArgumentException, L"value", value.substr(pos));
                }
                break;
        }
        i += run;
    }

    const std::wstring rest = value.substr(pos);
    DateTimeKind kind = DateTimeKind::Unspecified;
    std::int64_t offset = 0;
    // A closing "Z" is accepted after any pattern, while a numeric offset is read for the
    // round-trip form alone.
    if (rest == L"Z") {
        kind = DateTimeKind::Utc;
    } else if (roundTrip && rest.size() == 6 && ZoneSuffixLength(rest, 0, true) == 6) {
        const std::int64_t hours = (rest[1] - L'0') * 10 + (rest[2] - L'0');
        const std::int64_t minutes = (rest[4] - L'0') * 10 + (rest[5] - L'0');
        if (hours > 14 || minutes > 59) KV_THROW(CArgumentException, L"value", rest);
        // The sign covers hours and minutes together, so "-03:30" is minus three and a half hours.
        offset = (hours * TicksPerHour + minutes * TicksPerMinute) * (rest[0] == L'-' ? -1 : 1);
        kind = DateTimeKind::Local;
    } else if (!rest.empty()) {
        KV_THROW(CArgumentException, L"value", rest);
    }

    // Sorts by the declaration order of FieldKind, so that order must stay from year down to
    // fraction. Stability keeps repeated fields in pattern order.
    std::stable_sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.kind < b.kind; });
    CDateTime result(0, DateTimeKind::Unspecified);
    for (const Field& field : fields) {
        switch (field.kind) {
            case FieldKind::Year:
            case FieldKind::Month: {
                // Tick zero is already January of year 1, so fields are applied as distances from
                // it: year 2024 adds 24,276 months, and month 13 adds 12, which is January of the
                // next year.
                const std::int64_t months = field.kind == FieldKind::Year ? field.value * 12 - 12 : field.value - 1;
                // Tested in 64 bits before the cast below, because a large year times twelve could
                // wrap in 32 bits into the accepted range.
                if (months < -kMaxMonths || months > kMaxMonths) {
                    KV_THROW(CArgumentOutOfRangeException, L"months", CConvert::ToString(months), nullptr);
                }
                result.AddMonths(static_cast<std::int32_t>(months));
                break;
            }
            // Days are added as ticks after year and month are set, so a day past the month's end
            // rolls over instead of being cut: April 31 becomes May 1.
            case FieldKind::Day: result.m_ticks = WrappingAdd(result.m_ticks, WrappingMultiply(field.value - 1, TicksPerDay)); break;
            case FieldKind::Hour: result.m_ticks = WrappingAdd(result.m_ticks, WrappingMultiply(field.value, TicksPerHour)); break;
            case FieldKind::Minute: result.m_ticks = WrappingAdd(result.m_ticks, WrappingMultiply(field.value, TicksPerMinute)); break;
            case FieldKind::Second: result.m_ticks = WrappingAdd(result.m_ticks, WrappingMultiply(field.value, TicksPerSecond)); break;
            case FieldKind::Fraction: result.m_ticks = WrappingAdd(result.m_ticks, field.value); break;
        }
    }
    if (kind == DateTimeKind::Local) {
        // The written offset says which instant is meant; the result is that instant in this
        // machine's local time, so a local value written with "O" reads back as itself.
        return CDateTime(result.m_ticks - offset, DateTimeKind::Utc).ToLocalTime();
    }
    result.m_kind = kind;
    return result;
}

// Builds the pattern that fits this very text, because ParseInternal takes fixed field widths.
// "3/15/2024 1:05:09 PM" gives "M/d/yyyy H:mm:ss". Only lengths are checked here; the digits are
// left to ParseInternal.
std::wstring CDateTime::DeriveGFormatFromDateTime(const std::wstring& text, const wchar_t* dateSeparator,
                                                  const wchar_t* timeSeparator) {
    // The shortest text that can pass has 14 characters, as in "1/1/2024 1:1:1".
    if (text.size() < 14) KV_THROW(CArgumentException, L"dateTime", L"Invalid date-time");
    // The designator and the blank before it go first, as they would otherwise make a third part.
    const std::vector<std::wstring> parts = CString::Split(CString::TrimEnd(text, L"aApPmM "), L" ");
    if (parts.size() != 2) KV_THROW(CArgumentException, L"dateTime", L"Invalid date-time");

    std::wstring pattern;
    const std::vector<std::wstring> date = CString::Split(parts[0], dateSeparator);
    if (date.size() != 3) KV_THROW(CArgumentException, L"dateTime", L"Invalid date-time");
    if (date[0].size() != 1 && date[0].size() != 2) KV_THROW(CArgumentException, L"dateTime", L"Invalid month field");
    pattern += date[0].size() == 1 ? L"M" : L"MM";
    if (date[1].size() != 1 && date[1].size() != 2) KV_THROW(CArgumentException, L"dateTime", L"Invalid date field");
    pattern += dateSeparator;
    pattern += date[1].size() == 1 ? L"d" : L"dd";
    if (date[2].size() != 4) KV_THROW(CArgumentException, L"dateTime", L"Invalid year field");
    pattern += dateSeparator;
    pattern += L"yyyy ";

    const std::vector<std::wstring> time = CString::Split(parts[1], timeSeparator);
    if (time.size() != 3) KV_THROW(CArgumentException, L"dateTime", L"Invalid date-time");
    if (time[0].size() != 1 && time[0].size() != 2) KV_THROW(CArgumentException, L"dateTime", L"Invalid hours field");
    // The hour is read as a plain number even with AM or PM; ParseGeneral corrects it afterwards.
    pattern += time[0].size() == 1 ? L"H" : L"HH";
    if (time[1].size() != 1 && time[1].size() != 2) KV_THROW(CArgumentException, L"dateTime", L"Invalid minutes field");
    pattern += timeSeparator;
    pattern += time[1].size() == 1 ? L"m" : L"mm";
    if (time[2].size() != 1 && time[2].size() != 2) KV_THROW(CArgumentException, L"dateTime", L"Invalid seconds field");
    pattern += timeSeparator;
    pattern += time[2].size() == 1 ? L"s" : L"ss";
    return pattern;
}

// Reports text that does not fit by returning false, and assigns `result` only after the whole
// value has been read.
bool CDateTime::ParseGeneral(const std::wstring& value, CDateTime& result) {
    std::wstring pattern;
    try {
        pattern = DeriveGFormatFromDateTime(value, L"/", L":");
    } catch (const CArgumentException&) {
        try {
            // The second accepted form uses "-" in both halves, as in "03-15-2024 13-05-09".
            pattern = DeriveGFormatFromDateTime(value, L"-", L"-");
        } catch (const CArgumentException&) {
            return false;
        }
    }
    try {
        bool pm = false;
        const bool designator = EndsWithDesignator(value, pm);
        // The derived pattern has no place for a designator, so it is cut off here as well; left
        // in, it would remain as unread text and make ParseInternal throw.
        const std::wstring text = designator ? CString::TrimEnd(value, L"aApPmM ") : value;
        CDateTime parsed = ParseInternal(text, pattern, KVWin32::GetThreadLocale());
        if (designator) {
            // On a 12-hour clock 12 stands for zero: 12 AM loses twelve hours and becomes 0, 12 PM
            // stays 12, and 1 PM becomes 13.
            const std::int64_t hour = (parsed.m_ticks / TicksPerHour) % 24;
            if (pm && hour != 12) parsed.m_ticks += 12 * TicksPerHour;
            if (!pm && hour == 12) parsed.m_ticks -= 12 * TicksPerHour;
        }
        result = parsed;
        return true;
    } catch (const CArgumentException&) {
        return false;
    }
}

}  // namespace KVCore
