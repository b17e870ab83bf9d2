/*
 * Checks CDateTime, CTimeSpan and CDuration: building values, calendar arithmetic, formatting,
 * parsing and conversion between UTC and local time. Dates are mostly built by Make from tick zero
 * and compared through ToString or raw ticks, so construction, arithmetic and formatting back each
 * other up. Results that depend on the zone are computed while a ScopedTimeZone holds TZ, and the
 * current time is read from a substituted clock. Because TZ belongs to the whole process, a test
 * that needs a zone must keep its guard alive until the last conversion.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "NativeFramework/KVCore/KVCore/DateTime.h"
#include "NativeFramework/KVCore/KVCore/Duration.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/Clock.h"

namespace {

using namespace KVCore;
using KVWin32::LOCALE_EN_US;
using KVWin32::LOCALE_INVARIANT;

// POSIX zone rules, so the tests need no time-zone database on the machine.
constexpr const char* kUtc = "UTC0";
// POSIX counts the offset west of UTC, so the sign is the reverse of the usual notation: -5:30
// here means +05:30.
constexpr const char* kKolkata = "IST-5:30";                          // +05:30, no daylight saving
// Summer time starts on the first Sunday of October and ends on the first Sunday of April, so it
// spans the new year and January dates get +10:30.
constexpr const char* kAdelaide = "ACST-9:30ACDT,M10.1.0,M4.1.0/3";   // +09:30, +10:30 in summer
// Here summer time runs from the second Sunday of March to the first Sunday of November, so
// January and July have the opposite seasons to Adelaide.
constexpr const char* kStJohns = "NST3:30NDT,M3.2.0,M11.1.0";         // -03:30, -02:30 in summer

// Sets TZ for the life of the object and puts the earlier state back on destruction, even when a
// failed assertion leaves the test early. Guards must end in reverse order of creation, because
// each one restores what it found.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // The value is copied into a string at once, since the pointer from getenv may not survive
        // the setenv below.
        if (const char* old = std::getenv("TZ")) m_previous = old;
        setenv("TZ", zone, 1);
        // Makes the C library read the new TZ; changing the variable alone need not affect
        // conversions already set up.
        tzset();
    }
    ~ScopedTimeZone() {
        // A variable that was unset is removed again and not left empty, because an empty TZ is a
        // setting of its own.
        if (m_previous) setenv("TZ", m_previous->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    // Empty when TZ was not set at all, which differs from holding an empty string.
    std::optional<std::string> m_previous;
};

// Narrows wide text so that it can be streamed into a failure message.
std::string Narrow(const std::wstring& text) { return CString::ToMultiByte(text); }

// Builds a date by moving forward from 0001-01-01, which is tick zero. Months are added while the
// day is still 1, so AddMonths never has to cut the day; adding days first could lose some. For
// March 2024 it adds 2023 * 12 + 2 = 24278 months. The fraction is in ticks of 100 ns, and the
// kind given at the start is carried through to the result.
CDateTime Make(int year, int month, int day, int hour, int minute, int second, std::int64_t fraction, DateTimeKind kind) {
    CDateTime value(0, kind);
    value.AddMonths((year - 1) * 12 + month - 1);
    value.AddDays(day - 1);
    value.AddHours(hour);
    value.AddMinutes(minute);
    value.AddSeconds(second);
    return value + CTimeSpan(fraction);
}

// The shared sample, a Tuesday in a leap year. Its fraction of 123456 ticks is 12.3456 ms, which
// shows as .0123456 in the round-trip format and as 12 in whole milliseconds.
const CDateTime kSample = Make(2024, 3, 5, 7, 8, 9, 123456, DateTimeKind::Utc);

TEST(DateTimeTest, FileTimeZeroIsThe1601Epoch) {
    const CDateTime epoch(KVWin32::FILETIME{0, 0}, DateTimeKind::Utc);
    // The 1600 years from year 1 to 1601 hold 584388 days, and at 864,000,000,000 ticks a day that
    // gives this number.
    EXPECT_EQ(epoch.GetTicks(), 504'911'232'000'000'000);
    EXPECT_EQ(epoch.ToString(L"s"), L"1601-01-01T00:00:00");
    // A FILETIME carries no kind, so it has to be named again on the way back. The tick count must
    // survive exactly, as both use 100 ns units.
    const KVWin32::FILETIME back = kSample.ToFileTime();
    EXPECT_EQ(CDateTime(back, DateTimeKind::Utc).GetTicks(), kSample.GetTicks());
}

TEST(DateTimeTest, CalendarFieldsFollowTheGregorianRules) {
    // Walks day by day across century and leap-year boundaries: every step moves the date by
    // exactly one calendar day and the weekday by one.
    const int starts[] = {1, 1599, 1896, 1999, 2096, 9996};
    for (int startYear : starts) {
        CDateTime day(0, DateTimeKind::Unspecified);
        day.AddMonths((startYear - 1) * 12);
        // The weekday starts from the value's own answer, so the walk proves only that it advances
        // correctly. The Tuesday check after the loop ties it to a real date.
        int year = startYear, month = 1, dom = 1, weekday = day.GetDayOfWeek();
        // These 1461 days are four whole years with one leap year among them, whichever start is
        // used. The walk from 1599 passes through 1600 and the one from 1999 through 2000, both
        // leap years although they are centuries.
        for (int i = 0; i < 3 * 365 + 366; ++i) {
            ASSERT_EQ(day.GetYear(), year);
            ASSERT_EQ(day.GetMonth(), month);
            ASSERT_EQ(day.GetDay(), dom);
            ASSERT_EQ(day.GetDayOfWeek(), weekday);
            day.AddDays(1);
            weekday = (weekday + 1) % 7;
            // The month length is looked up with the old year and month, before either is
            // advanced.
            if (++dom > CDateTime::DaysInMonth(year, month)) {
                dom = 1;
                if (++month > 12) {
                    month = 1;
                    ++year;
                }
            }
        }
    }
    EXPECT_EQ(kSample.GetDayOfWeek(), 2);  // a Tuesday
    const KVWin32::SYSTEMTIME t = kSample.ToSystemTime();
    EXPECT_EQ(t.wYear, 2024);
    EXPECT_EQ(t.wDayOfWeek, 2);
    // The fraction is cut, not rounded: 123456 ticks / 10000 = 12.
    EXPECT_EQ(t.wMilliseconds, 12);
    EXPECT_TRUE(CDateTime::IsLeapYear(2000));
    // 1900 divides by 100 but not by 400, unlike 2000.
    EXPECT_FALSE(CDateTime::IsLeapYear(1900));
}

TEST(DateTimeTest, SystemTimeConversions) {
    const KVWin32::SYSTEMTIME fields = kSample.ToSystemTime();
    // SYSTEMTIME stops at milliseconds, so the trip drops the rest: of the 123456 ticks, 3456 are
    // lost and 120000 remain.
    EXPECT_EQ(CDateTime(fields, DateTimeKind::Utc).GetTicks(), kSample.GetTicks() - kSample.GetTicks() % CDateTime::TicksPerMillisecond);
    KVWin32::SYSTEMTIME t;
    t.wYear = 2023;
    t.wMonth = 2;
    // 2023 has no 29 February. The constructor refuses such fields, whereas ParseExact with a
    // custom pattern rolls them over into March.
    t.wDay = 29;
    try {
        CDateTime value(t, DateTimeKind::Utc);
        ADD_FAILURE();
    } catch (const KVWin32::CWin32Exception& e) {
        EXPECT_EQ(e.GetCode(), 87);
    }
}

TEST(DateTimeTest, FixedFormats) {
    // The round-trip format writes seven fraction digits and shows the kind in its ending: Z for
    // UTC and nothing for unspecified. Local values end in an offset, which needs a fixed zone and
    // is tested separately.
    const std::pair<CDateTime, const wchar_t*> roundTrip[] = {
        {kSample, L"2024-03-05T07:08:09.0123456Z"},
        {CDateTime(kSample.GetTicks(), DateTimeKind::Unspecified), L"2024-03-05T07:08:09.0123456"},
        {Make(1, 1, 1, 0, 0, 0, 0, DateTimeKind::Unspecified) , L"0001-01-01T00:00:00.0000000"},
    };
    for (const auto& [value, text] : roundTrip) EXPECT_EQ(value.ToString(L"O"), text);
    // These formats write the stored clock time unchanged for every kind. The Z and GMT endings
    // are fixed text, so a caller with a local value must convert it to UTC first if the ending is
    // to be true.
    for (DateTimeKind kind : {DateTimeKind::Utc, DateTimeKind::Local, DateTimeKind::Unspecified}) {
        const CDateTime value(kSample.GetTicks(), kind);
        EXPECT_EQ(value.ToString(L"s"), L"2024-03-05T07:08:09");
        EXPECT_EQ(value.ToString(L"u"), L"2024-03-05 07:08:09Z");
        EXPECT_EQ(value.ToString(L"R"), L"Tue, 05 Mar 2024 07:08:09 GMT");
        EXPECT_EQ(value.ToString(L"r"), L"Tue, 05 Mar 2024 07:08:09 GMT");
    }
    EXPECT_EQ(Make(1, 1, 1, 0, 0, 0, 0, DateTimeKind::Utc).ToString(L"R"), L"Mon, 01 Jan 0001 00:00:00 GMT");
}

TEST(DateTimeTest, LocaleFormats) {
    const CDateTime afternoon = Make(2023, 12, 5, 13, 5, 9, 0, DateTimeKind::Local);
    const CDateTime midnight = Make(2024, 3, 5, 0, 0, 0, 0, DateTimeKind::Local);
    // Lower-case f and g use the short time and upper-case F and G the long time, with f and F
    // taking the long date. A null or empty format behaves as G. Midnight covers hour 0, which a
    // twelve-hour clock must write as 12.
    const std::tuple<CDateTime, const wchar_t*, KVWin32::LCID, const wchar_t*> cases[] = {
        {afternoon, L"d", LOCALE_EN_US, L"12/5/2023"},
        {afternoon, L"D", LOCALE_EN_US, L"Tuesday, December 5, 2023"},
        {afternoon, L"t", LOCALE_EN_US, L"1:05 PM"},
        {afternoon, L"T", LOCALE_EN_US, L"1:05:09 PM"},
        {afternoon, L"f", LOCALE_EN_US, L"Tuesday, December 5, 2023 1:05 PM"},
        {afternoon, L"F", LOCALE_EN_US, L"Tuesday, December 5, 2023 1:05:09 PM"},
        {afternoon, L"g", LOCALE_EN_US, L"12/5/2023 1:05 PM"},
        {afternoon, L"G", LOCALE_EN_US, L"12/5/2023 1:05:09 PM"},
        {afternoon, nullptr, LOCALE_EN_US, L"12/5/2023 1:05:09 PM"},
        {afternoon, L"", KVWin32::LOCALE_USER_DEFAULT, L"12/5/2023 1:05:09 PM"},
        {midnight, L"T", LOCALE_EN_US, L"12:00:00 AM"},
        {afternoon, L"G", LOCALE_INVARIANT, L"12/05/2023 13:05:09"},
        {afternoon, L"D", LOCALE_INVARIANT, L"Tuesday, 05 December 2023"},
    };
    for (const auto& [value, format, locale, text] : cases) {
        // A null format is one of the cases, so it must not reach Narrow.
        EXPECT_EQ(value.ToString(format, locale), text) << (format ? Narrow(format) : "null");
    }
}

TEST(DateTimeTest, UnknownFormatsAreRejected) {
    // Only single letters are understood when formatting. "dd" is refused here although ParseExact
    // takes custom patterns built from such fields.
    for (const wchar_t* format : {L"x", L"OO", L"dd"}) {
        try {
            kSample.ToString(format);
            ADD_FAILURE() << Narrow(format);
        } catch (const CArgumentException& e) {
            EXPECT_EQ(e.GetParamName(), L"format");
            EXPECT_EQ(e.GetMessage(), CString::Format(L"'%s': parameter name: 'format'", format));
        }
    }
    // These letters are recognised but have no output, so they raise a different exception from
    // unknown letters.
    for (const wchar_t* format : {L"M", L"m", L"U", L"Y", L"y"}) {
        try {
            kSample.ToString(format);
            ADD_FAILURE() << Narrow(format);
        } catch (const CNotImplementedException& e) {
            EXPECT_EQ(e.GetMessage(), L"'(null)': the method 'KVCore::CDateTime::ToString' is not implemented");
        }
    }
}

// When the target month is shorter, the day is cut to its last day: 31 January plus one month is
// 29 February in 2024 and 28 February in 2023. Going back 13 months from January 2024 crosses two
// year boundaries and lands in December 2022.
TEST(DateTimeTest, AddMonthsKeepsTheTimeAndCutsTheDay) {
    const std::tuple<CDateTime, int, const wchar_t*> cases[] = {
        {Make(2024, 1, 31, 10, 11, 12, 0, DateTimeKind::Utc), 1, L"2024-02-29T10:11:12"},
        {Make(2023, 1, 31, 0, 0, 0, 0, DateTimeKind::Utc), 1, L"2023-02-28T00:00:00"},
        {Make(2024, 1, 15, 0, 0, 0, 0, DateTimeKind::Utc), -1, L"2023-12-15T00:00:00"},
        {Make(2024, 1, 15, 0, 0, 0, 0, DateTimeKind::Utc), -12, L"2023-01-15T00:00:00"},
        {Make(2024, 1, 15, 0, 0, 0, 0, DateTimeKind::Utc), -13, L"2022-12-15T00:00:00"},
        {Make(2024, 11, 30, 0, 0, 0, 0, DateTimeKind::Utc), 14, L"2026-01-30T00:00:00"},
    };
    for (const auto& [start, months, expected] : cases) {
        CDateTime value = start;
        // AddMonths returns the new tick count of the date, unlike AddDays and its relatives,
        // which return the amount added.
        const std::int64_t returned = value.AddMonths(months);
        EXPECT_EQ(returned, value.GetTicks());
        EXPECT_EQ(value.ToString(L"s"), expected);
        EXPECT_EQ(value.GetKind(), DateTimeKind::Utc);
    }
    CDateTime value = kSample;
    try {
        // A month count this large is reported against the argument itself, with the value given
        // as text.
        value.AddMonths(120001);
        ADD_FAILURE();
    } catch (const CArgumentOutOfRangeException& e) {
        EXPECT_EQ(e.GetParamName(), L"months");
        EXPECT_EQ(e.GetActualValue(), L"120001");
    }
    CDateTime last = Make(9999, 12, 1, 0, 0, 0, 0, DateTimeKind::Utc);
    try {
        // One month is a valid argument, but it leads to year 10000, so the error names the year
        // instead.
        last.AddMonths(1);
        ADD_FAILURE();
    } catch (const CArgumentException& e) {
        EXPECT_EQ(e.GetParamName(), L"year");
    }
    // A refused addition must leave the date as it was.
    EXPECT_EQ(last.ToString(L"s"), L"9999-12-01T00:00:00");
}

TEST(DateTimeTest, ArithmeticAndComparisons) {
    CDateTime value = kSample;
    // Each of these calls changes the value and returns only the ticks it added, negative when
    // moving back. Together they take 5 March 07:08:09 to 6 March 05:11:13.
    EXPECT_EQ(value.AddDays(1), CDateTime::TicksPerDay);
    EXPECT_EQ(value.AddHours(-2), -2 * CDateTime::TicksPerHour);
    EXPECT_EQ(value.AddMinutes(3), 3 * CDateTime::TicksPerMinute);
    EXPECT_EQ(value.AddSeconds(4), 4 * CDateTime::TicksPerSecond);
    EXPECT_EQ(value.ToString(L"s"), L"2024-03-06T05:11:13");

    // The operators, in contrast to the Add methods, yield a new value and leave the operand
    // alone. The kind passes to the result, and subtracting two dates gives a span.
    const CDateTime local(kSample.GetTicks(), DateTimeKind::Local);
    const CDateTime later = local + CTimeSpan::FromMinutes(90);
    EXPECT_EQ(later.GetKind(), DateTimeKind::Local);
    EXPECT_EQ((later - CTimeSpan::FromMinutes(90)).GetTicks(), local.GetTicks());
    EXPECT_EQ(later - local, CTimeSpan::FromMinutes(90));
    EXPECT_TRUE(local == kSample);  // kinds are not compared
    EXPECT_TRUE(kSample < later);
    EXPECT_TRUE(later >= kSample);
}

// Takes a POSIX zone rule as its parameter, so the same checks run once in each zone.
class DateTimeZoneTest : public ::testing::TestWithParam<const char*> {};

// The round-trip format reads back every kind as the same value and kind, in zones with
// half-hour offsets on both sides of UTC and in and out of daylight saving time.
TEST_P(DateTimeZoneTest, RoundTripOfEveryKind) {
    // The zone must hold for both ToString and ParseExact. A local value is written with its
    // offset and turned back into local time, so a change of zone in between would shift the
    // ticks.
    ScopedTimeZone zone(GetParam());
    // January and July fall on opposite sides of daylight saving, 9999999 is the last tick of a
    // second, and the end of 2038 is beyond what a signed 32-bit count of seconds since 1970 can
    // hold.
    const CDateTime dates[] = {Make(2024, 1, 15, 23, 59, 59, 9999999, DateTimeKind::Unspecified),
                               Make(2024, 7, 1, 12, 0, 0, 5, DateTimeKind::Unspecified),
                               Make(1970, 1, 1, 0, 0, 0, 0, DateTimeKind::Unspecified),
                               Make(2038, 12, 31, 6, 30, 0, 1234567, DateTimeKind::Unspecified)};
    for (const CDateTime& date : dates) {
        for (DateTimeKind kind : {DateTimeKind::Utc, DateTimeKind::Local, DateTimeKind::Unspecified}) {
            // Keeps the ticks and changes only the kind, so the three texts differ in their ending
            // alone.
            const CDateTime value(date.GetTicks(), kind);
            const std::wstring text = value.ToString(L"O");
            const CDateTime back = CDateTime::ParseExact(text.c_str(), L"O");
            EXPECT_EQ(back.GetTicks(), value.GetTicks()) << Narrow(text);
            EXPECT_EQ(back.GetKind(), kind) << Narrow(text);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Zones, DateTimeZoneTest, ::testing::Values(kUtc, kKolkata, kAdelaide, kStJohns));

// The offset has to come from the rules in force on the value's own date, not on the day the test
// runs. Negative half hours are included because -03:30 goes wrong if hours and minutes are split
// with different signs.
TEST(DateTimeTest, LocalOffsetsFollowTheZoneAtTheValuesDate) {
    const std::tuple<const char*, CDateTime, const wchar_t*> cases[] = {
        {kUtc, Make(2024, 3, 5, 7, 8, 9, 0, DateTimeKind::Local), L"2024-03-05T07:08:09.0000000+00:00"},
        {kKolkata, Make(2024, 3, 5, 7, 8, 9, 0, DateTimeKind::Local), L"2024-03-05T07:08:09.0000000+05:30"},
        {kAdelaide, Make(2024, 1, 10, 12, 0, 0, 0, DateTimeKind::Local), L"2024-01-10T12:00:00.0000000+10:30"},
        {kAdelaide, Make(2024, 7, 10, 12, 0, 0, 0, DateTimeKind::Local), L"2024-07-10T12:00:00.0000000+09:30"},
        {kStJohns, Make(2024, 1, 10, 12, 0, 0, 0, DateTimeKind::Local), L"2024-01-10T12:00:00.0000000-03:30"},
        {kStJohns, Make(2024, 7, 10, 12, 0, 0, 0, DateTimeKind::Local), L"2024-07-10T12:00:00.0000000-02:30"},
    };
    for (const auto& [tz, value, text] : cases) {
        // Lives for one pass of the loop, so each case restores TZ before the next one sets it.
        ScopedTimeZone zone(tz);
        EXPECT_EQ(value.ToString(L"O"), text) << tz;
    }
}

TEST(DateTimeTest, UniversalTimeOfLocalValues) {
    ScopedTimeZone zone(kAdelaide);
    const CDateTime winter = Make(2024, 7, 1, 12, 0, 0, 0, DateTimeKind::Local);
    // July is winter in Adelaide: 12:00 less 9:30 is 02:30 UTC.
    EXPECT_EQ(winter.ToUniversalTime().ToString(L"O"), L"2024-07-01T02:30:00.0000000Z");
    // An unspecified value is taken as local time when converted. January has summer time, so
    // 12:00 less 10:30 gives 01:30.
    const CDateTime summer = Make(2024, 1, 1, 12, 0, 0, 0, DateTimeKind::Unspecified);
    EXPECT_EQ(summer.ToUniversalTime().ToString(L"O"), L"2024-01-01T01:30:00.0000000Z");
    // A value that is already UTC passes through without any shift.
    EXPECT_EQ(kSample.ToUniversalTime().GetTicks(), kSample.GetTicks());
    // Early March is still summer time there, so 07:08:09 plus 10:30 is 17:38:09.
    EXPECT_EQ(kSample.ToLocalTime().ToString(L"O"), L"2024-03-05T17:38:09.0123456+10:30");
}

TEST(DateTimeTest, CurrentTimeComesFromThePlatformClock) {
    ScopedTimeZone zone(kKolkata);
    // 2024-03-05 07:08:09.5 UTC.
    const auto instant = std::chrono::system_clock::time_point(std::chrono::seconds(1709622489)) +
                         std::chrono::milliseconds(500);
    // Replaces the platform clock for this scope, so UtcNow and Now read the same instant and
    // their texts can be compared exactly.
    Platform::ScopedClock clock(std::make_shared<Platform::ManualClock>(instant));
    const CDateTime utc = CDateTime::UtcNow();
    EXPECT_EQ(utc.GetKind(), DateTimeKind::Utc);
    EXPECT_EQ(utc.ToString(L"O"), L"2024-03-05T07:08:09.5000000Z");
    // File time counts from 1601, so that offset comes off before the upper 32 bits are taken.
    EXPECT_EQ(utc.ToFileTime().dwHighDateTime, static_cast<KVWin32::DWORD>((utc.GetTicks() - CDateTime::FileTimeOffset) >> 32));
    const CDateTime local = CDateTime::Now();
    EXPECT_EQ(local.GetKind(), DateTimeKind::Local);
    EXPECT_EQ(local.ToString(L"O"), L"2024-03-05T12:38:09.5000000+05:30");
}

TEST(DateTimeParseTest, RoundTripPattern) {
    // Fraction digits are read as a decimal part: .5 is 5,000,000 ticks, not 5.
    const CDateTime half = CDateTime::ParseExact(L"2024-03-05T07:08:09.5Z", L"O");
    EXPECT_EQ(half.GetKind(), DateTimeKind::Utc);
    EXPECT_EQ(half.ToString(L"O"), L"2024-03-05T07:08:09.5000000Z");
    const CDateTime plain = CDateTime::ParseExact(L"2024-03-05T07:08:09.0123456", L"o");
    EXPECT_EQ(plain.GetKind(), DateTimeKind::Unspecified);
    EXPECT_EQ(plain.GetTicks(), kSample.GetTicks());

    // An offset names an instant; it reads as that instant in local time.
    ScopedTimeZone zone(kKolkata);
    // Taking off the +01:00 gives 06:08:09.5 UTC, and adding Kolkata's 5:30 gives 11:38:09.5. The
    // offset in the text is not kept, only the instant.
    const CDateTime offset = CDateTime::ParseExact(L"2024-03-05T07:08:09.5+01:00", L"O");
    EXPECT_EQ(offset.GetKind(), DateTimeKind::Local);
    EXPECT_EQ(offset.ToUniversalTime().ToString(L"O"), L"2024-03-05T06:08:09.5000000Z");
    EXPECT_EQ(offset.ToString(L"O"), L"2024-03-05T11:38:09.5000000+05:30");

    // The fraction is required here and takes one to seven digits, so both a missing one and one
    // of eight digits fail. The offset needs two-digit hours, 15 hours is too much, and nothing
    // may follow the final Z.
    for (const wchar_t* bad : {L"2024-03-05T07:08:09Z", L"2024-03-05T07:08:09.", L"2024-03-05T07:08:09.12345678Z",
                               L"2024-03-05T07:08:09.1+1:00", L"2024-03-05T07:08:09.1+15:00", L"2024-03-05 07:08:09.1",
                               L"2024-03-05T07:08", L"2024-03-05T07:08:09.1ZZ", L"2024-03-05T07:08:09.x"}) {
        EXPECT_THROW(CDateTime::ParseExact(bad, L"O"), CArgumentException) << Narrow(bad);
    }
}

TEST(DateTimeParseTest, PatternsRollFieldsOver) {
    // Fields too large for their unit carry into the next one: 30 February 2023 is two days past
    // the 28th, so 2 March; month 13 is January of the next year; hour 24 is the next midnight.
    // With FFF the fraction may be absent together with its point, and a closing Z is accepted
    // without being in the pattern.
    const std::tuple<const wchar_t*, const wchar_t*, const wchar_t*> cases[] = {
        {L"2023-02-30", L"yyyy-MM-dd", L"2023-03-02T00:00:00"},
        {L"2023-13-01", L"yyyy-MM-dd", L"2024-01-01T00:00:00"},
        {L"2023-12-31 24:00", L"yyyy-MM-dd HH:mm", L"2024-01-01T00:00:00"},
        {L"2024-03-05-T-07-08-09", L"yyyy-MM-dd-T-HH-mm-ss", L"2024-03-05T07:08:09"},
        {L"02/29/2024", L"MM/dd/yyyy", L"2024-02-29T00:00:00"},
        {L"10:20:30", L"HH:mm:ss.FFF", L"0001-01-01T10:20:30"},
        {L"10:20:30.25", L"HH:mm:ss.FFF", L"0001-01-01T10:20:30"},
        {L"2024-03-05Z", L"yyyy-MM-dd", L"2024-03-05T00:00:00"},
    };
    for (const auto& [value, pattern, expected] : cases) {
        EXPECT_EQ(CDateTime::ParseExact(value, pattern).ToString(L"s"), expected) << Narrow(value);
    }
    // A fraction of .25 is 2,500,000 ticks, which the seconds-only format above cannot show.
    EXPECT_EQ(CDateTime::ParseExact(L"10:20:30.25", L"HH:mm:ss.FFF").GetTicks() % CDateTime::TicksPerSecond, 2'500'000);
    EXPECT_EQ(CDateTime::ParseExact(L"2024-03-05Z", L"yyyy-MM-dd").GetKind(), DateTimeKind::Utc);

    // The third column is the parameter blamed. Text that does not fit the pattern is charged to
    // the value, a year of zero to the year, and a pattern that cannot be used to the format.
    // Unlike Z, a numeric offset is refused when the pattern has no place for it. Text that fails
    // the G format also counts against the format.
    const std::tuple<const wchar_t*, const wchar_t*, const wchar_t*> failures[] = {
        {L"10:20:30.2555", L"HH:mm:ss.FFF", L"value"},
        {L"2024-03-0", L"yyyy-MM-dd", L"value"},
        {L"2024-03-05+01:00", L"yyyy-MM-dd", L"value"},
        {L"2024/03/05", L"yyyy-MM-dd", L"value"},
        {L"0000-01-01", L"yyyy-MM-dd", L"year"},
        {L"1.123", L"s.ffffffff", L"format"},
        {L"", L"G", L"format"},
        {L"x", L"Q", L"format"},
    };
    for (const auto& [value, pattern, param] : failures) {
        try {
            CDateTime::ParseExact(value, pattern);
            ADD_FAILURE() << Narrow(value);
        } catch (const CArgumentException& e) {
            EXPECT_EQ(e.GetParamName(), param) << Narrow(value);
        }
    }
    try {
        CDateTime::ParseExact(L"2024/03/05", L"yyyy-MM-dd");
    } catch (const CArgumentException& e) {
        // The message quotes the unread rest of the text, starting where matching stopped: after
        // 2024 the pattern wants a dash and finds "/03/05".
        EXPECT_EQ(e.GetMessage(), L"'/03/05': parameter name: 'value'");
    }
    EXPECT_THROW(CDateTime::ParseExact(nullptr, L"O"), CArgumentNullException);
    EXPECT_THROW(CDateTime::ParseExact(L"x", nullptr), CArgumentNullException);
    EXPECT_THROW(CDateTime::ParseExact(L"x", L""), CArgumentException);
}

TEST(DateTimeParseTest, GeneralFormat) {
    // Without an AM or PM mark the hour is on a 24-hour clock. With one, 12 PM stays 12 and 12 AM
    // becomes 0; the mark may be in lower case. Dashes work as separators in both the date and the
    // time.
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"12/5/2023 1:05:09 PM", L"2023-12-05T13:05:09"},
        {L"12/5/2023 12:05:09 PM", L"2023-12-05T12:05:09"},
        {L"12/5/2023 12:05:09 am", L"2023-12-05T00:05:09"},
        {L"12/05/2023 13:05:09", L"2023-12-05T13:05:09"},
        {L"2/29/2024 10:00:00 AM", L"2024-02-29T10:00:00"},
        {L"12-05-2023 13-05-09", L"2023-12-05T13:05:09"},
    };
    for (const auto& [value, expected] : cases) {
        const CDateTime parsed = CDateTime::ParseExact(value, L"G");
        EXPECT_EQ(parsed.ToString(L"s"), expected) << Narrow(value);
        EXPECT_EQ(parsed.GetKind(), DateTimeKind::Unspecified);
    }
    // The month comes first, the year needs four digits, seconds are required and a space divides
    // date from time.
    for (const wchar_t* bad : {L"2023/12/05 1:05:09", L"12/5/23 1:05:09 PM", L"12/5/2023 1:05", L"12/5/2023T1:05:09",
                               L"12/5/2023 1:05:0x"}) {
        try {
            CDateTime::ParseExact(bad, L"G");
            ADD_FAILURE() << Narrow(bad);
        } catch (const CArgumentException& e) {
            EXPECT_EQ(e.GetParamName(), L"format");
        }
    }
}

TEST(TimeSpanTest, Parse) {
    // A lone number means days, and two parts joined by a colon mean hours and minutes. The minus
    // sign covers the whole span, so "-0:30" is minus thirty minutes even though its hour is zero.
    // 23:59:59 is 86,399 seconds, and the last fraction digit is worth one tick.
    const std::pair<const wchar_t*, std::int64_t> cases[] = {
        {L"1.02:03:04.5", CTimeSpan::TicksPerDay + 2 * CTimeSpan::TicksPerHour + 3 * CTimeSpan::TicksPerMinute +
                              4 * CTimeSpan::TicksPerSecond + 5'000'000},
        {L"-0:30", -30 * CTimeSpan::TicksPerMinute},
        {L"7", 7 * CTimeSpan::TicksPerDay},
        {L" \t23:59:59\r\n", 86'399 * CTimeSpan::TicksPerSecond},
        {L"0:0:0.0000001", 1},
        {L"10675119", 10'675'119 * CTimeSpan::TicksPerDay},
    };
    for (const auto& [text, ticks] : cases) EXPECT_EQ(CTimeSpan::Parse(text).GetTicks(), ticks) << Narrow(text);

    // Each part has its own message. Once a colon is present, hours stop at 23, so a whole day
    // must be written as days. Only one minus sign is taken as the sign of the span: in
    // "--1.00:00" the second stays with the day and puts it out of range.
    const std::pair<const wchar_t*, const wchar_t*> failures[] = {
        {L"24:00", L"Hour out of range"},
        {L"1:2:3:4", L"Invalid format"},
        {L"   ", L"Cannot be empty or whitespace"},
        {L"10675120", L"Day out of range"},
        {L"--1.00:00", L"Day out of range"},
        {L"1.2.3:00", L"Invalid format"},
        {L"0:60", L"Minutes out of range"},
        {L"0:0:60", L"Seconds out of range"},
        {L"0:0:1.2.3", L"Invalid format"},
        {L"0:0:1.12345678", L"Fractional seconds overflow"},
        {L"1:x", L"Invalid integer number string 'x'"},
    };
    for (const auto& [text, message] : failures) {
        try {
            CTimeSpan::Parse(text);
            ADD_FAILURE() << Narrow(text);
        } catch (const CArgumentException& e) {
            EXPECT_EQ(e.GetMessage(), CString::Format(L"'%s': parameter name: 'value'", message)) << Narrow(text);
        }
    }
    EXPECT_THROW(CTimeSpan::Parse(static_cast<const wchar_t*>(nullptr)), CArgumentNullException);
    EXPECT_THROW(CTimeSpan::Parse(L""), CArgumentException);
}

TEST(TimeSpanTest, ValuesAndTheInfiniteSpan) {
    EXPECT_EQ(CTimeSpan::FromMinutes(60).GetTicks(), 36'000'000'000);
    // The product in ticks is far beyond 32 bits, so this fails if the multiplication is done in
    // int.
    EXPECT_EQ(CTimeSpan::FromMinutes(2'000'000).GetTicks(), 1'200'000'000'000'000);
    EXPECT_TRUE(CTimeSpan::Infinite().IsInfinite());
    EXPECT_FALSE(CTimeSpan::FromMinutes(0).IsInfinite());
    // The infinite span reads as -1 milliseconds, so code that treats a span as a length should
    // ask IsInfinite first.
    EXPECT_EQ(CTimeSpan::Infinite().GetTotalMilliseconds(), -1);
    EXPECT_LT(CTimeSpan::FromSeconds(59), CTimeSpan::FromMinutes(1));
    EXPECT_EQ(CTimeSpan::FromMinutes(1).ToDuration(), std::chrono::minutes(1));
    const CTimeSpan latest = CTimeSpan::Parse(L"23:59:59");
    // Both bounds are inclusive: the last second of the day equals its limit and still passes.
    EXPECT_TRUE(latest >= CTimeSpan() && latest <= CTimeSpan::Parse(L"23:59:59"));
}

TEST(DurationTest, IsoText) {
    // Parts that are zero are left out, except that an empty duration still needs one and becomes
    // PT0S. Minutes are not carried into hours, so 90 stays PT90M.
    EXPECT_EQ(CDuration(0, 0).ToString(), L"PT0S");
    EXPECT_EQ(CDuration(1, 0).ToString(), L"PT1M");
    EXPECT_EQ(CDuration(5, 0).ToString(), L"PT5M");
    EXPECT_EQ(CDuration(90, 0).ToString(), L"PT90M");
    EXPECT_EQ(CDuration(1, 30).ToString(), L"PT1M30S");
    EXPECT_EQ(CDuration(0, 1.5).ToString(), L"PT1.5S");
    try {
        CDuration(-1, 0);
        ADD_FAILURE();
    } catch (const CArgumentOutOfRangeException& e) {
        EXPECT_EQ(e.GetParamName(), L"minutes");
        EXPECT_EQ(e.GetActualValue(), L"-1");
    }
    try {
        // The value is reported in its shortest form, "-2.5" without trailing zeros.
        CDuration(0, -2.5);
        ADD_FAILURE();
    } catch (const CArgumentOutOfRangeException& e) {
        EXPECT_EQ(e.GetParamName(), L"seconds");
        EXPECT_EQ(e.GetActualValue(), L"-2.5");
    }
}

}  // namespace
