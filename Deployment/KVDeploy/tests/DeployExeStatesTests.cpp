/*
 * Checks what the states do after a first-run command line has been accepted: servicing the
 * sandboxes folder, then running from inside a sandbox. Servicing removes expired sandboxes,
 * creates one named after the current time and records its path in the context. The sandbox phase
 * takes its folders from its parameters, publishes them through the context and environment
 * variables, and hands them to the remediation manager. A manual clock fixes the time, so ages and
 * folder names can be compared exactly.
 */
#include "Deployment/KVDeploy/DeployExeStates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace KVDeploy {
namespace {

namespace fs = std::filesystem;
using KVDeployment::Testing::DeployTraceCapture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// The same folder is passed as sandboxesDir in the ageing tests, so folders made by MakeSandbox
// are the ones being serviced.
constexpr const wchar_t* kRoot = L"C:\\KV\\Installation";

class DeployExeStatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(Platform::MapPath(L"C:\\Staging"));
        Orvena::Testing::WriteFile(Platform::MapPath(L"C:\\Staging\\p.zip"), "package");
    }

    std::unique_ptr<CDeployContext> MakeFirstRun(const std::vector<std::wstring>& folders) {
        std::vector<std::wstring> arguments{L"KVDeploy.exe", L"package=C:\\Staging\\p.zip"};
        // The list must be complete before the pointers are taken, since inserting more strings
        // could move the existing ones and leave argv dangling.
        arguments.insert(arguments.end(), folders.begin(), folders.end());
        std::vector<const wchar_t*> argv;
        for (const std::wstring& argument : arguments) argv.push_back(argument.c_str());
        auto context = std::make_unique<CDeployContext>(static_cast<std::int32_t>(argv.size()), argv.data());
        // A helper that returns a value cannot use ASSERT_EQ, so a refused command line is
        // recorded as a failure and the context is returned anyway.
        EXPECT_EQ(context->ProcessCmdLineArguments(), 0);
        return context;
    }

    // The date in the name sets a sandbox's age, not the folder's own timestamps: these folders
    // are created during the test and still count as days old.
    static void MakeSandbox(const std::wstring& name) {
        fs::create_directories(Platform::MapPath(std::wstring(kRoot) + L"\\" + name));
    }
    static std::vector<std::string> Sandboxes(const std::wstring& root = kRoot) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(Platform::MapPath(root)))
            names.push_back(entry.path().filename().string());
        return names;
    }

    Orvena::Testing::ScopedPlatformRoot m_root;
    // 2026-12-06T12:00:00Z: exactly five days after the oldest sandbox below.
    std::shared_ptr<Platform::ManualClock> m_clock = std::make_shared<Platform::ManualClock>(
        std::chrono::system_clock::time_point(std::chrono::seconds(1'796'558'400)));
    // Must come after m_clock, because members are initialised in the order of their declaration
    // and this one takes the clock.
    Platform::ScopedClock m_scopedClock{m_clock};
};

TEST_F(DeployExeStatesTest, SandboxesFiveDaysOldAreRemovedYoungerAndUndatedOnesStay) {
    // The limit is inclusive: exactly five days is removed, while 4 days, 23 hours and 59 minutes
    // stays. A sandbox name without a readable date is kept and reported. The unrelated folder
    // stays despite its old date, because its name lacks the sandbox prefix.
    MakeSandbox(L"InstallationSandbox#2026-12-01-T-12-00-00");   // exactly 5 days
    MakeSandbox(L"InstallationSandbox#2026-12-01-T-12-01-00");   // a minute younger
    MakeSandbox(L"InstallationSandbox#2026-11-20-T-08-00-00");   // older still
    MakeSandbox(L"InstallationSandbox-without-date");
    MakeSandbox(L"Unrelated#2020-01-01-T-00-00-00");
    auto context = MakeFirstRun({L"sandboxesDir=C:\\KV\\Installation"});

    // Capturing starts after the command line was processed, so the messages checked below come
    // from servicing.
    DeployTraceCapture trace;
    context->GetCurrentState().ServiceDeploymentSandboxes();

    EXPECT_THAT(Sandboxes(), UnorderedElementsAre("InstallationSandbox#2026-12-01-T-12-01-00",
                                                  "InstallationSandbox-without-date", "Unrelated#2020-01-01-T-00-00-00",
                                                  "InstallationSandbox#2026-12-06-T-12-00-00"));
    // One call both cleans up and creates the new sandbox, whose name is the clock's UTC time to
    // the second.
    EXPECT_EQ(context->GetSandboxPath(), L"C:\\KV\\Installation\\InstallationSandbox#2026-12-06-T-12-00-00");
    const auto messages = trace.Messages();
    EXPECT_THAT(messages, Contains(L"Sandbox service: removing old directory "
                                   L"'C:\\KV\\Installation\\InstallationSandbox#2026-12-01-T-12-00-00', age "
                                   L"'5.000000' days"));
    EXPECT_THAT(messages, Contains(L"Sandbox service: Can't determine creation time of directory "
                                   L"'C:\\KV\\Installation\\InstallationSandbox-without-date' - ignoring"));
    EXPECT_THAT(messages, Contains(L"Created new deployment sandbox at "
                                   L"'C:\\KV\\Installation\\InstallationSandbox#2026-12-06-T-12-00-00'"));
}

TEST_F(DeployExeStatesTest, ASandboxOneTickYoungerThanTheLimitStays) {
    MakeSandbox(L"InstallationSandbox#2026-12-01-T-12-00-00");
    // One tick is 100 nanoseconds. Moving the clock back by one makes the age just short of five
    // days, so rounding the age before comparing it would wrongly remove the folder.
    m_clock->Advance(-std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>(1));
    auto context = MakeFirstRun({L"sandboxesDir=C:\\KV\\Installation"});
    context->GetCurrentState().ServiceDeploymentSandboxes();
    EXPECT_THAT(Sandboxes(), Contains("InstallationSandbox#2026-12-01-T-12-00-00"));
}

TEST_F(DeployExeStatesTest, WithoutFoldersTheDefaultRootIsMadeAndABaseDirLayoutGivesThePatchStore) {
    auto plain = MakeFirstRun({});
    // Nothing has created the default root, so servicing has to make it together with the sandbox.
    // With no folders given, the patch store and log paths stay empty.
    plain->GetCurrentState().ServiceDeploymentSandboxes();
    EXPECT_EQ(plain->GetSandboxPath(),
              L"C:\\Windows\\Nimbrotte\\Installation\\InstallationSandbox#2026-12-06-T-12-00-00");
    EXPECT_EQ(plain->GetPatchStorePath(), L"");
    EXPECT_EQ(plain->GetLogFilePath(), L"");

    // Moving on by a second shows up in the next name as 12-00-01, which proves the time is read
    // on each servicing and not kept from the first.
    m_clock->Advance(std::chrono::seconds(1));
    auto based = MakeFirstRun({L"baseDir=C:\\Base"});
    based->GetCurrentState().ServiceDeploymentSandboxes();
    EXPECT_EQ(based->GetSandboxPath(), L"C:\\Base\\Installation\\InstallationSandbox#2026-12-06-T-12-00-01");
    EXPECT_EQ(based->GetPatchStorePath(), L"C:\\Base\\Patches");
}

TEST_F(DeployExeStatesTest, TheSandboxRunTakesItsFoldersFromTheConfigurationAndNamesItsSandbox) {
    fs::create_directories(Platform::MapPath(L"C:\\Box"));
    // Both folders on the command line differ from those passed to RunSandboxPhase, so the checks
    // show which source wins.
    auto context = MakeFirstRun({L"sandboxesDir=C:\\Elsewhere", L"patchStore=C:\\Store"});
    DeployTraceCapture trace;
    // The stand-in deployer of this build refuses to run; what matters here is what it was given.
    try {
        // The settings have to be applied before the deployer is called, since the checks below
        // must hold even when that call throws.
        RunSandboxPhase(*context, L"C:\\Box", L"C:\\Box\\Logs\\KVDeploy.log", L"");
    } catch (const KVCore::CException&) {
    }
    EXPECT_EQ(context->GetSandboxPath(), L"C:\\Box");
    EXPECT_EQ(context->GetLogFilePath(), L"C:\\Box\\Logs\\KVDeploy.log");
    // The empty parameter replaces C:\Store and the context keeps it empty. The fallback to the
    // sandbox path appears only in the values handed on, as patchStorePath='C:\Box' below.
    EXPECT_EQ(context->GetPatchStorePath(), L"");
    EXPECT_EQ(KVCore::CEnvironment::GetEnvironmentVariableW(L"DEPLOYMENTSANDBOX"), L"C:\\Box");
    // The log folder is derived from the log file path by dropping the file name.
    EXPECT_EQ(KVCore::CEnvironment::GetEnvironmentVariableW(L"KVLOGSDIR"), L"C:\\Box\\Logs");
    const auto messages = trace.Messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::wstring& m) {
        return m.find(L"is now executing out of a sandbox: 'C:\\Box'.") != std::wstring::npos;
    }));
    EXPECT_THAT(messages, Contains(L"Patch store path was not specified. Defining patch store path to be 'C:\\Box', "
                                   L"the sandbox path"));
    // The core log goes beside the given log file under its own name. Count and reason are both 0,
    // as this context was built without relaunch arguments. The text between the checked start and
    // end is left open.
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::wstring& m) {
        return m.starts_with(L"Invoking remediation manager processing: userSuppliedFileName='p.zip', "
                             L"userSuppliedPath='C:\\Staging', patchStorePath='C:\\Box', "
                             L"deployerCoreLogFilePath='C:\\Box\\Logs\\KVDeployerCore.log', LaunchCount='0', "
                             L"LaunchReason='0', ") &&
               m.ends_with(L"sandboxDirectory='C:\\Box'");
    }));
}

}  // namespace
}  // namespace KVDeploy
