/*
 * Runs mailslots through their public calls within one process: a test creates a slot, writes to
 * it by name, then checks the size query, the reads and the error codes. The order of the steps
 * carries the meaning, since a message left by one call is what the next one looks at. Only
 * synchronous reads are made here, with a null OVERLAPPED.
 */
#include <gtest/gtest.h>

#include <string>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/Ipc/Mailslot.h"

namespace {

using namespace Platform;

class MailslotStandInTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the tests do not share this object.
    Orvena::Testing::ScopedPlatformRoot m_root;
};

TEST_F(MailslotStandInTest, SynchronousReadsSizesAndTimeOuts) {
    HANDLE slot = CreateMailslotW(L"\\\\.\\mailslot\\sync", 0, 0, nullptr);
    ASSERT_NE(slot, INVALID_HANDLE_VALUE);
    DWORD next = 0;
    DWORD count = 0;
    ASSERT_TRUE(GetMailslotInfo(slot, nullptr, &next, &count, nullptr));
    EXPECT_EQ(next, MAILSLOT_NO_MESSAGE);
    EXPECT_EQ(count, 0u);

    char buffer[8] = {};
    DWORD read = 0;
    EXPECT_FALSE(ReadMailslot(slot, buffer, sizeof(buffer), &read, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<std::uint32_t>(ERROR_SEM_TIMEOUT)) << "time-out 0 answers at once";

    const std::string message = "twelve bytes";
    // The name differs from the created one in case only, so delivery shows that case is ignored.
    ASSERT_TRUE(WriteMailslotW(L"\\\\.\\MAILSLOT\\Sync", message.data(), static_cast<DWORD>(message.size())));
    ASSERT_TRUE(GetMailslotInfo(slot, nullptr, &next, &count, nullptr));
    EXPECT_EQ(next, 12u);
    // The 12 bytes do not fit the 8-byte buffer; the larger read below then gets the same message
    // whole.
    EXPECT_FALSE(ReadMailslot(slot, buffer, sizeof(buffer), &read, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<std::uint32_t>(ERROR_INSUFFICIENT_BUFFER)) << "the message stays";
    char large[32] = {};
    ASSERT_TRUE(ReadMailslot(slot, large, sizeof(large), &read, nullptr));
    EXPECT_EQ(std::string(large, read), message);
    ASSERT_TRUE(CloseHandle(slot));

    EXPECT_FALSE(WriteMailslotW(L"\\\\.\\mailslot\\sync", "x", 1));
    EXPECT_EQ(GetLastError(), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST_F(MailslotStandInTest, NamesAndLongNames) {
    EXPECT_EQ(CreateMailslotW(L"\\\\server\\mailslot\\x", 0, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<std::uint32_t>(ERROR_INVALID_NAME));
    // After the prefix this makes 17 + 80 + 4 = 101 characters, well over the 48-byte file name
    // limit, and includes a backslash.
    const std::wstring longName = L"\\\\.\\mailslot\\KVPatchStatusIPC_" + std::wstring(80, L'a') + L"\\sub";
    HANDLE slot = CreateMailslotW(longName.c_str(), 0, MAILSLOT_WAIT_FOREVER, nullptr);
    ASSERT_NE(slot, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateMailslotW(longName.c_str(), 0, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<std::uint32_t>(ERROR_ALREADY_EXISTS));
    ASSERT_TRUE(WriteMailslotW(longName.c_str(), "", 0));
    // Starts at 1 so that the 0 expected below must come from the call.
    DWORD next = 1;
    ASSERT_TRUE(GetMailslotInfo(slot, nullptr, &next, nullptr, nullptr));
    EXPECT_EQ(next, 0u) << "an empty message is a message";
    CloseHandle(slot);
}

}  // namespace
