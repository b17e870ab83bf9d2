#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/LogThrottle.h"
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

// A line the level leaves out costs its caller nothing: what it would quote (an excerpt of a
// message, read for every message a channel takes) is not made.
TEST_F(LoggerTest, ALineTheLevelLeavesOutIsNotBuilt) {
    logger->SetLogNameAndLevel();
    logger->SetLogLevel(Logger::Information);
    int built = 0;
    const auto quoted = [&built] {
        ++built;
        return std::string("quoted");
    };
    LOG_DBG("left out " + quoted());
    ORV_LOG_THROTTLED(Logger::Debug, "a cause of this test", "left out " + quoted());
    EXPECT_EQ(built, 0);
    LOG_INF("written " + quoted());
    EXPECT_EQ(built, 1);
    const std::string text = LogText();
    EXPECT_NE(text.find("written quoted"), std::string::npos) << text;
    EXPECT_EQ(text.find("left out"), std::string::npos) << text;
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

// With no size set, the log is moved aside when the next line would take it past 10 MiB, and
// only then: the moved file begins with the first line written, so nothing was moved earlier.
TEST_F(LoggerTest, WithoutASizeSetTheLogIsMovedAsideOncePast10MiB) {
    namespace fs = std::filesystem;
    constexpr std::uintmax_t kDefaultCap = 10 * 1024 * 1024;
    const auto folder = fs::path(Paths(Paths::Logs, true).AppData());
    logger->SetLogNameAndLevel();
    const auto current = folder / "Orvena.Agent.log";
    const auto previous = folder / "Orvena.Agent.1.log";
    const std::string filler(250, 'x');
    const auto line = [&](int i) {
        logger->Log(Logger::Error, "line " + std::to_string(i) + " " + filler, "f", 1, "F");
    };

    std::uintmax_t before = 0;
    int movedAt = -1;
    // About 280 bytes a line: some 37,500 lines make 10 MiB.
    for (int i = 0; i < 60000 && movedAt < 0; ++i) {
        before = fs::file_size(current);
        line(i);
        if (fs::exists(previous)) movedAt = i;
    }
    ASSERT_GE(movedAt, 0) << "never moved aside";
    const std::uintmax_t added = fs::file_size(current);  // the line that did not fit, alone in a fresh file
    EXPECT_LE(before, kDefaultCap);
    EXPECT_GT(before + added, kDefaultCap) << "moved aside at " << before << " bytes with room for " << added;
    EXPECT_EQ(fs::file_size(previous), before);
    EXPECT_NE(ReadFile(previous).find("line 0 "), std::string::npos) << "the moved file is the first one";

    // Another 2 MiB: the fresh file takes them, nothing is moved again.
    for (int i = movedAt + 1; i < movedAt + 7500; ++i) line(i);
    EXPECT_EQ(fs::file_size(previous), before);
    EXPECT_NE(ReadFile(current).find("line " + std::to_string(movedAt) + " "), std::string::npos);
    std::size_t logs = 0;
    for (const auto& entry : fs::directory_iterator(folder)) logs += entry.path().filename().string().rfind("Orvena.Agent", 0) == 0;
    EXPECT_EQ(logs, 2u) << "the log and one previous log";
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

// What another account, or a mistake, may leave at the current log's path: a link to a file
// elsewhere, a FIFO without a reader, a file of another account, a second name of another file.
struct ForeignLog {
    const char* name;
    // Puts it at `path`; `elsewhere` is a file of the test outside the log folder.
    std::function<void(const std::filesystem::path& path, const std::filesystem::path& elsewhere)> place;
};

const std::vector<ForeignLog>& ForeignLogs() {
    namespace fs = std::filesystem;
    static const std::vector<ForeignLog> cases{
        {"SymbolicLink", [](const fs::path& path, const fs::path& elsewhere) { fs::create_symlink(elsewhere, path); }},
        {"Fifo", [](const fs::path& path, const fs::path&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"FileOfAnotherAccount",
         [](const fs::path& path, const fs::path&) {
             WriteFile(path, "another account's file\n");
             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << "the tests run as root";
         }},
        {"SecondHardLink", [](const fs::path& path, const fs::path& elsewhere) { fs::create_hard_link(elsewhere, path); }},
    };
    return cases;
}

class ForeignLogTest : public LoggerTest, public ::testing::WithParamInterface<ForeignLog> {
protected:
    std::filesystem::path Folder() const { return std::filesystem::path(Paths(Paths::Logs, true).AppData()); }
    std::filesystem::path Current() const { return Folder() / "Orvena.Agent.log"; }
    std::filesystem::path Elsewhere() const { return Folder().parent_path() / "elsewhere.txt"; }

    // The lines went to a fresh log of the agent's own, and nothing reached what was placed.
    void ExpectAFreshLogWith(const std::string& line) {
        struct stat info {};
        ASSERT_EQ(::lstat(Current().c_str(), &info), 0);
        ASSERT_TRUE(S_ISREG(info.st_mode)) << "a regular file, never read through what was placed";
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(info.st_nlink, 1u);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_NE(ReadFile(Current()).find(line), std::string::npos) << ReadFile(Current());
        EXPECT_EQ(ReadFile(Elsewhere()), "not a log\n");
        // Moved aside, kept for whoever looks, under a name no collector of logs takes.
        EXPECT_TRUE(std::filesystem::symlink_status(Folder() / "Orvena.Agent.log.refused").type() !=
                    std::filesystem::file_type::not_found);
    }
};

TEST_P(ForeignLogTest, IsMovedAsideAtTheStartAndTheLogMadeAnew) {
    std::filesystem::create_directories(Folder());
    WriteFile(Elsewhere(), "not a log\n");
    GetParam().place(Current(), Elsewhere());
    logger->SetLogNameAndLevel();
    logger->Log(Logger::Error, "after the start", "a.cpp", 1, "F");
    ExpectAFreshLogWith("after the start");
}

// The log fills while something else stands at its path: the fresh file after the move is made
// anew too, and the full file is not written through the other one.
TEST_P(ForeignLogTest, IsMovedAsideWhenAFullLogIsReplaced) {
    WriteFile(Folder() / "LogLevel.log", "4\nMaxLogSizeMB=1\n");
    WriteFile(Elsewhere(), "not a log\n");
    logger->SetLogNameAndLevel();
    logger->Log(Logger::Error, "before the swap", "a.cpp", 1, "F");
    // The logger's file leaves the path (as another process of the agent's would move it) and
    // something else takes its place.
    std::filesystem::rename(Current(), Folder() / "moved.txt");
    GetParam().place(Current(), Elsewhere());
    const std::string filler(1024, 'x');
    for (int i = 0; i < 1100; ++i) logger->Log(Logger::Error, "filling " + filler, "a.cpp", 2, "F");
    logger->Log(Logger::Error, "after the rotation", "a.cpp", 3, "F");
    ExpectAFreshLogWith("after the rotation");
    EXPECT_LE(std::filesystem::file_size(Folder() / "moved.txt"), 1024u * 1024) << "the full file took no more";
}

INSTANTIATE_TEST_SUITE_P(Logger, ForeignLogTest, ::testing::ValuesIn(ForeignLogs()),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a log the lines stay in memory only: the agent says so once, in words, on its standard
// error stream, however many lines follow.
TEST_F(LoggerTest, ALogThatCannotBeOpenedIsReportedOnceOnStandardError) {
    const auto folder = std::filesystem::path(Paths(Paths::Logs, true).AppData());
    std::filesystem::create_directories(folder.parent_path());
    std::filesystem::remove_all(folder);
    WriteFile(folder, "a file where the log folder should be");
    ::testing::internal::CaptureStderr();
    logger->SetLogNameAndLevel();
    for (int i = 0; i < 100; ++i) logger->Log(Logger::Error, "held line", "a.cpp", 1, "F");
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("The agent's log " + (folder / "Orvena.Agent.log").string() + " cannot be opened (Not a directory)"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("held line"), std::string::npos);
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
}

TEST_F(LoggerTest, ATraceIsWrittenInUtf8) {
    logger->SetLogNameAndLevel();
    Logger::Trace(std::string_view("escaped: \xFF\xC3(\xC3\xA9"));
    EXPECT_NE(LogText().find("escaped: \xEF\xBF\xBD\xEF\xBF\xBD(\xC3\xA9\n"), std::string::npos) << LogText();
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
