/*
 * Exercises CLazyT, which builds its value through a factory on first Get and hands it to a
 * deleter at the end, and CSpinLockGuard, which locks a plain atomic integer for one scope.
 * Counters in the callbacks show how often each one ran.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/Lazy.h"

namespace {

using namespace KVCore;

TEST(LazyTest, ManyThreadsSeeOneFactoryCallAndTheSameValue) {
    std::atomic<int> calls{0};
    std::atomic<int> destroyed{0};
    {
        // The inner scope ends the lazy object's life before the last check, so destruction can be
        // counted.
        CLazyT<std::wstring> lazy(
            [&] {
                ++calls;
                // Widen the race: every other reader arrives while the factory runs.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return new std::wstring(L"KVDeploy/9.25.1.0");
            },
            [&](std::wstring* value) {
                ++destroyed;
                delete value;
            });
        // Sized before the threads start: each reader writes its own element, so the vector needs
        // no lock.
        std::vector<const std::wstring*> seen(16);
        std::vector<std::thread> readers;
        for (std::size_t i = 0; i < seen.size(); ++i) readers.emplace_back([&, i] { seen[i] = &lazy.Get(); });
        for (auto& reader : readers) reader.join();
        EXPECT_EQ(calls.load(), 1);
        for (const auto* value : seen) EXPECT_EQ(value, seen[0]);
        EXPECT_EQ(*lazy, L"KVDeploy/9.25.1.0");
        EXPECT_EQ(destroyed.load(), 0);
    }
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(LazyTest, AFailedFactoryIsTriedAgain) {
    int calls = 0;
    // The exception passes through Get and leaves no value stored, so the second Get calls the
    // factory again and succeeds.
    CLazyT<std::wstring> lazy([&]() -> std::wstring* {
        if (++calls == 1) KV_THROW(CInvalidOperationException, L"not yet");
        return new std::wstring(L"value");
    });
    EXPECT_THROW(lazy.Get(), CInvalidOperationException);
    EXPECT_EQ(lazy.Get(), L"value");
    EXPECT_EQ(calls, 2);
}

TEST(LazyTest, NeverReadIsNeverDestroyed) {
    bool destroyed = false;
    {
        CLazyT<int> lazy([] { return new int(1); }, [&](int* value) {
            destroyed = true;
            delete value;
        });
    }
    EXPECT_FALSE(destroyed);
}

TEST(SpinLockTest, GuardsACounterAcrossThreads) {
    std::atomic<std::uint32_t> lock{0};
    long counter = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // The guard releases at the end of each pass. counter is a plain long, so without
                // the lock increments could be lost and the total fall below 160000.
                CSpinLockGuard guard(lock);
                ++counter;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(counter, 8 * 20000);
    EXPECT_EQ(lock.load(), 0u);
}

}  // namespace
