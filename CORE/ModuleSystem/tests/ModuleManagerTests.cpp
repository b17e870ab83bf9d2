/*
 * Exercises discovery, loading and release with sample libraries placed in the installation
 * folder. A typical test installs samples, builds a ModuleManager over the folder, and then
 * compares the product codes it holds and the lines in the captured log with what the folder
 * contained. Where release matters, the manager sits in an inner block or is reset by hand,
 * because its destructor writes the lines that are checked afterwards. The wrapper is also built
 * directly to see its answers when no module object exists.
 */
#include "CORE/ModuleSystem/Private/ModuleManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "CORE/ModuleSystem/Private/IModuleWrapper.h"
#include "CORE/ModuleSystem/tests/ModuleSystemTestSupport.h"

namespace Orvena::CORE::Testing {
namespace {

using Common::ActionParameters;
using Common::CodeModes;
using Common::ModuleDependencies;
using Orvena::Testing::ScopedPlatformRoot;
using Orvena::Testing::WriteFile;

// Each of these names fits the load pattern, so the outcome depends on what the library does once
// it is found. The two inventory samples share code 1 to provoke a duplicate.
constexpr const char* kInventory = "Orvena.Agent.InventoryLibrary.so";            // product code 1
constexpr const char* kInventoryCopy = "Orvena.Agent.InventoryCopyLibrary.so";    // product code 1
constexpr const char* kToolbox = "Orvena.Agent.ToolboxLibrary.so";                // product code 30
constexpr const char* kNullObject = "Orvena.Agent.NullObjectLibrary.so";
constexpr const char* kThrowing = "Orvena.Agent.ThrowingLibrary.so";
constexpr const char* kNoExport = "Orvena.Agent.NoExportLibrary.so";
constexpr const char* kSlowRelease = "Orvena.Agent.SlowReleaseLibrary.so";        // product code 8
constexpr const char* kFailingRelease = "Orvena.Agent.FailingReleaseLibrary.so";  // product code 31

// The subsystem references are all empty; the mode is the part that tests vary. The caller has to
// keep the result when modules need it later, since the manager stores just a weak reference.
std::shared_ptr<ModuleDependencies> MakeDependencies(CodeModes mode = CodeModes::Service) {
    return std::make_shared<ModuleDependencies>(std::weak_ptr<Common::IActionSystem>(),
                                                Common::AgentConfigurationInfo(), std::weak_ptr<Common::IDataBase>(),
                                                std::weak_ptr<Common::ICommunicationSystem>(),
                                                std::weak_ptr<Common::IModule>(),
                                                std::weak_ptr<Common::IIdentificationSystem>(), mode);
}

class ModuleManagerTest : public ::testing::Test {
protected:
    ScopedPlatformRoot root;
    CapturedLog log;
    std::shared_ptr<ModuleDependencies> dependencies = MakeDependencies();
};

TEST_F(ModuleManagerTest, AnEmptyFolderGivesNoModulesAndAQuietRelease) {
    // The folder is empty of libraries, not of files: the .config extension must be passed over
    // without a "Library found" line.
    WriteFile(InstallationFolder() / "agent.config", "<configuration/>");
    {
        ModuleManager manager(dependencies);
        EXPECT_TRUE(manager.GetModuleCodes().empty());
        EXPECT_TRUE(manager.GetModules().empty());
        EXPECT_TRUE(manager.GetModule(1).expired());
    }
    EXPECT_FALSE(log.Contains("Library found"));
    EXPECT_FALSE(log.Contains("Timeout unloading module"));
}

TEST_F(ModuleManagerTest, DependenciesThatHaveGoneStopTheManagerBeforeItLooks) {
    InstallModule(kInventory);
    // The only owner is a temporary that dies at the end of this statement, so this reference has
    // expired, while the second one in the loop never pointed at anything.
    std::weak_ptr<ModuleDependencies> gone = MakeDependencies();
    for (const auto& reference : {gone, std::weak_ptr<ModuleDependencies>()}) {
        try {
            ModuleManager manager(reference);
            ADD_FAILURE() << "constructed";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unable to start ModuleManager due ModuleDependencies is not valid");
        }
    }
    // A loadable library was installed, so a scan would have left this line. Its absence shows
    // that the dependencies are checked before FindModules runs.
    EXPECT_FALSE(log.Contains("Library found"));
}

// Every kind of file the folder may hold, each with what discovery does with it.
TEST_F(ModuleManagerTest, DiscoveryLoadsMatchingLibrariesAndLogsEveryFailure) {
    const auto inventory = InstallModule(kInventory);
    const auto toolbox = InstallModule(kToolbox);
    const auto nullObject = InstallModule(kNullObject);
    const auto throwing = InstallModule(kThrowing);
    const auto noExport = InstallModule(kNoExport);
    const auto broken = InstallationFolder() / "Orvena.Agent.BrokenLibrary.so";
    // The name matches and mode 0644 passes the write check, so the failure has to come from the
    // library load itself.
    WriteFile(broken, "not a library");
    ::chmod(broken.c_str(), 0644);
    // Loadable libraries under names that must never load: each reports a code of its own, so
    // loading one would show in the map.
    InstallModule(kFailingRelease, "Orvena.Agent.TarvexHandler.Library.so");
    // Has hyphens where the pattern demands literal dots.
    InstallModule(kFailingRelease, "Orvena-Agent-XLibrary.so");
    // The extension test ignores case and lets .SO through; the load pattern is case-sensitive and
    // turns it away.
    InstallModule(kSlowRelease, "Orvena.Agent.SampleLibrary.SO");
    // The real extension is .so, so this name gets as far as the pattern and fails there at the
    // first X.
    InstallModule(kSlowRelease, "OrvenaXAgentXSampleLibraryXso.so");
    // The last extension is .txt, so this one is dropped before either pattern is tried.
    InstallModule(kSlowRelease, "Orvena.Agent.SampleLibrary.so.txt");
    WriteFile(InstallationFolder() / "agent.config", "<configuration/>");

    {
        ModuleManager manager(dependencies);
        EXPECT_EQ(manager.GetModuleCodes(), (std::vector<std::int32_t>{1, 30}));
        ASSERT_EQ(manager.GetModules().size(), 2u);
        EXPECT_EQ(manager.GetModules()[0].lock()->GetProductCode(), ProductCodes::Okt);
        EXPECT_EQ(manager.GetModules()[1].lock()->GetProductCode(), ProductCodes::Otb);
        // Codes 8 and 31 belong to the samples installed under the rejected names, so finding
        // either would mean that such a file had been loaded.
        EXPECT_TRUE(manager.GetModule(8).expired());
        EXPECT_TRUE(manager.GetModule(31).expired());
    }

    for (const auto& path : {inventory, toolbox, nullObject, throwing, noExport, broken}) {
        EXPECT_EQ(log.Count("Library found: " + path.filename().string() + "\n"), 1u) << path;
    }
    // Six names match the pattern and two of them become modules; the totals here and below rule
    // out lines for other files.
    EXPECT_EQ(log.Count("Library found"), 6u);
    // The newline ends the number, so that a code such as 10 would not be counted as 1.
    EXPECT_EQ(log.Count("Module created: 1\n"), 1u);
    EXPECT_EQ(log.Count("Module created: 30\n"), 1u);
    EXPECT_EQ(log.Count("Module created"), 2u);

    // From here each failing sample is tied to its own cause: a null from the factory, an
    // exception out of it, a missing export, and a file that cannot be mapped.
    EXPECT_TRUE(log.Contains(" " + nullObject.string() + " wasn't loaded"));
    EXPECT_TRUE(log.Contains(" Exception loading " + throwing.string() + " "));
    EXPECT_TRUE(log.Contains("Module doesn't have the needed symbol"));
    EXPECT_TRUE(log.Contains(" " + noExport.string() + " wasn't loaded"));
    EXPECT_TRUE(log.Contains("Unable to load " + broken.string() + " wxDynamicLibrary load return false"));
    // Whatever the cause, the wrapper reports itself not loaded and the manager adds one line of
    // its own for the path.
    for (const auto& path : {nullObject, throwing, noExport, broken}) {
        EXPECT_EQ(log.Count(" Error loading " + path.string() + " \n"), 1u) << path;
    }
    // The handler's name also fits the load pattern, because ".*" can take "TarvexHandler.", so
    // the skip pattern alone keeps it out. None of these names may reach the log at all.
    for (const char* name : {"TarvexHandler", "Orvena-Agent", "SampleLibrary", "OrvenaXAgent"}) {
        EXPECT_FALSE(log.Contains(name)) << name;
    }
}

TEST_F(ModuleManagerTest, TheFirstLibraryListedKeepsADuplicateProductCode) {
    const auto inventory = InstallModule(kInventory);
    const auto copy = InstallModule(kInventoryCopy);
    std::filesystem::path first;
    // The order of a directory listing is unspecified, so the test reads it from the same folder
    // instead of assuming that names come sorted.
    for (const auto& entry : std::filesystem::directory_iterator(InstallationFolder())) {
        if (entry.path() == inventory || entry.path() == copy) {
            first = entry.path();
            break;
        }
    }
    const auto second = first == inventory ? copy : inventory;

    {
        ModuleManager manager(dependencies);
        EXPECT_EQ(manager.GetModuleCodes(), (std::vector<std::int32_t>{1}));
        const auto module = manager.GetModule(1).lock();
        ASSERT_TRUE(module);
        // The sample gives its own file stem as the first entry, which tells the two libraries
        // with code 1 apart.
        EXPECT_EQ(module->GetOutputExtensionFiles().at(0), first.stem().string());
        // The second library's module object went during discovery.
        EXPECT_TRUE(log.Contains("Releasing module " + second.string() + "\n"));
        // Has to be checked while the manager lives, since its destructor would release the first
        // module too and write the same line.
        EXPECT_FALSE(log.Contains("Releasing module " + first.string() + "\n"));
    }
    EXPECT_EQ(log.Count("Library found"), 2u);
    EXPECT_EQ(log.Count("Module created: 1\n"), 1u);
}

TEST_F(ModuleManagerTest, LibrariesOthersMayRewriteAreRefused) {
    struct Case {
        mode_t mode;
        bool loads;
    };
    // 0775 adds write for the group, 0757 for others and 0777 for both; one such bit is enough for
    // a refusal. The first two modes leave writing to the owner.
    for (const Case& c : {Case{0755, true}, Case{0700, true}, Case{0775, false}, Case{0757, false},
                          Case{0777, false}}) {
        // A fresh root and log for each mode keep the previous case's library and lines out of
        // this one.
        ScopedPlatformRoot machine;
        CapturedLog caseLog;
        const auto path = InstallModule(kInventory, {}, c.mode);
        {
            // The temporary dependencies last until the constructor has returned, which is long
            // enough for its expiry check; counting the codes does not need them.
            ModuleManager manager(MakeDependencies());
            EXPECT_EQ(manager.GetModuleCodes().size(), c.loads ? 1u : 0u) << std::oct << c.mode;
        }
        EXPECT_EQ(caseLog.Contains("Refusing to load " + path.string() +
                                   ": the file is writable by users other than its owner"),
                  !c.loads)
            << std::oct << c.mode;
        EXPECT_EQ(caseLog.Contains(" Error loading " + path.string() + " "), !c.loads) << std::oct << c.mode;
    }
}

TEST_F(ModuleManagerTest, AnUnreadableFolderEscapesTheConstructor) {
    const auto folder = InstallationFolder();
    // With a plain file at the folder's path the directory iterator throws. That happens outside
    // the per-library try block in FindModules, so the error reaches the caller.
    std::filesystem::remove_all(folder);
    WriteFile(folder, "a file where the folder should be");
    EXPECT_THROW(ModuleManager manager(dependencies), std::filesystem::filesystem_error);
}

TEST_F(ModuleManagerTest, TheWrapperForwardsToTheModuleAndItsDependencies) {
    InstallModule(kInventory);
    auto userDependencies = MakeDependencies(CodeModes::User);
    ModuleManager manager(userDependencies);
    // Declared after the manager and therefore dropped before it, so this reference does not
    // outlive the manager's release of the module.
    const auto module = manager.GetModule(1).lock();
    ASSERT_TRUE(module);
    EXPECT_EQ(module->GetProductCode(), ProductCodes::Okt);

    ActionParameters parameters;
    parameters.SetValue("Guid", std::string("1234"));
    const Common::ModuleAction owned = module->GetAction(1001, parameters);
    ASSERT_TRUE(owned.function);
    EXPECT_EQ(owned.actionCode, 1001u);
    EXPECT_TRUE(owned.parameters == parameters);
    const Common::ActionResponse response = owned.function();
    EXPECT_EQ(response.value, 1);
    EXPECT_EQ(response.message.value_or(""), "Orvena.Agent.InventoryLibrary");
    // A code this module does not serve gives an action without a function, so callers must test
    // the function before they call it.
    EXPECT_FALSE(module->GetAction(30001, parameters).function);

    EXPECT_EQ(module->GetOutputExtensionFiles(), (std::vector<std::string>{"Orvena.Agent.InventoryLibrary", "user"}));
    userDependencies.reset();
    // The module holds a weak reference only and sees the agent's dependencies go.
    EXPECT_EQ(module->GetOutputExtensionFiles().at(1), "expired");
}

TEST_F(ModuleManagerTest, AWrapperWithoutModuleObjectGivesFixedAnswers) {
    // All three libraries can be mapped but yield no object: one factory returns null, one throws,
    // and one library lacks the export.
    for (const char* sample : {kNullObject, kThrowing, kNoExport}) {
        const auto path = InstallModule(sample);
        IModuleWrapper wrapper(path.string(), dependencies);
        EXPECT_FALSE(wrapper.IsLoaded()) << sample;
        EXPECT_EQ(wrapper.GetProductCode(), ProductCodes::None) << sample;
        EXPECT_TRUE(wrapper.GetOutputExtensionFiles().empty()) << sample;
        ActionParameters parameters;
        parameters.SetValue("x", true);
        const Common::ModuleAction action = wrapper.GetAction(9999, parameters);
        EXPECT_FALSE(action.function) << sample;
        EXPECT_EQ(action.actionCode, 0u) << sample;
        EXPECT_EQ(action.actionId, 0u) << sample;
        EXPECT_TRUE(action.parameters == parameters) << sample;
    }
    // For a missing file the write check gives false because stat fails, and the load then reports
    // the error. No library is held, so the destructor has nothing to detach.
    IModuleWrapper missing((InstallationFolder() / "Orvena.Agent.MissingLibrary.so").string(), dependencies);
    EXPECT_FALSE(missing.IsLoaded());
    EXPECT_EQ(missing.GetProductCode(), ProductCodes::None);
}

// A module slow to release is reported at the mark and still waited for.
TEST_F(ModuleManagerTest, ASlowModuleIsReportedLateAndStillWaitedFor) {
    ::setenv("ORV_SAMPLE_RELEASE_MS", "1500", 1);
    const auto slow = InstallModule(kSlowRelease);
    InstallModule(kInventory);
    auto manager = std::make_unique<ModuleManager>(dependencies);
    ASSERT_EQ(manager->GetModuleCodes(), (std::vector<std::int32_t>{1, 8}));

    const auto started = std::chrono::steady_clock::now();
    manager.reset();
    const auto took = std::chrono::steady_clock::now() - started;

    // The mark lies at 500 ms, so a release that gave up there would return well before the 1500
    // ms delay set above.
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    // One line, not two: the quick inventory module finishes within the mark, and the slow one is
    // reported once.
    EXPECT_EQ(log.Count("Timeout unloading module"), 1u);
    const auto timeout = log.Position("Timeout unloading module");
    const auto slowReleased = log.Position("Module 8 has been released");
    ASSERT_NE(slowReleased, std::string::npos);
    // The timeout is logged at about 500 ms and the release at about 1500 ms, so the report must
    // come first.
    EXPECT_LT(timeout, slowReleased);
    EXPECT_NE(log.Position("Module 1 has been released"), std::string::npos);
    // Each module goes on a thread named after it, its destructor included.
    const auto slowDestructor = log.Lines(">>name " + slow.string());
    ASSERT_EQ(slowDestructor.size(), 1u);
    // The wrapper writes this line in its destructor, so the thread name shows that the release
    // task held the last reference.
    EXPECT_NE(slowDestructor[0].find("[DeleterModule8]"), std::string::npos) << slowDestructor[0];
    for (const char* code : {"1", "8"}) {
        const auto lines = log.Lines(std::string("Module ") + code + " has been released");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(std::string("[DeleterModule") + code + "]"), std::string::npos) << lines[0];
        EXPECT_EQ(log.Count(std::string("About to release module ") + code + "\n"), 1u);
    }
}

TEST_F(ModuleManagerTest, AThrowingModuleDestructorIsLoggedAndTheOthersAreReleased) {
    const auto failing = InstallModule(kFailingRelease);
    InstallModule(kInventory);
    InstallModule(kToolbox);
    {
        ModuleManager manager(dependencies);
        ASSERT_EQ(manager.GetModuleCodes(), (std::vector<std::int32_t>{1, 30, 31}));
    }
    const auto error = log.Lines("Error in destruction of " + failing.string() +
                                 " module ex = sample module failed to release");
    ASSERT_EQ(error.size(), 1u);
    // The wrapper's destructor catches the exception on the release thread, which is why the error
    // carries that thread's name.
    EXPECT_NE(error[0].find("ERR  [DeleterModule31]"), std::string::npos) << error[0];
    // Since the exception stops inside the wrapper, the task for 31 goes on to log the release and
    // mark itself finished, just like the other two.
    for (const char* code : {"1", "30", "31"}) {
        EXPECT_EQ(log.Count(std::string("Module ") + code + " has been released\n"), 1u) << code;
    }
    // A task that never marked itself finished would show up here as a timeout.
    EXPECT_FALSE(log.Contains("Timeout unloading module"));
}

}  // namespace
}  // namespace Orvena::CORE::Testing
