#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Platform/AgentCommon/IOService.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/Windows/System/Clock.h"

namespace {

using namespace std::chrono_literals;
using Orvena::Common::Logger;
using Orvena::Common::IO::IOService;

using Orvena::Testing::Eventually;

class IOServiceTest : public ::testing::Test {
protected:
    std::string LogText() const { return _log.Text(); }

    Orvena::Testing::CapturedAgentLog _log{Logger::Information};
};

TEST_F(IOServiceTest, PostedTasksRunInPostingOrderOnOneNamedThread) {
    IOService service("Worker");
    service.Start();
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::vector<std::string> names;
    std::promise<void> done;
    for (int i = 0; i < 200; ++i) {
        service.Post([&, i] {
            std::lock_guard<std::mutex> guard(mutex);
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            if (i == 0) names.push_back(Logger::GetInstance()->ThreadName(std::this_thread::get_id()));
            EXPECT_TRUE(service.RunsInThisThread());
        });
    }
    service.Post([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    for (const auto& id : threads) EXPECT_EQ(id, threads.front());
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    EXPECT_EQ(names, std::vector<std::string>{"Worker"});
    EXPECT_FALSE(service.RunsInThisThread());
}

TEST_F(IOServiceTest, DelayedTasksWaitForThePlatformClockInDeadlineOrder) {
    auto clock = std::make_shared<Platform::ManualClock>();
    Platform::ScopedClock installed(clock);
    IOService service;
    service.Start();
    std::mutex mutex;
    std::vector<std::string> ran;
    auto record = [&](std::string what) {
        return [&, what] {
            std::lock_guard<std::mutex> guard(mutex);
            ran.push_back(what);
        };
    };
    auto ranNow = [&] {
        std::lock_guard<std::mutex> guard(mutex);
        return ran;
    };
    service.Schedule(record("30s"), 30s);
    service.Schedule(record("10s"), 10s);
    service.Post(record("posted"));
    ASSERT_TRUE(Eventually([&] { return ranNow().size() == 1; }));
    std::this_thread::sleep_for(50ms);  // real time alone moves nothing
    EXPECT_EQ(ranNow(), std::vector<std::string>{"posted"});

    clock->Advance(9999ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ranNow().size(), 1u);
    clock->Advance(1ms);
    ASSERT_TRUE(Eventually([&] { return ranNow().size() == 2; }));
    clock->Advance(20s);
    ASSERT_TRUE(Eventually([&] { return ranNow().size() == 3; }));
    EXPECT_EQ(ranNow(), (std::vector<std::string>{"posted", "10s", "30s"}));
}

TEST_F(IOServiceTest, DelayedTaskRunsAfterItsTimeOnTheSystemClock) {
    IOService service;
    service.Start();
    const auto start = std::chrono::steady_clock::now();
    std::promise<std::chrono::steady_clock::time_point> ran;
    service.Schedule([&] { ran.set_value(std::chrono::steady_clock::now()); }, 50ms);
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    EXPECT_GE(future.get() - start, 50ms);
}

TEST_F(IOServiceTest, StartingARunningServiceLeavesItRunning) {
    IOService service;
    service.Start();
    std::atomic<int> count{0};
    service.Post([&] { ++count; });
    service.Start();
    EXPECT_TRUE(service.IsRunning());
    service.Post([&] { ++count; });
    ASSERT_TRUE(Eventually([&] { return count == 2; }));
}

TEST_F(IOServiceTest, StopRunsWhatWasPostedAndDropsWhatIsNotDue) {
    IOService service;
    service.Start();
    std::atomic<int> posted{0};
    std::atomic<bool> delayed{false};
    service.Schedule([&] { delayed = true; }, 1h);
    service.Post([&] {
        std::this_thread::sleep_for(20ms);
        ++posted;
    });
    service.Post([&] { ++posted; });
    service.Stop();
    EXPECT_EQ(posted, 2);
    EXPECT_FALSE(service.IsRunning());
    EXPECT_FALSE(delayed);

    // Started again, it runs what was posted while it was stopped.
    service.Post([&] { ++posted; });
    service.Start();
    ASSERT_TRUE(Eventually([&] { return posted == 3; }));
}

TEST_F(IOServiceTest, AnExceptionFromATaskIsLoggedAndTheThreadGoesOn) {
    IOService service("Thrower");
    service.Start();
    std::promise<void> after;
    service.Post([] { throw std::runtime_error("task broke"); });
    service.Schedule([] { throw std::logic_error("delayed task broke"); }, 0ms);
    service.Schedule([&] { after.set_value(); }, 1ms);
    ASSERT_EQ(after.get_future().wait_for(20s), std::future_status::ready);
    const std::string log = LogText();
    EXPECT_NE(log.find("A task of Thrower failed: task broke"), std::string::npos) << log;
    EXPECT_NE(log.find("A task of Thrower failed: delayed task broke"), std::string::npos) << log;
}

TEST_F(IOServiceTest, StopFromItsOwnThreadEndsWithoutJoiningItself) {
    IOService service;
    service.Start();
    std::atomic<bool> returned{false};
    service.Post([&] {
        service.Stop();
        returned = true;
    });
    ASSERT_TRUE(Eventually([&] { return returned && !service.IsRunning(); }));
    std::promise<void> again;
    service.Start();
    service.Post([&] { again.set_value(); });
    EXPECT_EQ(again.get_future().wait_for(20s), std::future_status::ready);
}

TEST_F(IOServiceTest, DestroyedByItsOwnTaskItEndsWithoutHanging) {
    auto service = std::make_unique<IOService>();
    service->Start();
    std::promise<void> released;
    service->Post([&] {
        service.reset();
        released.set_value();
    });
    ASSERT_EQ(released.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_EQ(service, nullptr);
}

}  // namespace
