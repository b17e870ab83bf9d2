#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "CORE/ActionSystem/Scheduler/Scheduler.h"
#include "CORE/ActionSystem/tests/ActionSystemTestSupport.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE::Testing {
namespace {

constexpr std::int64_t kSecond = 10'000'000;
// 2023-11-14 22:13:20 UTC, a whole second.
constexpr std::int64_t kT0 = 1'700'000'000LL * kSecond;

struct SchedulerFixture {
    CapturedLog log;
    std::shared_ptr<RecordingWorker> worker = std::make_shared<RecordingWorker>();
    Scheduler scheduler{worker};
};

struct PassCase {
    const char* name;
    std::int64_t expiration;
    std::int64_t period;
    std::int64_t passOffset;  // ticks after the next execution time
    bool runs;
    std::optional<std::int64_t> nextOffset;  // new next execution after the pass; none: gone
};

// The grid and expiry rules of one pass.
TEST(SchedulerTest, OnePassFollowsTheGridAndExpiryRules) {
    const std::vector<PassCase> cases{
        {"one-shot due exactly at the pass", 0, 0, 0, true, std::nullopt},
        {"one-shot not due yet", 0, 0, -1, false, 0},
        {"expires 10 s: pass 10 s late still runs", 10, 0, 10 * kSecond, true, std::nullopt},
        {"expires 10 s: one tick later is dropped", 10, 0, 10 * kSecond + 1, false, std::nullopt},
        {"expiration 0 never expires", 0, 0, 400 * 24 * 3600 * kSecond, true, std::nullopt},
        {"negative expiration never expires", -5, 0, 400 * 24 * 3600 * kSecond, true, std::nullopt},
        {"period 60 s, pass 3.5 min late: runs once, next on the minute grid", 0, 60, 210 * kSecond + kSecond / 2, true,
         240 * kSecond},
        {"period 60 s, pass on a grid point: next is the following one", 0, 60, 180 * kSecond, true, 240 * kSecond},
        {"period 60 s, pass right on time", 0, 60, 0, true, 60 * kSecond},
        {"expired periodic moves on without running", 30, 60, 125 * kSecond, false, 180 * kSecond},
        {"periodic within its expiration runs", 30, 60, 25 * kSecond, true, 60 * kSecond},
    };
    for (const auto& c : cases) {
        SchedulerFixture f;
        f.scheduler.AddSchedule(MakeSchedule(1, kT0, c.expiration, c.period));
        f.scheduler.Refresh(kT0 + c.passOffset);
        EXPECT_EQ(f.worker->Pushed().size(), c.runs ? 1u : 0u) << c.name;
        auto after = f.scheduler.GetSchedule(1);
        ASSERT_EQ(after != nullptr, c.nextOffset.has_value()) << c.name;
        if (after) {
            EXPECT_EQ(after->nextExecution.time_since_epoch().count(), kT0 + *c.nextOffset) << c.name;
        }
    }
}

TEST(SchedulerTest, DueSchedulesFireInTimeOrderAndCarryTheirAction) {
    SchedulerFixture f;
    f.scheduler.AddSchedule(MakeSchedule(3, kT0 + 3 * kSecond, 0, 0, 703));
    f.scheduler.AddSchedule(MakeSchedule(1, kT0 + 1 * kSecond, 0, 0, 701));
    f.scheduler.AddSchedule(MakeSchedule(2, kT0 + 2 * kSecond, 0, 0, 702));
    f.scheduler.AddSchedule(MakeSchedule(4, kT0 + 9 * kSecond, 0, 0, 704));
    EXPECT_EQ(f.scheduler.GetNextExecutionTime(), kT0 + kSecond);
    f.scheduler.Refresh(kT0 + 5 * kSecond);
    EXPECT_EQ(f.worker->PushedIds(), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(f.worker->Pushed()[1].actionCode, 702u);
    EXPECT_EQ(f.scheduler.GetSchedulesCount(), 1);
    EXPECT_EQ(f.scheduler.GetNextExecutionTime(), kT0 + 9 * kSecond);
}

TEST(SchedulerTest, EmptySchedulerLooksOneSecondAhead) {
    auto clock = std::make_shared<Platform::ManualClock>(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    Platform::ScopedClock scoped(clock);
    SchedulerFixture f;
    EXPECT_EQ(f.scheduler.GetNextExecutionTime(), kT0 + kSecond);
    f.scheduler.Refresh(kT0);
    EXPECT_TRUE(f.worker->Pushed().empty());
    EXPECT_TRUE(f.log.Contains("pending schedules 0"));
}

TEST(SchedulerTest, DuplicateIdsAndUnfireablePeriodsAreRefused) {
    SchedulerFixture f;
    f.scheduler.AddSchedule(MakeSchedule(1, kT0, 0, 0, 701));
    EXPECT_THROW(f.scheduler.AddSchedule(MakeSchedule(1, kT0 + kSecond, 0, 0, 702)), std::runtime_error);
    EXPECT_TRUE(f.log.Contains("Scheduler::AddSchedule Schedule already exists"));
    EXPECT_THROW(f.scheduler.AddSchedule(MakeSchedule(2, kT0, 0, -60)), std::invalid_argument);
    EXPECT_THROW(f.scheduler.AddSchedule(MakeSchedule(3, kT0, 0, std::numeric_limits<std::int64_t>::max())),
                 std::invalid_argument);
    EXPECT_EQ(f.scheduler.GetSchedulesCount(), 1);
    EXPECT_EQ(f.scheduler.GetSchedule(1)->actionCode, 701u);
}

TEST(SchedulerTest, DeleteAndLookUp) {
    SchedulerFixture f;
    EXPECT_FALSE(f.scheduler.DeleteSchedule(9));
    EXPECT_EQ(f.scheduler.GetSchedule(9), nullptr);
    f.scheduler.AddSchedule(MakeSchedule(9, kT0, 0, 0));
    EXPECT_TRUE(f.scheduler.DeleteSchedule(9));
    EXPECT_FALSE(f.scheduler.DeleteSchedule(9));
    f.scheduler.Refresh(kT0 + kSecond);
    EXPECT_TRUE(f.worker->Pushed().empty());
}

TEST(SchedulerTest, WithTheWorkerGoneDueActionsAreLostButPeriodicOnesMoveOn) {
    CapturedLog log;
    auto worker = std::make_shared<RecordingWorker>();
    Scheduler scheduler{worker};
    worker.reset();
    scheduler.AddSchedule(MakeSchedule(1, kT0, 0, 0));
    scheduler.AddSchedule(MakeSchedule(2, kT0, 0, 60));
    scheduler.Refresh(kT0);
    EXPECT_EQ(log.Count("Output queue does not exist"), 2u);
    EXPECT_EQ(scheduler.GetSchedule(1), nullptr);
    EXPECT_EQ(scheduler.GetSchedule(2)->nextExecution.time_since_epoch().count(), kT0 + 60 * kSecond);
}

TEST(SchedulerTest, GridArithmeticNeverWrapsAround) {
    EXPECT_EQ(Scheduler::NextOnGrid(kT0, 60, kT0 + 210 * kSecond + 5), kT0 + 240 * kSecond);
    // Stored before 1970 and far in the past.
    EXPECT_EQ(Scheduler::NextOnGrid(-kT0, 3600, kT0), -kT0 + ((2 * kT0 / kSecond) / 3600 + 1) * 3600 * kSecond);
    EXPECT_THROW(Scheduler::NextOnGrid(kT0, 0, kT0), std::logic_error);
    EXPECT_THROW(Scheduler::NextOnGrid(kT0, -1, kT0), std::logic_error);
    EXPECT_THROW(Scheduler::NextOnGrid(std::numeric_limits<std::int64_t>::max() - kSecond, 60,
                                       std::numeric_limits<std::int64_t>::max() - 1),
                 std::logic_error);
    EXPECT_FALSE(Scheduler::IsExpired(std::numeric_limits<std::int64_t>::max() - 1, 1'000'000'000'000,
                                      std::numeric_limits<std::int64_t>::max()));
}

// A schedule that fails in a pass (here: its action cannot be handed over) is logged; the
// others due in the same pass still fire.
TEST(SchedulerTest, OneFailingScheduleDoesNotStopThePass) {
    SchedulerFixture f;
    f.worker->OnPush([](const Common::ModuleAction& action) {
        if (action.actionCode == 666) throw std::runtime_error("cannot queue");
    });
    f.scheduler.AddSchedule(MakeSchedule(1, kT0, 0, 0, 701));
    f.scheduler.AddSchedule(MakeSchedule(2, kT0 + 1, 0, 60, 666));
    f.scheduler.AddSchedule(MakeSchedule(3, kT0 + 2, 0, 0, 703));
    f.scheduler.Refresh(kT0 + kSecond);
    EXPECT_EQ(f.worker->PushedIds(), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_TRUE(f.log.Contains("Schedule ActionCode 666 ActionId 2 failed in this pass: cannot queue"));
    // The periodic one had already moved on and fires again next time.
    EXPECT_NE(f.scheduler.GetSchedule(2), nullptr);
}

// Deletes race with passes that keep firing a periodic schedule: once the delete has
// answered true, no later pass brings the schedule back.
TEST(SchedulerTest, ScheduleDeletedDuringPassesStaysDeleted) {
    CapturedLog log(Common::Logger::Information);
    for (int round = 0; round < 50; ++round) {
        auto worker = std::make_shared<RecordingWorker>();
        Scheduler scheduler{worker};
        scheduler.AddSchedule(MakeSchedule(1, kT0, 0, 1));
        std::atomic<bool> deleted{false};
        std::atomic<std::int64_t> passes{0};
        std::thread passer([&] {
            for (std::int64_t pass = 0; pass < 2000; ++pass) {
                scheduler.Refresh(kT0 + pass * kSecond);
                ++passes;
            }
        });
        while (passes < round * 10) std::this_thread::yield();
        ASSERT_TRUE(scheduler.DeleteSchedule(1));
        const std::size_t firedAtDelete = worker->Pushed().size();
        passer.join();
        EXPECT_EQ(scheduler.GetSchedule(1), nullptr);
        EXPECT_EQ(scheduler.GetSchedulesCount(), 0);
        EXPECT_EQ(worker->Pushed().size(), firedAtDelete);
    }
}

TEST(SchedulerTest, SecondPassAtTheSameTimeReturnsAtOnce) {
    SchedulerFixture f;
    std::promise<void> inPush;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> first{true};
    f.worker->OnPush([&](const Common::ModuleAction&) {
        if (first.exchange(false)) {
            inPush.set_value();
            released.wait();
        }
    });
    f.scheduler.AddSchedule(MakeSchedule(1, kT0, 0, 0));
    std::thread pass([&] { f.scheduler.Refresh(kT0); });
    inPush.get_future().wait();
    f.scheduler.Refresh(kT0);  // returns although the first pass is still running
    EXPECT_TRUE(f.log.Contains("Busy"));
    release.set_value();
    pass.join();
}

}  // namespace
}  // namespace Orvena::CORE::Testing
