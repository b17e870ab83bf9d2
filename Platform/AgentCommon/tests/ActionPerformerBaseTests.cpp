/*
 * Checks how the base of the action handlers turns a table of functions into runnable actions and
 * how it reaches the core module. Performer fills such a table and opens the base's protected
 * parts to the tests, StubModule stands for the core, and MakeDependencies supplies dependencies
 * that name no live object. The tests cover a known code, an unknown one, and dependencies that
 * change or vanish after the handler was built.
 */
#include "Platform/AgentCommon/ActionPerformerBase.h"

#include <gtest/gtest.h>

#include "Base/Common/Modules/IModule.h"

namespace Orvena::Common {
namespace {

// A handler class as the agent's derive from the base.
class Performer : public ActionPerformerBase {
public:
    explicit Performer(std::weak_ptr<ModuleDependencies> dependencies)
        : ActionPerformerBase(ProductCodes::Core, nullptr, std::move(dependencies)) {
        // Echoes its input as the result, then spoils its parameters, so a second run shows
        // whether the change leaked.
        _actions[512] = [](ActionParameters& parameters) {
            ActionResponse response;
            response.value = parameters.GetValue<std::int32_t>("count");
            parameters.SetValue("count", std::int32_t{-1});  // a handler's changes stay its own
            return response;
        };
    }
    using ActionPerformerBase::GetCoreModule;
    ModuleAction Resolve(std::uint32_t code, const ActionParameters& parameters) const {
        return GetAction(code, parameters, _actions);
    }

private:
    ActionHandlers _actions;
};

// Serves as an identity to compare; the tests do not call its methods.
class StubModule : public IModule {
public:
    ModuleAction GetAction(std::uint32_t, const ActionParameters& parameters) override {
        return ModuleAction(parameters);
    }
    std::vector<std::string> GetOutputExtensionFiles() override { return {}; }
    ProductCodes GetProductCode() override { return ProductCodes::Core; }
};

std::shared_ptr<ModuleDependencies> MakeDependencies() {
    return std::make_shared<ModuleDependencies>(std::weak_ptr<IActionSystem>(), AgentConfigurationInfo(),
                                                std::weak_ptr<IDataBase>(), std::weak_ptr<ICommunicationSystem>(),
                                                std::weak_ptr<IModule>(), std::weak_ptr<IIdentificationSystem>(),
                                                CodeModes::Service);
}

TEST(ActionPerformerBaseTest, ATableEntryBecomesARunnableActionOfItsCode) {
    // The dependencies die with this statement, as the performer has just a weak pointer to them;
    // resolving from the table works without them.
    const Performer performer(MakeDependencies());
    ActionParameters parameters;
    parameters.SetValue("count", std::int32_t{7});
    const ModuleAction action = performer.Resolve(512, parameters);
    ASSERT_TRUE(action.function);
    EXPECT_EQ(action.actionCode, 512u);
    EXPECT_EQ(action.actionId, 0u);
    EXPECT_TRUE(action.parameters == parameters);
    EXPECT_EQ(action.function().value, 7);
    // Every run starts from the parameters the action was made with.
    EXPECT_EQ(action.function().value, 7);
}

// The action still carries the code asked for, so callers have to test the function before running
// it.
TEST(ActionPerformerBaseTest, ACodeOutsideTheTableHasNoFunction) {
    const Performer performer(MakeDependencies());
    const ModuleAction action = performer.Resolve(513, ActionParameters());
    EXPECT_FALSE(action.function);
    EXPECT_EQ(action.actionCode, 513u);
}

TEST(ActionPerformerBaseTest, TheDependenciesAreReadWhenAsked) {
    auto dependencies = MakeDependencies();
    const Performer performer(dependencies);
    EXPECT_TRUE(performer.GetCoreModule().expired());
    // The core names itself in the dependencies after its handler objects exist.
    auto core = std::make_shared<StubModule>();
    // Set after the performer was built: a copy of the pointer taken in its constructor would
    // still be empty.
    dependencies->coreModule = core;
    EXPECT_EQ(performer.GetCoreModule().lock(), core);
    // The core itself is still held here, so the expired result comes from the dependencies being
    // gone.
    dependencies.reset();
    EXPECT_TRUE(performer.GetCoreModule().expired());
}

}  // namespace
}  // namespace Orvena::Common
