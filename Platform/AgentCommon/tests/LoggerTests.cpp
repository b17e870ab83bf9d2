#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/TestSupport/TestSupport.h"

namespace {

using Orvena::Common::Logger;
using Orvena::Common::Paths;
using Orvena::Testing::ReadFile;
using Orvena::Testing::ScopedPlatformRoot;
using Orvena::Testing::WriteFile;

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { logger = Logger::ResetInstance(); }
    void TearDown() override { Logger::ResetInstance(); }

    std::string LogText() { return ReadFile(logger->LogFilePath()); }

    ScopedPlatformRoot root;
    Logger* logger = nullptr;
};

TEST_F(LoggerTest, TagsAreThreeCapitalsAndTwoBlanks) {
    const char* tags[] = {"FAT  ", "ERR  ", "WRN  ", "INF  ", "DBG  ", "VER  ", "DET  ", "SYS  "};
    for (int level = 1; level <= 8; ++level) {
        EXPECT_EQ(logger->LogLevelToString(static_cast<Logger::Level>(level)), tags[level - 1]);
    }
    for (int level : {0, 9, -1}) {
        EXPECT_THROW(logger->LogLevelToString(static_cast<Logger::Level>(level)), std::out_of_range) << level;
    }
}

TEST_F(LoggerTest, LevelFileSetsTheLevelAndFiltersLines) {
    WriteFile(std::filesystem::path(Paths(Paths::Logs, true).AppData()) / "LogLevel.log", "5");
    logger->SetLogNameAndLevel();
    EXPECT_EQ(logger->GetLogLevel(), 5);
    logger->Log(Logger::Debug, "kept at five", "a.cpp", 1, "F");
    logger->Log(Logger::Verbose, "dropped at six", "a.cpp", 2, "F");
    const std::string text = LogText();
    EXPECT_NE(text.find("kept at five"), std::string::npos);
    EXPECT_EQ(text.find("dropped at six"), std::string::npos);
}

TEST_F(LoggerTest, LevelFileWithoutADigitGivesTheDefault) {
    for (const char* content : {"", "x", " 7"}) {
        WriteFile(std::filesystem::path(Paths(Paths::Logs, true).AppData()) / "LogLevel.log", content);
        logger->SetLogNameAndLevel();
        EXPECT_EQ(logger->GetLogLevel(), Logger::kDefaultLevel) << "'" << content << "'";
    }
}

TEST_F(LoggerTest, LineCarriesTagThreadFileLineAndFunction) {
    logger->SetLogNameAndLevel();
    logger->RegisterThreadName(std::this_thread::get_id(), "WORKER-1");
    logger->Log(Logger::Error, "it broke", "CORE/Business/CoreService.cpp", 42, "Orvena::CORE::CoreService::Start");
    const std::string text = LogText();
    EXPECT_NE(text.find("ERR  [WORKER-1] CORE/Business/CoreService.cpp:42 Orvena::CORE::CoreService::Start: it broke\n"),
              std::string::npos)
        << text;
}

TEST_F(LoggerTest, LinesBeforeTheLogFileIsKnownAreWrittenFirst) {
    logger->Log(Logger::Information, "early line", "a.cpp", 1, "F");
    Logger::Trace("early trace");
    logger->SetLogNameAndLevel();
    logger->Log(Logger::Information, "late line", "a.cpp", 2, "F");
    const std::string text = LogText();
    auto early = text.find("early line");
    auto trace = text.find("early trace");
    auto late = text.find("late line");
    ASSERT_NE(early, std::string::npos);
    ASSERT_NE(trace, std::string::npos);
    ASSERT_NE(late, std::string::npos);
    EXPECT_LT(early, trace);
    EXPECT_LT(trace, late);
}

TEST_F(LoggerTest, ThreadsWriteWholeLines) {
    logger->SetLogNameAndLevel();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                Logger::GetInstance()->Log(Logger::Information, "thread " + std::to_string(t) + " line", "a.cpp", i, "F");
        });
    }
    for (auto& thread : threads) thread.join();
    std::istringstream lines(LogText());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_NE(line.find(" line"), std::string::npos) << line;
    }
    EXPECT_EQ(count, 8 * 200);
}

TEST_F(LoggerTest, ResetLogLevelFileWritesTheDefault) {
    logger->SetLogLevel(8);
    logger->ResetLogLevelFile();
    EXPECT_EQ(logger->GetLogLevel(), Logger::kDefaultLevel);
    EXPECT_EQ(ReadFile(std::filesystem::path(Paths(Paths::Logs, true).AppData()) / "LogLevel.log"),
              std::string(1, static_cast<char>('0' + Logger::kDefaultLevel)));
}

TEST_F(LoggerTest, AFullLogIsMovedAsideOnceAndTheLogGoesOnInAFreshFile) {
    const auto folder = std::filesystem::path(Paths(Paths::Logs, true).AppData());
    WriteFile(folder / "LogLevel.log", "4\nMaxLogSizeMB=1\n");
    logger->SetLogNameAndLevel();
    logger->ResetLogLevelFile();
    EXPECT_EQ(ReadFile(folder / "LogLevel.log"), "4\nMaxLogSizeMB=1\n") << "--reset-log resets the level, not the size";

    constexpr std::uintmax_t kCap = 1024 * 1024;
    const std::string filler(200, 'x');
    for (int i = 0; i < 12000; ++i) logger->Log(Logger::Error, "line " + std::to_string(i) + " " + filler, "f", 1, "F");
    const auto current = folder / "Orvena.Agent.log";
    const auto previous = folder / "Orvena.Agent.1.log";
    ASSERT_TRUE(std::filesystem::exists(previous));
    EXPECT_LE(std::filesystem::file_size(current), kCap);
    EXPECT_LE(std::filesystem::file_size(previous), kCap);
    EXPECT_GT(std::filesystem::file_size(previous), kCap / 2);
    const std::string last = ReadFile(current);
    EXPECT_NE(last.find("line 11999 "), std::string::npos);
    // The two files hold the latest lines without a gap between them.
    const std::string earlier = ReadFile(previous);
    const auto firstNow = std::stoi(last.substr(last.find("line ") + 5));
    EXPECT_NE(earlier.find("line " + std::to_string(firstNow - 1) + " "), std::string::npos);
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files += entry.path().extension() == ".log" ? 1 : 0;
    EXPECT_EQ(files, 3u) << "the level file, the log and one previous log";
}

// An earlier run, or a copy, left the log files open to everyone: once the log is opened they are
// the owner's alone, the previous file included; a link in the previous file's place is not
// followed.
TEST_F(LoggerTest, LogFilesLeftOpenAreTheOwnersAloneOnceTheLogIsOpened) {
    namespace fs = std::filesystem;
    const auto folder = fs::path(Paths(Paths::Logs, true).AppData());
    const auto mode = [](const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; };
    for (const char* file : {"Orvena.Agent.log", "Orvena.Agent.1.log"}) {
        WriteFile(folder / file, "from an earlier run\n");
        fs::permissions(folder / file, fs::perms(0644));
    }
    logger->SetLogNameAndLevel();
    EXPECT_EQ(mode(folder / "Orvena.Agent.log"), fs::perms(0600));
    EXPECT_EQ(mode(folder / "Orvena.Agent.1.log"), fs::perms(0600));

    const auto elsewhere = folder.parent_path() / "elsewhere.txt";
    WriteFile(elsewhere, "not a log");
    fs::permissions(elsewhere, fs::perms(0644));
    fs::remove(folder / "Orvena.Agent.1.log");
    fs::create_symlink(elsewhere, folder / "Orvena.Agent.1.log");
    logger->SetLogNameAndLevel();
    EXPECT_EQ(mode(elsewhere), fs::perms(0644)) << "a link is not followed";
}

// A link or a FIFO at the current log's path is not written through, neither at the start nor
// when a full log is moved aside: the lines stay in the logger rather than reach the link's
// target, and the logger never waits on a FIFO without a reader.
TEST_F(LoggerTest, TheCurrentLogIsNeverOpenedThroughALinkOrAsAFifo) {
    namespace fs = std::filesystem;
    const auto folder = fs::path(Paths(Paths::Logs, true).AppData());
    fs::create_directories(folder);
    const auto elsewhere = folder.parent_path() / "elsewhere.txt";
    WriteFile(elsewhere, "not a log\n");
    fs::create_symlink(elsewhere, folder / "Orvena.Agent.log");
    logger->SetLogNameAndLevel();
    logger->Log(Logger::Error, "through a link", "a.cpp", 1, "F");
    EXPECT_EQ(ReadFile(elsewhere), "not a log\n");

    fs::remove(folder / "Orvena.Agent.log");
    ASSERT_EQ(::mkfifo((folder / "Orvena.Agent.log").c_str(), 0600), 0);
    logger->SetLogNameAndLevel();
    logger->Log(Logger::Error, "into a fifo", "a.cpp", 2, "F");

    // A regular file again: the held lines come first.
    fs::remove(folder / "Orvena.Agent.log");
    logger->SetLogNameAndLevel();
    const std::string text = LogText();
    EXPECT_NE(text.find("into a fifo"), std::string::npos) << text;
    EXPECT_EQ(ReadFile(elsewhere), "not a log\n");
}

TEST_F(LoggerTest, BytesOfNoCharacterAreWrittenAsTheReplacementCharacter) {
    logger->SetLogNameAndLevel();
    logger->Log(Logger::Error, "peer said \xFF\xC3(\xC3\xA9", "a.cpp", 1, "F");
    EXPECT_NE(LogText().find("peer said \xEF\xBF\xBD\xEF\xBF\xBD(\xC3\xA9\n"), std::string::npos);
}

TEST(LoggerInstanceTest, TraceWithoutInstanceGoesToTheSink) {
    Logger::DestroyInstance();
    EXPECT_EQ(Logger::GetInstance(), nullptr);
    std::vector<std::string> traced;
    Logger::SetTraceSink([&](std::string_view text) { traced.emplace_back(text); });
    Logger::Trace("plain");
    Logger::Trace(std::wstring_view(L"wide \u00e9"));
    Logger::SetTraceSink({});
    Logger::ResetInstance();
    EXPECT_EQ(traced, (std::vector<std::string>{"plain", "wide \xc3\xa9"}));
}

TEST(LoggerInstanceTest, CenteredMessagePadsBothSides) {
    EXPECT_EQ(Logger::CenteredMessage("AB", 10, '*'), "*** AB ***");
    EXPECT_EQ(Logger::CenteredMessage("ABC", 10, '*'), "** ABC ***");
    EXPECT_EQ(Logger::CenteredMessage("longer than the width", 5, '*'), " longer than the width ");
}

}  // namespace
