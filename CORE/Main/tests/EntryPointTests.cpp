/*
 * Checks the command-line handling at two levels. Most tests call the entry functions directly
 * under a temporary platform root and look at the returned mode or the files left behind. The
 * process tests start the real executable with that root in its environment, then judge it by exit
 * status and log text. A manual clock replaces real waiting where the order of options is tested,
 * and the logger singleton is reset around the test that changes its mode.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "CORE/Main/EntryPoint.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/Clock.h"

namespace {

using namespace std::chrono_literals;
using Orvena::Common::Logger;
using Orvena::Common::Paths;
using Orvena::Testing::ReadFile;
using Orvena::Testing::ScopedPlatformRoot;
using Orvena::Testing::WriteFile;

// Puts the program name first, as in a real argv, so the tests also show that this element is
// ignored.
ArgumentVector Args(std::initializer_list<const wchar_t*> list) {
    ArgumentVector arguments{L"Orvena.Agent.OCOREService"};
    for (auto* argument : list) arguments.emplace_back(argument);
    return arguments;
}

std::filesystem::path LogFolder() { return Paths(Paths::Logs, true).AppData(); }
// DeleteDataBaseFile joins the folder and the file name itself, while this asks Paths for the full
// path. The tests depend on both giving the same file.
std::filesystem::path DatabaseFile() { return Paths(Paths::Database, true).LogFile(); }

struct ModeCase {
    std::vector<const wchar_t*> arguments;
    std::int32_t mode;
};

class RunModeTest : public ::testing::TestWithParam<ModeCase> {
protected:
    // Constructed anew for each parameter, so files left by one command line cannot affect the
    // next.
    ScopedPlatformRoot root;
};

TEST_P(RunModeTest, LastModeArgumentWins) {
    ArgumentVector arguments{L"Orvena.Agent.OCOREService"};
    for (auto* argument : GetParam().arguments) arguments.emplace_back(argument);
    EXPECT_EQ(ProcessArguments(arguments), GetParam().mode);
}

// "User-Mode" and "user-mode2" fall back to the service because only exact names count. The last
// case shows that options around a mode argument do not change the mode.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, RunModeTest,
    ::testing::Values(ModeCase{{}, RunModeService}, ModeCase{{L"service-nosvc"}, RunModeServiceNoScm},
                      ModeCase{{L"user-mode"}, RunModeUser}, ModeCase{{L"okt-inventory-mode"}, RunModeOktInventory},
                      ModeCase{{L"agent-icon"}, RunModeAgentIcon},
                      ModeCase{{L"user-mode", L"service-nosvc"}, RunModeServiceNoScm},
                      ModeCase{{L"service-nosvc", L"user-mode"}, RunModeUser},
                      ModeCase{{L"User-Mode"}, RunModeService}, ModeCase{{L"user-mode2"}, RunModeService},
                      ModeCase{{L"--configuration=eA==", L"okt-inventory-mode", L"--reset-log"}, RunModeOktInventory}));

TEST(ProcessArgumentsTest, EmptyVectorIsTheService) {
    ScopedPlatformRoot root;
    EXPECT_EQ(ProcessArguments({}), RunModeService);
    // With a count of 0 the argument pointer is not read, so null is acceptable.
    EXPECT_TRUE(ToWideArguments(0, nullptr).empty());
}

TEST(ProcessArgumentsTest, LogLevelWritesOnlyItsFirstDigit) {
    struct Case {
        const wchar_t* argument;
        const char* file;  // nullptr: no file is written
    };
    // The two cases without a file stop at different places: the bare option fails the prefix test
    // in ProcessArguments, while "x" reaches WriteLogLevelFile and fails its digit check.
    for (const Case& c : {Case{L"--log-level=7", "7"}, Case{L"--log-level=57", "5"}, Case{L"--log-level=", nullptr},
                          Case{L"--log-level=x", nullptr}}) {
        // A new root per case keeps the file written for "57" from being found by the cases that
        // expect none.
        ScopedPlatformRoot root;
        ProcessArguments(Args({c.argument}));
        const auto file = LogFolder() / "LogLevel.log";
        if (c.file == nullptr) {
            EXPECT_FALSE(std::filesystem::exists(file));
        } else {
            EXPECT_EQ(ReadFile(file), c.file);
        }
    }
}

TEST(ProcessArgumentsTest, ResetLogEmptiesTheLog) {
    ScopedPlatformRoot root;
    WriteFile(LogFolder() / "Orvena.Agent.log", "old lines\n");
    ProcessArguments(Args({L"--reset-log"}));
    EXPECT_EQ(ReadFile(LogFolder() / "Orvena.Agent.log"), "");
}

TEST(ProcessArgumentsTest, ResetDbRemovesTheDatabaseWithItsCompanions) {
    ScopedPlatformRoot root;
    // All three files are planted, so a reset that forgot the companions would fail below.
    for (const char* suffix : {"", "-wal", "-shm"}) WriteFile(DatabaseFile().string() + suffix, "pages");
    ProcessArguments(Args({L"--reset-db"}));
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(std::filesystem::exists(DatabaseFile().string() + suffix));
    // A missing database is no error.
    EXPECT_EQ(ProcessArguments(Args({L"--reset-db", L"service-nosvc"})), RunModeServiceNoScm);
}

// Watches the clock from the outside while ProcessArguments runs on another thread.
TEST(ProcessArgumentsTest, OptionsActInCommandLineOrder) {
    // Both orders are run because each would pass alone if the options were handled in a fixed
    // sequence.
    for (bool delayFirst : {true, false}) {
        ScopedPlatformRoot root;
        auto clock = std::make_shared<Platform::ManualClock>();
        // Installed before the worker starts, so that its sleep is taken on the manual clock and
        // not in real time.
        Platform::ScopedClock scoped(clock);
        WriteFile(DatabaseFile(), "pages");
        auto arguments = delayFirst ? Args({L"--start-delayed", L"--reset-db"}) : Args({L"--reset-db", L"--start-delayed"});
        std::thread worker([&] { ProcessArguments(arguments); });
        // Once the worker is asleep, everything before the delay has been done, which makes the
        // next check free of races. EXPECT rather than ASSERT matters: leaving the test here would
        // destroy a joinable thread and terminate the program.
        EXPECT_TRUE(clock->WaitForSleepers(1, Orvena::Testing::Scaled(std::chrono::seconds(30))));
        // Still sleeping the five seconds: the database stays when the delay comes first.
        EXPECT_EQ(std::filesystem::exists(DatabaseFile()), delayFirst);
        // Exactly the start delay. A smaller step would leave the worker asleep and join()
        // waiting.
        clock->Advance(5s);
        worker.join();
        EXPECT_FALSE(std::filesystem::exists(DatabaseFile()));
    }
}

TEST(ProcessArgumentsTest, SecondaryModesTellTheLogger) {
    ScopedPlatformRoot root;
    // Starts from a fresh logger, since the mode set by ProcessArguments stays in the singleton;
    // the reset at the end keeps it from later tests.
    Logger* logger = Logger::ResetInstance();
    logger->SetLogNameAndLevel();
    ProcessArguments(Args({L"okt-inventory-mode"}));
    logger->Log(Logger::Error, "secondary", "f.cpp", 1, "F");
    // The process id in parentheses in the log line is the visible effect of SetMode(true).
    EXPECT_NE(ReadFile(logger->LogFilePath()).find("(" + std::to_string(getpid()) + ")"), std::string::npos);
    Logger::ResetInstance();
}

TEST(ProcessConfigurationForUserTest, LastConfigurationArgumentWins) {
    const std::string first = Orvena::Common::Base64Encode("<Configuration>1</Configuration>");
    const std::string second = Orvena::Common::Base64Encode("<Configuration>2</Configuration>");
    // Base64 text is plain ASCII, so copying it character by character into a wide string is
    // lossless.
    const std::wstring a = L"--configuration=" + std::wstring(first.begin(), first.end());
    const std::wstring b = L"--configuration=" + std::wstring(second.begin(), second.end());
    EXPECT_EQ(ProcessConfigurationForUser(Args({a.c_str(), L"user-mode", b.c_str()})), "<Configuration>2</Configuration>");
    // The bare option is no match, and with no other source the result is the initial empty
    // string.
    EXPECT_EQ(ProcessConfigurationForUser(Args({L"user-mode", L"--configuration="})), "");
}

TEST(ProcessConfigurationForUserTest, TheEnvironmentWinsAndIsNotPassedOn) {
    const std::string argument = Orvena::Common::Base64Encode("<Configuration>old</Configuration>");
    const std::wstring option = L"--configuration=" + std::wstring(argument.begin(), argument.end());
    ::setenv("ORVENA_AGENT_CONFIGURATION", Orvena::Common::Base64Encode("<Configuration>env</Configuration>").c_str(), 1);
    EXPECT_EQ(ProcessConfigurationForUser(Args({L"user-mode", option.c_str()})), "<Configuration>env</Configuration>");
    // The programs the user process starts never see it.
    EXPECT_EQ(std::getenv("ORVENA_AGENT_CONFIGURATION"), nullptr);
    // The same call now gives the argument's text, because the first call removed the variable.
    EXPECT_EQ(ProcessConfigurationForUser(Args({L"user-mode", option.c_str()})), "<Configuration>old</Configuration>");
}

// The executable itself, started on a fresh machine.
class AgentProcessTest : public ::testing::Test {
protected:
    Orvena::Testing::ProcessResult Run(const std::vector<std::string>& arguments) {
        // The child gets the fixture's root through PLATFORM_ROOT, so its log and files land where
        // Log() and LogFolder() look for them in this process.
        return Orvena::Testing::RunProcess(ORV_AGENT_EXECUTABLE, arguments, {{"PLATFORM_ROOT", root.Path().string()}});
    }
    std::string Log() { return ReadFile(LogFolder() / "Orvena.Agent.log"); }

    ScopedPlatformRoot root;
};

TEST_F(AgentProcessTest, AgentIconEndsWithMinusOneAndTheExitLines) {
    // The level option stands after the mode and still counts, since main dispatches only when all
    // arguments have been processed.
    auto result = Run({"agent-icon", "--log-level=7"});
    // Only the low eight bits of the exit code reach the parent, so -1 arrives as 255.
    EXPECT_EQ(result.exitStatus, 255) << result.output;
    EXPECT_EQ(ReadFile(LogFolder() / "LogLevel.log"), "7");
    const std::string log = Log();
    const std::string dashes(150, '-');
    std::vector<std::string> expected{"\n" + dashes,
                                      "First message from Orvena.Agent.OCOREService",
                                      "Log level set to: 7",
                                      "This OS is not OSX, we should never get here...",
                                      "Normal exit. Last message.\n" + dashes};
    // Each search starts behind the previous hit, so the texts must appear in the listed order and
    // not merely somewhere in the log.
    size_t at = 0;
    for (const auto& text : expected) {
        auto found = log.find(text, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << text << "\n" << log;
        at = found + text.size();
    }
    EXPECT_NE(log.find("ERR  [MAIN] CORE/Main/Main.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find(" main: This OS is not OSX"), std::string::npos) << log;
    EXPECT_NE(log.find(" FirstMessage: First message"), std::string::npos) << log;
    // Main leaves this mode through std::exit, so this line shows that the atexit handler ran.
    EXPECT_NE(log.find(" Finally: Normal exit"), std::string::npos) << log;
}

TEST_F(AgentProcessTest, ResetLogEmptiesTheLogBeforeTheFirstLine) {
    // The old line is planted before the start; its absence together with the first message shows
    // that the log is emptied before that message and not after it.
    WriteFile(LogFolder() / "Orvena.Agent.log", "a line from the last run\n");
    auto result = Run({"--reset-log", "agent-icon"});
    EXPECT_EQ(result.exitStatus, 255);
    const std::string log = Log();
    EXPECT_EQ(log.find("a line from the last run"), std::string::npos);
    EXPECT_NE(log.find("First message from Orvena.Agent.OCOREService"), std::string::npos);
}

TEST_F(AgentProcessTest, ServiceModeWithoutAServiceManagerFailsWith1063) {
    auto result = Run({});
    // 1063 is 4 * 256 + 39, so the parent sees 39. The full number survives in the log because
    // main writes results above 255 there.
    EXPECT_EQ(result.exitStatus, 1063 & 0xFF) << result.output;
    EXPECT_NE(Log().find("Exit code 1063"), std::string::npos);
}

TEST_F(AgentProcessTest, ModesWithoutConfigurationFileEndWithMinusOne) {
    // The root holds no configuration file, so each mode is expected to fail with -1. The three
    // runs share that root, and the log is examined once after the last of them.
    for (const char* mode : {"service-nosvc", "okt-inventory-mode", "user-mode"}) {
        auto result = Run({mode});
        EXPECT_EQ(result.exitStatus, 255) << mode << "\n" << result.output;
    }
    EXPECT_NE(Log().find("ERR  [MAIN] CORE/Applications/ApplicationBase.cpp:"), std::string::npos);
    EXPECT_NE(Log().find("Orvena::CORE::ApplicationBase::Entry: UNABLE TO FIND CONFIGURATION FILE"), std::string::npos)
        << Log();
}

}  // namespace
