#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstddef>

#include "Platform/AgentCommon/Http/HttpServerImpl.h"

namespace Orvena::Common::IO::HTTP {
namespace {

// The door's room is what is left of half the descriptors the process may open once whole heads
// being judged and connections answered (16), the slots asked for (64) and their line (64) have
// theirs, less the server's own 4 and the room of those giving way (an eighth of the half, from 4
// to 64): 300 places at the usual limit of 1,024 descriptors, never more than 1,024; at a limit
// too low for them, the slots are fewer.
TEST(HttpServerLimitsTest, TheDoorsRoomIsSizedFromTheDescriptorLimit) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    struct Case {
        rlim_t descriptors;
        std::size_t doorPlaces;
        std::size_t slots;
        std::size_t takingRoom;
    };
    const Case cases[] = {
        {1024, 300, 64, 64},
        {1025, 300, 64, 64},
        {1026, 301, 64, 64},
        {2470, 1023, 64, 64},
        {2472, 1024, 64, 64},
        {600, 123, 60, 37},
        {64, 11, 5, 4},
    };
    ASSERT_GE(own.rlim_max, 2472u) << "the largest case needs a hard limit of 2,472 descriptors";
    for (const auto& test : cases) {
        rlimit lowered = own;
        lowered.rlim_cur = test.descriptors;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        const auto limits = Detail::LimitsOf(64, 16, 0);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
        EXPECT_EQ(limits.doorPlaces, test.doorPlaces) << test.descriptors << " descriptors";
        EXPECT_EQ(limits.slots, test.slots) << test.descriptors << " descriptors";
        EXPECT_EQ(limits.takingRoom, test.takingRoom) << test.descriptors << " descriptors";
        // Within the server's half, its own 4 beside them.
        EXPECT_LE(limits.doorPlaces + limits.wholeHeadShare + 2 * limits.slots + limits.takingRoom + 4,
                  test.descriptors / 2)
            << test.descriptors << " descriptors";
    }
    // Told its room, the door has it whatever the limit.
    EXPECT_EQ(Detail::LimitsOf(64, 16, 8).doorPlaces, 8u);
}

}  // namespace
}  // namespace Orvena::Common::IO::HTTP
