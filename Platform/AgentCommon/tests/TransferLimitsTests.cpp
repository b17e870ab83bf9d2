#include "Platform/AgentCommon/TransferLimits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/Windows/System/Clock.h"

namespace {

using namespace std::chrono_literals;
using Orvena::Common::TransferLimits::kLeastReal;
using Orvena::Common::TransferLimits::kMinimumBytesPerSecond;
using Orvena::Common::TransferLimits::MinimumRate;

// The minimum rate judges a transfer by its average since its start, from the end of its first
// window: a server whose pace averages above the minimum goes on however it spreads its bytes;
// one that averages below it is ended, a steady trickle as soon as the first window closes. Each
// case is a pace (the bytes received by each second on the agent's clock) run for half an hour.
TEST(MinimumRateTest, TheAverageSinceTheStartDecidesNotEachWindow) {
    struct Case {
        const char* name;
        std::function<std::uint64_t(std::uint64_t second)> receivedBy;
        // The second at which it is ended, within a second; none when it runs the whole half hour.
        std::optional<std::uint64_t> endedAt;
    };
    const std::vector<Case> cases = {
        {"steady 900 B/s", [](std::uint64_t s) { return 900 * s; }, 60},
        {"steady 1,200 B/s", [](std::uint64_t s) { return 1200 * s; }, std::nullopt},
        {"exactly the minimum", [](std::uint64_t s) { return kMinimumBytesPerSecond * s; }, std::nullopt},
        // 11,000 bytes at once every 10 s: 1,100 B/s on average, nothing at all most seconds.
        {"bursts averaging 1,100 B/s", [](std::uint64_t s) { return 11'000 * (s / 10 + 1); }, std::nullopt},
        // 60,000 bytes at once every 55 s (1,091 B/s): windows of 60 s that hold one burst only
        // moved less than the minimum, though the transfer as a whole did not.
        {"bursts of 60,000 bytes every 55 s", [](std::uint64_t s) { return 60'000 * (s / 55 + 1); }, std::nullopt},
        // A good start buys time, not forever: 2,000 B/s for 5 minutes, then 100 B/s, falls below
        // the average at 600,000 + 100 (t - 300) < 1024 t, t = 617 s.
        {"a good start, then a trickle",
         [](std::uint64_t s) { return s <= 300 ? 2000 * s : 600'000 + 100 * (s - 300); }, 617},
        {"nothing after the first bytes", [](std::uint64_t) { return std::uint64_t{10}; }, 60},
    };
    auto clock = std::make_shared<Platform::ManualClock>();
    Platform::ScopedClock installed(clock);
    std::vector<MinimumRate> rates(cases.size());
    // However far the agent's clock runs, the rate judges nothing before this much real time.
    std::this_thread::sleep_for(kLeastReal);
    std::vector<std::optional<std::uint64_t>> ended(cases.size());
    constexpr std::uint64_t kHalfHour = 1800;
    for (std::uint64_t second = 1; second <= kHalfHour; ++second) {
        clock->Advance(1s);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (ended[i]) continue;
            if (rates[i].Below(cases[i].receivedBy(second))) ended[i] = second;
        }
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (!cases[i].endedAt) {
            EXPECT_FALSE(ended[i]) << "ended at " << *ended[i] << " s";
            continue;
        }
        ASSERT_TRUE(ended[i]) << "ran the whole half hour";
        EXPECT_GE(*ended[i] + 1, *cases[i].endedAt);
        EXPECT_LE(*ended[i], *cases[i].endedAt + 1);
        // The line that ends it says how much in how long: the whole transfer's.
        EXPECT_EQ(rates[i].Seconds(), *ended[i]);
        EXPECT_EQ(rates[i].Moved(), cases[i].receivedBy(*ended[i]));
    }
}

}  // namespace
