#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstddef>

#include "Platform/AgentCommon/Http/HttpServerImpl.h"

namespace Orvena::Common::IO::HTTP {
namespace {

// The door's room is what is left of half the descriptors the process may open once whole heads
// being judged and connections answered (16), the slots asked for (64) and their line (64) have theirs, less the
// server's own 8: 360 places at the usual limit of 1,024 descriptors, never more than 1,024; at a
// limit too low for them, the slots are fewer.
TEST(HttpServerLimitsTest, TheDoorsRoomIsSizedFromTheDescriptorLimit) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    struct Case {
        rlim_t descriptors;
        std::size_t doorPlaces;
        std::size_t slots;
    };
    const Case cases[] = {
        {1024, 360, 64},
        {1025, 360, 64},
        {1026, 361, 64},
        {2400, 1024, 64},
        {64, 11, 5},
    };
    ASSERT_GE(own.rlim_max, 2400u) << "the largest case needs a hard limit of 2,400 descriptors";
    for (const auto& test : cases) {
        rlimit lowered = own;
        lowered.rlim_cur = test.descriptors;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        const auto limits = Detail::LimitsOf(64, 16, 0);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
        EXPECT_EQ(limits.doorPlaces, test.doorPlaces) << test.descriptors << " descriptors";
        EXPECT_EQ(limits.slots, test.slots) << test.descriptors << " descriptors";
    }
    // Told its room, the door has it whatever the limit.
    EXPECT_EQ(Detail::LimitsOf(64, 16, 8).doorPlaces, 8u);
}

}  // namespace
}  // namespace Orvena::Common::IO::HTTP
