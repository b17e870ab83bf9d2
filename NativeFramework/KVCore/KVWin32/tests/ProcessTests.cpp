/*
 * The tests start a real child program through CProcess and judge the result by its exit code or
 * by a file it writes. They cover how a command line is split into arguments, the working
 * directory, time-outs and failed starts. Run waits for the child and returns its exit code,
 * whereas Start returns at once with two handles that the caller must close, which CHandle does
 * here. The last test checks the conversion of time spans to wait times without starting anything.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Handle.h"
#include "NativeFramework/KVCore/KVWin32/Process.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/Process/Synchronization.h"

namespace {

using namespace KVCore;
using namespace KVWin32;

const std::wstring kChild = CString::FromUtf8(KVCORE_TEST_CHILD);

// A file that can't be opened gives an empty list, so a child that wrote nothing shows up as a
// failed comparison.
std::vector<std::string> Lines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A template so that each test names the exception type it expects; any unrelated type escapes and
// fails the test.
template <class Exception, class Action>
Exception Catch(Action action) {
    try {
        action();
    } catch (const Exception& e) {
        return e;
    }
    throw std::runtime_error("expected exception not thrown");
}

class ProcessTest : public ::testing::Test {
protected:
    Orvena::Testing::ScopedPlatformRoot m_root;
    Orvena::Testing::TempDir m_temp;
};

TEST_F(ProcessTest, QuotedArgumentsReachTheProgramAsWindowsSplitsThem) {
    const std::wstring out = CString::FromUtf8((m_temp.Path() / "args.txt").string());
    // The raw literal begins with the quote that closes the output path. Backslashes count as
    // escapes only before a quote: back\\slash keeps both, "trailing\\" ends in one and its quote
    // closes the argument. An empty pair of quotes vanishes, so a""b arrives as ab.
    const std::wstring line = L"\"" + kChild + L"\" args \"" + out +
                              LR"(" "two words" "quote \" inside" back\\slash "trailing\\" a""b plain)";
    EXPECT_EQ(CProcess::Run(nullptr, line.c_str(), CTimeSpan::FromSeconds(60), nullptr), 0u);
    EXPECT_EQ(Lines(m_temp.Path() / "args.txt"),
              (std::vector<std::string>{"two words", "quote \" inside", "back\\\\slash", "trailing\\", "ab", "plain"}));
}

TEST_F(ProcessTest, ApplicationPathWithBlanksIsQuotedInTheCommandLine) {
    // The program lies at C:\Program Files\Test Child.exe of this machine.
    const auto folder = Platform::Root() / "drive_c" / "Program Files";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(KVCORE_TEST_CHILD, folder / "Test Child.exe");
    const wchar_t* application = L"C:\\Program Files\\Test Child.exe";
    // The command line repeats the path without quotes, which would split at the first blank. Exit
    // code 7 proves that the child got exit and 7 as its arguments.
    EXPECT_EQ(CProcess::Run(application, L"C:\\Program Files\\Test Child.exe exit 7", CTimeSpan::FromSeconds(60), nullptr),
              7u);
    // Already quoted: left as it is.
    EXPECT_EQ(CProcess::Run(application, L"\"C:\\Program Files\\Test Child.exe\" exit 9", CTimeSpan::FromSeconds(60),
                            nullptr),
              9u);
}

TEST_F(ProcessTest, TimeOutLeavesTheProcessRunning) {
    // The run gives up after its time, well before the child would end on its own; the bound
    // leaves room for a busy machine.
    const std::wstring line = L"\"" + kChild + L"\" sleep 10000";
    const auto start = std::chrono::steady_clock::now();
    Catch<CTimeoutException>(
        [&] { CProcess::Run(nullptr, line.c_str(), CTimeSpan::FromMilliseconds(200), nullptr); });
    // Eight seconds lie between the limit of 200 milliseconds and the child's ten seconds, so a
    // Run that waited for the child's end would be noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));

    const Platform::PROCESS_INFORMATION information = CProcess::Start(nullptr, line.c_str(), nullptr);
    const CHandle process(information.hProcess);
    const CHandle thread(information.hThread);
    Platform::DWORD code = 0;
    ASSERT_TRUE(Platform::GetExitCodeProcess(process.Get(), &code));
    // This second child shows the state of a running process: the exit code can be read, but it is
    // STILL_ACTIVE until the process ends.
    EXPECT_EQ(code, Platform::STILL_ACTIVE);
    // 1603 doesn't fit into the 8 bits of a POSIX exit status, so the full code given to
    // TerminateProcess has to be kept elsewhere.
    ASSERT_TRUE(Platform::TerminateProcess(process.Get(), 1603));
    // Termination may take a moment; only after this wait is the exit code final.
    EXPECT_EQ(Platform::WaitForSingleObject(process.Get(), 10000), Platform::WAIT_OBJECT_0);
    ASSERT_TRUE(Platform::GetExitCodeProcess(process.Get(), &code));
    EXPECT_EQ(code, 1603u);
}

TEST_F(ProcessTest, ExitCodesAndWorkingDirectory) {
    // 255 is the largest code that a POSIX program can return by exiting. The default time span
    // used below means no time limit.
    for (int code : {0, 3, 255}) {
        const std::wstring line = L"\"" + kChild + L"\" exit " + std::to_wstring(code);
        EXPECT_EQ(CProcess::Run(nullptr, line.c_str(), CTimeSpan(), nullptr), static_cast<std::uint32_t>(code));
    }
    std::filesystem::create_directories(Platform::Root() / "drive_c" / "Work");
    const std::wstring out = CString::FromUtf8((m_temp.Path() / "cwd.txt").string());
    const std::wstring line = L"\"" + kChild + L"\" cwd \"" + out + L"\"";
    // The directory was created as Work, so the lower-case spelling also tests the lookup without
    // regard to case.
    EXPECT_EQ(CProcess::Run(nullptr, line.c_str(), CTimeSpan::Infinite(), L"C:\\work"), 0u);
    // The child reports its directory with symbolic links resolved, so the expected path is made
    // canonical as well.
    EXPECT_EQ(std::filesystem::path(Orvena::Testing::ReadFile(m_temp.Path() / "cwd.txt")),
              std::filesystem::canonical(Platform::Root() / "drive_c" / "Work"));
}

TEST_F(ProcessTest, StartFailures) {
    auto missing = Catch<CWin32Exception>([] { CProcess::Start(nullptr, L"C:\\nowhere\\nothing.exe /q", nullptr); });
    EXPECT_EQ(missing.GetCode(), 2);
    EXPECT_NE(missing.GetMessage().find(L"Failed to create process"), std::wstring::npos);
    const std::wstring line = L"\"" + kChild + L"\" exit 0";
    // The program exists here and only the directory is missing, which has its own code, 267,
    // instead of the 2 for a missing program.
    auto directory = Catch<CWin32Exception>([&] { CProcess::Start(nullptr, line.c_str(), L"C:\\missing"); });
    EXPECT_EQ(directory.GetCode(), 267);
}

TEST(ProcessWaitTest, TimeOutToMilliseconds) {
    EXPECT_EQ(CProcess::WaitMilliseconds(CTimeSpan()), Platform::INFINITE);
    EXPECT_EQ(CProcess::WaitMilliseconds(CTimeSpan::Infinite()), Platform::INFINITE);
    // Twelve hours are 12 * 3600 * 1000 = 43,200,000 milliseconds.
    EXPECT_EQ(CProcess::WaitMilliseconds(CTimeSpan::FromTicks(CTimeSpan::TicksPerHour * 12)), 43'200'000u);
    // A millisecond has 10,000 ticks, and the remainder is dropped: 19,999 ticks give 1, not 2.
    EXPECT_EQ(CProcess::WaitMilliseconds(CTimeSpan::FromTicks(19'999)), 1u);
}

}  // namespace
