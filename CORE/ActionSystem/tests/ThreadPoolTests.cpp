/*
 * Exercises the worker and its thread pool from outside: how many threads it has, what answer an
 * action gets, and what becomes of running and queued actions at shut-down. A test pushes actions
 * through a Worker that knows the two queues by weak pointers, while PoolFixture holds the owning
 * ones and can release either queue. Answers are read back from the responses queue, normally
 * after the worker has been destroyed, since its destructor waits for the running and queued
 * actions. Where the order of events matters, the actions block on a shared future until the test
 * releases them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <system_error>

#include "CORE/ActionSystem/Queue/ActionsQueue.h"
#include "CORE/ActionSystem/Worker/ThreadPool.h"
#include "CORE/ActionSystem/Worker/Worker.h"
#include "CORE/ActionSystem/tests/ActionSystemTestSupport.h"

namespace Orvena::CORE::Testing {
namespace {

// Must outlive the worker made from it: the functions from Blocking use the fixture through
// `this`, so tests declare the fixture first and the worker after it.
struct PoolFixture {
    std::shared_ptr<ActionsQueue> actions = std::make_shared<ActionsQueue>();
    std::shared_ptr<ActionsResponseQueue> responses = std::make_shared<ActionsResponseQueue>();

    // The worker gets weak pointers, so resetting `actions` or `responses` in a test releases that
    // queue while the worker still exists.
    std::unique_ptr<Worker> MakeWorker() {
        return std::make_unique<Worker>(std::weak_ptr<ThreadPool::InputQueue>(actions),
                                        std::weak_ptr<ThreadPool::OutputQueue>(responses));
    }
    Common::ModuleAction Action(std::uint32_t id, std::uint32_t code, Common::ActionFunction function = {}) {
        Common::ModuleAction action = MakeAction(code, std::move(function));
        action.actionId = id;
        return action;
    }
    // Takes what is in the queue at this moment, in order of completion rather than of pushing.
    // The result is complete only once the worker has gone, which is why tests destroy it first.
    std::vector<Common::ActionResponse> Drain() {
        std::vector<Common::ActionResponse> all;
        Common::ActionResponse response;
        while (responses->TryPop(response, 0)) all.push_back(response);
        return all;
    }

    // An action's function that waits until `release` is set, counted when it starts and ends.
    Common::ActionFunction Blocking() {
        // `started` counts before the wait and `finished` after it, so a test can tell an action
        // that is held from one that never ran.
        return [this] {
            ++started;
            released.wait();
            ++finished;
            return Common::ActionResponse();
        };
    }
    // Every thread of `worker` running a blocking action of `code` (ids 1 up), once they all
    // run (within the wait's bound): their number.
    std::uint32_t Occupy(Worker& worker, std::uint32_t code) {
        // Needs a fresh fixture: the wait compares `started` with the thread count itself, and ids
        // 1 up to that count are taken. The result of Eventually is not returned, so callers check
        // `started` again.
        const auto threads = static_cast<std::uint32_t>(worker.PoolSize());
        for (std::uint32_t id = 1; id <= threads; ++id) worker.PushAction(Action(id, code, Blocking()));
        Eventually([&] { return started == static_cast<int>(threads); });
        return threads;
    }

    // Declared before `released`, whose initializer takes its future from this promise; members
    // are initialized in declaration order. One set_value wakes every waiting action, and a second
    // one would throw.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
};

TEST(WorkerTest, PoolHasOneThreadPerHardwareThreadAndNeverFewerThanTwo) {
    // Zero is what the standard library reports when the hardware thread count is unknown; it gets
    // the minimum of two, as does one. From two upwards the count is used as it is.
    const std::map<std::uint32_t, std::uint32_t> cases{{0, 2}, {1, 2}, {2, 2}, {3, 3}, {8, 8}, {64, 64}};
    for (const auto& [hardware, size] : cases) EXPECT_EQ(Worker::PoolSizeFor(hardware), size) << hardware;
}

TEST(WorkerTest, ActionWithoutFunctionAnswersWithItsIdAndDefaultContent) {
    CapturedLog log;
    PoolFixture pool;
    {
        auto worker = pool.MakeWorker();
        // The action has no function, yet it must still produce an answer. Comparing the whole
        // response below shows that nothing but the id was filled in.
        worker->PushAction(pool.Action(17, 700));
    }
    const auto responses = pool.Drain();
    ASSERT_EQ(responses.size(), 1u);
    Common::ActionResponse expected;
    expected.actionId = 17;
    EXPECT_EQ(responses[0], expected);
}

TEST(WorkerTest, ResultOfTheFunctionCarriesTheActionsId) {
    CapturedLog log;
    PoolFixture pool;
    {
        auto worker = pool.MakeWorker();
        worker->PushAction(pool.Action(5, 701, [] {
            Common::ActionResponse response;
            response.actionId = 999;  // overwritten with the action's own id
            response.value = 12;
            return response;
        }));
    }
    const auto responses = pool.Drain();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].actionId, 5u);
    EXPECT_EQ(responses[0].value, 12);
    // The function never touches `executed`; a normal return is what is expected to leave it true.
    EXPECT_TRUE(responses[0].executed);
    EXPECT_TRUE(log.Contains("Running thread task code: 701 id 5"));
}

// One way of failing and the exact text expected in the answer. The exception is raised by a
// callable so that throws of unrelated types fit in one table.
struct ThrowCase {
    const char* name;
    std::function<void()> raise;
    std::string message;
};

TEST(WorkerTest, ThrowingFunctionsAnswerWithTheErrorText) {
    // The int stands for anything not derived from std::exception. The system_error text is put
    // together from the category, number, given text and system message; number and message differ
    // between platforms, so they are computed rather than written out.
    const std::vector<ThrowCase> cases{
        {"runtime_error", [] { throw std::runtime_error("disk gone"); }, "disk gone"},
        {"int", [] { throw 42; }, "Unknown exception caught by ThreadPool"},
        {"system_error",
         [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "spawn"); },
         "Exception generic:" + std::to_string(static_cast<int>(std::errc::resource_unavailable_try_again)) +
             ". spawn: " + std::make_error_code(std::errc::resource_unavailable_try_again).message()},
    };
    for (const auto& c : cases) {
        CapturedLog log;
        PoolFixture pool;
        {
            auto worker = pool.MakeWorker();
            // The explicit return type is needed because `return {}` gives the compiler nothing to
            // deduce from. Capturing `c` by reference is fine, as the worker is destroyed before
            // the loop moves on.
            worker->PushAction(pool.Action(3, 702, [&c]() -> Common::ActionResponse {
                c.raise();
                return {};
            }));
            // The thread survives: the next action still runs.
            worker->PushAction(pool.Action(4, 703, [] { return Common::ActionResponse(); }));
        }
        // The pool has at least two threads, so the two answers may arrive in either order and are
        // looked up by id. The size is asserted first because operator[] would quietly add a
        // default answer for a missing id.
        std::map<std::uint32_t, Common::ActionResponse> byId;
        for (const auto& response : pool.Drain()) byId[response.actionId] = response;
        ASSERT_EQ(byId.size(), 2u) << c.name;
        ASSERT_TRUE(byId[3].message) << c.name;
        EXPECT_EQ(*byId[3].message, c.message) << c.name;
        EXPECT_FALSE(byId[3].executed) << c.name << ": the function gave no result";
        EXPECT_FALSE(byId[4].message) << c.name;
        EXPECT_TRUE(byId[4].executed) << c.name;
        EXPECT_TRUE(log.Contains("ERR  ")) << c.name;
    }
}

// Destroying the worker lets the running actions and the queued ones finish, and answers each.
TEST(WorkerTest, DestructionFinishesRunningAndQueuedActions) {
    CapturedLog log;
    PoolFixture pool;
    auto worker = pool.MakeWorker();
    const std::uint32_t threads = pool.Occupy(*worker, 710);
    ASSERT_EQ(pool.started, static_cast<int>(threads));
    // With every thread held, these three can only wait in the queue. On a pool of 4 threads the
    // running ids are 1 to 4 and the queued ones 5 to 7.
    for (std::uint32_t id = threads + 1; id <= threads + 3; ++id) worker->PushAction(pool.Action(id, 711, pool.Blocking()));

    std::atomic<bool> destroyed{false};
    // The reset has to run on another thread: it blocks until the actions end, and they end only
    // when this thread sets `release`.
    std::thread destroyer([&] {
        worker.reset();
        destroyed = true;
    });
    // Gives a destructor that does not wait the time to return and set the flag; the actions are
    // still held here, so it must not have.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(destroyed);
    pool.release.set_value();
    destroyer.join();
    EXPECT_EQ(pool.finished, static_cast<int>(threads + 3));
    EXPECT_EQ(pool.Drain().size(), threads + 3);
}

// Shut-down releases the actions queue before the worker: what is still queued cannot be run,
// is dropped with a log line, and the worker does not wait for it.
TEST(WorkerTest, ActionsQueuedWhenTheQueueGoesAreDroppedWithALogLine) {
    CapturedLog log;
    PoolFixture pool;
    auto worker = pool.MakeWorker();
    const std::uint32_t threads = pool.Occupy(*worker, 720);
    ASSERT_EQ(pool.started, static_cast<int>(threads));
    worker->PushAction(pool.Action(100, 721, pool.Blocking()));
    worker->PushAction(pool.Action(101, 722, pool.Blocking()));
    // Drops the fixture's owning pointer while the threads are still held, so actions 100 and 101
    // are certain to be still queued. The log is checked straight after, before anything is
    // released.
    pool.actions.reset();
    EXPECT_TRUE(log.Contains("queued action dropped, ActionCode 721 ActionId 100"));
    EXPECT_TRUE(log.Contains("queued action dropped, ActionCode 722 ActionId 101"));

    // Pushed once the queue is gone: dropped, and not waited for.
    worker->PushAction(pool.Action(102, 723, pool.Blocking()));
    pool.release.set_value();
    worker.reset();
    // None of the actions 100, 101 and 102 may have started, so both counts stay at the number of
    // threads occupied at the beginning.
    EXPECT_EQ(pool.started, static_cast<int>(threads));
    EXPECT_EQ(pool.Drain().size(), threads);
}

// Shut-down releases the responses queue while actions still run (an upload, a download cut by
// the stop): their answers are dropped without a warning, the action's own line being the one
// that tells its end.
TEST(WorkerTest, AnswersOfActionsEndingAfterTheResponsesQueueWentAreDroppedWithoutAWarning) {
    CapturedLog log;
    PoolFixture pool;
    auto worker = pool.MakeWorker();
    worker->PushAction(pool.Action(200, 730, pool.Blocking()));
    // The action must be running before the responses queue goes, and is released only after that;
    // this order makes its answer come too late.
    ASSERT_TRUE(Eventually([&] { return pool.started == 1; }));
    pool.responses.reset();
    pool.release.set_value();
    worker.reset();
    EXPECT_TRUE(log.Contains("response of ActionId 200 dropped")) << log.Text();
    EXPECT_EQ(log.Text().find(" WRN  "), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find(" ERR  "), std::string::npos) << log.Text();
}

// Ten thousand actions from eight threads: each is answered exactly once, with its own id.
TEST(WorkerTest, EveryActionPushedFromManyThreadsIsAnsweredExactlyOnce) {
    CapturedLog log(Common::Logger::Information);
    PoolFixture pool;
    constexpr std::uint32_t kProducers = 8;
    constexpr std::uint32_t kPerProducer = 1250;
    std::atomic<int> ran{0};
    {
        auto worker = pool.MakeWorker();
        std::vector<std::thread> producers;
        for (std::uint32_t p = 0; p < kProducers; ++p) {
            // `p` is captured by value because the loop changes it while the thread runs. Ids are
            // p * 1250 + i + 1, so the producers' ranges do not overlap: the first starts at 1 and
            // the last ends at 7 * 1250 + 1249 + 1 = 10000.
            producers.emplace_back([&, p] {
                for (std::uint32_t i = 0; i < kPerProducer; ++i) {
                    worker->PushAction(pool.Action(p * kPerProducer + i + 1, 730 + p, [&] {
                        ++ran;
                        return Common::ActionResponse();
                    }));
                }
            });
        }
        // The producers use `worker`, so they are joined before the scope ends and destroys it.
        for (auto& producer : producers) producer.join();
    }
    // One slot more than there are actions, because ids start at 1 and slot 0 stays unused. The
    // range checks below protect the indexing from a wrong id.
    std::vector<int> seen(kProducers * kPerProducer + 1, 0);
    for (const auto& response : pool.Drain()) {
        ASSERT_GE(response.actionId, 1u);
        ASSERT_LT(response.actionId, seen.size());
        ++seen[response.actionId];
    }
    EXPECT_EQ(ran, static_cast<int>(kProducers * kPerProducer));
    for (std::uint32_t id = 1; id < seen.size(); ++id) ASSERT_EQ(seen[id], 1) << id;
}

TEST(WorkerTest, PoolThreadsAreNamedAfterTheActionTheyRun) {
    CapturedLog log;
    PoolFixture pool;
    std::string nameInside;
    {
        auto worker = pool.MakeWorker();
        worker->PushAction(pool.Action(9, 42, [&] {
            // Written on a pool thread and read by the test only after the worker has been
            // destroyed, so the two accesses cannot overlap. Action code 42 shows up padded to
            // five digits.
            nameInside = Common::Logger::GetInstance()->ThreadName(std::this_thread::get_id());
            return Common::ActionResponse();
        }));
    }
    EXPECT_TRUE(nameInside.starts_with("POOL<")) << nameInside;
    EXPECT_TRUE(nameInside.ends_with(">::TID@00042")) << nameInside;
}

}  // namespace
}  // namespace Orvena::CORE::Testing
