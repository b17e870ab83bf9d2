/*
 * Models windows, window classes, menus, icons and per-thread message queues in memory, with the
 * shape of the Win32 calls. Handles are keys into the maps of one process-wide State, guarded by
 * its mutex; a thread's messages lie in its ThreadQueue, guarded by that queue's mutex.
 * PostMessageW queues and returns, SendMessageW runs the procedure at once or waits for the owning
 * thread, and that thread's GetMessageW or PeekMessageW handles sent messages before it hands out
 * posted ones. The two mutexes are not recursive and are never held together, and window
 * procedures and the menu choice run with neither held, because they may call back into these
 * functions.
 */
#include "Platform/Windows/Ui/WinUser.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/Ui/UiState.h"
#include "Platform/Windows/Ui/UiTesting.h"

namespace Platform {
namespace {

// A message sent from another thread: its sender waits until the owner has handled it.
struct SentMessage {
    // The sender and the queue share this object. Once it is queued, `result` and `done` are
    // guarded by the queue's mutex, and `result` stays 0 if the owner ends without handling the
    // message.
    MSG message;
    LRESULT result = 0;
    bool done = false;
};

struct ThreadQueue {
    std::mutex mutex;
    // Serves two kinds of waiters: the owner waiting for a message and senders waiting for an
    // answer. Changes are therefore announced with notify_all, since waking a single waiter could
    // pick the wrong one.
    std::condition_variable changed;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    // WM_QUIT is a flag and not an entry in `posted`, so that NextMessage can hold it back until
    // the posted messages are gone.
    bool quit = false;
    int quitCode = 0;
    // Set once, when the thread ends; from then on PostMessageW and SendMessageW refuse the queue
    // even if they fetched it earlier.
    bool ended = false;
};

struct WindowClass {
    std::wstring name;
    WNDPROC procedure = nullptr;
};

struct Window {
    std::wstring className;
    // Copied from the class when the window is created, so calling a window needs no class lookup.
    WNDPROC procedure = nullptr;
    std::thread::id owner;
    // May name a menu destroyed since. That is harmless to look up: handles are not reused, so
    // FindMenu finds nothing and the menu reads as empty.
    HMENU initialisedMenu = nullptr;
};

struct MenuItem {
    UINT type = MFT_STRING;
    UINT state = 0;
    UINT id = 0;
    HMENU subMenu = nullptr;
    ULONG_PTR data = 0;
    std::wstring text;
};

struct State {
    std::mutex mutex;
    std::uintptr_t nextHandle = 0x10000;
    ATOM nextAtom = 0xC000;
    std::map<std::wstring, WindowClass> classes;
    std::map<HWND, Window> windows;
    // Holds a thread from its first use of a queue until ThreadEnd removes it.
    std::map<std::thread::id, std::shared_ptr<ThreadQueue>> queues;
    std::map<HMENU, std::vector<MenuItem>> menus;
    std::map<HICON, std::string> icons;
    UiTesting::MenuChoice menuChoice;
    POINT cursor;

    template <class Handle>
    Handle NewHandle() {
        // Call with the mutex held. Windows, menus and icons draw on the same counter, so no two
        // of them share a value: the first handle is 0x10004, the next 0x10008.
        nextHandle += 4;
        return reinterpret_cast<Handle>(nextHandle);
    }
};

State& GetState() {
    static State* state = new State;  // lives as long as any thread may still end
    return *state;
}

void DestroyThreadWindows(std::thread::id thread);

// Ends a thread's queue and destroys its windows when the thread ends, as Windows does.
struct ThreadEnd {
    std::shared_ptr<ThreadQueue> queue;
    ~ThreadEnd() {
        if (!queue) return;
        // The windows go first, while the queue still accepts messages, so that their procedures
        // see WM_DESTROY on the thread that owns them.
        DestroyThreadWindows(std::this_thread::get_id());
        std::deque<std::shared_ptr<SentMessage>> waiting;
        {
            std::lock_guard lock(queue->mutex);
            queue->ended = true;
            // A sender may have queued a message before `ended` was set and would wait forever, as
            // nobody will handle it now. Marking it done lets SendMessageW return the initial
            // result 0; later senders see `ended` under the same mutex and do not wait.
            waiting.swap(queue->sent);
            for (auto& sent : waiting) sent->done = true;
        }
        queue->changed.notify_all();
        State& state = GetState();
        std::lock_guard lock(state.mutex);
        state.queues.erase(std::this_thread::get_id());
    }
};

std::shared_ptr<ThreadQueue> QueueOfThisThread() {
    // The first call on a thread creates and registers its queue; the destructor of this
    // thread-local object takes it down again when the thread ends.
    thread_local ThreadEnd end;
    if (!end.queue) {
        end.queue = std::make_shared<ThreadQueue>();
        State& state = GetState();
        std::lock_guard lock(state.mutex);
        state.queues[std::this_thread::get_id()] = end.queue;
    }
    return end.queue;
}

// The queue of the thread that owns `window`, or none; `procedure` gets the window's.
std::shared_ptr<ThreadQueue> OwnerQueue(HWND window, WNDPROC* procedure, std::thread::id* owner) {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    const auto found = state.windows.find(window);
    if (found == state.windows.end()) return nullptr;
    if (procedure) *procedure = found->second.procedure;
    if (owner) *owner = found->second.owner;
    // A null result can mean an unknown window or an owner whose queue is gone. SendMessageW tells
    // them apart by `procedure`, which is filled in just for a known window.
    const auto queue = state.queues.find(found->second.owner);
    return queue == state.queues.end() ? nullptr : queue->second;
}

WNDPROC ProcedureOf(HWND window) {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    const auto found = state.windows.find(window);
    return found == state.windows.end() ? nullptr : found->second.procedure;
}

void DestroyThreadWindows(std::thread::id thread) {
    // The handles are collected first because DestroyWindow locks the same mutex and erases from
    // the map being walked.
    std::vector<HWND> owned;
    {
        State& state = GetState();
        std::lock_guard lock(state.mutex);
        for (const auto& [handle, window] : state.windows) {
            if (window.owner == thread) owned.push_back(handle);
        }
    }
    for (HWND window : owned) (void)DestroyWindow(window);
}

// Handles the messages other threads sent to this thread's windows. Called with `lock` held;
// releases it around each procedure.
void HandleSentMessages(ThreadQueue& queue, std::unique_lock<std::mutex>& lock) {
    while (!queue.sent.empty()) {
        // Taken off the queue before the lock is released: a procedure may itself fetch messages
        // and so come back here, and must not find the same message again.
        auto sent = queue.sent.front();
        queue.sent.pop_front();
        lock.unlock();
        // The window may have been destroyed since the message was sent. The sender then gets 0,
        // but it is still marked done and woken.
        const WNDPROC procedure = ProcedureOf(sent->message.hwnd);
        const LRESULT result = procedure ? procedure(sent->message.hwnd, sent->message.message, sent->message.wParam,
                                                     sent->message.lParam)
                                         : 0;
        lock.lock();
        sent->result = result;
        sent->done = true;
        queue.changed.notify_all();
    }
}

// Takes the next message of this thread; false when there is none (and `wait` is false).
bool NextMessage(MSG* message, bool wait, bool remove) {
    const auto queue = QueueOfThisThread();
    std::unique_lock lock(queue->mutex);
    // The order is sent messages, posted messages, then quit. After two posted messages and
    // PostQuitMessage(3), the first two calls return the posted ones and the third WM_QUIT with
    // wParam 3. Sent messages are handled here even when the caller merely peeks and gets false. A
    // wake-up proves nothing by itself, since senders share the condition variable, so each round
    // checks everything again.
    for (;;) {
        HandleSentMessages(*queue, lock);
        if (!queue->posted.empty()) {
            *message = queue->posted.front();
            if (remove) queue->posted.pop_front();
            return true;
        }
        if (queue->quit) {
            *message = MSG{};
            message->message = WM_QUIT;
            message->wParam = static_cast<WPARAM>(queue->quitCode);
            // A peek without removal leaves the flag set, so the next call reports WM_QUIT again.
            if (remove) queue->quit = false;
            return true;
        }
        if (!wait) return false;
        queue->changed.wait(lock);
    }
}

bool CheckWindowFilter(HWND window) {
    if (window == nullptr || IsWindow(window)) return true;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
}

// The pointer is good only while the state's mutex is held and the menu stays in the map.
std::vector<MenuItem>* FindMenu(State& state, HMENU menu) {
    const auto found = state.menus.find(menu);
    return found == state.menus.end() ? nullptr : &found->second;
}

// Windows icon files: a header (0, 1, count) and `count` 16-byte entries whose images lie
// inside the file.
int IconCount(const std::string& file) {
    std::ifstream stream(MapPath(std::string_view(file)), std::ios::binary);
    if (!stream) return 0;
    const std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    // Reads two bytes, low byte first: 0x34 0x12 gives 0x1234. The casts to unsigned char keep
    // bytes from 0x80 up from turning negative. The caller checks that the bytes exist.
    const auto word = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
               (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8);
    };
    const auto dword = [&](std::size_t at) { return word(at) | (static_cast<std::uint64_t>(word(at + 2)) << 16); };
    if (bytes.size() < 6 || word(0) != 0 || word(2) != 1) return 0;
    const unsigned count = word(4);
    // The entry table must fit before it is read: with two entries the file needs at least 6 + 32
    // = 38 bytes.
    if (count == 0 || bytes.size() < 6 + 16ULL * count) return 0;
    for (unsigned entry = 0; entry < count; ++entry) {
        const std::size_t at = 6 + 16ULL * entry;
        const std::uint64_t size = dword(at + 8);
        const std::uint64_t offset = dword(at + 12);
        // The sum is taken in 64 bits, so two large 32-bit values cannot wrap around and pass.
        // With one entry the table ends at 22, and an image of 40 bytes at offset 22 needs a file
        // of at least 62 bytes. One bad entry rejects the whole file.
        if (size == 0 || offset + size > bytes.size()) return 0;
    }
    return static_cast<int>(count);
}

}  // namespace

namespace UiState {

HMENU InitialisedMenu(HWND window) {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    const auto found = state.windows.find(window);
    return found == state.windows.end() ? nullptr : found->second.initialisedMenu;
}

// An unknown or null menu gives an empty list, the same as a menu without entries. Submenus are
// not followed here.
std::vector<std::wstring> MenuTexts(HMENU menu) {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    std::vector<std::wstring> texts;
    if (const auto* items = FindMenu(state, menu)) {
        for (const auto& item : *items) texts.push_back((item.type & MFT_SEPARATOR) ? L"-" : item.text);
    }
    return texts;
}

namespace {

// Called with the state's lock held; a menu that holds itself as a submenu is not followed.
std::vector<DesktopTray::MenuEntry> EntriesOf(State& state, HMENU menu, std::vector<HMENU>& open) {
    std::vector<DesktopTray::MenuEntry> entries;
    const auto* items = FindMenu(state, menu);
    // `open` holds the menus on the path from the root to this one. If menu A holds B and B holds
    // A again, the inner A comes back empty and the recursion ends.
    if (items == nullptr || std::find(open.begin(), open.end(), menu) != open.end()) return entries;
    open.push_back(menu);
    for (const auto& item : *items) {
        DesktopTray::MenuEntry entry;
        entry.id = item.id;
        entry.separator = (item.type & MFT_SEPARATOR) != 0;
        entry.disabled = (item.state & MFS_DISABLED) != 0;
        entry.checked = (item.state & MFS_CHECKED) != 0;
        if (!entry.separator) entry.text = item.text;
        if (item.subMenu != nullptr) entry.subMenu = EntriesOf(state, item.subMenu, open);
        entries.push_back(std::move(entry));
    }
    // Leaving the path allows the same submenu to appear in full under two different entries; just
    // a true cycle is cut.
    open.pop_back();
    return entries;
}

}  // namespace

std::vector<DesktopTray::MenuEntry> MenuEntries(HMENU menu) {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    std::vector<HMENU> open;
    return EntriesOf(state, menu, open);
}

// The path was made absolute by ExtractIconExA; a destroyed or unknown handle gives none.
std::optional<std::string> IconFile(HICON icon) {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    const auto found = state.icons.find(icon);
    if (found == state.icons.end()) return std::nullopt;
    return found->second;
}

}  // namespace UiState

namespace UiTesting {

void SetMenuChoice(MenuChoice choice) {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    state.menuChoice = std::move(choice);
}

void SetCursorPos(POINT point) {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    state.cursor = point;
}

std::size_t WindowCount() {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    return state.windows.size();
}

std::size_t ClassCount() {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    return state.classes.size();
}

bool IsClassRegistered(const wchar_t* className) {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    return className != nullptr && state.classes.count(className) != 0;
}

}  // namespace UiTesting

ATOM RegisterClassExW(const WNDCLASSEXW* lpwcx) {
    // Refusing a null procedure here lets the rest of the code read a null procedure as "no such
    // window".
    if (lpwcx == nullptr || lpwcx->cbSize != sizeof(WNDCLASSEXW) || lpwcx->lpfnWndProc == nullptr ||
        lpwcx->lpszClassName == nullptr || *lpwcx->lpszClassName == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    if (state.classes.count(lpwcx->lpszClassName) != 0) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    state.classes[lpwcx->lpszClassName] = WindowClass{lpwcx->lpszClassName, lpwcx->lpfnWndProc};
    return state.nextAtom++;
}

BOOL UnregisterClassW(const wchar_t* lpClassName, HINSTANCE /*hInstance*/) {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    if (lpClassName == nullptr || state.classes.count(lpClassName) == 0) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // A class stays while a window of it exists, whichever thread owns that window; the caller has
    // to destroy its windows first.
    for (const auto& [handle, window] : state.windows) {
        if (window.className == lpClassName) {
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
    }
    state.classes.erase(lpClassName);
    return TRUE;
}

// The thread's queue is set up before the state is locked, because QueueOfThisThread takes the
// same mutex. It has to exist before the window does, so that other threads can post to the window
// as soon as they learn its handle. The calling thread becomes the owner.
HWND CreateWindowExW(DWORD /*dwExStyle*/, const wchar_t* lpClassName, const wchar_t* /*lpWindowName*/,
                     DWORD /*dwStyle*/, int /*X*/, int /*Y*/, int /*nWidth*/, int /*nHeight*/, HWND /*hWndParent*/,
                     HMENU /*hMenu*/, HINSTANCE /*hInstance*/, void* /*lpParam*/) {
    (void)QueueOfThisThread();
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    const auto found = lpClassName ? state.classes.find(lpClassName) : state.classes.end();
    if (found == state.classes.end()) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    const HWND window = state.NewHandle<HWND>();
    state.windows[window] = Window{found->first, found->second.procedure, std::this_thread::get_id(), nullptr};
    return window;
}

// WM_DESTROY runs directly on the calling thread, with no lock held, and the window is still in
// the map meanwhile, so the procedure can go on using its handle. It is erased afterwards.
// Messages already posted to it stay queued, and DispatchMessageW ignores them.
BOOL DestroyWindow(HWND hWnd) {
    const WNDPROC procedure = ProcedureOf(hWnd);
    if (procedure == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    (void)procedure(hWnd, WM_DESTROY, 0, 0);
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    state.windows.erase(hWnd);
    return TRUE;
}

BOOL IsWindow(HWND hWnd) { return ProcedureOf(hWnd) != nullptr ? TRUE : FALSE; }

BOOL UpdateWindow(HWND hWnd) {
    if (IsWindow(hWnd)) return TRUE;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
}

BOOL SetForegroundWindow(HWND hWnd) { return IsWindow(hWnd); }

LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM /*wParam*/, LPARAM /*lParam*/) {
    // Closing destroys the window unless its procedure handles WM_CLOSE without passing it on to
    // here.
    if (Msg == WM_CLOSE) (void)DestroyWindow(hWnd);
    return 0;
}

// Returns -1 for a null message or an invalid window, 0 for WM_QUIT and 1 otherwise, so a loop
// that merely tests for nonzero keeps running on an error.
BOOL GetMessageW(MSG* lpMsg, HWND hWnd, UINT /*wMsgFilterMin*/, UINT /*wMsgFilterMax*/) {
    if (lpMsg == nullptr || !CheckWindowFilter(hWnd)) {
        if (lpMsg == nullptr) SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    (void)NextMessage(lpMsg, true, true);
    return lpMsg->message == WM_QUIT ? 0 : 1;
}

BOOL PeekMessageW(MSG* lpMsg, HWND hWnd, UINT /*wMsgFilterMin*/, UINT /*wMsgFilterMax*/, UINT wRemoveMsg) {
    if (lpMsg == nullptr || !CheckWindowFilter(hWnd)) return FALSE;
    return NextMessage(lpMsg, false, (wRemoveMsg & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    // Without a window the message goes to the calling thread's own queue; DispatchMessageW drops
    // such a message, so the loop that fetched it has to look at it.
    const std::shared_ptr<ThreadQueue> queue = hWnd == nullptr ? QueueOfThisThread() : OwnerQueue(hWnd, nullptr, nullptr);
    if (!queue) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard lock(queue->mutex);
        // The owner may have ended between the lookup and this lock, and nobody would fetch the
        // message any more.
        if (queue->ended) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        MSG message;
        message.hwnd = hWnd;
        message.message = Msg;
        message.wParam = wParam;
        message.lParam = lParam;
        queue->posted.push_back(message);
    }
    queue->changed.notify_all();
    return TRUE;
}

LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    WNDPROC procedure = nullptr;
    std::thread::id owner;
    const auto queue = OwnerQueue(hWnd, &procedure, &owner);
    if (procedure == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // The menu is noted before the procedure runs, so an icon added or changed inside the
    // procedure already gets it. A WM_INITMENUPOPUP that is posted instead leaves no trace here.
    if (Msg == WM_INITMENUPOPUP) {
        State& state = GetState();
        std::lock_guard lock(state.mutex);
        if (auto found = state.windows.find(hWnd); found != state.windows.end()) {
            found->second.initialisedMenu = reinterpret_cast<HMENU>(wParam);
        }
    }
    // On the owner's own thread the procedure is called directly: waiting for the queue would
    // block the very thread that has to answer.
    if (owner == std::this_thread::get_id() || !queue) return procedure(hWnd, Msg, wParam, lParam);
    auto sent = std::make_shared<SentMessage>();
    sent->message.hwnd = hWnd;
    sent->message.message = Msg;
    sent->message.wParam = wParam;
    sent->message.lParam = lParam;
    std::unique_lock lock(queue->mutex);
    if (queue->ended) return 0;
    queue->sent.push_back(sent);
    queue->changed.notify_all();
    // The wait releases the queue's mutex, which lets the owner take the message. The owner
    // answers when it next fetches messages, or by ending, so a thread that does neither keeps the
    // sender waiting.
    queue->changed.wait(lock, [&] { return sent->done; });
    return sent->result;
}

void PostQuitMessage(int nExitCode) {
    const auto queue = QueueOfThisThread();
    {
        // A second call before WM_QUIT is fetched replaces the exit code and does not lead to a
        // second WM_QUIT.
        std::lock_guard lock(queue->mutex);
        queue->quit = true;
        queue->quitCode = nExitCode;
    }
    queue->changed.notify_all();
}

BOOL TranslateMessage(const MSG* /*lpMsg*/) { return FALSE; }

LRESULT DispatchMessageW(const MSG* lpMsg) {
    if (lpMsg == nullptr || lpMsg->hwnd == nullptr) return 0;
    const WNDPROC procedure = ProcedureOf(lpMsg->hwnd);
    return procedure ? procedure(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam) : 0;
}

HMENU CreatePopupMenu() {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    const HMENU menu = state.NewHandle<HMENU>();
    // Indexing creates the empty item list, which is what makes the handle a known menu to
    // FindMenu.
    state.menus[menu];
    return menu;
}

BOOL DestroyMenu(HMENU hMenu) {
    std::vector<HMENU> subMenus;
    {
        State& state = GetState();
        std::lock_guard lock(state.mutex);
        const auto* items = FindMenu(state, hMenu);
        if (items == nullptr) {
            SetLastError(ERROR_INVALID_MENU_HANDLE);
            return FALSE;
        }
        for (const auto& item : *items) {
            if (item.subMenu) subMenus.push_back(item.subMenu);
        }
        // The menu is erased before its submenus are followed, so a menu that holds itself ends
        // the recursion: the inner call finds nothing. The recursion starts after the lock is
        // released, as DestroyMenu locks again.
        state.menus.erase(hMenu);
    }
    // A menu takes its submenus with it.
    for (HMENU subMenu : subMenus) (void)DestroyMenu(subMenu);
    return TRUE;
}

int GetMenuItemCount(HMENU hMenu) {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    const auto* items = FindMenu(state, hMenu);
    if (items == nullptr) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return -1;
    }
    return static_cast<int>(items->size());
}

namespace {

BOOL Insert(HMENU menu, UINT position, MenuItem item) {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    auto* items = FindMenu(state, menu);
    if (items == nullptr) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    // A position past the end appends, as Windows does.
    const auto at = position >= items->size() ? items->end() : items->begin() + position;
    items->insert(at, std::move(item));
    return TRUE;
}

}  // namespace

BOOL InsertMenuA(HMENU hMenu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, const char* lpNewItem) {
    MenuItem item;
    item.id = static_cast<UINT>(uIDNewItem);
    if (uFlags & MF_SEPARATOR) {
        item.type = MFT_SEPARATOR;
    } else if (lpNewItem != nullptr) {
        item.text.assign(lpNewItem, lpNewItem + std::strlen(lpNewItem));
    }
    return Insert(hMenu, uPosition, std::move(item));
}

BOOL InsertMenuItemW(HMENU hmenu, UINT item, BOOL /*fByPosition*/, const MENUITEMINFOW* lpmi) {
    if (lpmi == nullptr || lpmi->cbSize != sizeof(MENUITEMINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    MenuItem entry;
    // Fields whose mask bit is missing are not read from the caller's structure; the entry keeps
    // the defaults of MenuItem.
    if (lpmi->fMask & MIIM_TYPE) {
        entry.type = lpmi->fType;
        if (!(lpmi->fType & MFT_SEPARATOR) && lpmi->dwTypeData != nullptr) entry.text = lpmi->dwTypeData;
    }
    if (lpmi->fMask & MIIM_STATE) entry.state = lpmi->fState;
    if (lpmi->fMask & MIIM_ID) entry.id = lpmi->wID;
    if (lpmi->fMask & MIIM_SUBMENU) entry.subMenu = lpmi->hSubMenu;
    if (lpmi->fMask & MIIM_DATA) entry.data = lpmi->dwItemData;
    return Insert(hmenu, item, std::move(entry));
}

BOOL GetMenuItemInfoW(HMENU hmenu, UINT item, BOOL fByPosition, MENUITEMINFOW* lpmii) {
    if (lpmii == nullptr || lpmii->cbSize != sizeof(MENUITEMINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    const auto* items = FindMenu(state, hmenu);
    if (items == nullptr) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    const MenuItem* found = nullptr;
    if (fByPosition) {
        if (item < items->size()) found = &(*items)[item];
    } else {
        // With equal ids the first entry in menu order wins.
        const auto match = std::find_if(items->begin(), items->end(), [&](const MenuItem& entry) {
            return entry.id == item;
        });
        if (match != items->end()) found = &*match;
    }
    if (found == nullptr) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    if (lpmii->fMask & MIIM_STATE) lpmii->fState = found->state;
    if (lpmii->fMask & MIIM_ID) lpmii->wID = found->id;
    if (lpmii->fMask & MIIM_SUBMENU) lpmii->hSubMenu = found->subMenu;
    if (lpmii->fMask & MIIM_DATA) lpmii->dwItemData = found->data;
    if (lpmii->fMask & MIIM_TYPE) {
        lpmii->fType = found->type;
        if (lpmii->dwTypeData != nullptr && lpmii->cch > 0) {
            // On entry `cch` is the buffer's size with room for the terminator, on return the full
            // text length without it. For "Open" and a `cch` of 3, the buffer gets "Op" and a
            // terminator, and `cch` becomes 4. A caller can thus pass a null buffer first to learn
            // the length and then allocate one character more.
            const std::size_t copied = std::min<std::size_t>(found->text.size(), lpmii->cch - 1);
            std::copy_n(found->text.begin(), copied, lpmii->dwTypeData);
            lpmii->dwTypeData[copied] = L'\0';
        }
        lpmii->cch = static_cast<UINT>(found->text.size());
    }
    return TRUE;
}

UINT_PTR TrackPopupMenu(HMENU hMenu, UINT uFlags, int /*x*/, int /*y*/, int /*nReserved*/, HWND hWnd,
                        const RECT* /*prcRect*/) {
    UiTesting::MenuChoice choice;
    {
        State& state = GetState();
        std::lock_guard lock(state.mutex);
        if (FindMenu(state, hMenu) == nullptr) {
            SetLastError(ERROR_INVALID_MENU_HANDLE);
            return 0;
        }
        // Copied so that it can be called after the lock is released: the choice may well read the
        // menu through functions that take the same mutex.
        choice = state.menuChoice;
    }
    const UINT_PTR chosen = choice ? choice(hMenu, hWnd) : 0;
    // With TPM_RETURNCMD the command itself is returned and nothing is posted. Otherwise the
    // result is just TRUE, and the command arrives later as WM_COMMAND, unless nothing was chosen
    // or TPM_NONOTIFY is set.
    if (uFlags & TPM_RETURNCMD) return chosen;
    if (chosen != 0 && !(uFlags & TPM_NONOTIFY)) (void)PostMessageW(hWnd, WM_COMMAND, chosen, 0);
    return TRUE;
}

BOOL GetCursorPos(POINT* lpPoint) {
    if (lpPoint == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    *lpPoint = state.cursor;
    return TRUE;
}

UINT ExtractIconExA(const char* lpszFile, int nIconIndex, HICON* phiconLarge, HICON* phiconSmall, UINT nIcons) {
    if (lpszFile == nullptr) return 0;
    const int count = IconCount(lpszFile);
    // Index -1 without target arrays is a question for the number of images, and no handles are
    // made.
    if (nIconIndex == -1 && phiconLarge == nullptr && phiconSmall == nullptr) return static_cast<UINT>(count);
    UINT extracted = 0;
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    for (UINT index = 0; index < nIcons; ++index) {
        const int image = nIconIndex + static_cast<int>(index);
        // With two images in the file, index 1 and three icons wanted, images 1, 2 and 3 are
        // tried: the first gets handles, the other slots are set to null, and the result is 1.
        const bool present = image >= 0 && image < count;
        for (HICON* target : {phiconLarge, phiconSmall}) {
            if (target == nullptr) continue;
            target[index] = nullptr;
            if (!present) continue;
            target[index] = state.NewHandle<HICON>();
            // Large and small get separate handles to the same file, and both need a DestroyIcon
            // of their own. The path is stored absolute, so it stays right if the working
            // directory changes.
            state.icons[target[index]] = std::filesystem::absolute(MapPath(std::string_view(lpszFile))).lexically_normal().string();
        }
        // Counts images, not handles: one image delivered both large and small adds 1.
        if (present) ++extracted;
    }
    return extracted;
}

BOOL DestroyIcon(HICON hIcon) {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    // Forgets the handle, so IconFile gives none for it afterwards; destroying it a second time
    // fails.
    if (state.icons.erase(hIcon) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

}  // namespace Platform
