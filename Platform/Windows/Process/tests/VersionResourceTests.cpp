/*
 * Builds small PE images around a version resource, writes each as C:\setup.exe and reads it back
 * through the version calls. ReadBlock makes the size and read calls, and the tests then ask
 * VerQueryValueW for the root block. Damaged resources must fail at one of two points: the size
 * call or the query.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Platform/TestSupport/PeFixture.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Process/VersionResource.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WinError.h"

namespace {

using Orvena::Testing::TinyPe;
using Orvena::Testing::VersionBlock;

// Overwrites the block's first two 16-bit fields, low byte first: its whole length and the length
// of its value. A length of 92 is written as 0x5C, 0x00. The block must hold at least four bytes.
std::string WithLength(std::string block, std::uint16_t length, std::uint16_t valueLength = 52) {
    block[0] = static_cast<char>(length);
    block[1] = static_cast<char>(length >> 8);
    block[2] = static_cast<char>(valueLength);
    block[3] = static_cast<char>(valueLength >> 8);
    return block;
}

class VersionResourceTest : public ::testing::Test {
protected:
    // The version block as the calls hand it out, in a buffer of exactly the announced size
    // (so that a read past it is caught); no value when GetFileVersionInfoSizeW refuses.
    std::optional<std::vector<std::uint8_t>> ReadBlock(const std::string& image, Platform::DWORD& error) {
        Orvena::Testing::WriteFile(m_root.Path() / "drive_c" / "setup.exe", image);
        // Clears the error so that one left by an earlier case is not taken for this one's.
        Platform::SetLastError(0);
        const Platform::DWORD size = Platform::GetFileVersionInfoSizeW(L"C:\\setup.exe", nullptr);
        error = Platform::GetLastError();
        if (size == 0) return std::nullopt;
        std::vector<std::uint8_t> block(size);
        EXPECT_TRUE(Platform::GetFileVersionInfoW(L"C:\\setup.exe", 0, size, block.data()));
        return block;
    }

    // Each test gets a fresh root; within a test, ReadBlock writes over the same setup.exe.
    Orvena::Testing::ScopedPlatformRoot m_root;
};

TEST_F(VersionResourceTest, FixedInfoOfAWellFormedResource) {
    Platform::DWORD error = 0;
    auto block = ReadBlock(TinyPe(Orvena::Testing::kRtVersion, VersionBlock(10, 0, 19041, 1)), error);
    ASSERT_TRUE(block);
    void* value = nullptr;
    Platform::UINT length = 0;
    ASSERT_TRUE(Platform::VerQueryValueW(block->data(), L"\\", &value, &length));
    ASSERT_EQ(length, sizeof(Platform::VS_FIXEDFILEINFO));
    Platform::VS_FIXEDFILEINFO info{};
    // Copied out because the value points into a plain byte buffer.
    std::memcpy(&info, value, sizeof(info));
    // Each half packs two numbers, the first in the high word: 10.0 gives 0x000A0000 and 19041.1
    // gives 0x4A610001.
    EXPECT_EQ(info.dwFileVersionMS, (10u << 16) | 0u);
    EXPECT_EQ(info.dwFileVersionLS, (19041u << 16) | 1u);
}

// Resources cut short or lying about their length, as a crafted download carries them: the
// calls never read outside the resource and answer "no version".
TEST_F(VersionResourceTest, MalformedResourcesHaveNoVersion) {
    const std::string good = VersionBlock(1, 2, 3, 4);
    struct Case {
        const char* name;
        std::string resource;
        bool refusedBySize;  // GetFileVersionInfoSizeW answers 0 with ERROR_RESOURCE_DATA_NOT_FOUND
    };
    // The fixed info takes 52 bytes from offset 40, so a sound block needs 92: a length of 60
    // leaves only 20 for it. Cases marked false pass the size call and must be turned down by
    // VerQueryValueW.
    const Case cases[] = {
        {"empty", "", true},
        {"only a length", good.substr(0, 2), true},
        {"header without key", good.substr(0, 6), true},
        {"header longer than the resource", good.substr(0, 60), true},
        {"length below the header", WithLength(good, 4), true},
        {"length without room for the fixed info", WithLength(good, 60), false},
        {"value length too small", WithLength(good, 92, 20), false},
        {"wrong key", [&] { std::string b = good; b[8] = 'X'; return b; }(), false},
        {"wrong signature", [&] { std::string b = good; b[40] = 0; return b; }(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Platform::DWORD error = 0;
        const auto block = ReadBlock(TinyPe(Orvena::Testing::kRtVersion, c.resource), error);
        if (c.refusedBySize) {
            EXPECT_FALSE(block);
            EXPECT_EQ(error, static_cast<Platform::DWORD>(Platform::ERROR_RESOURCE_DATA_NOT_FOUND));
            continue;
        }
        ASSERT_TRUE(block);
        void* value = nullptr;
        Platform::UINT length = 0;
        EXPECT_FALSE(Platform::VerQueryValueW(block->data(), L"\\", &value, &length));
    }
}

}  // namespace
