#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>

#include "CORE/ActionSystem/Scheduler/Scheduler.h"
#include "CORE/ActionSystem/Scheduler/SchedulerClock.h"
#include "CORE/ActionSystem/tests/ActionSystemTestSupport.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE::Testing {
namespace {

constexpr std::int64_t kSecond = 10'000'000;

std::int64_t NowTicks() { return Common::Now().time_since_epoch().count(); }

// A worker that notes when (on the process clock) each action reached it.
class TimedWorker : public IWorkerInputQueue {
public:
    void PushAction(Common::ModuleAction action) override {
        std::lock_guard<std::mutex> guard(_mutex);
        _fired.emplace_back(action.actionId, NowTicks());
    }
    std::vector<std::pair<std::uint32_t, std::int64_t>> Fired() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _fired;
    }
    std::size_t Count() { return Fired().size(); }

private:
    std::mutex _mutex;
    std::vector<std::pair<std::uint32_t, std::int64_t>> _fired;
};

struct ClockFixture {
    CapturedLog log{Common::Logger::Information};
    std::shared_ptr<TimedWorker> worker = std::make_shared<TimedWorker>();
    std::shared_ptr<Scheduler> scheduler = std::make_shared<Scheduler>(worker);
    std::unique_ptr<SchedulerClock> clock = std::make_unique<SchedulerClock>(scheduler);
};

TEST(SchedulerClockTest, FiresOnTheDrivenClockAtTheDueTimeAndNotBefore) {
    auto manual = std::make_shared<Platform::ManualClock>(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    Platform::ScopedClock scoped(manual);
    ClockFixture f;
    f.clock->ArmClock();
    const std::int64_t start = NowTicks();
    f.scheduler->AddSchedule(MakeSchedule(1, start + 10 * kSecond + kSecond / 2, 0, 0));
    f.scheduler->AddSchedule(MakeSchedule(2, start + 20 * kSecond, 0, 30));

    manual->Advance(std::chrono::seconds(10));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(f.worker->Count(), 0u);  // due half a second later within this second
    manual->Advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(Eventually([&] { return f.worker->Count() == 1; }));
    EXPECT_EQ(f.worker->Fired()[0].first, 1u);

    manual->Advance(std::chrono::seconds(10));
    ASSERT_TRUE(Eventually([&] { return f.worker->Count() == 2; }));
    manual->Advance(std::chrono::seconds(29));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(f.worker->Count(), 2u);
    manual->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(Eventually([&] { return f.worker->Count() == 3; }));
    EXPECT_EQ(f.worker->Fired()[2].first, 2u);
    EXPECT_EQ(f.scheduler->GetSchedule(2)->nextExecution.time_since_epoch().count(), start + 80 * kSecond);
}

TEST(SchedulerClockTest, FiresOnTheRealClockAtItsTime) {
    ClockFixture f;
    f.clock->ArmClock();
    const std::int64_t due = NowTicks() + 300 * kSecond / 1000;
    f.scheduler->AddSchedule(MakeSchedule(1, due, 0, 0));
    ASSERT_TRUE(Eventually([&] { return f.worker->Count() == 1; }));
    const std::int64_t late = f.worker->Fired()[0].second - due;
    EXPECT_GE(late, 0);
    EXPECT_LT(late, 2 * kSecond);  // generous: the benchmark measures the real delay
}

// The clock waits for a schedule an hour away; one due sooner, added later, wakes it.
TEST(SchedulerClockTest, EarlierScheduleAddedLaterPreemptsTheWait) {
    ClockFixture f;
    f.clock->ArmClock();
    f.scheduler->AddSchedule(MakeSchedule(1, NowTicks() + 3600 * kSecond, 0, 0));
    std::this_thread::sleep_for(50ms);  // let it settle into its long wait
    const std::int64_t due = NowTicks() + 200 * kSecond / 1000;
    f.scheduler->AddSchedule(MakeSchedule(2, due, 0, 0));
    ASSERT_TRUE(Eventually([&] { return f.worker->Count() == 1; }, 10s));
    EXPECT_EQ(f.worker->Fired()[0].first, 2u);
    EXPECT_GE(f.worker->Fired()[0].second, due);
}

TEST(SchedulerClockTest, ArmAndDisarmNeverHang) {
    ClockFixture f;
    for (int cycle = 0; cycle < 1000; ++cycle) {
        f.clock->ArmClock();
        if (cycle % 3 == 0) f.scheduler->AddSchedule(MakeSchedule(cycle + 1, NowTicks() + 3600 * kSecond, 0, 0));
        if (cycle % 7 == 0) f.clock->ArmClock();  // armed twice: nothing more starts
        f.clock->DisArm();
        EXPECT_FALSE(f.clock->IsRunning());
    }
    // Destroying a clock that never ran returns at once, and so does destroying a running one.
    auto neverArmed = std::make_unique<SchedulerClock>(f.scheduler);
    neverArmed.reset();
    f.clock->ArmClock();
    f.clock.reset();
}

TEST(SchedulerClockTest, IdleClockUsesNoProcessor) {
    ClockFixture f;
    f.clock->ArmClock();
    f.scheduler->AddSchedule(MakeSchedule(1, NowTicks() + 3600 * kSecond, 0, 0));
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(1500ms);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    auto cpu = [](const rusage& usage) {
        return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000LL + usage.ru_utime.tv_usec +
               usage.ru_stime.tv_usec;
    };
    EXPECT_LT(cpu(after) - cpu(before), 100'000);  // microseconds; a busy loop would take 1.5 s
}

// A scheduler whose passes fail: the clock logs each failure and keeps driving it.
class FailingScheduler : public IScheduler {
public:
    int GetSchedulesCount() override { return 1; }
    void Refresh(std::int64_t) override {
        ++refreshes;
        throw std::logic_error("pass failed");
    }
    void AddSchedule(Common::Schedule) override {}
    bool DeleteSchedule(std::uint32_t) override { return false; }
    std::int64_t GetNextExecutionTime() override { return NowTicks(); }
    void SetNewScheduleCallback(std::function<void()>) override {}
    void ClearNewScheduleCallback() override {}
    std::shared_ptr<Common::Schedule> GetSchedule(std::uint32_t) override { return nullptr; }
    std::atomic<int> refreshes{0};
};

TEST(SchedulerClockTest, ClockSurvivesAFailingPass) {
    CapturedLog log(Common::Logger::Information);
    auto scheduler = std::make_shared<FailingScheduler>();
    {
        SchedulerClock clock(scheduler);
        clock.ArmClock();
        ASSERT_TRUE(Eventually([&] { return scheduler->refreshes >= 3; }));
        EXPECT_TRUE(clock.IsRunning());
    }
    EXPECT_TRUE(log.Contains("SchedulerClock refresh failed: pass failed"));
}

TEST(SchedulerClockTest, ClockEndsWhenTheSchedulerIsGone) {
    CapturedLog log(Common::Logger::Information);
    auto worker = std::make_shared<TimedWorker>();
    auto scheduler = std::make_shared<Scheduler>(worker);
    SchedulerClock clock(scheduler);
    clock.ArmClock();
    scheduler.reset();
    ASSERT_TRUE(Eventually([&] { return !clock.IsRunning(); }));
    clock.DisArm();
}

}  // namespace
}  // namespace Orvena::CORE::Testing
