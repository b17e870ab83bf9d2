#include <gtest/gtest.h>

#include "Platform/Windows/Process/ExitStatus.h"

namespace {

TEST(ExitStatusTest, FailuresNeverReadAsSuccess) {
    struct Case {
        std::int64_t code;
        int status;
    };
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{-1, 255}, Case{255, 255}, Case{1063, 1063 & 0xFF},
                          Case{1603, 1603 & 0xFF}, Case{3010, 3010 & 0xFF}, Case{1280, 1}, Case{256, 1},
                          Case{static_cast<std::int64_t>(0x80070005), 5}, Case{0x80000000LL, 1}}) {
        EXPECT_EQ(Platform::ToExitStatus(c.code), c.status) << c.code;
    }
}

}  // namespace
