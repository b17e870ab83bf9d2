/*
 * Builds deployment contexts from command lines and checks how these are accepted, refused and
 * turned into folders, launch data and states. Construction takes in the arguments and expands
 * variables in some of them; ProcessCmdLineArguments then validates them, returns 0 or an error
 * code, and moves the context on to the state that fits the run. The tests follow that order,
 * reading folders and the launch context after processing. Files live under a mapped platform
 * root, while environment variables and the current directory are shared by the process.
 */
#include "Deployment/KVDeploy/DeployContext.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "Deployment/KVDeploy/DeployExeStates.h"
#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace KVDeploy {
namespace {

namespace fs = std::filesystem;
using KVDeployment::Testing::DeployTraceCapture;
using KVDeployment::Testing::MessageOf;
using KVDeployment::Testing::Narrow;
using ::testing::Contains;
using ::testing::HasSubstr;

// The fixture creates this file, because an accepted command line must name a package that exists.
// Some tests also pass it as the batch file.
constexpr const wchar_t* kPackage = L"C:\\Staging\\p.zip";

class DeployContextTest : public ::testing::Test {
protected:
    // Declared ahead of m_root, so it is constructed first and destroyed last. That matters
    // because one test moves the current directory to a folder inside the mapped root.
    Orvena::Testing::RestoredCurrentFolder m_currentFolder;

    void SetUp() override {
        fs::create_directories(Platform::MapPath(L"C:\\Staging"));
        Orvena::Testing::WriteFile(Platform::MapPath(kPackage), "package");
    }

    // A context over "KVDeploy.exe" and `arguments`.
    static std::unique_ptr<CDeployContext> Make(const std::vector<std::wstring>& arguments) {
        // The program name takes the first slot and is included in the count, so a run without
        // arguments reports '1'. The array and the strings it points to need only last for the
        // constructor call: callers pass temporaries, and argv is gone once this function returns.
        std::vector<const wchar_t*> argv{L"C:\\Staging\\KVDeploy.exe"};
        for (const std::wstring& argument : arguments) argv.push_back(argument.c_str());
        return std::make_unique<CDeployContext>(static_cast<std::int32_t>(argv.size()), argv.data());
    }

    std::string StateName(CDeployContext& context) { return Narrow(context.GetCurrentState().GetStateName()); }

    Orvena::Testing::ScopedPlatformRoot m_root;
};

TEST_F(DeployContextTest, RejectedCommandLinesEndWithTheirCodeAndMessage) {
    struct Case {
        std::vector<std::wstring> arguments;
        std::int32_t code;
        std::wstring message;
    };
    const std::wstring package = std::wstring(L"package=") + kPackage;
    // Missing or conflicting arguments give 87, a relaunch reason or count that is not supported
    // gives 1010, and reason text without exactly one equals sign gives 11. An argument is split
    // at its first equals sign, so relaunchReason=reboot=1 has the value 'reboot=1'. In the last
    // row the empty batchFile= does not cancel the earlier one and the run is accepted, whereas an
    // empty package= on its own counts as missing.
    const Case cases[] = {
        {{}, 87, L"Invalid number of command line parameters '1'. Expecting  at least 2"},
        {{L"removeStaging=yes"}, 87,
         L"Invalid command line parameters. 'package' or 'batchFile' were expected but not found."},
        {{L"package="}, 87, L"Invalid command line parameters. 'package' or 'batchFile' were expected but not found."},
        {{package, L"batchFile=C:\\Staging\\b.cmd"}, 87,
         L"Invalid command line parameters. 'package' and 'batchFile' mode cannot be used at the same time."},
        {{L"package=C:\\Staging\\absent.zip"}, 87, L"Package file path 'C:\\Staging\\absent.zip' does not exist."},
        {{std::wstring(L"batchFile=") + kPackage, L"logsDir=C:\\L"}, 87,
         L"Cannot specify logsDir or patchStore in batchFile mode."},
        {{package, L"baseDir=C:\\KV", L"logsDir=C:\\L"}, 87,
         L"Cannot specify baseDir and any other directory control argument."},
        {{package, L"baseDir=C:\\KV", L"sandboxesDir=C:\\S"}, 87,
         L"Cannot specify baseDir and any other directory control argument."},
        {{package, L"patchStore=C:\\P"}, 87, L"Cannot specify logsDir or patchStore requires sandboxDir to be set."},
        {{package, L"relaunchSandbox=C:\\S"}, 87,
         L"Invalid relaunch command line parameters. Either relaunchReason or relaunchSandbox was missing."},
        {{package, L"relaunchSandbox=C:\\S", L"relaunchReason=preDeploymentReboot=2"}, 1010,
         L"Unsupported preDeploymentReboot count '2'."},
        {{package, L"relaunchSandbox=C:\\S", L"relaunchReason=afterPostDeploymentReboot=0"}, 1010,
         L"Unsupported afterPostDeploymentReboot count '0'."},
        {{package, L"relaunchSandbox=C:\\S", L"relaunchReason=reboot=1"}, 1010, L"Unsupported relaunchReason 'reboot=1'."},
        {{package, L"relaunchSandbox=C:\\S", L"relaunchReason=onlineStatusRetry"}, 11,
         L"Invalid relaunchReason format 'onlineStatusRetry'. Expecting, e.g., preDeployReboot=done"},
        {{package, L"relaunchSandbox=C:\\S", L"relaunchReason=onlineStatusRetry=1=2"}, 11,
         L"Invalid relaunchReason format 'onlineStatusRetry=1=2'. Expecting, e.g., preDeployReboot=done"},
        {{L"batchFile=C:\\Staging\\p.zip", L"batchFile="}, 0, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(Narrow(c.arguments.empty() ? L"(none)" : c.arguments.back())));
        // A fresh capture for each row keeps a message from an earlier row from satisfying this
        // one.
        DeployTraceCapture trace;
        auto context = Make(c.arguments);
        EXPECT_EQ(context->ProcessCmdLineArguments(), c.code);
        // The accepted row has no message to look for.
        if (c.code != 0) {
            EXPECT_THAT(trace.Messages(), Contains(c.message));
        }
    }
    // No folder was made for a refused "baseDir=".
    EXPECT_FALSE(fs::exists(Platform::MapPath(L"C:\\KV")));
}

TEST_F(DeployContextTest, ARelaunchCountThatIsNoDecimalNumberGivesTheKeysOwnMessage) {
    DeployTraceCapture trace;
    auto context = Make({std::wstring(L"package=") + kPackage, L"relaunchSandbox=C:\\S",
                         L"relaunchReason=nextBootDownloadRetry=x1"});
    // A count that is not a number is a format error with code 11, not the 1010 given for a
    // readable but unsupported count.
    EXPECT_EQ(context->ProcessCmdLineArguments(), 11);
    const auto messages = trace.Messages();
    // Only the start and end of the message are pinned, since the part between them is the text of
    // the conversion exception.
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::wstring& m) {
        return m.starts_with(L"Invalid nextDownloadRetry format 'nextBootDownloadRetry=x1'; exception '") &&
               m.ends_with(L"'. Expecting an unsigned int");
    }));
}

TEST_F(DeployContextTest, AcceptedRelaunchesRunInTheirSandboxWithTheirReason) {
    struct Case {
        std::wstring reason;
        std::int32_t launchReason;
        std::uint32_t count;
    };
    // The upper-case reason shows that names match without regard to case. Permitted counts depend
    // on the reason: 0 is fine for a final status retry and 7 for an online status retry, while
    // the table above refuses 2 for preDeploymentReboot. No test step creates C:\S, so accepting
    // the relaunch does not require the folder to exist.
    for (const Case& c : {Case{L"FINALSTATUSRETRY=0", FinalStatusRetry, 0}, Case{L"preDeploymentReboot=1", PreDeploymentReboot, 1},
                          Case{L"onlineStatusRetry=7", OnlineStatusRetry, 7}}) {
        auto context = Make({std::wstring(L"package=") + kPackage, L"relaunchSandbox=C:\\S", L"relaunchReason=" + c.reason});
        ASSERT_EQ(context->ProcessCmdLineArguments(), 0);
        EXPECT_EQ(StateName(*context), "RelaunchedExecutionPackageDeploy");
        EXPECT_EQ(context->GetSandboxPath(), L"C:\\S");
        EXPECT_EQ(context->GetLaunchContext().LaunchReason, c.launchReason);
        EXPECT_EQ(context->GetLaunchContext().LaunchCount, c.count);
    }
    // A reason without a sandbox is not looked at: a first launch.
    auto first = Make({std::wstring(L"package=") + kPackage, L"relaunchReason=bogus"});
    ASSERT_EQ(first->ProcessCmdLineArguments(), 0);
    EXPECT_EQ(StateName(*first), "InitialExecutionPackageDeploy");
    EXPECT_EQ(first->GetLaunchContext().LaunchReason, InitialLaunch);
}

TEST_F(DeployContextTest, KeysMatchWithoutCaseAndTheLastValueWins) {
    ::setenv("KVTEST_STAGING", "C:\\Staging", 1);
    // The first package names a file that does not exist, so processing succeeds only if the later
    // value replaces it before the existence check. An unknown key is accepted without complaint.
    auto context = Make({L"PACKAGE=C:\\Staging\\absent.zip", L"package=%KVTEST_STAGING%\\.\\sub\\..\\p.zip",
                         L"REMOVESTAGING=Yes", L"unknown=1"});
    ASSERT_EQ(context->ProcessCmdLineArguments(), 0);
    // File name and folder come from the normalised path: C:\Staging\.\sub\..\p.zip becomes
    // C:\Staging\p.zip, even though no sub folder was made.
    EXPECT_EQ(context->GetPackageFileName(), L"p.zip");
    EXPECT_EQ(context->GetPackageFolder(), L"C:\\Staging");
    EXPECT_TRUE(context->GetRemoveStaging());
    // The stored argument has its variable expanded but keeps the dot segments; normalising does
    // not write back to it.
    EXPECT_EQ(*context->GetArgument(ArgumentId::Package), L"C:\\Staging\\.\\sub\\..\\p.zip");
    EXPECT_FALSE(context->GetArgument(ArgumentId::BaseDir).has_value());

    // Only yes, in whatever case, turns the option on. Other values, including true and an empty
    // one, leave it off without an error.
    for (const wchar_t* value : {L"removeStaging=true", L"removeStaging=no", L"removeStaging="}) {
        auto other = Make({std::wstring(L"package=") + kPackage, value});
        ASSERT_EQ(other->ProcessCmdLineArguments(), 0);
        EXPECT_FALSE(other->GetRemoveStaging()) << Narrow(value);
    }

    // An undefined variable in an expanded value stops the run before any check.
    EXPECT_THROW(Make({L"package=%KVTEST_UNDEFINED_VARIABLE%\\p.zip"}), KVCore::CArgumentException);
    // Keys that are not expanded keep the text.
    auto kept = Make({std::wstring(L"package=") + kPackage, L"relaunchSandbox=%KVTEST_UNDEFINED_VARIABLE%"});
    EXPECT_EQ(*kept->GetArgument(ArgumentId::RelaunchSandbox), L"%KVTEST_UNDEFINED_VARIABLE%");
}

TEST_F(DeployContextTest, RelaunchArgumentsSplitBackIntoTheArgumentsGiven) {
    // The package comes back resolved; everything else exactly as given, also a folder ending
    // in a backslash before the package and texts holding quotes and blanks.
    KVCore::CEnvironment::SetCurrentDirectoryW(L"C:\\Staging");
    auto context = Make({L"sandboxesDir=C:\\Deploy\\", L"package=p.zip", L"other=a \"b\" c\\\\", L"logsDir=C:\\My Logs"});
    ASSERT_EQ(context->ProcessCmdLineArguments(), 0);
    // The relaunch text holds no program name, so one is put in front before splitting, just as a
    // caller starting the process would have to do.
    const std::vector<std::wstring> split =
        Platform::CommandLineToArgv(L"\"C:\\Sandbox\\KVDeploy.exe\" " + context->GetRelaunchArguments());
    EXPECT_EQ(split, (std::vector<std::wstring>{L"C:\\Sandbox\\KVDeploy.exe", L"sandboxesDir=C:\\Deploy\\",
                                                L"package=C:\\Staging\\p.zip", L"other=a \"b\" c\\\\",
                                                L"logsDir=C:\\My Logs"}));
    EXPECT_EQ(context->GetRelaunchArguments(),
              L"\"sandboxesDir=C:\\Deploy\\\\\" package=\"C:\\Staging\\p.zip\" \"other=a \\\"b\\\" c\\\\\\\\\" "
              L"\"logsDir=C:\\My Logs\"");
}

TEST_F(DeployContextTest, BaseDirCreatesItsThreeFoldersAndSandboxesDirNamesThemDirectly) {
    // C:\Deploy does not exist yet either, so the folders above the base have to be created along
    // with the three below it.
    auto based = Make({std::wstring(L"package=") + kPackage, L"baseDir=C:\\Deploy\\KV"});
    ASSERT_EQ(based->ProcessCmdLineArguments(), 0);
    for (const wchar_t* folder : {L"C:\\Deploy\\KV\\Logs", L"C:\\Deploy\\KV\\Patches", L"C:\\Deploy\\KV\\Installation"})
        EXPECT_TRUE(fs::is_directory(Platform::MapPath(folder))) << Narrow(folder);
    EXPECT_EQ(based->GetLogFilePath(), L"C:\\Deploy\\KV\\Logs\\KVDeploy.log");
    EXPECT_EQ(based->GetPatchStorePath(), L"C:\\Deploy\\KV\\Patches");
    EXPECT_EQ(based->GetSandboxesRoot(), L"C:\\Deploy\\KV\\Installation");
    // The variable is set for the whole process, so a context processed later with another log
    // folder overwrites it, as the explicit logsDir does further down.
    EXPECT_EQ(KVCore::CEnvironment::GetEnvironmentVariableW(L"KVLOGSDIR"), L"C:\\Deploy\\KV\\Logs");

    // With sandboxesDir alone, the log file and the patch store both fall back to the sandboxes
    // folder itself, with no subfolders.
    auto direct = Make({std::wstring(L"package=") + kPackage, L"sandboxesDir=C:\\Sandboxes"});
    ASSERT_EQ(direct->ProcessCmdLineArguments(), 0);
    EXPECT_EQ(direct->GetSandboxesRoot(), L"C:\\Sandboxes");
    EXPECT_EQ(direct->GetLogFilePath(), L"C:\\Sandboxes\\KVDeploy.log");
    EXPECT_EQ(direct->GetPatchStorePath(), L"C:\\Sandboxes");

    // logsDir and patchStore each override that fallback. They are accepted here because
    // sandboxesDir is present too; patchStore without it is refused with 87.
    auto explicitFolders = Make({std::wstring(L"package=") + kPackage, L"sandboxesDir=C:\\Sandboxes",
                                 L"logsDir=C:\\Logs", L"patchStore=C:\\Store"});
    ASSERT_EQ(explicitFolders->ProcessCmdLineArguments(), 0);
    EXPECT_EQ(explicitFolders->GetLogFilePath(), L"C:\\Logs\\KVDeploy.log");
    EXPECT_EQ(explicitFolders->GetPatchStorePath(), L"C:\\Store");
    EXPECT_EQ(KVCore::CEnvironment::GetEnvironmentVariableW(L"KVLOGSDIR"), L"C:\\Logs");

    // Without a backslash there is no folder above the base to create.
    auto bare = Make({std::wstring(L"package=") + kPackage, L"baseDir=KV"});
    // This is reported by an exception from processing rather than by a returned code.
    EXPECT_THROW(bare->ProcessCmdLineArguments(), KVCore::CArgumentException);
}

TEST_F(DeployContextTest, ThePatchStoreIsDerivedOnlyFromACompleteBaseDirLayout) {
    // The sandbox folder itself is not created, as the lookup goes by its path and by the folders
    // beside its parent.
    const std::wstring sandbox = L"C:\\KV\\Installation\\InstallationSandbox#2026-12-01-T-10-00-00";
    for (const wchar_t* folder : {L"C:\\KV\\Installation", L"C:\\KV\\Patches"})
        fs::create_directories(Platform::MapPath(folder));
    // Logs is still missing, so the layout is incomplete and the answer is an empty path rather
    // than an error.
    EXPECT_EQ(GetPatchStorePathFromSandboxPath(sandbox), L"");
    fs::create_directories(Platform::MapPath(L"C:\\KV\\Logs"));
    // With all three folders in place, the parent Installation leads up to C:\KV, and from there
    // to C:\KV\Patches.
    EXPECT_EQ(GetPatchStorePathFromSandboxPath(sandbox), L"C:\\KV\\Patches");
    // The parent must be called Installation, so Other fails although Patches and Logs exist
    // beside it. In the next check Installation is the last part of the path, not the parent of a
    // sandbox.
    EXPECT_EQ(GetPatchStorePathFromSandboxPath(L"C:\\KV\\Other\\Sandbox"), L"");
    EXPECT_EQ(GetPatchStorePathFromSandboxPath(L"C:\\Installation"), L"");

    auto context = Make({std::wstring(L"package=") + kPackage});
    // Setting the sandbox path also fills in the patch store when none is set, so the order of the
    // two setters matters. The command line has not been processed here, which leaves the patch
    // store empty beforehand.
    context->SetSandboxPath(sandbox);
    EXPECT_EQ(context->GetPatchStorePath(), L"C:\\KV\\Patches");
    // A patch store already set is kept.
    context->SetPatchStorePath(L"C:\\Mine");
    context->SetSandboxPath(sandbox);
    EXPECT_EQ(context->GetPatchStorePath(), L"C:\\Mine");
}

TEST_F(DeployContextTest, StatesRefuseOperationsTheyDoNotImplementWithTheirName) {
    auto context = Make({std::wstring(L"package=") + kPackage, L"relaunchSandbox=C:\\S"});
    // The state is set during ProcessCmdLineArguments, so asking for it earlier is an error.
    EXPECT_EQ(MessageOf<KVCore::CInvalidOperationException>([&] { context->GetCurrentState(); }),
              L"Initial state has not been set");
    // The missing relaunchReason makes processing fail, and the context stays in the state that
    // was handling the arguments. After a non-zero code, the operations of the execution states
    // are therefore refused.
    EXPECT_EQ(context->ProcessCmdLineArguments(), 87);
    EXPECT_EQ(StateName(*context), "ExtendedCmdLineHandlingPackageDeploy");
    EXPECT_EQ(MessageOf<KVCore::CInvalidOperationException>([&] { context->GetCurrentState().DoStatefulRemediateActions(); }),
              L"Cannot perform DoStatefulRemediateActions() in state='ExtendedCmdLineHandlingPackageDeploy'");
    EXPECT_EQ(MessageOf<KVCore::CInvalidOperationException>([&] { context->GetCurrentState().ServiceDeploymentSandboxes(); }),
              L"Cannot perform ServiceDeploymentSandboxes() in state='ExtendedCmdLineHandlingPackageDeploy'");

    // The batch file is really the .zip package: it has to exist, but its extension is not
    // checked.
    auto batch = Make({std::wstring(L"batchFile=") + kPackage});
    ASSERT_EQ(batch->ProcessCmdLineArguments(), 0);
    EXPECT_EQ(StateName(*batch), "InitialExecutionBatchDeploy");
    EXPECT_EQ(MessageOf<KVCore::CInvalidOperationException>(
                  [&] { batch->GetCurrentState().ProcessExtendedCmdLineArguments(); }),
              L"Cannot perform ProcessExtendedCmdLineArguments() in state='InitialExecutionBatchDeploy'");
    // An initial state can be set only once, and processing the command line has already done so.
    EXPECT_EQ(MessageOf<KVCore::CInvalidOperationException>(
                  [&] { batch->GetStateManager().SetInitialState(new CInitialExecutionPackageDeploy()); }),
              L"Initial state already set");
}

}  // namespace
}  // namespace KVDeploy
