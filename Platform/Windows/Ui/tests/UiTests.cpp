/*
 * Exercises the window, message, menu and notification-area calls from end to end and checks both
 * their results and the messages a window procedure receives. One recording procedure serves the
 * window classes registered here, so posted, sent and destroy messages end up in one shared list.
 * The shell tests first place the process in session 3, then tie a menu to a window, add, change
 * and delete an icon, and read the outcome back from the notification area or from a recording
 * presenter. Classes are process-wide, so each test uses its own class name and unregisters it
 * after its windows are gone.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cwchar>
#include <memory>
#include <mutex>
#include <utility>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Sessions/SessionTable.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/Ui/DesktopTray.h"
#include "Platform/Windows/Ui/NotificationArea.h"
#include "Platform/Windows/Ui/ShellApi.h"
#include "Platform/Windows/Ui/UiTesting.h"
#include "Platform/Windows/Ui/WinUser.h"

namespace Platform {
namespace {

// Shared by the windows of the tests and not locked: a test that compares it clears it first and
// reads it only after the thread that owns the window was joined.
std::vector<UINT>& Seen() {
    static std::vector<UINT> seen;
    return seen;
}

// Runs on the thread that owns the window. WM_CLOSE falls through to DefWindowProcW, which
// destroys the window; the WM_DESTROY that follows sets quit code 7 and so ends that thread's
// message loop. WM_USER + 5 answers wParam + 1, which lets a sender check that the result travels
// back.
LRESULT RecordingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Seen().push_back(message);
    if (message == WM_DESTROY) PostQuitMessage(7);
    if (message == WM_USER + 5) return static_cast<LRESULT>(wParam + 1);
    return DefWindowProcW(window, message, wParam, lParam);
}

// Returns 0 when the name is already registered, with the reason left as the last error.
ATOM Register(const wchar_t* name) {
    WNDCLASSEXW windowClass;
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = RecordingProcedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = name;
    return RegisterClassExW(&windowClass);
}

// A minimal icon file: the header, one entry and its (opaque) image bytes.
void WriteIcon(const std::filesystem::path& file) {
    const unsigned char bytes[] = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 4, 0, 0, 0, 22, 0, 0, 0, 1, 2, 3, 4};
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

TEST(WindowManager, MessagesReachTheOwningThreadAndTheClassOutlivesNoWindow) {
    Seen().clear();
    ASSERT_NE(Register(L"UiTests.Loop"), 0);
    EXPECT_EQ(Register(L"UiTests.Loop"), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

    // The promises carry the window handle out of the owner thread, and later the code its loop
    // ended with.
    std::promise<HWND> created;
    std::promise<int> quitCode;
    std::thread owner([&] {
        // Created inside the thread because a window belongs to its creator: only this thread's
        // loop can take its messages.
        HWND window = CreateWindowExW(0, L"UiTests.Loop", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        created.set_value(window);
        MSG message;
        BOOL result;
        // GetMessageW gives 0 for WM_QUIT and a negative value on failure, so the loop must test
        // for more than 0 and not just for non-zero.
        while ((result = GetMessageW(&message, nullptr, 0, 0)) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        // WM_QUIT carries the PostQuitMessage code in wParam, here 7; -1 marks a loop that ended
        // by failure.
        quitCode.set_value(result == 0 ? static_cast<int>(message.wParam) : -1);
    });
    // Waits until the window exists, so the send below cannot run ahead of its creation.
    HWND window = created.get_future().get();
    ASSERT_NE(window, nullptr);
    // A message sent from another thread is handled by the owner, and its answer comes back.
    EXPECT_EQ(SendMessageW(window, WM_USER + 5, 41, 0), 42);
    // Refused because the window is still open: WM_CLOSE is posted only afterwards.
    EXPECT_FALSE(UnregisterClassW(L"UiTests.Loop", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
    ASSERT_TRUE(PostMessageW(window, WM_NULL, 0, 0));
    ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
    EXPECT_EQ(quitCode.get_future().get(), 7);
    owner.join();
    // The send was answered before anything was posted, and posts keep their order, so the list is
    // exact. WM_DESTROY comes last, as a result of WM_CLOSE. Creation is expected to add no entry.
    EXPECT_EQ(Seen(), (std::vector<UINT>{WM_USER + 5, WM_NULL, WM_CLOSE, WM_DESTROY}));
    EXPECT_FALSE(IsWindow(window));
    EXPECT_TRUE(UnregisterClassW(L"UiTests.Loop", nullptr));
    EXPECT_FALSE(UiTesting::IsClassRegistered(L"UiTests.Loop"));
}

TEST(WindowManager, WindowsOfAnEndedThreadAreDestroyed) {
    ASSERT_NE(Register(L"UiTests.Ended"), 0);
    HWND window = nullptr;
    // The thread ends without destroying its window or running a loop; join makes sure it is over,
    // and its write to the handle visible, before the checks.
    std::thread([&] {
        window = CreateWindowExW(0, L"UiTests.Ended", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    }).join();
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(PostMessageW(window, WM_NULL, 0, 0));
    EXPECT_EQ(CreateWindowExW(0, L"UiTests.None", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
    // Succeeds only if the ended thread's window is really gone, as a class that still has windows
    // is refused.
    EXPECT_TRUE(UnregisterClassW(L"UiTests.Ended", nullptr));
}

TEST(WindowManager, PopupMenusKeepTheirEntriesAndTheScriptedChoiceIsReturned) {
    HMENU menu = CreatePopupMenu();
    HMENU subMenu = CreatePopupMenu();
    wchar_t text[] = L"Entry";
    MENUITEMINFOW item;
    item.cbSize = sizeof(item);
    item.fMask = MIIM_STATE | MIIM_ID | MIIM_TYPE | MIIM_DATA | MIIM_SUBMENU;
    item.fState = MFS_CHECKED;
    item.wID = 1000;
    item.hSubMenu = subMenu;
    item.dwItemData = 99;
    item.dwTypeData = text;
    // The first 1000 is a position, far past the end of the empty menu, and the insert must still
    // succeed; the entry's ID is 1000 as well.
    ASSERT_TRUE(InsertMenuItemW(menu, 1000, TRUE, &item));
    ASSERT_TRUE(InsertMenuA(menu, 0, MF_SEPARATOR, 1, nullptr));
    EXPECT_EQ(GetMenuItemCount(menu), 2);

    // Room for three characters and the terminator: "Entry" is cut to "Ent", while cch still
    // reports the full length, 5.
    wchar_t buffer[4] = {};
    MENUITEMINFOW found;
    found.cbSize = sizeof(found);
    found.fMask = MIIM_STATE | MIIM_ID | MIIM_TYPE | MIIM_DATA;
    found.dwTypeData = buffer;
    found.cch = 4;
    // FALSE looks the entry up by ID; as a position, 1000 would not exist in a menu of two
    // entries.
    ASSERT_TRUE(GetMenuItemInfoW(menu, 1000, FALSE, &found));
    EXPECT_EQ(found.fState, MFS_CHECKED);
    EXPECT_EQ(found.dwItemData, 99U);
    EXPECT_EQ(std::wstring(buffer), L"Ent");
    EXPECT_EQ(found.cch, 5U);
    EXPECT_FALSE(GetMenuItemInfoW(menu, 1001, FALSE, &found));

    EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, nullptr, nullptr), 0U);
    // The script holds a reference to the local menu, so it is cleared below before the test ends.
    UiTesting::SetMenuChoice([&](HMENU shown, HWND) { return shown == menu ? 1000 : 0; });
    EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY, 0, 0, 0, nullptr, nullptr), 1000U);
    UiTesting::SetMenuChoice(nullptr);
    UiTesting::SetCursorPos(POINT{12, 34});
    POINT cursor;
    ASSERT_TRUE(GetCursorPos(&cursor));
    EXPECT_EQ(cursor.x, 12);
    EXPECT_EQ(cursor.y, 34);

    ASSERT_TRUE(DestroyMenu(menu));
    EXPECT_FALSE(DestroyMenu(subMenu));  // went with its parent
}

TEST(Shell, IconsEnterAndLeaveTheSessionsNotificationArea) {
    Orvena::Testing::ScopedPlatformRoot root;
    Sessions::WriteSessionTable({{3, static_cast<std::uint32_t>(::getuid()), "", ""}});
    // Puts this process in session 3, which is why its icon is found there and not in session 4.
    Sessions::RecordProcessSession(::getpid(), 3);
    WriteIcon(root.Path() / "good.ico");
    std::ofstream(root.Path() / "bad.ico") << "not an icon";

    HICON good = nullptr;
    HICON bad = nullptr;
    EXPECT_EQ(ExtractIconExA((root.Path() / "good.ico").c_str(), 0, nullptr, &good, 1), 1U);
    EXPECT_EQ(ExtractIconExA((root.Path() / "bad.ico").c_str(), 0, nullptr, &bad, 1), 0U);
    // Index 1 is past the file's single image, so nothing is extracted and the handle stays null.
    EXPECT_EQ(ExtractIconExA((root.Path() / "good.ico").c_str(), 1, nullptr, &bad, 1), 0U);
    EXPECT_EQ(ExtractIconExA((root.Path() / "missing.ico").c_str(), 0, nullptr, &bad, 1), 0U);
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(bad, nullptr);

    ASSERT_NE(Register(L"UiTests.Shell"), 0);
    HWND window = CreateWindowExW(0, L"UiTests.Shell", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    HMENU menu = CreatePopupMenu();
    ASSERT_TRUE(InsertMenuA(menu, 0, MF_STRING, 1000, "Label"));
    // The only link between menu and window: no other call here names both, yet the icon must list
    // "Label".
    SendMessageW(window, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), 0);

    NOTIFYICONDATAW data;
    data.cbSize = sizeof(data);
    data.hWnd = window;
    data.uFlags = NIF_ICON | NIF_MESSAGE;
    data.uCallbackMessage = WM_USER + 1;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    // The same window and icon ID are already present, so a second add is refused.
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data));
    auto icons = NotificationArea::Icons(3);
    ASSERT_EQ(icons.size(), 1U);
    EXPECT_EQ(icons[0].process, ::getpid());
    EXPECT_EQ(icons[0].callbackMessage, WM_USER + 1);
    EXPECT_FALSE(icons[0].image);
    EXPECT_EQ(icons[0].menu, std::vector<std::string>{"Label"});
    EXPECT_TRUE(NotificationArea::Icons(4).empty());

    data.hIcon = good;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));
    // The earlier list is a copy, so it has to be read again to see the change.
    icons = NotificationArea::Icons(3);
    ASSERT_EQ(icons.size(), 1U);
    EXPECT_EQ(icons[0].image, (root.Path() / "good.ico").string());

    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &data));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &data));
    EXPECT_TRUE(NotificationArea::Icons(3).empty());

    EXPECT_TRUE(DestroyIcon(good));
    EXPECT_FALSE(DestroyIcon(good));
    EXPECT_TRUE(DestroyMenu(menu));
    // Must come before the class is unregistered. WM_DESTROY also calls PostQuitMessage on the
    // test's own thread, so a quit request can stay pending there for later tests.
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_TRUE(UnregisterClassW(L"UiTests.Shell", nullptr));
}

// What a desktop tray was shown, one line per change.
class RecordingPresenter : public DesktopTray::Presenter {
public:
    void Show(const DesktopTray::Icon& icon) override {
        std::lock_guard lock(mutex);
        shown.push_back(icon);
    }
    void Remove(HWND window, UINT id) override {
        std::lock_guard lock(mutex);
        removed.emplace_back(window, id);
    }
    // Guards both lists while changes arrive; the test reads them without it, once the presenter
    // has been detached.
    std::mutex mutex;
    std::vector<DesktopTray::Icon> shown;
    std::vector<std::pair<HWND, UINT>> removed;
};

TEST(Shell, ThePresenterSeesEveryChangeWithTheMenuAndAChosenEntryReachesTheWindow) {
    Orvena::Testing::ScopedPlatformRoot root;
    Sessions::WriteSessionTable({{3, static_cast<std::uint32_t>(::getuid()), "", ""}});
    Sessions::RecordProcessSession(::getpid(), 3);
    WriteIcon(root.Path() / "good.ico");
    ASSERT_NE(Register(L"UiTests.Desktop"), 0);
    HWND window = CreateWindowExW(0, L"UiTests.Desktop", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);

    // A menu that holds every kind of entry, and itself as a submenu of one.
    HMENU menu = CreatePopupMenu();
    // Belongs to the outer menu once inserted and is destroyed with it, so the test destroys only
    // the outer one.
    HMENU subMenu = CreatePopupMenu();
    ASSERT_TRUE(InsertMenuA(subMenu, 0, MF_STRING, 1002, "Inner"));
    wchar_t text[] = L"Outer";
    MENUITEMINFOW item;
    item.cbSize = sizeof(item);
    item.fMask = MIIM_STATE | MIIM_ID | MIIM_TYPE | MIIM_SUBMENU;
    item.fState = MFS_DISABLED | MFS_CHECKED;
    item.wID = 1001;
    item.hSubMenu = subMenu;
    item.dwTypeData = text;
    ASSERT_TRUE(InsertMenuItemW(menu, 0, TRUE, &item));
    ASSERT_TRUE(InsertMenuA(menu, 1, MF_SEPARATOR, 1, nullptr));
    SendMessageW(window, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), 0);

    // Shared ownership keeps the records readable after the presenter is detached.
    auto presenter = std::make_shared<RecordingPresenter>();
    DesktopTray::SetPresenter(presenter);
    NOTIFYICONDATAW data;
    data.cbSize = sizeof(data);
    data.hWnd = window;
    data.uID = 4;
    data.uFlags = NIF_MESSAGE | NIF_TIP;
    std::wcscpy(data.szTip, L"Tip");
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data));  // refused: the desktop hears nothing of it
    ASSERT_EQ(ExtractIconExA((root.Path() / "good.ico").c_str(), 0, nullptr, &data.hIcon, 1), 1U);
    // Names the icon alone: szTip is still filled in, but without NIF_TIP it does not count as
    // part of the change.
    data.uFlags = NIF_ICON;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    // From here the add and delete must still succeed but leave no trace in the records.
    DesktopTray::SetPresenter(nullptr);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));

    // The first add and the change make two; the refused add and the one after detaching make
    // none. Stopping here on a mismatch protects the indexing below.
    ASSERT_EQ(presenter->shown.size(), 2U);
    const DesktopTray::Icon& added = presenter->shown[0];
    EXPECT_EQ(added.window, window);
    EXPECT_EQ(added.id, 4U);
    EXPECT_FALSE(added.image);
    EXPECT_EQ(added.tip, L"Tip");
    ASSERT_EQ(added.menu.size(), 2U);
    EXPECT_EQ(added.menu[0].id, 1001U);
    EXPECT_EQ(added.menu[0].text, L"Outer");
    EXPECT_TRUE(added.menu[0].disabled);
    EXPECT_TRUE(added.menu[0].checked);
    ASSERT_EQ(added.menu[0].subMenu.size(), 1U);
    EXPECT_EQ(added.menu[0].subMenu[0].text, L"Inner");
    EXPECT_EQ(added.menu[0].subMenu[0].id, 1002U);
    EXPECT_TRUE(added.menu[1].separator);
    EXPECT_TRUE(added.menu[1].text.empty());
    EXPECT_EQ(presenter->shown[1].image, (root.Path() / "good.ico").string());
    EXPECT_EQ(presenter->shown[1].tip, L"Tip");  // kept from before: the change carried no tip
    EXPECT_EQ(presenter->removed, (std::vector<std::pair<HWND, UINT>>{{window, 4U}}));

    // The icon is already deleted: the window and the entry's ID are enough, even for an entry
    // inside the submenu.
    DesktopTray::ChooseMenuEntry(window, 1002);
    MSG message;
    // PeekMessageW does not wait, so the command must already be posted to this thread, which owns
    // the window. Posted messages come before a pending WM_QUIT.
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.hwnd, window);
    EXPECT_EQ(message.message, WM_COMMAND);
    EXPECT_EQ(message.wParam, 1002U);

    EXPECT_TRUE(DestroyIcon(data.hIcon));
    EXPECT_TRUE(DestroyMenu(menu));
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_TRUE(UnregisterClassW(L"UiTests.Desktop", nullptr));
}

}  // namespace
}  // namespace Platform
