#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

#include "CORE/ActionSystem/ActionSynchronizer.h"
#include "CORE/ActionSystem/Queue/ActionsQueue.h"
#include "CORE/ActionSystem/tests/ActionSystemTestSupport.h"

namespace Orvena::CORE::Testing {
namespace {

// The synchronizer between a recording worker and a response queue the test fills by hand.
struct SynchronizerFixture {
    CapturedLog log;
    std::shared_ptr<RecordingWorker> worker = std::make_shared<RecordingWorker>();
    std::shared_ptr<ActionsResponseQueue> responses = std::make_shared<ActionsResponseQueue>();
    std::mutex callbackMutex;
    std::vector<Common::ActionResponse> posted;
    // Runs on the reader before a response is posted; set before the response is pushed.
    std::function<void()> beforePosting;
    std::unique_ptr<ActionSynchronizer> synchronizer = std::make_unique<ActionSynchronizer>(
        worker, responses, [this](Common::ActionResponse response) {
            if (beforePosting) beforePosting();
            std::lock_guard<std::mutex> guard(callbackMutex);
            posted.push_back(std::move(response));
        });

    static Common::ActionResponse Response(std::uint32_t id, std::int64_t value) {
        Common::ActionResponse response;
        response.actionId = id;
        response.value = value;
        response.executed = true;
        return response;
    }
    std::future<Common::ActionResponse> RunAsync(std::uint32_t id) {
        return std::async(std::launch::async, [this, id] {
            Common::ModuleAction action = MakeAction(800);
            action.actionId = id;
            return synchronizer->RunAction(action);
        });
    }
    std::vector<Common::ActionResponse> Posted() {
        std::lock_guard<std::mutex> guard(callbackMutex);
        return posted;
    }
};

TEST(ActionSynchronizerTest, CallersGetTheirOwnResponsesWhenCompletionsArriveInReverseOrder) {
    SynchronizerFixture f;
    auto first = f.RunAsync(1);
    auto second = f.RunAsync(2);
    ASSERT_TRUE(Eventually([&] { return f.worker->Pushed().size() == 2; }));
    for (const auto& action : f.worker->Pushed()) EXPECT_TRUE(action.synchronous);
    f.responses->Push(SynchronizerFixture::Response(2, 20));
    f.responses->Push(SynchronizerFixture::Response(1, 10));
    EXPECT_EQ(first.get().value, 10);
    EXPECT_EQ(second.get().value, 20);
    EXPECT_TRUE(f.Posted().empty());
}

// A caller that stops waiting gets nothing; the action was pushed, and its late response is
// dropped rather than taken for an asynchronous action's. A response in time is handed over.
TEST(ActionSynchronizerTest, ATimedCallerGivesUpAndTheLateResponseIsDropped) {
    SynchronizerFixture f;
    Common::ModuleAction late = MakeAction(800);
    late.actionId = 5;
    EXPECT_FALSE(f.synchronizer->RunActionWithin(late, std::chrono::milliseconds(0)));
    ASSERT_EQ(f.worker->PushedIds(), std::vector<std::uint32_t>{5});
    f.responses->Push(SynchronizerFixture::Response(5, 50));

    auto inTime = std::async(std::launch::async, [&] {
        Common::ModuleAction action = MakeAction(800);
        action.actionId = 6;
        return f.synchronizer->RunActionWithin(action, std::chrono::minutes(5));
    });
    ASSERT_TRUE(Eventually([&] { return f.worker->Pushed().size() == 2; }));
    f.responses->Push(SynchronizerFixture::Response(6, 60));
    const auto answered = inTime.get();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->value, 60);
    // The reader handled the late response before the one in time.
    EXPECT_TRUE(f.Posted().empty());
    // The id of the late action is free again.
    auto again = f.RunAsync(5);
    ASSERT_TRUE(Eventually([&] { return f.worker->Pushed().size() == 3; }));
    f.responses->Push(SynchronizerFixture::Response(5, 51));
    EXPECT_EQ(again.get().value, 51);
}

TEST(ActionSynchronizerTest, ResponseWithoutWaiterGoesToTheCallbackOnce) {
    SynchronizerFixture f;
    f.responses->Push(SynchronizerFixture::Response(33, 1));
    ASSERT_TRUE(Eventually([&] { return f.Posted().size() == 1; }));
    EXPECT_EQ(f.Posted()[0].actionId, 33u);
    f.synchronizer.reset();
    EXPECT_EQ(f.Posted().size(), 1u);
    EXPECT_TRUE(f.log.Contains("response actionId=33"));
}

TEST(ActionSynchronizerTest, RunAfterStopAnswersAtOnceWithoutRunning) {
    SynchronizerFixture f;
    f.synchronizer->Stop();
    Common::ModuleAction action = MakeAction(801);
    action.actionId = 5;
    EXPECT_EQ(f.synchronizer->RunAction(action), ActionSynchronizer::ExitResponse());
    EXPECT_TRUE(f.worker->Pushed().empty());
    EXPECT_TRUE(f.log.Contains("ActionSynchronizer Stoping. Aborting action 5"));
    // The wake-up that Stop sent answers no action and reaches nobody.
    EXPECT_TRUE(f.Posted().empty());
}

TEST(ActionSynchronizerTest, StopReleasesEveryWaitingCallerWithTheExitResponse) {
    SynchronizerFixture f;
    std::vector<std::future<Common::ActionResponse>> callers;
    for (std::uint32_t id = 1; id <= 5; ++id) callers.push_back(f.RunAsync(id));
    ASSERT_TRUE(Eventually([&] { return f.worker->Pushed().size() == 5; }));
    f.synchronizer->Stop();
    for (auto& caller : callers) EXPECT_EQ(caller.get(), ActionSynchronizer::ExitResponse());
    // A late response is read by nobody.
    f.responses->Push(SynchronizerFixture::Response(1, 1));
    f.synchronizer.reset();
    EXPECT_TRUE(f.Posted().empty());
}

// The reader ends when the response queue has gone; the callers waiting for it are answered
// then, and Stop still returns.
TEST(ActionSynchronizerTest, CallersAreReleasedWhenTheReaderDies) {
    SynchronizerFixture f;
    auto caller = f.RunAsync(7);
    ASSERT_TRUE(Eventually([&] { return f.worker->Pushed().size() == 1; }));
    // The reader holds the queue while it waits in it, and takes it again for its next wait
    // once it has handled a response. So the queue is dropped while the reader is inside the
    // callback with a response that nobody waits for, holding no reference.
    std::promise<void> entered;
    std::promise<void> dropped;
    auto droppedSignal = dropped.get_future().share();
    f.beforePosting = [&entered, droppedSignal] {
        entered.set_value();
        droppedSignal.wait();
    };
    std::weak_ptr<ActionsResponseQueue> weak = f.responses;
    f.responses->Push(SynchronizerFixture::Response(99, 0));
    entered.get_future().wait();
    f.responses.reset();
    EXPECT_TRUE(weak.expired());
    dropped.set_value();

    const auto status = caller.wait_for(20s);
    // A caller left waiting would block the end of the test: Stop answers it.
    if (status != std::future_status::ready) f.synchronizer->Stop();
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_EQ(caller.get(), ActionSynchronizer::ExitResponse());
    EXPECT_TRUE(f.log.Contains("Error in execution. ActionSynchronizer main thread aborted error:"));

    Common::ModuleAction action = MakeAction(802);
    action.actionId = 8;
    EXPECT_EQ(f.synchronizer->RunAction(action), ActionSynchronizer::ExitResponse());
    f.synchronizer->Stop();
}

TEST(ActionSynchronizerTest, CallerErrorsAreRefused) {
    SynchronizerFixture f;
    Common::ModuleAction action = MakeAction(803);
    action.actionId = 0;
    EXPECT_THROW(f.synchronizer->RunAction(action), std::runtime_error);

    auto waiting = f.RunAsync(4);
    ASSERT_TRUE(Eventually([&] { return f.worker->Pushed().size() == 1; }));
    action.actionId = 4;
    EXPECT_THROW(f.synchronizer->RunAction(action), std::runtime_error);
    EXPECT_TRUE(f.log.Contains("Invalid parameter, actionId is duplicated"));
    f.responses->Push(SynchronizerFixture::Response(4, 44));
    EXPECT_EQ(waiting.get().value, 44);
}

TEST(ActionSynchronizerTest, MissingQueuesAreRefusedAtConstruction) {
    CapturedLog log;
    auto worker = std::make_shared<RecordingWorker>();
    auto responses = std::make_shared<ActionsResponseQueue>();
    EXPECT_THROW(ActionSynchronizer(std::weak_ptr<IWorkerInputQueue>(), responses, {}), std::runtime_error);
    EXPECT_THROW(ActionSynchronizer(worker, std::weak_ptr<ActionSynchronizer::ResponseQueue>(), {}),
                 std::runtime_error);
}

// A callback that throws costs only its own response: the reader goes on.
TEST(ActionSynchronizerTest, ThrowingCallbackDoesNotStopTheReader) {
    CapturedLog log;
    auto worker = std::make_shared<RecordingWorker>();
    auto responses = std::make_shared<ActionsResponseQueue>();
    ActionSynchronizer synchronizer(worker, responses, [](Common::ActionResponse) { throw std::runtime_error("boom"); });
    responses->Push(SynchronizerFixture::Response(50, 0));
    auto caller = std::async(std::launch::async, [&] {
        Common::ModuleAction action = MakeAction(804);
        action.actionId = 51;
        return synchronizer.RunAction(action);
    });
    ASSERT_TRUE(Eventually([&] { return worker->Pushed().size() == 1; }));
    responses->Push(SynchronizerFixture::Response(51, 5));
    EXPECT_EQ(caller.get().value, 5);
    EXPECT_TRUE(log.Contains("Response callback failed for actionId 50: boom"));
}

}  // namespace
}  // namespace Orvena::CORE::Testing
