#include <gtest/gtest.h>

#include <thread>

#include "Platform/Windows/System/Clock.h"

namespace {

using namespace std::chrono_literals;

TEST(ClockTest, ManualClockMovesOnlyWhenAdvanced) {
    auto clock = std::make_shared<Platform::ManualClock>();
    Platform::ScopedClock scoped(clock);
    auto wall = Platform::GetClock().Now();
    auto steady = Platform::GetClock().SteadyNow();
    clock->Advance(16 * 24h);
    EXPECT_EQ(Platform::GetClock().Now() - wall, 16 * 24h);
    EXPECT_EQ(Platform::GetClock().SteadyNow() - steady, 16 * 24h);
}

TEST(ClockTest, SleepOnManualClockEndsWhenTimeIsAdvanced) {
    auto clock = std::make_shared<Platform::ManualClock>();
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        clock->SleepFor(30s);
        woke = true;
    });
    EXPECT_TRUE(clock->WaitForSleepers(1));
    EXPECT_FALSE(woke);
    clock->Advance(29s);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(woke);
    clock->Advance(1s);
    sleeper.join();
    EXPECT_TRUE(woke);
}

TEST(ClockTest, StopEndsASleepAtOnce) {
    for (std::shared_ptr<Platform::Clock> clock :
         {std::shared_ptr<Platform::Clock>(std::make_shared<Platform::SystemClock>()),
          std::shared_ptr<Platform::Clock>(std::make_shared<Platform::ManualClock>())}) {
        std::stop_source stop;
        bool completed = true;
        std::thread sleeper([&] { completed = clock->SleepFor(1h, stop.get_token()); });
        if (auto manual = std::dynamic_pointer_cast<Platform::ManualClock>(clock)) {
            EXPECT_TRUE(manual->WaitForSleepers(1));
        } else {
            std::this_thread::sleep_for(10ms);
        }
        stop.request_stop();
        sleeper.join();
        EXPECT_FALSE(completed);
    }
}

TEST(ClockTest, AutoAdvanceRunsSleepsThroughAtOnce) {
    auto clock = std::make_shared<Platform::ManualClock>();
    clock->SetAutoAdvance(true);
    auto before = clock->Now();
    EXPECT_TRUE(clock->SleepFor(5s));
    EXPECT_EQ(clock->Now() - before, 5s);
}

TEST(ClockTest, WaitForSeesThePredicateOrTheTimeout) {
    auto clock = std::make_shared<Platform::ManualClock>();
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;
    std::thread notifier([&] {
        std::this_thread::sleep_for(10ms);
        std::lock_guard<std::mutex> guard(mutex);
        ready = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(clock->WaitFor(cv, lock, 1h, [&] { return ready; }));
    }
    notifier.join();

    std::thread advancer([&] {
        std::this_thread::sleep_for(10ms);
        clock->Advance(2s);
    });
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_FALSE(clock->WaitFor(cv, lock, 2s, [] { return false; }));
    advancer.join();
}

}  // namespace
