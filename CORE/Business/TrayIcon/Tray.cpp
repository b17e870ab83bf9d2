/*
 * Puts an icon with a popup menu in the notification area and turns a click on it into a call of
 * the menu item's action. Construction registers a window class, creates a window that is not
 * shown, files its data in a process-wide table and adds the icon and menu. TrayLoop then hands
 * the thread's messages to the static window procedure, which finds the data again by window
 * handle. A click opens the menu, and the chosen id travels on as a WM_COMMAND to the same window.
 * Stop takes all of this down and leaves the object without data.
 */
#include "CORE/Business/TrayIcon/Tray.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WideText.h"
#include "Platform/Windows/Ui/ShellApi.h"

namespace Orvena::CORE {

using namespace Platform;
using Common::Logger;

namespace {

constexpr UINT kCallbackMessage = WM_USER + 1;
// Command ids start here, which keeps them apart from 0, the value TrackPopupMenu returns when the
// menu is dismissed.
constexpr UINT kFirstCommandId = 1000;
// TPM_RETURNCMD makes TrackPopupMenu return the chosen id, and TPM_NONOTIFY keeps it from sending
// the window messages of its own. The procedure sends WM_COMMAND itself.
constexpr UINT kPopupFlags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON;
// Counts the closing zero, so a text has room for 511 units.
constexpr std::size_t kTextUnits = 512;

}  // namespace

// Created through make_unique, which zeroes the fields without an initializer; the icon handle
// therefore starts as null. The class name is kept because Stop needs it again to unregister the
// class.
struct TrayWindowData {
    WNDCLASSEXW windowClass;
    std::wstring className;
    NOTIFYICONDATAW notifyIconData;
    HWND window = nullptr;
    HMENU menu = nullptr;
    // The entry's text while the menu exists: UTF-16 units, zero-terminated.
    char16_t text[kTextUnits] = {};
    std::wstring menuText;
    UINT commandId = 0;
};

namespace {

// Shared by every icon thread of the process.
struct WindowTable {
    std::mutex mutex;
    // The pointers are not owned here: Stop erases the entry and then deletes the data.
    std::map<HWND, TrayWindowData*> windows;
    std::unordered_set<std::string> types;
};

WindowTable& Table() {
    static WindowTable* table = new WindowTable;  // icon threads may end after static destruction begins
    return *table;
}

// The lock covers the lookup, not the use of the result. The pointer stays usable because the
// window procedure and Stop run on the same thread. Null is returned for messages that arrive
// while the window is still being created, and again once Stop has erased the entry.
TrayWindowData* FindWindowData(HWND window) {
    WindowTable& table = Table();
    std::lock_guard lock(table.mutex);
    const auto found = table.windows.find(window);
    return found == table.windows.end() ? nullptr : found->second;
}

std::u16string ToUtf16(const std::wstring& text) {
    std::u16string units;
    for (const wchar_t character : text) {
        auto code = static_cast<char32_t>(character);
        // A code point above 0xFFFF becomes two units. U+1F600 less 0x10000 is 0xF600; its upper
        // bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
        if (code >= 0x10000 && code <= 0x10FFFF) {
            code -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(code));
        }
    }
    return units;
}

std::wstring FromUtf16(const char16_t* units) {
    std::wstring text;
    for (; *units != 0; ++units) {
        const char16_t unit = *units;
        // Reading `units[1]` stays inside the text, because the current unit is not zero and the
        // terminator comes after it at the latest.
        if (unit >= 0xD800 && unit < 0xDC00 && units[1] >= 0xDC00 && units[1] < 0xE000) {
            text.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (units[1] - 0xDC00)));
            ++units;
        } else {
            text.push_back(static_cast<wchar_t>(unit));
        }
    }
    return text;
}

// Copies `text` into the fixed buffer; a longer text is cut to the buffer's room, never
// between the two halves of a surrogate pair.
void CopyIntoBuffer(const std::string& text, char16_t (&buffer)[kTextUnits]) {
    const std::u16string units = ToUtf16(FromUtf8(text));
    // A text of 600 units is cut to 511. If the unit at index 510 is then the first half of a
    // pair, the length drops to 510. A text that fits is not shortened, whatever its last unit is.
    std::size_t length = std::min(units.size(), kTextUnits - 1);
    if (length < units.size() && length > 0 && units[length - 1] >= 0xD800 && units[length - 1] < 0xDC00) --length;
    std::copy_n(units.begin(), length, buffer);
    buffer[length] = 0;
}

}  // namespace

Tray::Tray(std::unique_ptr<TrayMenuItem> menu, std::string path, std::string type)
    : _menu(std::move(menu)), _path(std::move(path)), _type(std::move(type)) {
    TrayInit();
}

Tray::~Tray() {
    // `_data` is null after an earlier Stop or when the window could not be created, so nothing is
    // torn down twice.
    if (_data != nullptr) Stop();
}

HWND Tray::Window() const { return _window.load(); }

std::string Tray::MenuText() const { return _data ? ToUtf8(FromUtf16(_data->text)) : std::string(); }

void Tray::TrayInit() {
    auto data = std::make_unique<TrayWindowData>();
    std::size_t typePosition = 0;
    {
        WindowTable& table = Table();
        std::lock_guard lock(table.mutex);
        table.types.insert(_type);
        // The command id counts the type's place among the types seen so far, in the set's order.
        typePosition = static_cast<std::size_t>(std::distance(table.types.begin(), table.types.find(_type)));
    }
    data->className = FromUtf8(_type);

    data->windowClass.cbSize = sizeof(WNDCLASSEXW);
    data->windowClass.lpfnWndProc = &Tray::WindowProcedure;
    data->windowClass.hInstance = GetModuleHandleW(nullptr);
    data->windowClass.lpszClassName = data->className.c_str();
    (void)RegisterClassExW(&data->windowClass);

    // The result of the registration is not looked at: it fails when the class name already
    // exists, and the window is then created from that class. A real failure shows here as a null
    // window.
    data->window = CreateWindowExW(0, data->className.c_str(), nullptr, 0, 0, 0, 0, 0, nullptr, nullptr,
                                   data->windowClass.hInstance, nullptr);
    if (data->window == nullptr) {
        LOG_ERR(boost::format("Unable to create window for ico %s") % _type);
        return;
    }
    // Ownership passes to the raw pointer only once the window exists. On the early return above,
    // the unique_ptr frees the data and `_data` stays null.
    _data = data.release();
    _window = _data->window;
    {
        WindowTable& table = Table();
        std::lock_guard lock(table.mutex);
        table.windows[_data->window] = _data;
    }
    (void)UpdateWindow(_data->window);

    // The window and uID together identify the icon, so the same structure serves to add, modify
    // and delete it. It is added without an image, which follows at the end of this method.
    _data->notifyIconData.cbSize = sizeof(NOTIFYICONDATAW);
    _data->notifyIconData.hWnd = _data->window;
    _data->notifyIconData.uID = 0;
    _data->notifyIconData.uFlags = NIF_ICON | NIF_MESSAGE;
    _data->notifyIconData.uCallbackMessage = kCallbackMessage;
    (void)Shell_NotifyIconW(NIM_ADD, &_data->notifyIconData);

    // The type at position 0 gets id 1000, the one at position 2 gets 1002. An id is looked up
    // only in its own window's menu, so equal ids in two trays do not clash.
    _data->commandId = kFirstCommandId + static_cast<UINT>(typePosition);
    _data->menu = BuildPopupMenu(_menu.get(), _data);
    (void)SendMessageW(_data->window, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(_data->menu), 0);

    // Receives the small image of the file's first icon and stays null when none can be extracted.
    // Stop destroys the handle.
    HICON icon = nullptr;
    (void)ExtractIconExA(_path.c_str(), 0, nullptr, &icon, 1);
    if (_data->notifyIconData.hIcon != nullptr) (void)DestroyIcon(_data->notifyIconData.hIcon);
    _data->notifyIconData.hIcon = icon;
    (void)Shell_NotifyIconW(NIM_MODIFY, &_data->notifyIconData);
}

HMENU Tray::BuildPopupMenu(TrayMenuItem* item, TrayWindowData* data) {
    HMENU menu = CreatePopupMenu();
    // A missing item or an empty text still yields a menu, only without entries.
    if (item == nullptr || data == nullptr || item->text.empty()) return menu;
    if (item->text == "-") {
        (void)InsertMenuA(menu, data->commandId, MF_SEPARATOR, 1, nullptr);
        return menu;
    }
    MENUITEMINFOW entry;
    entry.cbSize = sizeof(MENUITEMINFOW);
    // Windows reads just the members named by this mask, so hSubMenu counts only when its flag is
    // added below.
    entry.fMask = MIIM_STATE | MIIM_ID | MIIM_TYPE | MIIM_DATA;
    entry.fType = MFT_STRING;
    entry.fState = (item->disabled ? MFS_DISABLED : 0) | (item->checked ? MFS_CHECKED : 0);
    entry.wID = data->commandId;
    if (item->subMenu) {
        entry.fMask |= MIIM_SUBMENU;
        // The recursion writes to the same text buffer, so it has to come before this item's own
        // copy. The buffer then ends up with the text of the outermost entry. Destroying the outer
        // menu also destroys its submenus.
        entry.hSubMenu = BuildPopupMenu(item->subMenu.get(), data);
    }
    // A bare pointer into the item tree, which WM_COMMAND reads back. The tree must outlive the
    // menu: the destructor runs Stop before `_menu` is freed.
    entry.dwItemData = reinterpret_cast<ULONG_PTR>(item);
    CopyIntoBuffer(item->text, data->text);
    data->menuText = FromUtf16(data->text);
    entry.dwTypeData = data->menuText.data();
    (void)InsertMenuItemW(menu, data->commandId, TRUE, &entry);
    return menu;
}

LRESULT Tray::WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_DESTROY:
            // Queues WM_QUIT, on which TrayLoop returns false.
            PostQuitMessage(0);
            return 0;
        case WM_CLOSE:
            (void)DestroyWindow(window);
            return 0;
        case WM_COMMAND: {
            const auto commandId = static_cast<UINT>(LOWORD(wParam));
            // A dismissed menu arrives as id 0 and goes to the default handling.
            if (commandId < kFirstCommandId) break;
            const TrayWindowData* data = FindWindowData(window);
            if (data == nullptr) return 0;
            MENUITEMINFOW entry;
            entry.cbSize = sizeof(MENUITEMINFOW);
            entry.fMask = MIIM_ID | MIIM_DATA;
            // FALSE means that the number is a command id and not a position. An id the menu does
            // not hold makes the call fail, and no action runs.
            if (GetMenuItemInfoW(data->menu, commandId, FALSE, &entry) && entry.dwItemData != 0) {
                const auto* item = reinterpret_cast<const TrayMenuItem*>(entry.dwItemData);
                // Runs inside the message dispatch, so the icon answers no further click until the
                // action returns.
                if (item->action) item->action();
            }
            return 0;
        }
        case kCallbackMessage: {
            // For this message lParam carries the mouse event; only the release of the left or
            // right button opens the menu.
            if (static_cast<UINT>(lParam) != WM_LBUTTONUP && static_cast<UINT>(lParam) != WM_RBUTTONUP) break;
            const TrayWindowData* data = FindWindowData(window);
            // The menu opens at the cursor. The window is brought to the foreground first, since
            // otherwise the menu would stay open when the user clicks elsewhere.
            POINT cursor;
            (void)GetCursorPos(&cursor);
            (void)SetForegroundWindow(window);
            const UINT_PTR chosen =
                data ? TrackPopupMenu(data->menu, kPopupFlags, cursor.x, cursor.y, 0, window, nullptr) : 0;
            (void)SendMessageW(window, WM_COMMAND, chosen, 0);
            return 0;
        }
        default:
            break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

bool Tray::TrayLoop(bool wait) {
    MSG message;
    // The null window filter takes in the messages of the whole thread, WM_QUIT included.
    // GetMessageW can also return -1, so the result cannot be treated as a plain true or false.
    const BOOL result = wait ? GetMessageW(&message, nullptr, 0, 0) : PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE);
    if (result == -1) {
        LOG_ERR(boost::format("Error While processing Tray icon message %d") % GetLastError());
        return false;
    }
    // An empty queue is no reason to end the loop when the caller only looks.
    if (!wait && result == 0) return true;
    if (message.message == WM_QUIT) return false;
    (void)TranslateMessage(&message);
    (void)DispatchMessageW(&message);
    return true;
}

void Tray::SendExitSignal() {
    // The message posted below has no effect of its own; it makes a waiting GetMessageW return, so
    // TrayLoop gives control back to its caller.
    const HWND window = _window.load();
    if (window == nullptr) {
        LOG_ERR("There is no valid context to close");
        return;
    }
    (void)PostMessageW(window, WM_NULL, 0, 0);
}

void Tray::Stop() {
    LOG_INF("About to stop");
    if (_data == nullptr) {
        LOG_INF("There is no valid context");
        return;
    }
    (void)Shell_NotifyIconW(NIM_DELETE, &_data->notifyIconData);
    if (_data->notifyIconData.hIcon != nullptr) {
        LOG_INF("About to destroy notificationIconData");
        (void)DestroyIcon(_data->notifyIconData.hIcon);
    }
    if (_data->menu != nullptr) {
        LOG_INF("About to destroy menuHandle");
        (void)DestroyMenu(_data->menu);
    }
    // The class can only go once no window of it is left; the window's destruction also ends
    // the thread's loop (WM_DESTROY posts the quit message).
    {
        WindowTable& table = Table();
        std::lock_guard lock(table.mutex);
        // Erased before the window is destroyed, so messages sent during the destruction no longer
        // find data that is about to be deleted.
        table.windows.erase(_data->window);
    }
    // From here on SendExitSignal logs an error instead of posting to this window.
    _window = nullptr;
    (void)DestroyWindow(_data->window);
    (void)UnregisterClassW(_data->className.c_str(), _data->windowClass.hInstance);
    LOG_INF("About to delete context, raw pointer consider plimp wrapper class to replace plimp raw ptr");
    delete _data;
    _data = nullptr;
}

}  // namespace Orvena::CORE
