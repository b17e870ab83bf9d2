/*
 * Tests the remote time-of-day and share calls against a temporary platform root, in which a
 * machine is a folder under unc and a drive is a folder such as D$ inside it. The time tests fix
 * the clock and write each machine's zone as a timezone file, then compare the fields returned.
 * The share test takes one share through adding, listing, reaching a file and deletion, and
 * finishes with the requests that must be refused.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/NetApi/NetApi.h"
#include "Platform/Windows/System/Clock.h"

namespace {

using namespace Platform;
using Orvena::Testing::ScopedPlatformRoot;
using Orvena::Testing::WriteFile;

// 2025-03-09 05:29:30.250 UTC: half a minute before daylight saving time starts in
// Newfoundland (3:30 behind UTC) at 2:00 local time.
const auto kInstant = std::chrono::system_clock::time_point(std::chrono::milliseconds(1741498170250LL));

// The clock is fixed at kInstant for each test. The members' order matters: scopedClock is built
// from clock, so it has to be declared after it.
class NetRemoteTodTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(root.Path() / "unc" / "srv"); }
    TIME_OF_DAY_INFO Read(const wchar_t* server) {
        BYTE* buffer = nullptr;
        EXPECT_EQ(NetRemoteTOD(server, &buffer), NERR_Success);
        // Copied out before the buffer is freed, so the returned value does not depend on memory
        // the call allocated.
        TIME_OF_DAY_INFO info = *reinterpret_cast<TIME_OF_DAY_INFO*>(buffer);
        EXPECT_EQ(NetApiBufferFree(buffer), NERR_Success);
        EXPECT_EQ(NetApiBufferFree(buffer), static_cast<NET_API_STATUS>(ERROR_INVALID_PARAMETER));  // only once
        return info;
    }

    ScopedPlatformRoot root;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kInstant);
    ScopedClock scopedClock{clock};
};

TEST_F(NetRemoteTodTest, FieldsAreUtcAndTheZoneIsMinutesWest) {
    WriteFile(root.Path() / "machine" / "timezone", "UTC0\n");
    const TIME_OF_DAY_INFO info = Read(nullptr);
    EXPECT_EQ(info.tod_year, 2025u);
    EXPECT_EQ(info.tod_month, 3u);
    EXPECT_EQ(info.tod_day, 9u);
    EXPECT_EQ(info.tod_hours, 5u);
    EXPECT_EQ(info.tod_mins, 29u);
    EXPECT_EQ(info.tod_secs, 30u);
    // Hundredths of a second: the instant's 250 ms divided by 10.
    EXPECT_EQ(info.tod_hunds, 25u);
    EXPECT_EQ(info.tod_weekday, 0u);  // a Sunday
    EXPECT_EQ(info.tod_elapsedt, 1741498170u);
    EXPECT_EQ(info.tod_timezone, 0);
}

TEST_F(NetRemoteTodTest, EachMachineAnswersWithItsOwnZoneAtThatInstant) {
    // M3.2.0 is the second Sunday of March, which is 9 March in 2025. With no time given the
    // change comes at 2:00, and NDT without an offset is one hour ahead of NST.
    const std::string newfoundland = "NST3:30NDT,M3.2.0,M11.1.0";
    WriteFile(root.Path() / "machine" / "timezone", "IST-5:30\n");
    WriteFile(root.Path() / "unc" / "srv" / "machine" / "timezone", newfoundland + "\n");
    // POSIX zone strings count west as positive, as this field does: IST-5:30 gives -(5 * 60 + 30)
    // = -330. The empty server name reads the local machine's file.
    EXPECT_EQ(Read(L"").tod_timezone, -330);
    // 3 * 60 + 30 = 210 minutes west, as local time is still 1:59:30, standard time.
    EXPECT_EQ(Read(L"\\\\srv").tod_timezone, 210);
    clock->Advance(std::chrono::minutes(1));  // past 2:00 local: daylight saving time
    EXPECT_EQ(Read(L"srv").tod_timezone, 150);

    // Starts as a non-null value, so that the null check below proves the failing call cleared it.
    BYTE* buffer = reinterpret_cast<BYTE*>(1);
    EXPECT_EQ(NetRemoteTOD(L"\\\\unknown", &buffer), static_cast<NET_API_STATUS>(ERROR_BAD_NETPATH));
    EXPECT_EQ(buffer, nullptr);
}

struct ShareRow {
    std::wstring name;
    std::wstring path;
    std::wstring remark;
};

// Lists a server's shares as rows that own their text, since the buffer is freed before returning.
// A level other than 2 is read as SHARE_INFO_502, so pass only 2 or 502.
std::vector<ShareRow> Shares(const wchar_t* server, DWORD level) {
    BYTE* buffer = nullptr;
    DWORD read = 0;
    DWORD total = 0;
    EXPECT_EQ(NetShareEnum(server, level, &buffer, MAX_PREFERRED_LENGTH, &read, &total, nullptr), NERR_Success);
    EXPECT_EQ(read, total);
    std::vector<ShareRow> rows;
    for (DWORD i = 0; i < read; ++i) {
        if (level == 2) {
            const auto& info = reinterpret_cast<SHARE_INFO_2*>(buffer)[i];
            rows.push_back({info.shi2_netname, info.shi2_path, info.shi2_remark});
        } else {
            const auto& info = reinterpret_cast<SHARE_INFO_502*>(buffer)[i];
            rows.push_back({info.shi502_netname, info.shi502_path, info.shi502_remark});
        }
    }
    NetApiBufferFree(buffer);
    return rows;
}

TEST(NetShareTest, SharesAreAddedEnumeratedAndDeleted) {
    ScopedPlatformRoot root;
    const auto srv = root.Path() / "unc" / "srv";
    std::filesystem::create_directories(srv / "C$");
    WriteFile(srv / "D$" / "x" / "file.txt", "on D");

    std::vector<ShareRow> rows = Shares(L"\\\\srv", 2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, L"C$");
    EXPECT_EQ(rows[0].path, L"C:\\");
    EXPECT_EQ(rows[1].path, L"D:\\");

    SHARE_INFO_502 info{};
    // The structure holds bare pointers into these strings, so they must outlive each call that
    // takes info.
    std::wstring name = L"temp-share";
    // The folder on disk is a lower-case x: the share must find it whatever the case, and still
    // list the path as it was given.
    std::wstring path = L"D:\\X";
    std::wstring remark = L"a temporary share";
    info.shi502_netname = name.data();
    info.shi502_path = path.data();
    info.shi502_remark = remark.data();
    ASSERT_EQ(NetShareAdd(L"srv", 502, reinterpret_cast<BYTE*>(&info), nullptr), NERR_Success);
    EXPECT_EQ(Orvena::Testing::ReadFile(srv / "temp-share" / "file.txt"), "on D");  // \\srv\temp-share reaches D:\x
    EXPECT_EQ(NetShareAdd(L"srv", 502, reinterpret_cast<BYTE*>(&info), nullptr), NERR_DuplicateShare);
    rows = Shares(L"srv", 502);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].name, L"temp-share");
    EXPECT_EQ(rows[2].path, L"D:\\X");
    EXPECT_EQ(rows[2].remark, L"a temporary share");

    EXPECT_EQ(NetShareDel(L"srv", L"TEMP-SHARE", 0), NERR_Success);
    EXPECT_FALSE(std::filesystem::exists(srv / "temp-share"));
    EXPECT_TRUE(std::filesystem::exists(srv / "D$" / "x" / "file.txt"));  // what it reached stays
    EXPECT_EQ(NetShareDel(L"srv", L"temp-share", 0), NERR_NetNameNotFound);
    EXPECT_EQ(Shares(L"srv", 2).size(), 2u);

    // Assigning may move the string's storage, so the pointer in info is set again. The share's
    // name is free by now, so a refusal can only concern the path.
    path = L"E:\\missing";
    info.shi502_path = path.data();
    EXPECT_EQ(NetShareAdd(L"srv", 502, reinterpret_cast<BYTE*>(&info), nullptr), NERR_UnknownDevDir);
    path = L"D:\\..\\..\\..";
    info.shi502_path = path.data();
    EXPECT_EQ(NetShareAdd(L"srv", 502, reinterpret_cast<BYTE*>(&info), nullptr), NERR_UnknownDevDir);
    // The path is still the refused one, so this also shows that an unknown server is reported
    // ahead of a bad path.
    EXPECT_EQ(NetShareAdd(L"nowhere", 502, reinterpret_cast<BYTE*>(&info), nullptr), static_cast<NET_API_STATUS>(ERROR_BAD_NETPATH));
}

}  // namespace
