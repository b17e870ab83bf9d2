/*
 * Drives the file, console and event-provider listeners directly and reads back what they wrote.
 * The fixture's Write builds an event with a fixed function, file and line and hands it to the
 * listener; Lines splits a log file into checked lines, and Message cuts the text out of one. The
 * file tests cover the byte-order mark, rolling over, limits, name tokens and failures. The later
 * ones cover the choice of a listener by type and the manager, which hands out a live listener
 * again and builds another once its last holder has let go.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <latch>
#include <regex>
#include <thread>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Configuration/ConfigurationException.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceListener.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/tests/TraceTestSupport.h"
#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "Platform/TestSupport/OwnProcess.h"
#include "Platform/Windows/System/EventTrace.h"

namespace {

using namespace KVCore;
using namespace KVCore::Diagnostics;

// The mark as UTF-8 bytes, since the tests compare files byte by byte.
const std::string kBom = "\xEF\xBB\xBF";

class TraceListenerTest : public KVCore::Testing::ConfigurationTest {
protected:
    // Goes straight to the listener, with no source or switch in between, so no level filters the
    // event.
    static void Write(CTraceListener& listener, const std::wstring& message,
                      TraceEventKind kind = TraceEventKind::Information) {
        const CTraceEventInfo event(L"F", L"C:\\src\\file.cpp", 12);
        listener.TraceEvent(event, L"KVN.Deploy", kind, 0, message);
    }
    // The lines of a log file after its byte-order mark, each checked for the line format and
    // its CR LF.
    static std::vector<std::string> Lines(const std::wstring& path, bool checkFormat = true) {
        const std::string content = ReadWindowsFile(path);
        EXPECT_EQ(content.compare(0, 3, kBom), 0) << "no byte-order mark in " << CString::ToMultiByte(path);
        std::vector<std::string> lines;
        // Compiled once, as it is matched against each line. The file name part admits no slash,
        // backslash or colon, so a line that kept its path fails; the line number may be negative.
        static const std::regex format(
            R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}Z [0-9a-f]{4,8} [CEWIVSRTU] [^ :\\/]+:-?\d+ .*)");
        // Skips the three bytes of the byte-order mark.
        std::size_t start = 3;
        while (start < content.size()) {
            const std::size_t end = content.find("\r\n", start);
            EXPECT_NE(end, std::string::npos) << "line without CR LF";
            // The expectation above does not end the function. Without the break, npos + 2 would
            // wrap round to 1 and the scan would start over near the top of the file.
            if (end == std::string::npos) break;
            lines.push_back(content.substr(start, end - start));
            if (checkFormat) {
                EXPECT_TRUE(std::regex_match(lines.back(), format)) << lines.back();
            }
            start = end + 2;
        }
        return lines;
    }
    static std::string Message(const std::string& line) { return line.substr(line.find(' ', line.find(':', 20)) + 1); }
};

TEST_F(TraceListenerTest, NewFileStartsWithByteOrderMarkAndHoldsOneLinePerEvent) {
    CLogWriterTraceListener listener(L"C:\\Logs\\KVDeploy.log", L"file", -1, 2);
    EXPECT_FALSE(WindowsFileExists(L"C:\\Logs\\KVDeploy.log"));  // opened on the first event
    // The folder is made after the listener, which works because the constructor does not open the
    // file yet.
    std::filesystem::create_directories(Platform::MapPath(L"C:\\Logs"));
    Write(listener, L"first \u00E9");
    Write(listener, L"second", TraceEventKind::Error);
    const std::vector<std::string> lines = Lines(L"C:\\Logs\\KVDeploy.log");
    ASSERT_EQ(lines.size(), 2u);
    // U+00E9 is written as UTF-8, the two bytes C3 A9.
    EXPECT_EQ(Message(lines[0]), "first \xC3\xA9");
    EXPECT_NE(lines[0].find(" I file.cpp:12 first"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" E file.cpp:12 second"), std::string::npos) << lines[1];
}

TEST_F(TraceListenerTest, ByteOrderMarkOnlyForAnEmptyFile) {
    WriteWindowsFile(L"C:\\Logs\\old.log", "earlier\r\n");
    WriteWindowsFile(L"C:\\Logs\\empty.log", "");
    {
        CLogWriterTraceListener old(L"C:\\Logs\\old.log", L"a", -1, 2);
        CLogWriterTraceListener empty(L"C:\\Logs\\empty.log", L"b", -1, 2);
        Write(old, L"appended");
        Write(empty, L"first");
    }
    const std::string old = ReadWindowsFile(L"C:\\Logs\\old.log");
    // The nine bytes already there stay in front, and no mark may turn up in the middle of the
    // file either.
    EXPECT_EQ(old.compare(0, 9, "earlier\r\n"), 0);
    EXPECT_EQ(old.find(kBom), std::string::npos);
    EXPECT_EQ(Lines(L"C:\\Logs\\empty.log").size(), 1u);
}

TEST_F(TraceListenerTest, RollsOverWithTwoFiles) {
    // With two files allowed, .1 is the one valid archive, so the rollover has to remove this
    // leftover.
    WriteWindowsFile(L"C:\\Logs\\KVDeploy.3", "stale");
    CLogWriterTraceListener listener(L"C:\\Logs\\KVDeploy.log", L"file", 300, 2);
    int written = 0;
    while (!WindowsFileExists(L"C:\\Logs\\KVDeploy.1")) {
        Write(listener, L"line " + std::to_wstring(written++));
        // Keeps a listener that fails to roll from looping here forever.
        ASSERT_LT(written, 100);
    }
    // The file ended at most one line above the limit, became .1, and a fresh file took the
    // event that found it full.
    const std::vector<std::string> archived = Lines(L"C:\\Logs\\KVDeploy.1");
    const std::vector<std::string> current = Lines(L"C:\\Logs\\KVDeploy.log");
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(Message(current[0]), "line " + std::to_string(written - 1));
    EXPECT_EQ(archived.size(), static_cast<std::size_t>(written - 1));
    EXPECT_GE(ReadWindowsFile(L"C:\\Logs\\KVDeploy.1").size(), 300u);
    EXPECT_FALSE(WindowsFileExists(L"C:\\Logs\\KVDeploy.3"));

    // Rolling again replaces .1; never more than two files.
    while (Lines(L"C:\\Logs\\KVDeploy.1").front() == archived.front()) Write(listener, L"more");
    // The loop ended because .1 begins with another line, so the first archive is gone; shifted up
    // instead, it would be here as .2.
    EXPECT_FALSE(WindowsFileExists(L"C:\\Logs\\KVDeploy.2"));
}

TEST_F(TraceListenerTest, RolloverRenumbersArchivesAndLeavesOtherFiles) {
    // More than the limit of 300 bytes on its own, so the very first event rolls the file over.
    const std::wstring big(400, L'x');
    WriteWindowsFile(L"C:\\Logs\\KVDeploy.log", kBom + CString::ToMultiByte(big) + "\r\n");
    WriteWindowsFile(L"C:\\Logs\\KVDeploy.1", "archive one");
    WriteWindowsFile(L"C:\\Logs\\KVDeploy.2", "archive two");
    WriteWindowsFile(L"C:\\Logs\\KVDeploy.txt", "not an archive");
    WriteWindowsFile(L"C:\\Logs\\KVDeploy.0", "zero");
    WriteWindowsFile(L"C:\\Logs\\KVDeploy.-4", "negative");
    // Three files means the current one, .1 and .2. The old .2 drops out, .1 becomes .2 and the
    // full log becomes .1.
    CLogWriterTraceListener listener(L"C:\\Logs\\KVDeploy.log", L"file", 300, 3);
    Write(listener, L"after");
    EXPECT_EQ(ReadWindowsFile(L"C:\\Logs\\KVDeploy.2"), "archive one");
    EXPECT_EQ(ReadWindowsFile(L"C:\\Logs\\KVDeploy.1"), kBom + CString::ToMultiByte(big) + "\r\n");
    EXPECT_EQ(Lines(L"C:\\Logs\\KVDeploy.log").size(), 1u);
    // An extension that is not a number does not count as an archive, whereas .0 and .-4 below are
    // numbers out of range and are deleted.
    EXPECT_EQ(ReadWindowsFile(L"C:\\Logs\\KVDeploy.txt"), "not an archive");
    EXPECT_FALSE(WindowsFileExists(L"C:\\Logs\\KVDeploy.3"));
    EXPECT_FALSE(WindowsFileExists(L"C:\\Logs\\KVDeploy.0"));
    EXPECT_FALSE(WindowsFileExists(L"C:\\Logs\\KVDeploy.-4"));
}

// Eight threads write numbered lines through one listener that rolls over many times. Read
// while the listener is still open, the files hold every line, whole, each thread's in the
// order written: a line is in the file once its call returns, not in a buffer of the process.
// Every file ends at most one line above its limit, as when one thread writes.
TEST_F(TraceListenerTest, LinesFromManyThreadsAreWholeInOrderAndNoneMissing) {
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    constexpr std::int64_t kMaximumSize = 16384;
    constexpr std::uint32_t kFiles = 64;  // more than the run fills: no line is deleted
    std::filesystem::create_directories(Platform::MapPath(L"C:\\Logs"));
    CLogWriterTraceListener listener(L"C:\\Logs\\many.log", L"file", kMaximumSize, kFiles);

    // Holds the threads back until all eight are running, so that their writes really compete.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kLines; ++i) {
                Write(listener, CString::Format(L"thread %d line %d of the run", t, i));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    // Oldest archive first, the current file last.
    std::vector<std::wstring> files;
    // A higher number is an older archive, so counting down lists the files in the order they were
    // written.
    for (std::uint32_t n = kFiles; n >= 1; --n) {
        const std::wstring archive = L"C:\\Logs\\many." + std::to_wstring(n);
        if (WindowsFileExists(archive)) files.push_back(archive);
    }
    // The run writes 3200 lines of roughly 78 bytes, about 250,000 in all. At 16384 bytes a file
    // that makes some fifteen files, well over the five required and well under the 64 allowed.
    ASSERT_GE(files.size(), 5u) << "the run should roll the file over several times";
    EXPECT_EQ(files.back(), L"C:\\Logs\\many.1");
    files.push_back(L"C:\\Logs\\many.log");

    // The line number expected next from each thread. It carries over from file to file, so a line
    // lost, doubled or swapped at a rollover fails as well.
    std::vector<int> next(kThreads, 0);
    static const std::regex numbered(R"(thread (\d) line (\d+) of the run)");
    for (const std::wstring& file : files) {
        const std::vector<std::string> lines = Lines(file);
        ASSERT_FALSE(lines.empty()) << CString::ToMultiByte(file);
        std::size_t longest = 0;
        for (const std::string& line : lines) {
            // The 2 stands for the CR LF that Lines strips.
            longest = std::max(longest, line.size() + 2);
            std::smatch match;
            const std::string message = Message(line);
            ASSERT_TRUE(std::regex_match(message, match, numbered)) << line;
            const int thread = std::stoi(match[1]);
            ASSERT_LT(thread, kThreads);
            ASSERT_EQ(std::stoi(match[2]), next[thread]) << "thread " << thread << " in " << CString::ToMultiByte(file);
            ++next[thread];
        }
        // The current file is left out because it may not have reached the limit yet.
        if (file != files.back()) {
            const auto size = static_cast<std::int64_t>(ReadWindowsFile(file).size());
            EXPECT_GE(size, kMaximumSize) << CString::ToMultiByte(file);
            // The last line is no longer than the longest, so this must hold if the file was still
            // below the limit before its last line. With a longest line of 80, a file of 16400
            // bytes passes, since 16320 is below 16384.
            EXPECT_LT(size - static_cast<std::int64_t>(longest), kMaximumSize) << CString::ToMultiByte(file);
        }
    }
    // Catches lines missing at the end of a thread's run, which the checks in the loop cannot
    // notice.
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

TEST_F(TraceListenerTest, OneFileOrNoLimitNeverRolls) {
    const std::wstring big(400, L'x');
    // The first pair sets a limit the file already exceeds but allows no archive; the second
    // allows archives but sets no limit. Neither may roll.
    for (const auto& [size, files] : {std::pair<std::int64_t, std::uint32_t>{100, 1}, {-1, 5}}) {
        WriteWindowsFile(L"C:\\Logs\\grow.log", kBom + CString::ToMultiByte(big) + "\r\n");
        CLogWriterTraceListener listener(L"C:\\Logs\\grow.log", L"file", size, files);
        Write(listener, L"a");
        Write(listener, L"b");
        // The format check is off because the first line is plain filler, not a trace line.
        EXPECT_EQ(Lines(L"C:\\Logs\\grow.log", false).size(), 3u);
        EXPECT_FALSE(WindowsFileExists(L"C:\\Logs\\grow.1"));
    }
}

TEST_F(TraceListenerTest, LimitsAreChecked) {
    struct Case {
        std::int64_t size;
        std::uint32_t files;
        const wchar_t* parameter;
        const wchar_t* value;
    };
    // Zero and values below -1 are refused as a size, while -1 itself means no limit. At least one
    // file is required. The parameter names are compared letter by letter.
    const Case cases[] = {
        {0, 2, L"maximumFileSizem", L"0"},
        {-2, 2, L"maximumFileSizem", L"-2"},
        {100, 0, L"maximumNumberOfFiles", L"0"},
    };
    for (const Case& c : cases) {
        try {
            CLogWriterTraceListener listener(L"C:\\x.log", L"file", c.size, c.files);
            ADD_FAILURE() << c.size << " " << c.files;
        } catch (const CArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.GetParamName(), c.parameter);
            EXPECT_EQ(e.GetActualValue(), c.value);
        }
    }
    // Both limits are valid here, so the null listener name alone causes the exception.
    EXPECT_THROW(CLogWriterTraceListener(L"C:\\x.log", nullptr, 1, 1), CArgumentNullException);
}

TEST_F(TraceListenerTest, FileNameTokens) {
    // With no directory configured, the token stands for the current directory.
    EXPECT_EQ(CLogWriterTraceListener::ParseFileName(L"|LOGDIRECTORY|\\x.log"), L".\\x.log");
    CEnvironment::SetEnvironmentVariableW(L"KVTEST_DIR", L"C:\\Data");
    // Variable names match without regard to case. The value is inserted as it is wherever the
    // token stands, even where the result is no sensible path.
    EXPECT_EQ(CLogWriterTraceListener::ParseFileName(L"|KVTEST_DIR|\\|kvtest_dir|.log"), L"C:\\Data\\C:\\Data.log");
    const std::wstring user = CLogWriterTraceListener::ParseFileName(L"|UserName|");
    EXPECT_EQ(user, CLogWriterTraceListener::ParseFileName(L"|USERNAME|"));
    EXPECT_NE(user.find(L'@'), std::wstring::npos);
    // The token gives the user and the machine, joined by an at sign.
    EXPECT_EQ(user.substr(user.find(L'@') + 1), CEnvironment::GetMachineName(KVWin32::ComputerNameNetBIOS));

    try {
        CLogWriterTraceListener::ParseFileName(L"C:\\|NOSUCHVAR|\\x.log");
        FAIL();
    } catch (const CArgumentException& e) {
        EXPECT_EQ(e.GetParamName(), L"fileName");
        EXPECT_NE(e.GetMessage().find(L"Invalid token 'NOSUCHVAR' in file name 'C:\\|NOSUCHVAR|\\x.log'."),
                  std::wstring::npos);
    }
    // The value is its own token, so replacing it brings back the same text. Parsing has to end in
    // an exception instead of going round forever.
    CEnvironment::SetEnvironmentVariableW(L"KVTEST_SELF", L"|KVTEST_SELF|");
    EXPECT_THROW(CLogWriterTraceListener::ParseFileName(L"|KVTEST_SELF|"), CArgumentException);
    // The environment belongs to the whole process, so the test's values are blanked before other
    // tests run.
    CEnvironment::SetEnvironmentVariableW(L"KVTEST_SELF", L"");
    CEnvironment::SetEnvironmentVariableW(L"KVTEST_DIR", L"");
}

TEST_F(TraceListenerTest, LogDirectoryTokenUsesTheKvSection) {
    // Written before the listener is made, because the tokens are resolved in its constructor: the
    // name is complete below without any event.
    WriteConfig(R"(<configSections><sectionGroup name="kv"><section name="kv.diagnostics" type="KV.Core.Diagnostics.Configuration.KVDiagnosticsSection,KV.Core.Win" /></sectionGroup></configSections>
<kv><kv.diagnostics logDirectory="C:\ProgramData\Logs" /></kv>)");
    CLogWriterTraceListener listener(L"|LOGDIRECTORY|\\KVDeploy.log", L"file", -1, 1);
    EXPECT_EQ(listener.GetFileName(), L"C:\\ProgramData\\Logs\\KVDeploy.log");
}

TEST_F(TraceListenerTest, UnopenableFileDisablesTheListenerQuietly) {
    CLogWriterTraceListener listener(L"C:\\NoSuchFolder\\x.log", L"file", -1, 1);
    Write(listener, L"dropped");
    // An empty file name is how a disabled listener shows itself.
    EXPECT_EQ(listener.GetFileName(), L"");
    std::filesystem::create_directories(Platform::MapPath(L"C:\\NoSuchFolder"));
    // The folder exists by now, but one failed open is final: the listener does not try again.
    Write(listener, L"still dropped");
    EXPECT_FALSE(WindowsFileExists(L"C:\\NoSuchFolder\\x.log"));

    // A listener without a file takes events and writes them nowhere.
    CLogWriterTraceListener unnamed(nullptr, L"file", -1, 1);
    Write(unnamed, L"nowhere");

    CLogWriterTraceListener closed(L"C:\\closed.log", L"file", -1, 1);
    Write(closed, L"one");
    closed.Close();
    // An event after Close does not reopen the file, so one line remains.
    Write(closed, L"two");
    EXPECT_EQ(Lines(L"C:\\closed.log").size(), 1u);
}

using TraceListenerDeathTest = TraceListenerTest;

// A file that a file-size limit stops growing (writes fail with EFBIG) disables the listener,
// without the tracing caller seeing an exception, and says so once. The limit belongs to the
// process: the test runs in a process of its own.
TEST_F(TraceListenerDeathTest, FailedWriteDisablesTheListenerWithOneReport) {
    Orvena::Testing::ExpectInOwnProcess(
        [] {
            // By default this signal ends the process; ignored, it lets the write fail with an
            // error the listener can handle.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            // A line here takes about 149 bytes, so some 27 fit into 4096. The rest of the 200
            // events meet a full file and then a disabled listener.
            limit.rlim_cur = limit.rlim_max = 4096;
            setrlimit(RLIMIT_FSIZE, &limit);
            CLogWriterTraceListener listener(L"C:\\full.log", L"file", -1, 1);
            const CTraceEventInfo event(L"F", L"file.cpp", 1);
            for (int i = 0; i < 200; ++i) {
                EXPECT_NO_THROW(listener.TraceEvent(event, L"KVN.Deploy", TraceEventKind::Information, 0, std::wstring(100, L'x')));
            }
            EXPECT_TRUE(listener.GetFileName().empty());
        },
        "Trace listener 'file' stopped writing to 'C:\\\\full.log'");
}

TEST_F(TraceListenerTest, FactoryChoosesByExactType) {
    const std::wstring guid = L"{6a5f8e11-0b7c-4a2e-9d31-2c4b5e6f7a80}";
    EXPECT_TRUE(dynamic_cast<CLogWriterTraceListener*>(
        CTraceListenerManager::CreateListener(L"a", L"FileLog", L"C:\\a.log", -1, 1).get()));
    // The type is compared with its case, so "fileLog" is not "FileLog". A type that matches
    // nothing, like the empty one below, gives a console listener.
    EXPECT_TRUE(dynamic_cast<CConsoleTraceListener*>(
        CTraceListenerManager::CreateListener(L"b", L"fileLog", L"C:\\a.log", -1, 1).get()));
    EXPECT_TRUE(dynamic_cast<CConsoleTraceListener*>(CTraceListenerManager::CreateListener(L"c", L"", L"", -1, 1).get()));
    EXPECT_TRUE(dynamic_cast<CEventProviderTraceListener*>(
        CTraceListenerManager::CreateListener(L"d", L"EventProvider", guid, -1, 1).get()));
    // An event provider takes its GUID from the initialization text and refuses a text that is
    // none.
    EXPECT_THROW(CTraceListenerManager::CreateListener(L"e", L"EventProvider", L"not a guid", -1, 1), CArgumentException);
}

TEST_F(TraceListenerTest, EventProviderWritesStringEvents) {
    std::vector<Platform::EventTraceRecord> records;
    std::mutex lock;
    // The sink is shared by the process and refers to this test's locals, so the previous one is
    // kept to be put back.
    const Platform::EventTraceSink previous = Platform::SetEventTraceSink([&](const Platform::EventTraceRecord& record) {
        std::lock_guard guard(lock);
        records.push_back(record);
    });
    {
        CEventProviderTraceListener listener(L"{6a5f8e11-0b7c-4a2e-9d31-2c4b5e6f7a80}", L"etw");
        Write(listener, L"to the provider", TraceEventKind::Warning);
        listener.Close();
        Write(listener, L"after close");  // dropped: no longer registered
    }
    // Done before the assertion below, which returns from the test when it fails and would leave
    // the sink pointing at dead locals.
    Platform::SetEventTraceSink(previous);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].providerId.Data1, 0x6a5f8e11u);
    EXPECT_EQ(records[0].level, 0);
    EXPECT_EQ(records[0].keyword, 0u);
    EXPECT_NE(records[0].text.find(L" W file.cpp:12 to the provider"), std::wstring::npos);
}

TEST_F(TraceListenerTest, ConsoleWritesOneLinePerEvent) {
    CConsoleTraceListener listener(L"console");
    ::testing::internal::CaptureStdout();
    Write(listener, L"on the console");
    const std::string output = ::testing::internal::GetCapturedStdout();
    // The whole output has to match, which proves there is a single line. It ends in a bare line
    // feed, unlike the CR LF of the log files.
    EXPECT_TRUE(std::regex_match(output, std::regex(R"(\S+Z [0-9a-f]{4,} I file\.cpp:12 on the console\n)"))) << output;
}

TEST_F(TraceListenerTest, SharedListenersAreBuiltOnceWhileHeld) {
    WriteConfig(R"(<system.diagnostics><sharedListeners>
  <add name="file" type="FileLog" initializeData="C:\Logs\shared.log" />
  <add name="console" />
</sharedListeners></system.diagnostics>)");
    auto first = CTraceListenerManager::GetTraceListener(ListenerName{L"file"});
    auto second = CTraceListenerManager::GetTraceListener(ListenerName{L"file"});
    // While one holder remains, the same name gives the same object, so two sources never open the
    // file twice.
    EXPECT_EQ(first, second);
    // The entry has no type, which makes it a console listener.
    EXPECT_TRUE(dynamic_cast<CConsoleTraceListener*>(CTraceListenerManager::GetTraceListener(ListenerName{L"console"}).get()));
    const CTraceListener* address = first.get();
    // Both references have to go: either one alone would keep the listener alive, and the next
    // call would return it instead of building another.
    first.reset();
    second.reset();
    auto rebuilt = CTraceListenerManager::GetTraceListener(ListenerName{L"file"});
    EXPECT_EQ(rebuilt->GetName(), L"file");
    (void)address;

    try {
        // A name without an entry raises an exception and does not fall back to the console.
        CTraceListenerManager::GetTraceListener(ListenerName{L"missing"});
        FAIL();
    } catch (const KVCore::Configuration::CConfigurationException& e) {
        EXPECT_EQ(e.GetMessage(), L"Trace listener 'missing' cannot be found in shared listeners collection");
    }
    EXPECT_THROW(CTraceListenerManager::GetTraceListener(ListenerName{nullptr}), CArgumentNullException);
}

TEST_F(TraceListenerTest, TheProgramsOwnListener) {
    // Plain text names the file of the program's own listener, while ListenerName above looks up a
    // shared one by its name.
    auto first = CTraceListenerManager::GetTraceListener(L"C:\\Logs\\first.log");
    EXPECT_EQ(first->GetName(), L"KVDeploy");
    auto* file = dynamic_cast<CLogWriterTraceListener*>(first.get());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->GetFileName(), L"C:\\Logs\\first.log");
    // A live one is returned whatever its file.
    EXPECT_EQ(CTraceListenerManager::GetTraceListener(L"C:\\Logs\\second.log"), first);
    // The last holder lets go, so the next call builds a listener and its file name counts again.
    first.reset();
    auto second = CTraceListenerManager::GetTraceListener(L"C:\\Logs\\second.log");
    EXPECT_EQ(dynamic_cast<CLogWriterTraceListener*>(second.get())->GetFileName(), L"C:\\Logs\\second.log");
    EXPECT_THROW(CTraceListenerManager::GetTraceListener(KVCore::CTextRef(nullptr)), CArgumentNullException);
}

// Where the ".config" defines "KVDeploy", the program's listener is that one, shared with the
// sources that name it, never a second listener on the same file.
TEST_F(TraceListenerTest, TheProgramsOwnListenerAsTheConfigurationDefinesIt) {
    WriteConfig(R"(<system.diagnostics>
  <sources><source name="KVN.Deploy" switchValue="All"><listeners><add name="KVDeploy" /></listeners></source></sources>
  <sharedListeners><add name="KVDeploy" type="FileLog" initializeData="C:\Logs\configured.log" /></sharedListeners>
</system.diagnostics>)");
    // The configured entry wins, so the file passed here is not used.
    auto own = CTraceListenerManager::GetTraceListener(L"C:\\Logs\\default.log");
    auto* file = dynamic_cast<CLogWriterTraceListener*>(own.get());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->GetFileName(), L"C:\\Logs\\configured.log");
    // The lookup by name, which a source's listeners use, ends at the same object.
    EXPECT_EQ(CTraceListenerManager::GetTraceListener(ListenerName{L"KVDeploy"}), own);
}

}  // namespace
