// KVDeploy.exe's command line, its first run and its exit codes, as the built program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Platform/Windows/Process/ExitStatus.h"
#include "Platform/Windows/System/WideText.h"
#include "tests/integration/Orchestrator/OrchestratorTestSupport.h"

namespace Orchestrator::Testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

// The refused command lines compare this with the whole output, so every space and the spelling
// count; a change to the program's text has to be made here too.
constexpr const char* kUsage =
    "KVDeploy.exe - Patch installation orchestrator\n"
    "\n"
    "Usage: KVDeploy.exe package=deployment_package [options]\n"
    "Where:\n"
    "    deployment_package is the package zip file created by the packaging\n"
    "                       component for one or more patches\n"
    "\n"
    "Options:\n"
    "    removeStaging=[yes|no] - If 'yes' KVDeploy will move files from the directory\n"
    "                             it was launched from to a sandbox, then it will\n"
    "                             delete the launch directory and its contents.\n"
    "                             If 'no' KVDeploy will only copy files to a sandbox\n"
    "                             directory.\n"
    "                             The default value is no.\n"
    "\n"
    "The following options control the locations of directories used for deployment.\n"
    "\n"
    "    baseDir=base_directory - This creates the following directory hierachy:\n"
    "                              base_directory\n"
    "                                 |-Logs  - where log files will be placed\n"
    "                                 |-Patches - where patch files are located\n"
    "                                 |-Installation - the sandbox root directory\n"
    "                                      |-<sandbox folder> - deployment run files\n"
    "\n"
    "Each directory can be specified individually with the following options:\n"
    "\n"
    "    sandboxesDir=sandbox_root - The sandbox root directory\n"
    "                               This is required if directories are set explicitly\n"
    "\n"
    "    logsDir=log_directory - The location to write log files\n"
    "                            The default is sandbox_root\n"
    "\n"
    "    patchStore=patch_store_directory - The location of patch files\n"
    "                                       The default is sandbox_root\n"
    "\n"
    "    If baseDir is used individual directory specifications will be ignored.\n"
    "\n"
    "If no directory options are set the default will be baseDir=%WINDIR%\\Nimbrotte\n"
    "\n"
    "This program must be run with administrative rights.\n";

// A staging folder's ".config" with diagnostics settings only: the traces also go to the console.
constexpr const char* kConsoleOnlyConfiguration =
    R"(<?xml version="1.0" encoding="utf-8"?><configuration><system.diagnostics><sharedListeners>)"
    R"(<add name="console" type="Console" /></sharedListeners><sources><source name="KVN.Deploy" switchValue="All">)"
    R"(<listeners><add name="console" /></listeners></source></sources></system.diagnostics></configuration>)";

// Gives the code as the launcher prints it: the low 32 bits as eight upper-case digits, so 87
// becomes "0x00000057" and 1010 becomes "0x000003F2". The ten characters and the terminator fit
// the buffer.
std::string Hex(std::int64_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

// Adds a package file that exists but holds plain text. That is enough for the checks on the
// command line, and the tests here look at how the program starts, relaunches and ends, not at a
// successful installation.
class ProgramTest : public OrchestratorTest {
protected:
    void SetUp() override {
        OrchestratorTest::SetUp();
        Write(L"C:\\Staging\\p.zip", "not really a package");
    }
};

TEST_F(ProgramTest, RefusedCommandLinesPrintTheUsageAndEndWithTheirCode) {
    struct Case {
        std::vector<std::string> arguments;
        std::int64_t code;
        std::string errorLine;
    };
    // The first row shows that the parameter count includes the program itself: no arguments are
    // reported as '1'. The row for onlineStatusRetry stops at the opening quote, because the
    // exception's own text follows there and is left out of the comparison.
    const Case cases[] = {
        {{}, 87, "Invalid number of command line parameters '1'. Expecting  at least 2"},
        {{"logsDir=C:\\Logs"}, 87, "'package' or 'batchFile' were expected but not found."},
        {{"package=C:\\Staging\\absent.zip"}, 87, "Package file path 'C:\\Staging\\absent.zip' does not exist."},
        {{"batchFile=C:\\Staging\\absent.cmd"}, 87, "Package file path 'C:\\Staging\\absent.cmd' does not exist."},
        {{"package=C:\\Staging\\p.zip", "relaunchSandbox=C:\\S", "relaunchReason=onlineStatusRetry=many"}, 11,
         "Invalid onlineStatusRetry format 'onlineStatusRetry=many'; exception '"},
        {{"package=C:\\Staging\\p.zip", "relaunchSandbox=C:\\S", "relaunchReason=preDeploymentReboot=2"}, 1010,
         "Unsupported preDeploymentReboot count '2'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errorLine);
        const ProgramRun run = Run(c.arguments);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.status, Platform::ToExitStatus(c.code));
        // Equality, not a substring: the console gets the usage and the launcher's line and
        // nothing else. The reason for the refusal is looked for in the log instead.
        EXPECT_EQ(run.output, std::string(kUsage) + "Exit code: " + std::to_string(c.code) + " (" + Hex(c.code) + ")\n");
        EXPECT_THAT(Read(kInitialLog), HasSubstr(" E DeployContext.cpp"));
        // All rows share one log path, but each has its own error text, so a line from an earlier
        // row cannot satisfy this check.
        EXPECT_THAT(Read(kInitialLog), HasSubstr(c.errorLine));
        // Started directly, the program must end with the same 8-bit status as under the launcher.
        // For 1010, which is 0x3F2, the full code does not fit, hence the conversion.
        EXPECT_EQ(RunPlain(c.arguments), Platform::ToExitStatus(c.code));
    }
    // Refused runs still log their start and leave through the normal end of the program.
    EXPECT_THAT(Read(kInitialLog), HasSubstr("' is starting, version: 4.0.12.0; system locale: en-US; user locale: en-US."));
    EXPECT_THAT(Read(kInitialLog), HasSubstr("Leaving wmain."));
}

TEST_F(ProgramTest, ANonAdministratorGets1314EvenWithABadCommandLine) {
    std::filesystem::create_directories(m_root.Path() / "windows");
    // The platform root's own settings file decides whether the user counts as an administrator,
    // so the test needs no other account.
    Orvena::Testing::WriteFile(m_root.Path() / "windows" / "system.ini", "administrator = no\n");
    const ProgramRun run = Run({"package="});
    EXPECT_EQ(run.code, 1314);
    EXPECT_THAT(run.output, HasSubstr(kUsage));
    EXPECT_THAT(Read(kInitialLog), HasSubstr("Insufficient system privileges. User is not an administrator."));
    // An empty package would be refused too. That its error is absent shows the rights are checked
    // before the command line.
    EXPECT_THAT(Read(kInitialLog), Not(HasSubstr("were expected but not found")));
}

TEST_F(ProgramTest, FailuresWithoutACodeOfTheirOwnEndWith14109) {
    // "baseDir=" without a backslash leaves no folder above the base to create.
    const ProgramRun bare = Run({"package=C:\\Staging\\p.zip", "baseDir=KV"});
    EXPECT_EQ(bare.code, 14109);
    // 14109 is 0x371D and needs more than 8 bits, so the launcher's status is compared in its
    // converted form.
    EXPECT_EQ(bare.status, Platform::ToExitStatus(14109));
    EXPECT_THAT(Read(kInitialLog), HasSubstr("Target machine remediation failed: "));
    // The command line itself was accepted, so the failure comes without the usage.
    EXPECT_THAT(bare.output, Not(HasSubstr("Usage:")));

    // A ".config" that claims to be a deployment's but cannot be loaded.
    Write(L"C:\\Staging\\KVDeploy.exe.config",
          R"(<configuration><configSections><sectionGroup name="kv"><section name="kvDeployPaths" type="Other" />)"
          R"(</sectionGroup></configSections><kv><kvDeployPaths logFilePath="C:\L.log" sandboxPath="C:\S" /></kv></configuration>)");
    const ProgramRun refused = Run({"package=C:\\Staging\\p.zip"});
    EXPECT_EQ(refused.code, 14109);
    EXPECT_THAT(refused.output, HasSubstr("KVDeploy.exe cannot start: "));
    EXPECT_THAT(refused.output, HasSubstr("Configuration file does not exist or is invalid."));
    // The refusal is logged from KVDeploy.cpp, not from DeployContext.cpp as a bad command line
    // is, and it comes before the sandbox named in the file is made.
    EXPECT_THAT(Read(kInitialLog), HasSubstr(" E KVDeploy.cpp"));
    EXPECT_FALSE(Exists(L"C:\\S"));

    // One that is no XML document at all: standard error alone can tell.
    Write(L"C:\\Staging\\KVDeploy.exe.config", "<configuration><kv>");
    const ProgramRun broken = Run({"package=C:\\Staging\\p.zip"});
    EXPECT_EQ(broken.code, 14109);
    EXPECT_THAT(broken.output, HasSubstr("KVDeploy.exe cannot start: "));
}

TEST_F(ProgramTest, AFirstRunCopiesItselfIntoANewSandboxAndRunsTheCopyThere) {
    Write(L"C:\\Staging\\KVDeploy.exe.config", kConsoleOnlyConfiguration);
    // The upper-case option name shows that names are matched without regard to case.
    const ProgramRun first = Run({"PACKAGE=C:\\Staging\\p.zip", "baseDir=C:\\KV"});
    const std::vector<std::wstring> sandboxes = SandboxesBelow(L"C:\\KV\\Installation");
    // Fatal, because the lines below take the first element.
    ASSERT_THAT(sandboxes, SizeIs(1));
    const std::wstring sandbox = sandboxes[0];
    const std::string sandboxText = Platform::ToUtf8(sandbox);

    EXPECT_EQ(Read(sandbox + L"\\KVDeploy.exe"), Read(kStagedProgram));
    // The base folder is spelled out for the copy: C:\KV becomes the log file below C:\KV\Logs and
    // the patch store C:\KV\Patches. The copy's configuration also names its own sandbox.
    EXPECT_EQ(Read(sandbox + L"\\KVDeploy.exe.config"),
              SandboxConfiguration("C:\\KV\\Logs\\KVDeploy.log", sandboxText, "C:\\KV\\Patches"));
    // Without removeStaging the program is copied, not moved.
    EXPECT_TRUE(Exists(kStagedProgram));

    // The initial log ends where the first run moved it; the permanent log holds it, the rest
    // of the first run and the copy's lines.
    const std::string initial = Read(kInitialLog);
    EXPECT_THAT(initial, HasSubstr("Preparing to Move initial trace logs to the permanent logfile at 'C:\\KV\\Logs\\KVDeploy.log'."));
    EXPECT_THAT(initial, Not(HasSubstr("Relaunching KVDeploy.exe")));
    const std::string permanent = Read(L"C:\\KV\\Logs\\KVDeploy.log");
    // The initial log must be carried over unchanged and come first, before anything else is
    // written to the permanent one.
    EXPECT_TRUE(permanent.starts_with(initial));
    EXPECT_THAT(permanent, HasSubstr("Relaunching KVDeploy.exe to run out of a sandbox at '" + sandboxText + "'."));
    EXPECT_THAT(permanent, HasSubstr(sandboxText + "\\KVDeploy.exe is now executing out of a sandbox: '" + sandboxText + "'."));
    // One unbroken piece of the log, so the order of the fields counts as well. The package path
    // is split into name and folder, both launch values start at 0, and the copy's current
    // directory is its sandbox, not the staging folder.
    EXPECT_THAT(permanent, HasSubstr("userSuppliedFileName='p.zip', userSuppliedPath='C:\\Staging', patchStorePath='C:\\KV\\Patches', "
                                     "deployerCoreLogFilePath='C:\\KV\\Logs\\KVDeployerCore.log', LaunchCount='0', LaunchReason='0', "
                                     "currentDirectory='" + sandboxText + "', sandboxDirectory='" + sandboxText + "'"));
    // The staging folder's console listener served the first run until its log moved; the
    // copy's ".config" names no listener.
    EXPECT_THAT(first.output, HasSubstr("Preparing to Move initial trace logs to the permanent logfile"));
    EXPECT_THAT(first.output, Not(HasSubstr("Relaunching KVDeploy.exe")));
    EXPECT_THAT(first.output, Not(HasSubstr("is now executing out of a sandbox")));
    // The first run returns the copy's code: the one it ended its phase with, or the code of
    // what escaped it.
    const std::string completed = "Current remediation phase completed. Process exit code: ";
    // The package is not a real one, so the copy may end its phase with a code or fail with an
    // exception. Both are accepted, as long as the first run's code agrees with the log.
    if (permanent.find(completed) != std::string::npos) {
        // The full stop ends the number, so a code of 14 would not match a logged 14109.
        EXPECT_THAT(permanent, HasSubstr(completed + std::to_string(first.code) + "."));
    } else {
        EXPECT_EQ(first.code, 14109);
        EXPECT_THAT(permanent, HasSubstr("Target machine remediation failed: "));
    }
}

TEST_F(ProgramTest, RemoveStagingMovesTheProgramOutOfTheStagingFolder) {
    // The upper-case value is accepted like the lower-case one. The code is not compared here,
    // though Run still fails the test on a timeout or a missing code line.
    Run({"package=C:\\Staging\\p.zip", "removeStaging=YES", "sandboxesDir=C:\\Sandboxes"});
    const std::vector<std::wstring> sandboxes = SandboxesBelow(L"C:\\Sandboxes");
    ASSERT_THAT(sandboxes, SizeIs(1));
    EXPECT_FALSE(Exists(kStagedProgram));
    EXPECT_TRUE(Exists(sandboxes[0] + L"\\KVDeploy.exe"));
    // With just the sandbox root given, the log file and the patch store both fall back to that
    // root, C:\Sandboxes, and not to the new sandbox below it.
    EXPECT_EQ(Read(sandboxes[0] + L"\\KVDeploy.exe.config"),
              SandboxConfiguration("C:\\Sandboxes\\KVDeploy.log", Platform::ToUtf8(sandboxes[0]), "C:\\Sandboxes"));
}

TEST_F(ProgramTest, AFolderEndingInABackslashBeforeThePackageSurvivesTheRelaunch) {
    // The order matters: by the Windows quoting rules a single backslash before the closing quote
    // would escape it, and the package that follows would be swallowed into the folder's argument.
    Run({"sandboxesDir=C:\\Deploy\\", "package=C:\\Staging\\p.zip"});
    ASSERT_THAT(SandboxesBelow(L"C:\\Deploy"), SizeIs(1));
    const std::string log = Read(L"C:\\Deploy\\KVDeploy.log");
    // The relaunch therefore doubles the final backslash inside the quotes, while the inner ones
    // stay single.
    EXPECT_THAT(log, HasSubstr("KVDeploy.exe command line args: '\"sandboxesDir=C:\\Deploy\\\\\" package=\"C:\\Staging\\p.zip\"'"));
    EXPECT_THAT(log, HasSubstr("is now executing out of a sandbox"));
    // The copy still found its package as an argument of its own.
    EXPECT_THAT(log, Not(HasSubstr("were expected but not found")));
}

TEST_F(ProgramTest, ABatchFileRunsInASandboxBelowTheDefaultRootAndItsFramesGiveTheCode) {
    Orvena::Testing::InstallCommandInterpreter();
    const std::string send = std::string("'") + ORV_STATUS_FRAME_SENDER + "' KVPatchStatusIPC_5d0c3f1e-7a2b-4c6d-8e9f-a0b1c2d3e4f5 ";
    // The id set in the first line is the one that ends the queue name both frames are sent to.
    // The batch file sends "1 6" and then "5 99".
    Write(L"C:\\Staging\\deploy.bat", "# Set DEPLOYMENTID=5d0c3f1e-7a2b-4c6d-8e9f-a0b1c2d3e4f5\r\n" + send + "1 6\n" + send +
                                          "5 99\n");
    const ProgramRun run = Run({"batchFile=C:\\Staging\\deploy.bat"});
    // The code comes through the frames in full: 3010 is 0xBC2, more than an 8-bit exit status can
    // carry.
    EXPECT_EQ(run.code, 3010);
    EXPECT_EQ(run.status, Platform::ToExitStatus(3010));
    // With no directory option the base is the Nimbrotte folder below the Windows folder, as the
    // usage says.
    const std::vector<std::wstring> sandboxes = SandboxesBelow(L"C:\\Windows\\Nimbrotte\\Installation");
    ASSERT_THAT(sandboxes, SizeIs(1));
    const std::string sandbox = Platform::ToUtf8(sandboxes[0]);
    // Unlike a package run with default folders below a given root, this one logs inside its own
    // sandbox and has an empty patch store path.
    EXPECT_EQ(Read(sandboxes[0] + L"\\KVDeploy.exe.config"), SandboxConfiguration(sandbox + "\\KVDeploy.log", sandbox, ""));
    const std::string log = Read(sandboxes[0] + L"\\KVDeploy.log");
    EXPECT_THAT(log, HasSubstr("batchFile=\"C:\\Staging\\deploy.bat\""));
    EXPECT_THAT(log, HasSubstr("Current remediation phase completed. Process exit code: 3010."));
}

TEST_F(ProgramTest, AFirstRunThatHadToWaitLogsIntoItsOwnSandbox) {
    Orvena::Testing::TempDir temp;
    const std::filesystem::path ready = temp.Path() / "ready";
    const std::filesystem::path release = temp.Path() / "release";
    std::thread holder([&] {
        // The host gets two file names: the test waits for the first to appear and creates the
        // second to let it go. Its limit of 300 seconds is longer than the 240 that Run allows the
        // waiting program.
        Orvena::Testing::RunProcess(KVDEPLOY_LOCK_HOST, {"hold", ready.string(), release.string()}, {}, 300);
    });
    ASSERT_TRUE(Orvena::Testing::Eventually([&] { return std::filesystem::exists(ready); }, std::chrono::seconds(30),
                                            std::chrono::milliseconds(10)));

    ProgramRun run;
    std::thread waiting([&] { run = Run({"package=C:\\Staging\\p.zip", "baseDir=C:\\KV"}); });
    // The result is not asserted, since leaving here would skip the release and the joins below.
    // The expectation that follows reports a missing line and lets the test go on.
    Orvena::Testing::Eventually(
        [&] {
            return Exists(kInitialLog) &&
                   Read(kInitialLog).find("Waiting for another deployment to finish.") != std::string::npos;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(10));
    EXPECT_THAT(Read(kInitialLog), HasSubstr("Waiting for another deployment to finish."));
    // Nothing was made while it waited.
    EXPECT_THAT(SandboxesBelow(L"C:\\KV\\Installation"), SizeIs(0));
    // Has to come before the joins: the host is told to let go through this file, and the waiting
    // run is held up until then.
    Orvena::Testing::WriteFile(release, "go");
    holder.join();
    waiting.join();

    const std::vector<std::wstring> sandboxes = SandboxesBelow(L"C:\\KV\\Installation");
    ASSERT_THAT(sandboxes, SizeIs(1));
    // A run that waited does not use the log file below the base folder, which a run that starts
    // at once does. Its log lies in the sandbox, and the base folder's log file must not exist at
    // all.
    const std::wstring sandboxLog = sandboxes[0] + L"\\KVDeploy.log";
    EXPECT_THAT(Read(sandboxLog), HasSubstr("Trace logging transferred from 'C:\\Staging\\KVDeploy.log'."));
    EXPECT_THAT(Read(sandboxLog), HasSubstr("is now executing out of a sandbox"));
    EXPECT_FALSE(Exists(L"C:\\KV\\Logs\\KVDeploy.log"));
    // Just the log path differs from a run that did not wait; the patch store is still the one
    // below the base folder.
    EXPECT_EQ(Read(sandboxes[0] + L"\\KVDeploy.exe.config"),
              SandboxConfiguration(Platform::ToUtf8(sandboxLog), Platform::ToUtf8(sandboxes[0]), "C:\\KV\\Patches"));
}

}  // namespace
}  // namespace Orchestrator::Testing
