#include "Deployment/KVDeployment/ChildProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <thread>

using namespace std::string_literals;

#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace KVDeployment {
namespace {

using Testing::Narrow;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

const KVCore::CGuid kDeploymentId = KVCore::CGuid::Parse(L"6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50");

// Sets variables for the scope and puts the old values back.
class ScopedVariables {
public:
    explicit ScopedVariables(const std::map<std::wstring, std::wstring>& values) {
        for (const auto& [name, value] : values) {
            // The old value has to be read before the new one is set. Scopes can be nested, since
            // the inner one ends first and puts back what the outer one had set.
            m_previous[name] = KVCore::CEnvironment::GetEnvironmentVariableW(name.c_str());
            KVCore::CEnvironment::SetEnvironmentVariableW(name.c_str(), value);
        }
    }
    ~ScopedVariables() {
        for (const auto& [name, value] : m_previous) KVCore::CEnvironment::SetEnvironmentVariableW(name.c_str(), value);
    }

private:
    std::map<std::wstring, std::wstring> m_previous;
};

// Splits a block at its NULs. "A=1", NUL, "B=2", NUL is 8 characters long: the NULs are found at 3
// and 7, start becomes 4 and then 8, and the loop ends with two entries. The block must end in a
// NUL, because the next start is counted from the one found.
std::vector<std::wstring> Entries(const std::wstring& block) {
    std::vector<std::wstring> entries;
    for (std::size_t start = 0; start < block.size();) {
        const std::size_t end = block.find(L'\0', start);
        entries.push_back(block.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

// Returns each match, so a duplicated variable shows up as a second element. The "=" must follow
// the name directly, which keeps LSFN from matching a longer name, and case counts, which lets the
// tests tell PATHTOFIXES from PathToFixes.
std::vector<std::wstring> Named(const std::vector<std::wstring>& entries, const std::wstring& name) {
    std::vector<std::wstring> found;
    for (const auto& entry : entries) {
        if (entry.size() > name.size() && entry[name.size()] == L'=' &&
            Narrow(entry.substr(0, name.size())) == Narrow(name)) {
            found.push_back(entry);
        }
    }
    return found;
}

class ChildProcessTest : public ::testing::Test {
protected:
    // The test framework creates the fixture anew for each test, so no test works with the root
    // object of another.
    Orvena::Testing::ScopedPlatformRoot root;
};

TEST_F(ChildProcessTest, InterpreterResolution) {
    struct Case {
        const wchar_t* comSpec;
        const wchar_t* windir;
        bool sysnativeExists;
        const wchar_t* expected;
    };
    // System32 directly under windir becomes sysnative, but only when the interpreter exists
    // there. The directories are compared without regard to case, and the rest of the path keeps
    // the spelling of COMSPEC, as the third row shows. An interpreter elsewhere, even in windir
    // itself, is left alone.
    const Case cases[] = {
        {L"C:\\Windows\\System32\\cmd.exe", L"C:\\WINDOWS", true, L"C:\\Windows\\sysnative\\cmd.exe"},
        {L"C:\\Windows\\System32\\cmd.exe", L"C:\\WINDOWS", false, L"C:\\Windows\\System32\\cmd.exe"},
        {L"c:\\windows\\SYSTEM32\\cmd.exe", L"C:\\Windows", true, L"c:\\windows\\sysnative\\cmd.exe"},
        {L"D:\\Tools\\cmd.exe", L"C:\\Windows", true, L"D:\\Tools\\cmd.exe"},
        {L"C:\\Windows\\cmd.exe", L"C:\\Windows", true, L"C:\\Windows\\cmd.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.comSpec));
        const fs::path sysnative = Platform::MapPath(L"C:\\Windows\\sysnative\\cmd.exe");
        // Removes what the previous row created; otherwise the second row would still find the
        // sysnative interpreter.
        fs::remove_all(sysnative.parent_path());
        // The comma operator creates the directory first and then yields the file path for
        // WriteFile.
        if (c.sysnativeExists) Orvena::Testing::WriteFile((fs::create_directories(sysnative.parent_path()), sysnative), "");
        ScopedVariables variables({{L"COMSPEC", c.comSpec}, {L"windir", c.windir}});
        EXPECT_EQ(CChildProcess().GetInterpreterPath(), c.expected);
    }
}

TEST_F(ChildProcessTest, EnvironmentBlock) {
    // The inherited name differs from the deployment's own only in case. Windows treats both as
    // one variable, so the block must hold the new entry and not the stale one.
    ScopedVariables inherited({{L"PathToFixes", L"C:\\stale\\"}, {L"KEPT_BY_THE_BLOCK", L"yes"}});
    const std::wstring block = CChildProcess::MakeEnvironmentString(L"C:\\S", L"D:\\x\\patch-1.msu", kDeploymentId);
    // Stops the test on a short block, because back() on an empty string is undefined.
    ASSERT_GE(block.size(), 2u);
    EXPECT_EQ(block.back(), L'\0');  // with the string's own terminator: two NULs end the block
    const auto entries = Entries(block);
    EXPECT_EQ(Named(entries, L"PATHTOFIXES"), std::vector<std::wstring>{L"PATHTOFIXES=C:\\S\\"});
    EXPECT_TRUE(Named(entries, L"PathToFixes").empty());
    EXPECT_EQ(Named(entries, L"DEPLOYMENTID"), std::vector<std::wstring>{L"DEPLOYMENTID=6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50"});
    EXPECT_EQ(Named(entries, L"POSTBOOTXML"), std::vector<std::wstring>{L"POSTBOOTXML=C:\\S\\PostBootTasks.xml"});
    EXPECT_EQ(Named(entries, L"LSFN"), std::vector<std::wstring>{L"LSFN=D:\\x\\patch-1.msu"});
    // The name is the patch file's name with its extension replaced by ".dir" and a backslash
    // added; the directory D:\x is dropped.
    EXPECT_EQ(Named(entries, L"EXTRACTDIR"), std::vector<std::wstring>{L"EXTRACTDIR=patch-1.dir\\"});
    EXPECT_EQ(Named(entries, L"KEPT_BY_THE_BLOCK"), std::vector<std::wstring>{L"KEPT_BY_THE_BLOCK=yes"});
    // The deployment's own entries come last.
    EXPECT_EQ(entries.back(), L"EXTRACTDIR=patch-1.dir\\");

    // The backslash is added without looking at the path, so a directory that already ends in one
    // gets a second. An empty patch path leaves out both variables derived from it.
    const auto plain = Entries(CChildProcess::MakeEnvironmentString(L"C:\\S\\", L"", kDeploymentId));
    EXPECT_EQ(Named(plain, L"PATHTOFIXES"), std::vector<std::wstring>{L"PATHTOFIXES=C:\\S\\\\"});
    EXPECT_TRUE(Named(plain, L"LSFN").empty());
    EXPECT_TRUE(Named(plain, L"EXTRACTDIR").empty());

    // The file name is 260 characters long, 256 plus ".msu". It is refused with 87, the Win32 code
    // for an invalid parameter.
    const auto tooLong = Testing::Caught<KVWin32::CWin32Exception>(
        [] { CChildProcess::MakeEnvironmentString(L"C:\\S", L"D:\\x\\" + std::wstring(256, L'p') + L".msu", kDeploymentId); });
    ASSERT_TRUE(tooLong);
    EXPECT_EQ(tooLong->GetCode(), 87);
}

// Real children through the command interpreter stand-in.
class ChildProcessRunTest : public ChildProcessTest {
protected:
    // The root of the base class and the variables member exist before this body runs, so the
    // interpreter is installed with COMSPEC and windir already set.
    ChildProcessRunTest() {
        Orvena::Testing::InstallCommandInterpreter();
        fs::create_directories(Platform::MapPath(L"C:\\Work"));
    }
    // Runs one command the way a deployment would and returns the exit code. The command is
    // wrapped in an outer pair of quotes after /C, so it may hold quotes of its own.
    std::uint32_t Run(const std::wstring& command, const std::wstring& patch = L"") {
        CChildProcess::RunRequest request{L"C:\\Work",
                                          [this](const std::wstring& message, std::int32_t first, std::int32_t second,
                                                 std::int32_t value) {
                                              calls.push_back({Narrow(message), first, second, value});
                                          },
                                          true};
        return CChildProcess::RunCmdCommand(std::move(request), L"/U /Q /D /V:ON /C \"" + command + L"\"",
                                            CChildProcess::MakeEnvironmentString(L"C:\\Work", patch, kDeploymentId));
    }
    struct Call {
        std::string message;
        std::int32_t first, second, value;
        // Lets the tests compare the whole list at once, which also catches a missing, extra or
        // reordered handler call.
        bool operator==(const Call&) const = default;
    };

    ScopedVariables variables{std::map<std::wstring, std::wstring>{
        {L"COMSPEC", L"C:\\Windows\\System32\\cmd.exe"}, {L"windir", L"C:\\Windows"}}};
    std::vector<Call> calls;
};

TEST_F(ChildProcessRunTest, ExitCodeReachesCallerAndHandler) {
    EXPECT_EQ(Run(L"exit 42"), 42u);
    EXPECT_EQ(calls, (std::vector<Call>{{"Process exit code", 4, 5, 42}}));
}

TEST_F(ChildProcessRunTest, ChildSeesTheDeploymentVariables) {
    ASSERT_EQ(Run(L"env > seen.txt && echo \"%LSFN%\" > expanded.txt", L"D:\\x\\patch-1.msu"), 0u);
    const std::string seen = Orvena::Testing::ReadFile(Platform::MapPath(L"C:\\Work\\seen.txt"));
    // The leading line break ties the match to the start of a line, so a longer name that ends in
    // the same text does not count.
    EXPECT_THAT(seen, HasSubstr("\nPATHTOFIXES=C:\\Work\\\n"));
    EXPECT_THAT(seen, HasSubstr("\nDEPLOYMENTID=6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50\n"));
    EXPECT_THAT(seen, HasSubstr("\nPOSTBOOTXML=C:\\Work\\PostBootTasks.xml\n"));
    EXPECT_THAT(seen, HasSubstr("\nEXTRACTDIR=patch-1.dir\\\n"));
    EXPECT_EQ(Orvena::Testing::ReadFile(Platform::MapPath(L"C:\\Work\\expanded.txt")), "D:\\x\\patch-1.msu\n");
}

TEST_F(ChildProcessRunTest, SlowChildTimesOutAndKeepsRunning) {
    CChildProcess::SetTimeoutForTesting(std::chrono::milliseconds(1000));
    // exec replaces the shell with sleep under the same process id, so the id in pid.txt is that
    // of the process still running after the time-out. 1460 is the Win32 time-out code.
    EXPECT_EQ(Run(L"echo $$ > pid.txt; exec sleep 300"), 1460u);
    // The time-out is set through a static function, so the one-second value would otherwise stay
    // in force for later tests.
    CChildProcess::SetTimeoutForTesting(std::chrono::milliseconds(0));
    EXPECT_EQ(calls, (std::vector<Call>{{"Process execution timeout", 2, 1, 1460}}));
    // The time-out may come before the child has written its pid on a busy machine.
    const fs::path pidFile = Platform::MapPath(L"C:\\Work\\pid.txt");
    std::string pidText;
    ASSERT_TRUE(Orvena::Testing::Eventually([&] {
        pidText = fs::exists(pidFile) ? Orvena::Testing::ReadFile(pidFile) : std::string();
        // Waits for the line break as well, so that a half-written id is not parsed.
        return pidText.ends_with('\n');
    }, std::chrono::seconds(30), std::chrono::milliseconds(5)));
    const pid_t pid = std::stoi(pidText);
    // Signal 0 sends nothing and only checks that the process exists.
    EXPECT_EQ(::kill(pid, 0), 0) << "the child was ended";
    ::kill(pid, SIGKILL);
}

TEST_F(ChildProcessRunTest, MissingInterpreterNotifiesAndThrows) {
    // Overrides the fixture's COMSPEC for this test only. The code 2 expected below is the Win32
    // code for a file that was not found.
    ScopedVariables missing(std::map<std::wstring, std::wstring>{{L"COMSPEC", L"C:\\Windows\\System32\\none.exe"}});
    const auto e = Testing::Caught<KVWin32::CWin32Exception>([&] { Run(L"exit 0"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->GetCode(), 2);
    const std::string message =
        "Error 2 trying to start C:\\Windows\\System32\\none.exe /U /Q /D /V:ON /C \"exit 0\".";
    EXPECT_THAT(Narrow(e->GetMessage()), HasSubstr(message));
    // The handler gets the same text the exception carries, so a failed start is reported both
    // ways.
    EXPECT_EQ(calls, (std::vector<Call>{{message, 2, 1, 2}}));
}

TEST_F(ChildProcessRunTest, NoHandlerIsRefusedBeforeAnythingStarts) {
    const auto e = Testing::Caught<KVCore::CArgumentException>([] {
        // The s suffix builds the string from the literal's full length, so the NUL inside it is
        // kept. A plain literal would be cut off at "A=1".
        CChildProcess::RunCmdCommand({L"C:\\Work", nullptr, true}, L"/C \"touch started.txt\"", L"A=1\0"s);
    });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->GetParamName(), L"errorHandler");
    EXPECT_THAT(Narrow(e->GetMessage()), HasSubstr("No error handler specified."));
    // The command would have created this file, so its absence shows that the refusal came before
    // any start.
    EXPECT_FALSE(fs::exists(Platform::MapPath(L"C:\\Work\\started.txt")));
    EXPECT_THROW(CChildProcess::WaitForProcessExitCode(nullptr, nullptr), KVCore::CArgumentException);
}

TEST_F(ChildProcessRunTest, InterpreterTakesTheTextAfterSlashCWithItsOuterQuotes) {
    // The inner quotes keep both spaces between a and b, a variable that is not set stays as
    // written, and a single percent sign is passed on unchanged.
    ASSERT_EQ(Run(L"echo \"a  b\" %NO_SUCH_VARIABLE% 100%> quoted.txt"), 0u);
    EXPECT_EQ(Orvena::Testing::ReadFile(Platform::MapPath(L"C:\\Work\\quoted.txt")), "a  b %NO_SUCH_VARIABLE% 100%\n");
}

}  // namespace
}  // namespace KVDeployment
