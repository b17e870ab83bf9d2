#include "Deployment/KVDeploy/EntryPoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "Deployment/KVDeploy/DeployContext.h"
#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace KVDeploy {
namespace {

namespace fs = std::filesystem;
using KVDeployment::Testing::MessageOf;
using Orvena::Testing::ReadFile;
using Orvena::Testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const wchar_t* kInitial = L"C:\\Staging\\KVDeploy.log";
constexpr const wchar_t* kSandboxLog = L"C:\\Sandbox\\KVDeploy.log";

class EntryPointTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(Platform::MapPath(L"C:\\Staging"));
        fs::create_directories(Platform::MapPath(L"C:\\Sandbox"));
        const wchar_t* argv[] = {L"KVDeploy.exe"};
        m_context = std::make_unique<CDeployContext>(1, argv);
    }
    void TearDown() override { KVCore::Diagnostics::TraceSources::Deploy().ClearListeners(); }

    // Starts the initial log and writes one line into it.
    void StartInitialLog() {
        std::wstring initial = kInitial;
        StartInitialTraceLog(initial);
        KV_TRACE(KVCore::Diagnostics::TraceSources::Deploy(), KVCore::Diagnostics::TraceEventKind::Verbose,
                 L"first line of the run");
    }
    static std::string Read(const wchar_t* path) { return ReadFile(Platform::MapPath(path)); }

    Orvena::Testing::ScopedPlatformRoot m_root;
    std::unique_ptr<CDeployContext> m_context;
};

TEST_F(EntryPointTest, AppendingAddsTheSourceToTheEndOfTheTargetAndLeavesTheSource) {
    WriteFile(Platform::MapPath(L"C:\\Staging\\a.log"), "first\n");
    WriteFile(Platform::MapPath(L"C:\\Staging\\empty.log"), "");
    EXPECT_EQ(AppendTraceLogFile(L"C:\\Staging\\a.log", L"C:\\New\\Folder\\t.log"), std::nullopt);
    EXPECT_EQ(AppendTraceLogFile(L"C:\\Staging\\a.log", L"C:\\New\\Folder\\t.log"), std::nullopt);
    EXPECT_EQ(AppendTraceLogFile(L"C:\\Staging\\empty.log", L"C:\\New\\Folder\\t.log"), std::nullopt);
    EXPECT_EQ(Read(L"C:\\New\\Folder\\t.log"), "first\nfirst\n");
    EXPECT_EQ(Read(L"C:\\Staging\\a.log"), "first\n");

    const std::optional<std::wstring> missing = AppendTraceLogFile(L"C:\\Staging\\absent.log", L"C:\\New\\t2.log");
    ASSERT_TRUE(missing.has_value());
    // The reason in words; the class and source position stay out of the log line it goes into.
    EXPECT_EQ(KVDeployment::Testing::Narrow(*missing),
              "Could not create a file stream on 'C:\\Staging\\absent.log': Error 2: The system cannot find the file "
              "specified.");
}

TEST_F(EntryPointTest, TheInitialLogMovesToThePermanentLogAndStaysAsItWas) {
    StartInitialLog();
    m_context->SetLogFilePath(L"C:\\Logs\\KVDeploy.log");
    MoveInitialTraceLogsToPermanantLogFile(kInitial, L"C:\\Logs\\KVDeploy.log", kSandboxLog, *m_context);
    const std::string initialAfterMove = Read(kInitial);
    KV_TRACE(KVCore::Diagnostics::TraceSources::Deploy(), KVCore::Diagnostics::TraceEventKind::Verbose, L"after the move");
    KVCore::Diagnostics::TraceSources::Deploy().ClearListeners();

    // The initial log ends where the move began and is left in place.
    EXPECT_EQ(Read(kInitial), initialAfterMove);
    EXPECT_THAT(initialAfterMove, HasSubstr("first line of the run"));
    EXPECT_THAT(initialAfterMove, HasSubstr("Preparing to Move initial trace logs to the permanent logfile at"));
    EXPECT_THAT(initialAfterMove, Not(HasSubstr("after the move")));
    const std::string permanent = Read(L"C:\\Logs\\KVDeploy.log");
    EXPECT_TRUE(permanent.starts_with(initialAfterMove));
    EXPECT_THAT(permanent, HasSubstr("Trace logging transferred from 'C:\\Staging\\KVDeploy.log'."));
    EXPECT_THAT(permanent, HasSubstr("Moved initial trace logs to the logfile at 'C:\\Logs\\KVDeploy.log'."));
    EXPECT_THAT(permanent, HasSubstr("after the move"));
    EXPECT_EQ(m_context->GetLogFilePath(), L"C:\\Logs\\KVDeploy.log");
}

TEST_F(EntryPointTest, EqualPathsStayAndPathsThatDifferOnlyInCaseAreMoved) {
    StartInitialLog();
    MoveInitialTraceLogsToPermanantLogFile(kInitial, kInitial, kSandboxLog, *m_context);
    EXPECT_THAT(Read(kInitial), HasSubstr("Not moving initial trace logs to the permanent logfile."));

    // Letter case makes another text, so the move is tried. Names are found ignoring case, so
    // here (as on Windows) both texts name the one file, which is open for reading while it is
    // opened for writing: the move fails and logging goes on in the sandbox log.
    MoveInitialTraceLogsToPermanantLogFile(kInitial, L"C:\\Staging\\KVDEPLOY.LOG", kSandboxLog, *m_context);
    KVCore::Diagnostics::TraceSources::Deploy().ClearListeners();
    EXPECT_THAT(Read(kInitial),
                HasSubstr("Preparing to Move initial trace logs to the permanent logfile at 'C:\\Staging\\KVDEPLOY.LOG'."));
    EXPECT_THAT(Read(kSandboxLog), HasSubstr("Failed to move initial trace log to permanent log"));
}

TEST_F(EntryPointTest, AnUnwritablePermanentLogMakesLoggingGoOnInTheSandboxLog) {
    StartInitialLog();
    // A file where the permanent log's folder should be: the folder cannot be created.
    WriteFile(Platform::MapPath(L"C:\\Blocked"), "not a folder");
    m_context->SetLogFilePath(L"C:\\Blocked\\Logs\\KVDeploy.log");
    MoveInitialTraceLogsToPermanantLogFile(kInitial, L"C:\\Blocked\\Logs\\KVDeploy.log", kSandboxLog, *m_context);
    KVCore::Diagnostics::TraceSources::Deploy().ClearListeners();

    EXPECT_EQ(m_context->GetLogFilePath(), kSandboxLog);
    EXPECT_EQ(KVCore::CEnvironment::GetEnvironmentVariableW(L"KVLOGSDIR"), L"C:\\Sandbox");
    const std::string sandboxLog = Read(kSandboxLog);
    EXPECT_THAT(sandboxLog, HasSubstr("first line of the run"));
    EXPECT_THAT(sandboxLog, HasSubstr("Failed to move initial trace log to permanent log: error='"));
    EXPECT_THAT(sandboxLog, HasSubstr("As a fallback, logging continues in file='C:\\Sandbox\\KVDeploy.log'."));
    EXPECT_THAT(Read(kInitial), Not(HasSubstr("Failed to move")));

    // When the initial log is the sandbox log there is nowhere else to go.
    EXPECT_EQ(MessageOf<KVCore::CInvalidOperationException>([&] {
                  MoveInitialTraceLogsToPermanantLogFile(kSandboxLog, L"C:\\Blocked\\Logs\\KVDeploy.log", kSandboxLog,
                                                         *m_context);
              }),
              L"Permanent log file in use by another instance. Initial file path must be distinct from sandbox path");
}

}  // namespace
}  // namespace KVDeploy
