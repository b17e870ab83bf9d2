/*
 * Checks the conversion between FILETIME and the packed DOS date and time in both directions, and
 * its refusal of times outside the format's range. Inputs are Unix seconds, turned into
 * 100-nanosecond ticks by one helper.
 */
#include <gtest/gtest.h>

#include "Platform/Windows/Files/DosDateTime.h"
#include "Platform/Windows/Files/FileApi.h"

namespace {

using namespace Platform;

FILETIME FromUnixSeconds(std::int64_t seconds) {
    return TicksToFileTime(kFileTimeUnixEpoch + static_cast<ULONGLONG>(seconds) * 10'000'000ULL);
}

TEST(DosDateTimeTest, PacksDateAndTimeInTwoSecondSteps) {
    struct Case {
        std::int64_t unixSeconds;
        WORD date;
        WORD time;
    };
    // In the second case the date is (2023 - 1980) << 9 | 11 << 5 | 14 = 0x576E, and the time is
    // 22 << 11 | 13 << 5 | 20 / 2 = 0xB1AA.
    const Case cases[] = {
        {315532800, 0x0021, 0x0000},   // 1980-01-01 00:00:00, the first day the format holds
        {1700000001, 0x576E, 0xB1AA},  // 2023-11-14 22:13:21 -> seconds rounded down to 20
        {951782400, 0x285D, 0x0000},   // 2000-02-29
    };
    for (const auto& c : cases) {
        const FILETIME time = FromUnixSeconds(c.unixSeconds);
        WORD date = 0;
        WORD dosTime = 0;
        ASSERT_TRUE(FileTimeToDosDateTime(&time, &date, &dosTime)) << c.unixSeconds;
        EXPECT_EQ(date, c.date) << c.unixSeconds;
        EXPECT_EQ(dosTime, c.time) << c.unixSeconds;
        FILETIME back{};
        ASSERT_TRUE(DosDateTimeToFileTime(date, dosTime, &back));
        // The odd second is lost on the way back: 1700000001 returns as 1700000000.
        EXPECT_EQ(FileTimeToTicks(back), FileTimeToTicks(FromUnixSeconds(c.unixSeconds - c.unixSeconds % 2)));
    }
}

TEST(DosDateTimeTest, RefusesTimesTheFormatCannotHold) {
    WORD date = 0;
    WORD time = 0;
    // One second before the first day the format holds.
    const FILETIME before1980 = FromUnixSeconds(315532799);
    SetLastError(0);
    EXPECT_FALSE(FileTimeToDosDateTime(&before1980, &date, &time));
    EXPECT_EQ(GetLastError(), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
    const FILETIME after2107 = FromUnixSeconds(4354819200);  // 2108-01-01
    EXPECT_FALSE(FileTimeToDosDateTime(&after2107, &date, &time));
    FILETIME out{};
    EXPECT_FALSE(DosDateTimeToFileTime(0x0000, 0x0000, &out)) << "month 0 is no date";
}

}  // namespace
