/*
 * Formats dates and times from picture strings. GetDateFormatW and GetTimeFormatW check their half
 * of the SYSTEMTIME, choose the caller's picture or one from the locale's data, and hand it to
 * Render, which serves both and is told by a flag which letters are fields. Render does no checks
 * of its own: it indexes the name tables with the month and the computed weekday, so validation
 * has to come first.
 */
#include "NativeFramework/KVCore/KVWin32/Nls.h"

#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/SystemSettings.h"
#include "Platform/Windows/System/LastError.h"

namespace KVWin32 {
namespace {

struct LocaleData {
    const wchar_t* shortDate;
    const wchar_t* longDate;
    const wchar_t* time;
    const wchar_t* shortTime;
};

constexpr LocaleData kInvariant{L"MM/dd/yyyy", L"dddd, dd MMMM yyyy", L"HH:mm:ss", L"HH:mm"};
constexpr LocaleData kEnglishUnitedStates{L"M/d/yyyy", L"dddd, MMMM d, yyyy", L"h:mm:ss tt", L"h:mm tt"};

constexpr const wchar_t* kDayNames[] = {L"Sunday",   L"Monday", L"Tuesday", L"Wednesday",
                                        L"Thursday", L"Friday", L"Saturday"};
constexpr const wchar_t* kMonthNames[] = {L"January", L"February", L"March",     L"April",   L"May",      L"June",
                                          L"July",    L"August",   L"September", L"October", L"November", L"December"};

const LocaleData& DataOf(LCID locale) {
    return locale == LOCALE_INVARIANT ? kInvariant : kEnglishUnitedStates;
}

// 2000 and 2024 are leap years, 1900 is not.
bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, as it indexes the table; ValidDate tests the month first and
    // relies on && to stop there.
    return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

bool ValidDate(const SYSTEMTIME& t) {
    return t.wYear >= 1 && t.wYear <= 9999 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
           t.wDay <= DaysInMonth(t.wYear, t.wMonth);
}

bool ValidTime(const SYSTEMTIME& t) {
    return t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 && t.wMilliseconds < 1000;
}

// 0 = Sunday, on the proleptic Gregorian calendar.
int DayOfWeek(int year, int month, int day) {
    static constexpr int kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count as part of the year before, so a leap day takes effect only from
    // March on. For 1 January 2024 the year becomes 2023 and the sum is 2023 + 505 - 20 + 5 + 0 +
    // 1 = 2514, which leaves 1 modulo 7: Monday.
    if (month < 3) year -= 1;
    return (year + year / 4 - year / 100 + year / 400 + kOffsets[month - 1] + day) % 7;
}

void AppendNumber(std::wstring& out, int value, int digits) {
    // The digits are a minimum width, not a limit: 5 with two digits gives "05", 12 with one digit
    // gives "12".
    out += KVCore::CString::Format(L"%0*d", digits, value);
}

// Renders a picture: runs of the letters below are fields, text in single quotes is literal
// ('' is one quote), every other character stands for itself.
std::wstring Render(const wchar_t* picture, const SYSTEMTIME& t, bool date) {
    std::wstring out;
    const std::wstring_view p(picture);
    for (std::size_t i = 0; i < p.size();) {
        const wchar_t c = p[i];
        if (c == L'\'') {
            ++i;
            if (i < p.size() && p[i] == L'\'') {
                out += L'\'';
                ++i;
                continue;
            }
            // Copies quoted text up to the closing quote; a quote that is never closed runs to the
            // end of the picture. Field letters in here are plain text.
            while (i < p.size()) {
                if (p[i] == L'\'') {
                    if (i + 1 < p.size() && p[i + 1] == L'\'') {
                        out += L'\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                out += p[i++];
            }
            continue;
        }
        // The length of a run of one letter selects the form of the field, so the whole run is
        // consumed at once: "d" gives 5, "dd" 05, "ddd" Mon and "dddd" Monday.
        std::size_t run = 1;
        while (i + run < p.size() && p[i + run] == c) ++run;
        const int n = static_cast<int>(run);
        if (date && c == L'd') {
            if (n <= 2) AppendNumber(out, t.wDay, n);
            else if (n == 3) out += std::wstring(kDayNames[DayOfWeek(t.wYear, t.wMonth, t.wDay)]).substr(0, 3);
            else out += kDayNames[DayOfWeek(t.wYear, t.wMonth, t.wDay)];
        } else if (date && c == L'M') {
            if (n <= 2) AppendNumber(out, t.wMonth, n);
            else if (n == 3) out += std::wstring(kMonthNames[t.wMonth - 1]).substr(0, 3);
            else out += kMonthNames[t.wMonth - 1];
        } else if (date && c == L'y') {
            // For the year 2005, "y" gives 5 and "yy" 05. Three letters give the full year without
            // padding, four or more pad it to that width.
            if (n <= 2) AppendNumber(out, t.wYear % 100, n);
            else AppendNumber(out, t.wYear, n == 3 ? 1 : n);
        } else if (date && c == L'g') {
            out += L"A.D.";
        } else if (!date && c == L'h') {
            // The twelve-hour clock has no zero: hours 0 and 12 both show as 12, and 13 shows as
            // 1.
            const int hour = t.wHour % 12 == 0 ? 12 : t.wHour % 12;
            AppendNumber(out, hour, n >= 2 ? 2 : 1);
        } else if (!date && c == L'H') {
            AppendNumber(out, t.wHour, n >= 2 ? 2 : 1);
        } else if (!date && c == L'm') {
            AppendNumber(out, t.wMinute, n >= 2 ? 2 : 1);
        } else if (!date && c == L's') {
            AppendNumber(out, t.wSecond, n >= 2 ? 2 : 1);
        } else if (!date && c == L't') {
            const wchar_t* designator = t.wHour < 12 ? L"AM" : L"PM";
            out += n == 1 ? std::wstring(designator, 1) : std::wstring(designator);
        } else {
            // Letters of the other kind land here too, so an "H" in a date picture or a "d" in a
            // time picture is copied as it stands.
            out.append(run, c);
        }
        i += run;
    }
    return out;
}

}  // namespace

std::optional<std::wstring> GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME& time, const wchar_t* picture) {
    // Only the date fields are checked; the time of day may hold anything. GetTimeFormatW likewise
    // ignores the date.
    if (!ValidDate(time)) {
        Platform::SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    // The flags only choose between the locale's own pictures and have no effect when the caller
    // passes one.
    if (picture == nullptr) picture = (flags & DATE_LONGDATE) ? DataOf(locale).longDate : DataOf(locale).shortDate;
    return Render(picture, time, true);
}

std::optional<std::wstring> GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME& time, const wchar_t* picture) {
    if (!ValidTime(time)) {
        Platform::SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    if (picture == nullptr) picture = (flags & TIME_NOSECONDS) ? DataOf(locale).shortTime : DataOf(locale).time;
    return Render(picture, time, false);
}

LCID GetThreadLocale() {
    // The settings are read on each call, with no state kept per thread; when they cannot be read,
    // the default SystemSettings language is returned.
    const std::optional<SystemSettings> settings = ReadSystemSettings();
    return settings ? settings->language : SystemSettings().language;
}

}  // namespace KVWin32
