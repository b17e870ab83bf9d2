/*
 * Checks which action-handler objects the core module holds in each run mode, and who answers an
 * action code. A test builds a module with MakeModule, has InitalizeActions create the handlers
 * and then, where module codes matter, hands over a validator with SetModuleValidator. GetAction
 * is expected to look in the core's own table first and then among the modules the validator takes
 * as valid. The core's planted action and the fake modules return distinct values, so the value of
 * a response shows who ran. The order of creation and destruction is read from the captured log.
 */
#include "CORE/Business/Module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "CORE/Actions/tests/FakeConfigurationManager.h"
#include "CORE/ModuleSystem/ModuleValidator.h"
#include "CORE/ModuleSystem/tests/ModuleSystemTestSupport.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE {

// Reaches the core module's action table, which only its action-handler objects fill.
class ModuleTestPeer {
public:
    // Gives the live table by reference, so a test can plant or erase a core action and the next
    // GetAction sees the change.
    static Common::ActionHandlers& Actions(Module& module) { return module._actions; }
    static std::size_t ActionObjectCount(const Module& module) { return module._actionObjects.size(); }
};

namespace Testing {
namespace {

using Common::ActionParameters;
using Common::CodeModes;
using Common::ModuleDependencies;
using Orvena::Testing::ScopedPlatformRoot;

constexpr std::uint32_t kSharedCode = 9999;

// The weak pointers are all empty, so locking one gives null; only the run mode differs between
// tests.
std::shared_ptr<ModuleDependencies> MakeDependencies(CodeModes mode) {
    return std::make_shared<ModuleDependencies>(std::weak_ptr<Common::IActionSystem>(),
                                                Common::AgentConfigurationInfo(), std::weak_ptr<Common::IDataBase>(),
                                                std::weak_ptr<Common::ICommunicationSystem>(),
                                                std::weak_ptr<Common::IModule>(),
                                                std::weak_ptr<Common::IIdentificationSystem>(), mode);
}

// Modules 1 and 30 both claim the shared code; each also owns <code> * 1000 + 1.
std::shared_ptr<ModuleValidator> MakeValidator(std::vector<std::uint32_t> configured) {
    std::vector<std::shared_ptr<Common::IModule>> modules;
    // Module 30 is listed ahead of module 1, so an answer from module 1 to the shared code can't
    // come from list order alone.
    for (const std::int32_t code : {30, 1}) {
        auto module = std::make_shared<FakeModule>(code);
        module->Own(kSharedCode);
        module->Own(static_cast<std::uint32_t>(code) * 1000 + 1);
        modules.push_back(module);
    }
    auto validator = std::make_shared<ModuleValidator>(std::make_unique<FakeModuleManager>(std::move(modules)));
    // The manager offers both modules in each case; this list decides which of them count as
    // valid.
    validator->SetConfiguredModules(configured);
    return validator;
}

// Who answered an action: the product code its response carries.
std::int64_t AnsweredBy(const Common::ModuleAction& action) {
    // No function gives -1, which stays apart from the core's 0 and the module codes 1 and 30.
    if (!action.function) return -1;
    return action.function().value;
}

class ModuleTest : public ::testing::Test {
protected:
    // Leaves InitalizeActions to the test, since some look at the module before it or expect it to
    // throw. The dependencies stay in the fixture so that a test can see what initialising changed
    // in them.
    std::shared_ptr<Module> MakeModule(CodeModes mode) {
        dependencies = MakeDependencies(mode);
        auto module = std::make_shared<Module>(dependencies, mode, configuration);
        return module;
    }

    // Members are destroyed in reverse order, so the log and the root outlast the clock, the
    // configuration and the dependencies declared below them.
    ScopedPlatformRoot root;
    CapturedLog log;
    // The service's tray-icon actions wait a second as they go.
    Platform::ScopedClock clock{[] {
        auto manual = std::make_shared<Platform::ManualClock>();
        // No test here moves this clock by hand, so a wait on it has to pass by itself.
        manual->SetAutoAdvance(true);
        return manual;
    }()};
    std::shared_ptr<FakeConfigurationManager> configuration = std::make_shared<FakeConfigurationManager>();
    std::shared_ptr<ModuleDependencies> dependencies;
};

TEST_F(ModuleTest, TheCoreIsProductZeroWithoutExtensionsInEveryState) {
    auto module = MakeModule(CodeModes::Service);
    auto check = [&](const char* state) {
        EXPECT_EQ(module->GetProductCode(), ProductCodes::Core) << state;
        EXPECT_TRUE(module->GetOutputExtensionFiles().empty()) << state;
    };
    check("created");
    module->InitalizeActions(module, nullptr);
    check("initialised");
    module->SetModuleValidator(MakeValidator({1, 30}));
    check("validator set");
    EXPECT_TRUE(log.Contains("CORE Module ... GetOutputExtensionFiles : No extensions to register"));
}

TEST_F(ModuleTest, TheServiceCreatesItsFiveHandlerObjectsAndDestroysThemInOrder) {
    auto module = MakeModule(CodeModes::Service);
    module->InitalizeActions(module, nullptr);
    EXPECT_EQ(ModuleTestPeer::ActionObjectCount(*module), 5u);
    // The dependencies now name the core module, for the module libraries loaded later.
    EXPECT_EQ(dependencies->coreModule.lock(), module);
    // The dependencies hold the module only weakly, so dropping this pointer destroys it here,
    // before the log is read.
    module.reset();

    const std::vector<std::string> classes{"ServiceTrayIconActions", "ServiceActions", "ConfigurationActions",
                                           "FileProviderActions", "UserWatcherActions"};
    // Carried through both loops: each line must come later than the one before, and the first
    // destruction later than the last creation.
    std::size_t previous = 0;
    for (const auto& name : classes) {
        const auto created = log.Position("Orvena::CORE::" + name + "::" + name + ": >>");
        ASSERT_NE(created, std::string::npos) << name;
        EXPECT_GT(created, previous) << name;
        previous = created;
    }
    for (const auto& name : classes) {
        // The handlers are expected to go in the order they were created, not in reverse.
        const auto destroyed = log.Position("Orvena::CORE::" + name + "::~" + name + ": <<");
        ASSERT_NE(destroyed, std::string::npos) << name;
        EXPECT_GT(destroyed, previous) << name;
        previous = destroyed;
    }
    EXPECT_GT(log.Position("Deleting Core Module"), previous);
    EXPECT_FALSE(log.Contains("UserActions::"));
}

TEST_F(ModuleTest, AUserSessionCreatesItsTwoHandlerObjects) {
    auto module = MakeModule(CodeModes::User);
    module->InitalizeActions(module, nullptr);
    EXPECT_EQ(ModuleTestPeer::ActionObjectCount(*module), 2u);
    EXPECT_LT(log.Position("Orvena::CORE::UserActions::UserActions: >>"),
              log.Position("Orvena::CORE::UserTrayIconActions::UserTrayIconActions: >>"));
    EXPECT_FALSE(log.Contains("ServiceActions::"));
}

TEST_F(ModuleTest, ARunModeWithoutHandlersCannotStart) {
    // The value 2 stands for a mode the module has no handlers for.
    auto module = MakeModule(static_cast<CodeModes>(2));
    try {
        module->InitalizeActions(module, nullptr);
        ADD_FAILURE() << "initialised";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Unable to start user-mode, there are no actions in the module, check compilation");
    }
    // The logged text differs from the exception's; it must appear once, as an error, and the
    // failed start must leave neither actions nor handler objects behind.
    const auto lines = log.Lines("Unable to start, there are no actions in the module");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ERR  "), std::string::npos);
    EXPECT_TRUE(ModuleTestPeer::Actions(*module).empty());
    EXPECT_EQ(ModuleTestPeer::ActionObjectCount(*module), 0u);
}

TEST_F(ModuleTest, ModuleCodesHaveNoFunctionBeforeTheValidatorIsSet) {
    auto module = MakeModule(CodeModes::Service);
    module->InitalizeActions(module, nullptr);
    const Common::ModuleAction action = module->GetAction(1001, ActionParameters());
    EXPECT_FALSE(action.function);
    // The code is filled in even without a function, so the caller can still tell which action
    // found no one.
    EXPECT_EQ(action.actionCode, 1001u);
}

TEST_F(ModuleTest, CodesAreAnsweredByTheCoreFirstThenByTheLowestValidModule) {
    auto module = MakeModule(CodeModes::Service);
    module->InitalizeActions(module, nullptr);
    // Returns 0 only if the "Core" parameter arrives, so a 0 below also shows that the parameters
    // given to GetAction reach the handler; -2 would mean they were lost.
    ModuleTestPeer::Actions(*module)[32012] = [](ActionParameters& parameters) {
        Common::ActionResponse response;
        response.value = parameters.Exist("Core") ? 0 : -2;
        return response;
    };
    module->SetModuleValidator(MakeValidator({1, 30}));

    ActionParameters parameters;
    parameters.SetValue("Core", true);
    // The core's own code, even when a module also claims it.
    ModuleTestPeer::Actions(*module)[kSharedCode] = ModuleTestPeer::Actions(*module)[32012];
    EXPECT_EQ(AnsweredBy(module->GetAction(kSharedCode, parameters)), 0);
    // With the core's entry gone, the shared code has to fall through to the modules in the cases
    // below.
    ModuleTestPeer::Actions(*module).erase(kSharedCode);

    struct Case {
        std::uint32_t code;
        std::int64_t answeredBy;
    };
    // 32012 is in the core's table, so 0. 9999 is claimed by 1 and 30, and the lower one wins.
    // 1001 and 30001 have one owner each, and 8001 has none, so -1.
    for (const Case& c : {Case{32012, 0}, Case{kSharedCode, 1}, Case{1001, 1}, Case{30001, 30}, Case{8001, -1}}) {
        EXPECT_EQ(AnsweredBy(module->GetAction(c.code, parameters)), c.answeredBy) << c.code;
    }
}

TEST_F(ModuleTest, OnlyValidModulesAreAsked) {
    auto module = MakeModule(CodeModes::Service);
    module->InitalizeActions(module, nullptr);
    module->SetModuleValidator(MakeValidator({30}));
    // Module 1 is present but not valid, so the shared code goes to 30 and 1001, which only module
    // 1 owns, to nobody.
    EXPECT_EQ(AnsweredBy(module->GetAction(kSharedCode, ActionParameters())), 30);
    EXPECT_EQ(AnsweredBy(module->GetAction(1001, ActionParameters())), -1);
    // A later validator replaces the earlier one; with no valid module even the shared code has no
    // function.
    module->SetModuleValidator(MakeValidator({}));
    EXPECT_EQ(AnsweredBy(module->GetAction(kSharedCode, ActionParameters())), -1);
}

TEST_F(ModuleTest, TheValidatorReachesEveryHandlerObject) {
    auto module = MakeModule(CodeModes::Service);
    module->InitalizeActions(module, nullptr);
    auto validator = MakeValidator({1});
    module->SetModuleValidator(validator);
    EXPECT_EQ(log.Count("Orvena::CORE::CoreActionsBase::SetModuleValidator: !\n"), 5u);
    // The module and its five handler objects share it.
    EXPECT_EQ(validator.use_count(), 7);
    // The seven holders are this test, the module and its five handlers. Destroying the module
    // must release six of them, leaving only the test's own.
    module.reset();
    EXPECT_EQ(validator.use_count(), 1);
}

TEST_F(ModuleTest, ResolvingWhileTheValidatorIsReplacedIsSafe) {
    auto module = MakeModule(CodeModes::Service);
    module->InitalizeActions(module, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> resolvers;
    for (int i = 0; i < 4; ++i) {
        resolvers.emplace_back([&] {
            while (!stop) {
                // The function is called after GetAction has returned, so it may come from a
                // validator that has been replaced in the meantime.
                const auto by = AnsweredBy(module->GetAction(kSharedCode, ActionParameters()));
                // -1 is allowed because the resolvers start before the first validator is set;
                // after that the answer is 1 or 30, depending on the validator in place.
                if (by != -1 && by != 1 && by != 30) ++wrong;
            }
        });
    }
    for (int round = 0; round < 100; ++round) {
        // Swapping between both modules and only module 30 moves the right answer for the shared
        // code between 1 and 30 while the four threads resolve it.
        module->SetModuleValidator(MakeValidator({1, 30}));
        module->SetModuleValidator(MakeValidator({30}));
    }
    // Must be set before the joins, as the resolvers loop until they see it; they use the module
    // and the counters by reference, so they have to end before these go.
    stop = true;
    for (auto& resolver : resolvers) resolver.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace Testing
}  // namespace Orvena::CORE
