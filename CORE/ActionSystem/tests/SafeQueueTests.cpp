#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "CORE/ActionSystem/Queue/SafeQueue.h"
#include "CORE/ActionSystem/tests/ActionSystemTestSupport.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE::Testing {
namespace {

using Common::SafeQueue;

TEST(SafeQueueTest, ElementsLeaveInTheOrderTheyCame) {
    SafeQueue<int> queue;
    for (int i = 0; i < 5; ++i) queue.Push(i);
    int out = -1;
    queue.WaitAndPop(out);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(queue.Pop(), 1);
    EXPECT_TRUE(queue.TryPop(out, 0));
    EXPECT_EQ(out, 2);
    EXPECT_EQ(queue.Front(), 3);
    EXPECT_EQ(queue.Size(), 2u);
    queue.Clear();
    EXPECT_EQ(queue.Size(), 0u);
    queue.Clear();
    EXPECT_EQ(queue.Size(), 0u);
}

TEST(SafeQueueTest, TryPopOnAnEmptyQueueWithoutTimeoutFailsAtOnce) {
    SafeQueue<int> queue;
    int out = 7;
    EXPECT_FALSE(queue.TryPop(out, 0));
    EXPECT_FALSE(queue.TryPop(out, -5));
    EXPECT_EQ(out, 7);
}

TEST(SafeQueueTest, TryPopWaitsOnTheProcessClock) {
    auto clock = std::make_shared<Platform::ManualClock>();
    Platform::ScopedClock scoped(clock);
    SafeQueue<int> queue;

    // Nothing arrives: while the clock stands still the wait goes on, however much real time
    // passes; once the clock has moved by the timeout from the wait's start, it ends. The
    // clock moves in steps until the waiter is done, as the waiter may begin its wait late on a
    // busy machine and take its deadline from a clock already moved.
    std::atomic<bool> done{false};
    bool taken = true;
    Platform::Clock::SteadyTime begin;
    Platform::Clock::SteadyTime end;
    std::thread waiter([&] {
        int out = 0;
        begin = clock->SteadyNow();
        taken = queue.TryPop(out, 50);
        end = clock->SteadyNow();
        done = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done);
    for (int step = 0; step < 10000 && !done; ++step) {
        clock->Advance(10ms);
        std::this_thread::sleep_for(1ms);
    }
    const bool ended = done;
    if (!ended) queue.Push(0);  // frees a wait that never ends, so that the test fails instead of hanging
    waiter.join();
    ASSERT_TRUE(ended) << "the wait did not end after 100 s of clock time";
    EXPECT_FALSE(taken);
    EXPECT_GE(end - begin, 50ms);

    // An element pushed while it waits is taken.
    int out = 0;
    std::thread pusher([&] {
        std::this_thread::sleep_for(10ms);
        queue.Push(42);
    });
    EXPECT_TRUE(queue.TryPop(out, 50));
    EXPECT_EQ(out, 42);
    pusher.join();
}

TEST(SafeQueueTest, BlockedPopReturnsWhenAnotherThreadPushes) {
    SafeQueue<std::string> queue;
    std::string got;
    std::thread consumer([&] { got = queue.Pop(); });
    std::this_thread::sleep_for(10ms);
    queue.Push("x");
    consumer.join();
    EXPECT_EQ(got, "x");
}

// Several consumers blocked on an empty queue, bursts of pushes, and a Front reader among them:
// every element reaches exactly one consumer and none stays queued with a consumer asleep.
TEST(SafeQueueTest, NoWakeUpIsLostWithSeveralConsumers) {
    constexpr int kConsumers = 6;
    constexpr int kElements = 20000;
    SafeQueue<int> queue;
    std::mutex takenMutex;
    std::multiset<int> taken;
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&, c] {
            for (;;) {
                if (c == 0) (void)queue.Front();
                int value = 0;
                if (c % 2 == 0) {
                    value = queue.Pop();
                } else {
                    queue.WaitAndPop(value);
                }
                if (value < 0) return;
                std::lock_guard<std::mutex> guard(takenMutex);
                taken.insert(value);
            }
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            for (int i = p; i < kElements; i += 4) queue.Push(i);
        });
    }
    for (auto& producer : producers) producer.join();
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> guard(takenMutex);
        return taken.size() == kElements;
    }));
    for (int c = 0; c < kConsumers; ++c) queue.Push(-1);
    for (auto& consumer : consumers) consumer.join();
    EXPECT_EQ(taken.size(), static_cast<std::size_t>(kElements));
    EXPECT_EQ(std::set<int>(taken.begin(), taken.end()).size(), static_cast<std::size_t>(kElements));
}

}  // namespace
}  // namespace Orvena::CORE::Testing
