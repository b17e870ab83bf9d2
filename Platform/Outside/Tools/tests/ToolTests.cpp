/*
 * Starts the built tools as real child processes through the platform's process layer and checks
 * what they leave behind: the exit code, the call log and the reboot request. A test copies a tool
 * into a mapped Windows folder, runs it by command line, then reads the files under the scoped
 * root. Configuration has to be written before the run it is meant for, because the tool reads it
 * at startup. Log lines and a reboot request outlast the run, so the order of runs within a test
 * matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Outside/FakeSupport/OutsideFake.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/Process/Synchronization.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace {

namespace fs = std::filesystem;

class OutsideToolTest : public ::testing::Test {
protected:
    // Copies a built tool into a folder of the machine; returns its Windows path.
    std::wstring Install(const char* built, const std::wstring& windowsPath) {
        const fs::path target = Platform::MapPath(windowsPath);
        fs::create_directories(target.parent_path());
        // Without an overwrite option this throws if the target exists, so install once per path
        // in a test.
        fs::copy_file(built, target);
        return windowsPath;
    }
    // Runs the command line from the folder and returns the full exit code.
    Platform::DWORD Run(const std::wstring& commandLine, const std::wstring& currentDirectory) {
        // CreateProcessW takes a writable, null-terminated command line, hence the copy.
        std::vector<wchar_t> text(commandLine.begin(), commandLine.end());
        text.push_back(L'\0');
        Platform::STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        Platform::PROCESS_INFORMATION process{};
        EXPECT_TRUE(Platform::CreateProcessW(nullptr, text.data(), nullptr, nullptr, 0, 0, nullptr,
                                             currentDirectory.c_str(), &startup, &process));
        // Waiting first matters: the exit code is final only once the process has ended. A tool
        // set to keepRunning would fail here after 30 seconds.
        EXPECT_EQ(Platform::WaitForSingleObject(process.hProcess, 30000), Platform::WAIT_OBJECT_0);
        Platform::DWORD code = 0;
        EXPECT_TRUE(Platform::GetExitCodeProcess(process.hProcess, &code));
        Platform::CloseHandle(process.hThread);
        Platform::CloseHandle(process.hProcess);
        return code;
    }
    fs::path RebootRequest() const { return root.Path() / "boot" / "reboot-requested"; }

    Orvena::Testing::ScopedPlatformRoot root;
};

TEST_F(OutsideToolTest, LogsEachStartAndEndsWithTheConfiguredCode) {
    Install(ORV_POST_REBOOT_TOOL, L"C:\\Deploy\\Sandbox\\RZ4.exe");
    Orvena::Outside::WriteFakeConfiguration(root.Path(), "RZ4.exe", {{"exitCode", 1603}});
    // 1603 does not fit the 8 bits of a POSIX exit status (1603 % 256 = 67), so this also proves
    // the full code gets through.
    EXPECT_EQ(Run(L"\"C:\\Deploy\\Sandbox\\RZ4.exe\" /x a \"b c\"", L"C:\\Deploy"), 1603u);
    // An empty object drops the earlier exitCode, so the tool falls back to 0.
    Orvena::Outside::WriteFakeConfiguration(root.Path(), "RZ4.exe", nlohmann::json::object());
    EXPECT_EQ(Run(L"\"C:\\Deploy\\Sandbox\\RZ4.exe\"", L"C:\\Deploy\\Sandbox"), 0u);

    const auto calls = Orvena::Outside::ReadFakeCalls(root.Path(), "RZ4.exe");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["commandLine"], "\"C:\\Deploy\\Sandbox\\RZ4.exe\" /x a \"b c\"");
    EXPECT_EQ(calls[0]["arguments"], nlohmann::json({"/x", "a", "b c"}));
    EXPECT_EQ(fs::path(calls[0]["currentDirectory"].get<std::string>()), Platform::MapPath(L"C:\\Deploy"));
    EXPECT_EQ(calls[1]["arguments"], nlohmann::json::array());
    EXPECT_FALSE(fs::exists(RebootRequest())) << "only the reboot tool asks for reboots";
}

TEST_F(OutsideToolTest, TheRebootToolRecordsARequestUnlessItShowsADialog) {
    Install(ORV_REBOOT_TOOL, L"C:\\Deploy\\Sandbox\\Vorlenta.exe");
    // The dialog run comes first, since a request left by the other run would make the absence
    // check fail.
    EXPECT_EQ(Run(L"C:\\Deploy\\Sandbox\\Vorlenta.exe -silent processId -pid 42 -showDlg", L"C:\\Deploy\\Sandbox"), 0u);
    EXPECT_FALSE(fs::exists(RebootRequest()));

    EXPECT_EQ(Run(L"C:\\Deploy\\Sandbox\\Vorlenta.exe -silent -reboot", L"C:\\Deploy\\Sandbox"), 0u);
    ASSERT_TRUE(fs::exists(RebootRequest()));
    const auto request = nlohmann::json::parse(Orvena::Testing::ReadFile(RebootRequest()));
    EXPECT_EQ(request["requestedBy"], "Vorlenta.exe");
    EXPECT_EQ(request["commandLine"], "C:\\Deploy\\Sandbox\\Vorlenta.exe -silent -reboot");
    // The dialog run is logged too, although it requested nothing.
    EXPECT_EQ(Orvena::Outside::ReadFakeCalls(root.Path(), "Vorlenta.exe").size(), 2u);
}

}  // namespace
