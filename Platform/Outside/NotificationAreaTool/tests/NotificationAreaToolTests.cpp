/*
 * Runs the notification area tool as a separate process and compares its table with icons that
 * this process has added. One window with one menu carries two icons, one with an image, a
 * callback and a tip and one without them, so filled and default columns are checked together. The
 * same expected text serves the runs with and without a session number. Afterwards the icons are
 * deleted and the table must shrink to its header.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cwchar>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Sessions/SessionTable.h"
#include "Platform/Windows/Ui/ShellApi.h"
#include "Platform/Windows/Ui/WinUser.h"

namespace Platform {
namespace {

using Orvena::Testing::RunProcess;

constexpr const char* kHeader = "session\tprocess\twindow\tid\tcallback\timage\ttip\tmenu\n";

LRESULT Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

TEST(NotificationAreaTool, PrintsEachIconOfTheAskedSessionOrOfEverySession) {
    Orvena::Testing::ScopedPlatformRoot root;
    // Puts this process into session 3, owned by the current user, which is why the expected rows
    // begin with 3.
    Sessions::WriteSessionTable({{3, static_cast<std::uint32_t>(::getuid()), "", ""}});
    Sessions::RecordProcessSession(::getpid(), 3);
    // A minimal icon file: the header, one entry and its image bytes.
    const unsigned char bytes[] = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 4, 0, 0, 0, 22, 0, 0, 0, 1, 2, 3, 4};
    std::ofstream(root.Path() / "tool.ico", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes), sizeof(bytes));

    WNDCLASSEXW windowClass;
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = Procedure;
    windowClass.lpszClassName = L"ToolTests";
    ASSERT_NE(RegisterClassExW(&windowClass), 0);
    HWND window = CreateWindowExW(0, L"ToolTests", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    HMENU menu = CreatePopupMenu();
    ASSERT_TRUE(InsertMenuA(menu, 0, MF_STRING, 1000, "First"));
    ASSERT_TRUE(InsertMenuA(menu, 1, MF_SEPARATOR, 1, nullptr));
    ASSERT_TRUE(InsertMenuA(menu, 2, MF_STRING, 1001, "Second"));
    // Nothing is shown on screen: the message hands the menu to the window, as happens before a
    // popup opens. Both expected rows list its items, because both icons belong to this window.
    SendMessageW(window, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), 0);

    NOTIFYICONDATAW withImage;
    withImage.cbSize = sizeof(withImage);
    withImage.hWnd = window;
    withImage.uID = 7;
    withImage.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
    withImage.uCallbackMessage = WM_USER + 1;
    // A tab in a tip must not break the table.
    std::wcscpy(withImage.szTip, L"Tip\twith a tab");
    ASSERT_EQ(ExtractIconExA((root.Path() / "tool.ico").c_str(), 0, nullptr, &withImage.hIcon, 1), 1U);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &withImage));
    NOTIFYICONDATAW bare;
    bare.cbSize = sizeof(bare);
    bare.hWnd = window;
    bare.uID = 8;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &bare));

    std::ostringstream rows;
    // The process id is written before std::hex, which stays in force on the stream, so the id is
    // decimal and the window handle hexadecimal.
    rows << "3\t" << ::getpid() << "\t0x" << std::hex << reinterpret_cast<std::uintptr_t>(window);
    // WM_USER is 1024, so the first icon's callback prints as 1025. The separator, which has no
    // text, appears as "-" between the two items.
    const std::string expected = std::string(kHeader) + rows.str() + "\t7\t1025\t" +
                                 (root.Path() / "tool.ico").string() + "\tTip with a tab\tFirst | - | Second\n" +
                                 rows.str() + "\t8\t0\t-\t\tFirst | - | Second\n";
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"3"}, std::vector<std::string>{}}) {
        const auto result = RunProcess(ORV_NOTIFICATION_AREA_TOOL, arguments);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.output, expected);
    }
    // A session without icons is a valid question: status 0 and the header alone. A word or a
    // second argument is a usage error, status 2.
    const auto empty = RunProcess(ORV_NOTIFICATION_AREA_TOOL, {"4"});
    EXPECT_EQ(empty.exitStatus, 0);
    EXPECT_EQ(empty.output, kHeader);
    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{"three"}, std::vector<std::string>{"3", "4"}}) {
        EXPECT_EQ(RunProcess(ORV_NOTIFICATION_AREA_TOOL, wrong).exitStatus, 2);
    }

    // Windows finds an icon by its window and id, so both are deleted while the window still
    // exists.
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &withImage));
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &bare));
    EXPECT_EQ(RunProcess(ORV_NOTIFICATION_AREA_TOOL, {}).output, kHeader);
    EXPECT_TRUE(DestroyIcon(withImage.hIcon));
    EXPECT_TRUE(DestroyMenu(menu));
    EXPECT_TRUE(DestroyWindow(window));
    // Window classes belong to the process: the next test of the program registers it again.
    EXPECT_TRUE(UnregisterClassW(L"ToolTests", nullptr));
}

}  // namespace
}  // namespace Platform
