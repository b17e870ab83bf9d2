/*
 * Exercises the platform's clocks in two groups: manual clocks that the test moves by hand, and
 * fast clocks whose speed comes from a setting under the platform root. In the first group a real
 * thread enters a sleep or a wait, and another thread moves the time or requests a stop to release
 * it. In the second the setting has to be written before the clock is requested, since it decides
 * whether there is a fast clock at all. Real time serves only for short pauses and upper bounds.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Platform/TestSupport/TestSupport.h"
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
    // The sleeper has to be inside SleepFor before the time moves. An Advance that came earlier
    // would not count towards its 30 s, and the join below would wait forever.
    EXPECT_TRUE(clock->WaitForSleepers(1));
    EXPECT_FALSE(woke);
    clock->Advance(29s);
    // A real pause gives a sleeper released too early, at 29 of its 30 s, the time to set the
    // flag.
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
        // Starts as true so that only a false result from SleepFor can pass. The join orders the
        // thread's write before the read, so a plain bool is enough.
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
        // Nobody advances this clock during the hour, so only the predicate can end the wait with
        // true.
        EXPECT_TRUE(clock->WaitFor(cv, lock, 1h, [&] { return ready; }));
    }
    notifier.join();

    std::thread advancer([&] {
        std::this_thread::sleep_for(10ms);
        clock->Advance(2s);
    });
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate can't become true here, so the wait ends through the two seconds the other
    // thread adds.
    EXPECT_FALSE(clock->WaitFor(cv, lock, 2s, [] { return false; }));
    advancer.join();
}

}  // namespace

namespace {

TEST(MachineClockTest, TheSettingNamesAWholeSpeedInItsRange) {
    struct Case {
        const char* content;  // nullptr: no file
        bool fast;
    };
    // The accepted speeds run from 2 to 10000, so 10001 is just outside. A speed of 1 gives no
    // fast clock either, and a trailing newline is allowed.
    for (const Case& c : {Case{nullptr, false}, Case{"1", false}, Case{"abc", false}, Case{"-5", false},
                          Case{"10001", false}, Case{"2", true}, Case{"60\n", true}, Case{"10000", true}}) {
        Orvena::Testing::ScopedPlatformRoot root;
        if (c.content != nullptr) Orvena::Testing::WriteFile(Platform::ClockSpeedSettingPath(), c.content);
        EXPECT_EQ(Platform::MachineClock(root.Path()) != nullptr, c.fast) << (c.content ? c.content : "no file");
    }
}

TEST(MachineClockTest, AFastClockSleepsItsTimeInAFractionOfRealTime) {
    Orvena::Testing::ScopedPlatformRoot root;
    Orvena::Testing::WriteFile(Platform::ClockSpeedSettingPath(), "1000");
    const auto clock = Platform::MachineClock(root.Path());
    ASSERT_NE(clock, nullptr);
    const auto realStart = std::chrono::steady_clock::now();
    const auto steadyStart = clock->SteadyNow();
    const auto wallStart = clock->Now();
    EXPECT_TRUE(clock->SleepFor(60s));
    EXPECT_GE(clock->SteadyNow() - steadyStart, 60s);
    EXPECT_GE(clock->Now() - wallStart, 60s);
    // 60 s at 1000 times the speed is 60 ms; a loaded machine may take longer, never 60 s.
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, 10s);
    std::stop_source stop;
    stop.request_stop();
    // The stop was requested before the sleep began, and the sleep must still report that it was
    // cut short.
    EXPECT_FALSE(clock->SleepFor(1h, stop.get_token()));
}

TEST(MachineClockTest, ProgramsOfOneMachineAgreeOnTheTime) {
    Orvena::Testing::ScopedPlatformRoot root;
    Orvena::Testing::WriteFile(Platform::ClockSpeedSettingPath(), "100");
    const auto first = Platform::MachineClock(root.Path());
    std::this_thread::sleep_for(50ms);
    const auto second = Platform::MachineClock(root.Path());
    const auto difference = first->Now() - second->Now();
    // If each clock counted from its own creation, the 50 ms between them would show as about 5 s
    // at 100 times the speed.
    EXPECT_LT(std::chrono::abs(difference), 1s);
    // Both run ahead of the real time once time has passed since the setting was written.
    std::this_thread::sleep_for(20ms);
    // At least 70 ms have passed since the setting was written, which is about 7 s on this clock.
    EXPECT_GT(first->Now(), std::chrono::system_clock::now() + 1s);
}

}  // namespace
