/*
 * Tests the action handler on real dependencies and a store opened under the captured log's root.
 * Each test builds its own handler, because some need the dependencies stopped first or the
 * handler stopped before them. Results are checked through return values and, where a call only
 * reports a problem, through the text in the captured log.
 */
#include <gtest/gtest.h>

#include "CORE/ActionSystem/ActionHandler.h"
#include "CORE/ActionSystem/ActionSystemDependencies.h"
#include "CORE/ActionSystem/tests/ActionSystemTestSupport.h"
#include "CORE/ActionSystem/tests/StoreDataBase.h"

namespace Orvena::CORE::Testing {
namespace {

class ActionHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        _log = std::make_unique<CapturedLog>();
        dataBase = OpenStoreDataBase(_log->Root());
        dependencies = std::make_shared<ActionSystemDependencies>(dataBase);
    }
    // Runs in reverse order of construction: the handler goes before the objects it works with,
    // and the log goes last because the store was opened under its root. The null check matters
    // when SetUp throws early, since GoogleTest still calls TearDown.
    void TearDown() override {
        handler.reset();
        if (dependencies) dependencies->Stop();
        dependencies.reset();
        dataBase.reset();
        _log.reset();
    }
    CapturedLog& Log() { return *_log; }

    std::shared_ptr<Common::IDataBase> dataBase;
    std::shared_ptr<ActionSystemDependencies> dependencies;
    std::unique_ptr<ActionHandler> handler;

private:
    std::unique_ptr<CapturedLog> _log;
};

TEST_F(ActionHandlerTest, MissingRuntimeObjectsAreRefusedAtConstruction) {
    EXPECT_THROW(ActionHandler(std::weak_ptr<ActionSystemDependencies>()), std::runtime_error);
    dependencies->Stop();
    try {
        ActionHandler stopped(dependencies);
        FAIL() << "a handler was built on released objects";
    } catch (const std::runtime_error& e) {
        // The text is compared whole, so the spelling here must match the thrown message letter
        // for letter.
        EXPECT_EQ(std::string(e.what()), "WorkerInputQueue cannnot be null");
    }
}

// The first action gets id 1; the stray response with id 4242 is handed in directly, without
// passing through a worker, and must only be logged.
TEST_F(ActionHandlerTest, ResponsesNobodyAskedForChangeNothing) {
    handler = std::make_unique<ActionHandler>(dependencies);
    const auto first = handler->RunAction(MakeAction(900, [] { return Common::ActionResponse(); }));
    EXPECT_EQ(first.actionId, 1u);
    Common::ActionResponse stray;
    stray.actionId = 4242;
    handler->OnNewActionResponseFromWorker(stray);
    EXPECT_TRUE(Log().Contains("error where is this ActionId: 4242 from? It hasn't been registered before!!"));
    // The id counter did not move: the next action takes the next id.
    EXPECT_EQ(handler->RunAction(MakeAction(901)).actionId, 2u);
}

TEST_F(ActionHandlerTest, LoadingAnEmptyStoreSucceeds) {
    handler = std::make_unique<ActionHandler>(dependencies);
    EXPECT_TRUE(handler->LoadSchedulesInScheduler(
        [](std::uint32_t, Common::ActionParameters&) { return Common::ActionFunction(); }));
    EXPECT_TRUE(Log().Contains("schedules count=0"));
    // An empty resolver is refused even though the store holds no schedule that would need it.
    EXPECT_FALSE(handler->LoadSchedulesInScheduler(Common::ActionResolver()));
}

// After Stop the handler refuses quietly: synchronous callers get the exit response and
// schedules are not accepted once their scheduler is gone.
TEST_F(ActionHandlerTest, StoppedHandlerAndReleasedObjects) {
    handler = std::make_unique<ActionHandler>(dependencies);
    handler->Stop();
    // Captured by reference, so it would show if the function ran despite the stop.
    bool ran = false;
    const auto response = handler->RunAction(MakeAction(902, [&ran] {
        ran = true;
        return Common::ActionResponse();
    }));
    EXPECT_FALSE(response.executed);
    EXPECT_FALSE(ran);
    // Second stage: until here only the handler was stopped, now the scheduler and the worker go
    // too.
    dependencies->Stop();
    EXPECT_EQ(handler->AddScheduledAction(Common::Schedule(MakeAction(903), Common::Now(), 0, 0)), 0u);
    EXPECT_TRUE(Log().Contains("error there is no scheduler"));
    // The call's result is not checked, so the log line is the evidence of the refusal.
    handler->RunActionAsync(MakeAction(904));
    EXPECT_TRUE(Log().Contains("error there is no worker"));
}

}  // namespace
}  // namespace Orvena::CORE::Testing
