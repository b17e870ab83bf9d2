/*
 * Checks how a ModuleValidator tells loaded modules from valid ones, what it warns about, and how
 * it lets go of the manager it owns. All but the last test build it over in-process fakes, query
 * it by product code, and judge both the answers and the captured log. A module counts as valid
 * when it is loaded, its reference is alive and its code is in the list last given to
 * SetConfiguredModules. Two tests install a manual clock to move time by hand; the last one runs
 * sample libraries in real time.
 */
#include "CORE/ModuleSystem/ModuleValidator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "CORE/ModuleSystem/Private/ModuleManager.h"
#include "CORE/ModuleSystem/tests/ModuleSystemTestSupport.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE::Testing {
namespace {

using Orvena::Testing::ScopedPlatformRoot;

// Keeps the order of `modules`, so a test can compare ordering too. Each reference must still be
// alive: the result of lock() is used without a check for null.
std::vector<std::int32_t> CodesOf(const std::vector<std::weak_ptr<Common::IModule>>& modules) {
    std::vector<std::int32_t> codes;
    for (const auto& module : modules) codes.push_back(static_cast<std::int32_t>(module.lock()->GetProductCode()));
    return codes;
}

class ModuleValidatorTest : public ::testing::Test {
protected:
    // The manager inside the validator ends up holding the strong references to these fakes, so
    // they live as long as it does. Nothing is configured yet; a test calls SetConfiguredModules
    // itself.
    std::unique_ptr<ModuleValidator> MakeValidator(std::vector<std::int32_t> codes) {
        std::vector<std::shared_ptr<Common::IModule>> modules;
        for (const auto code : codes) modules.push_back(std::make_shared<FakeModule>(code));
        return std::make_unique<ModuleValidator>(std::make_unique<FakeModuleManager>(std::move(modules)));
    }

    // `root` has to stand before `log`: the logger writes into the log folder of the current root,
    // and members are destroyed in reverse, so the logger is reset while the root still exists.
    ScopedPlatformRoot root;
    CapturedLog log;
};

TEST_F(ModuleValidatorTest, ALoadedModuleIsNotValidUntilConfigured) {
    // Loaded but with no configured list, the module fails both the GetValidModule and the
    // IsConfigured query. The two together leave one warning, so the once-per-code rule spans both
    // methods.
    auto validator = MakeValidator({1});
    EXPECT_TRUE(validator->GetValidModules().empty());
    EXPECT_TRUE(validator->GetValidModule(1).expired());
    EXPECT_FALSE(validator->IsConfigured(1));
    EXPECT_TRUE(validator->IsLoaded(1));
    // Only the first query warns.
    EXPECT_EQ(log.Count("OKT(1) module is not configured\n"), 1u);

    validator->SetConfiguredModules({1});
    EXPECT_TRUE(validator->IsConfigured(1));
    ASSERT_FALSE(validator->GetValidModule(1).expired());
    EXPECT_EQ(CodesOf(validator->GetValidModules()), (std::vector<std::int32_t>{1}));
}

TEST_F(ModuleValidatorTest, SettingTheCodesAgainWarnsAgain) {
    auto validator = MakeValidator({1, 30});
    validator->SetConfiguredModules({30});
    EXPECT_FALSE(validator->IsConfigured(1));
    EXPECT_FALSE(validator->IsConfigured(1));
    EXPECT_EQ(log.Count("OKT(1) module is not configured"), 1u);
    // The list is the same as before, yet setting it starts the warnings afresh: one warning from
    // the two queries above plus one from the two below makes 2.
    validator->SetConfiguredModules({30});
    EXPECT_TRUE(validator->GetValidModule(1).expired());
    EXPECT_TRUE(validator->GetValidModule(1).expired());
    EXPECT_EQ(log.Count("OKT(1) module is not configured"), 2u);
    EXPECT_FALSE(log.Contains("OTB(30) module is not configured"));
}

// Every pushed task asks for its product, and a sender names any product at will: a missing
// module warns once a minute, whatever product, with the count of the queries in between.
TEST_F(ModuleValidatorTest, AMissingModuleWarnsOnceAMinuteWithACount) {
    // The warning's minute runs on the installed clock, so the test can pass it with Advance
    // instead of waiting.
    auto clock = std::make_shared<Platform::ManualClock>();
    Platform::ScopedClock installed(clock);
    auto validator = MakeValidator({1});
    validator->SetConfiguredModules({1, 6});
    EXPECT_FALSE(validator->IsLoaded(6));
    EXPECT_FALSE(validator->IsConfigured(6));
    EXPECT_TRUE(validator->GetLoadedModule(6).expired());
    EXPECT_TRUE(validator->GetValidModule(6).expired());
    // These 1000 products are neither loaded nor configured. They share the throttle of product 6,
    // and being absent takes precedence: no "not configured" warning appears for them.
    for (std::int32_t product = 100; product < 1100; ++product) EXPECT_FALSE(validator->IsConfigured(product));
    EXPECT_EQ(log.Count("module is not loaded"), 1u);
    EXPECT_EQ(log.Count("OYR(6) module is not loaded\n"), 1u);
    EXPECT_FALSE(log.Contains("module is not configured"));
    clock->Advance(std::chrono::seconds(61));
    EXPECT_FALSE(validator->IsLoaded(6));
    // The first IsLoaded(6) was logged. Held back since then are the three other queries for 6 and
    // the 1000 in the loop, 1003 in all, and the first query after the minute reports them.
    EXPECT_TRUE(log.Contains("OYR(6) module is not loaded (1003 more in the last minute)\n")) << log.Text();
}

TEST_F(ModuleValidatorTest, LoadedAndValidDifferForAnUnconfiguredModule) {
    auto validator = MakeValidator({1, 30});
    validator->SetConfiguredModules({30});
    const auto loaded = validator->GetLoadedModule(1).lock();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->GetProductCode(), ProductCodes::Okt);
    EXPECT_TRUE(validator->GetValidModule(1).expired());
    EXPECT_FALSE(validator->GetValidModule(30).expired());
}

TEST_F(ModuleValidatorTest, ValidModulesComeInAscendingProductCode) {
    // The configured list's own order does not matter.
    auto validator = MakeValidator({30, 1, 8});
    // 100 is configured but not loaded, so it adds nothing to the valid modules.
    validator->SetConfiguredModules({30, 8, 1, 100});
    EXPECT_EQ(CodesOf(validator->GetValidModules()), (std::vector<std::int32_t>{1, 8, 30}));
    validator->SetConfiguredModules({30, 1});
    EXPECT_EQ(CodesOf(validator->GetValidModules()), (std::vector<std::int32_t>{1, 30}));
}

TEST_F(ModuleValidatorTest, AModuleThatHasGoneIsNotValid) {
    auto alive = std::make_shared<FakeModule>(1);
    auto manager = std::make_unique<FakeModuleManager>(std::vector<std::shared_ptr<Common::IModule>>{alive});
    {
        // `gone` holds the sole strong reference, so leaving this block expires the manager's weak
        // one before the validator is built. GetModules still returns it, ahead of the live
        // module.
        auto gone = std::make_shared<FakeModule>(6);
        manager->AddExpired(gone);
    }
    ModuleValidator validator(std::move(manager));
    validator.SetConfiguredModules({1, 6});
    EXPECT_EQ(CodesOf(validator.GetValidModules()), (std::vector<std::int32_t>{1}));
}

TEST_F(ModuleValidatorTest, TheManagerIsReleasedOnItsOwnThread) {
    { auto validator = MakeValidator({1}); }
    // The validator is destroyed by now, and the line from the fake manager's destructor must
    // already be in the log. Its [ValidatorDeleter] mark shows which thread ran that destructor.
    const auto lines = log.Lines("fake manager released");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[ValidatorDeleter]"), std::string::npos) << lines[0];
    EXPECT_FALSE(log.Contains("Timeout releasing moduleManager"));
}

// The release mark is measured on the process clock; the destructor waits past it.
TEST_F(ModuleValidatorTest, ASlowManagerIsReportedAtTheMarkAndStillWaitedFor) {
    auto clock = std::make_shared<Platform::ManualClock>();
    Platform::ScopedClock scopedClock(clock);
    auto gate = std::make_shared<Gate>();
    auto validator = std::make_unique<ModuleValidator>(
        std::make_unique<FakeModuleManager>(std::vector<std::shared_ptr<Common::IModule>>{}, gate));

    std::atomic<bool> destroyed{false};
    // Destroying the validator blocks until the gate opens, so it runs on a thread of its own
    // while the test moves the clock.
    std::thread destroyer([&] {
        validator.reset();
        destroyed = true;
    });
    auto waitForLog = [&](const std::string& text) {
        // The limit uses the steady clock because the installed one stands still until Advance;
        // measured on that one, this loop would never give up.
        const auto giveUp = std::chrono::steady_clock::now() + Orvena::Testing::Scaled(std::chrono::seconds(20));
        while (!log.Contains(text) && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return log.Contains(text);
    };
    // The fake manager logs this line just before it blocks on the gate, so seeing it proves the
    // release is under way before the clock moves.
    ASSERT_TRUE(waitForLog("fake manager released"));
    clock->Advance(std::chrono::milliseconds(2400));
    // A real pause, to give a report that came too early the chance to reach the log. At 2400 ms
    // there must be none; the further 100 ms bring the clock to 2500 ms, where it is due.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(log.Contains("Timeout releasing moduleManager"));
    clock->Advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(waitForLog("Timeout releasing moduleManager"));
    // The report does not end the wait: the destructor is still blocked after the mark and returns
    // once the gate is open.
    EXPECT_FALSE(destroyed);
    gate->Open();
    destroyer.join();
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(log.Count("Timeout releasing moduleManager"), 1u);
}

// Queries from many threads while the configuration changes: the answers stay within what
// some configuration allowed, and a warning is still logged once per code and setting.
TEST_F(ModuleValidatorTest, ConcurrentQueriesAndConfigurationChangesStayConsistent) {
    auto validator = MakeValidator({1, 8, 30});
    // The lists as GetValidModules returns them, in ascending order: {30, 8, 1} comes back as {1,
    // 8, 30}. A blend of two settings, such as {1, 8}, is not among them.
    const std::set<std::vector<std::int32_t>> allowed{{1, 30}, {8}, {1, 8, 30}};
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 6; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                const auto codes = CodesOf(validator->GetValidModules());
                // An empty answer is accepted because the readers start before the first
                // SetConfiguredModules, when nothing is valid yet.
                if (!codes.empty() && allowed.count(codes) == 0) ++unexpected;
                validator->IsConfigured(8);
                validator->GetValidModule(30);
                validator->GetLoadedModule(1);
            }
        });
    }
    for (int round = 0; round < 300; ++round) {
        validator->SetConfiguredModules({1, 30});
        validator->SetConfiguredModules({8});
        validator->SetConfiguredModules({30, 8, 1});
    }
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(unexpected, 0);

    validator->SetConfiguredModules({});
    std::vector<std::thread> askers;
    for (int i = 0; i < 8; ++i) {
        askers.emplace_back([&] {
            for (int n = 0; n < 50; ++n) validator->IsConfigured(30);
        });
    }
    for (auto& asker : askers) asker.join();
    // The count so far is not a fixed number: while {8} was set, the readers' GetValidModule(30)
    // could warn as well. The test therefore compares with `before`: a new setting and one query
    // must add exactly one line.
    const auto before = log.Count("OTB(30) module is not configured");
    validator->SetConfiguredModules({});
    validator->IsConfigured(30);
    EXPECT_EQ(log.Count("OTB(30) module is not configured"), before + 1);
    EXPECT_FALSE(log.Contains("module is not loaded"));
}

// The whole module system over real libraries: ordering and the manager's release mark.
TEST_F(ModuleValidatorTest, RealLibrariesAreValidatedAndReleasedThroughTheManager) {
    ::setenv("ORV_SAMPLE_RELEASE_MS", "3000", 1);
    InstallModule("Orvena.Agent.ToolboxLibrary.so");
    InstallModule("Orvena.Agent.InventoryLibrary.so");
    InstallModule("Orvena.Agent.SlowReleaseLibrary.so");
    // The references to the other systems are empty, so the sample modules are loaded without any
    // of them.
    auto dependencies = std::make_shared<Common::ModuleDependencies>(
        std::weak_ptr<Common::IActionSystem>(), Common::AgentConfigurationInfo(), std::weak_ptr<Common::IDataBase>(),
        std::weak_ptr<Common::ICommunicationSystem>(), std::weak_ptr<Common::IModule>(),
        std::weak_ptr<Common::IIdentificationSystem>(), Common::CodeModes::Service);
    auto validator = std::make_unique<ModuleValidator>(std::make_unique<ModuleManager>(dependencies));
    validator->SetConfiguredModules({30, 1});
    EXPECT_EQ(CodesOf(validator->GetValidModules()), (std::vector<std::int32_t>{1, 30}));
    EXPECT_TRUE(validator->IsLoaded(8));
    EXPECT_FALSE(validator->IsConfigured(8));

    // Measured in real time, as no manual clock is installed here. The release takes at least the
    // 3000 ms set above, which is past the 2500 ms mark, so the timeout line must come before the
    // one for module 8.
    const auto started = std::chrono::steady_clock::now();
    validator.reset();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
    EXPECT_EQ(log.Count("Timeout releasing moduleManager"), 1u);
    EXPECT_LT(log.Position("Timeout releasing moduleManager"), log.Position("Module 8 has been released"));
    EXPECT_EQ(log.Count("Timeout unloading module"), 1u);
}

}  // namespace
}  // namespace Orvena::CORE::Testing
