/*
 * Keeps a session's notification area as a JSON array in a file and changes it through
 * Shell_NotifyIconW. A call reads the array, finds the caller's entry, edits it and writes the
 * array back, all under one AreaLock, so that two processes cannot overwrite each other's change.
 * Once the file is written, the same change goes to the desktop presenter, if one is set. Icons
 * and Sessions read the files back. Image files and popup menus are looked up through UiState from
 * this process's own handles.
 */
#include "Platform/Windows/Ui/ShellApi.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Windows/Sessions/Sessions.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"
#include "Platform/Windows/Ui/DesktopTray.h"
#include "Platform/Windows/Ui/NotificationArea.h"
#include "Platform/Windows/Ui/UiState.h"

namespace Platform {
namespace {

std::filesystem::path AreaFolder(std::uint32_t sessionId) {
    return Root() / "sessions" / std::to_string(sessionId);
}

std::uint32_t SessionOfThisProcess() {
    DWORD session = 0;
    if (!ProcessIdToSessionId(static_cast<DWORD>(::getpid()), &session)) session = 0;
    return session;
}

// Holds the area's lock file, so that the processes of a session change it one at a time.
class AreaLock {
public:
    // The lock sits on a file of its own because WriteArea replaces the JSON file by renaming, and
    // a lock on the replaced file would keep nobody out. An AreaLock opens the file anew, and
    // flock treats separate opens as rivals, so threads of one process exclude one another too.
    explicit AreaLock(const std::filesystem::path& folder) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        _fd = ::open((folder / "notification-area.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (_fd >= 0) {
            while (::flock(_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~AreaLock() {
        if (_fd >= 0) ::close(_fd);
    }
    AreaLock(const AreaLock&) = delete;
    AreaLock& operator=(const AreaLock&) = delete;
    bool Held() const { return _fd >= 0; }

private:
    int _fd = -1;
};

nlohmann::json ReadArea(const std::filesystem::path& folder) {
    std::ifstream stream(folder / "notification-area.json");
    // Parsing without exceptions turns a missing or malformed file into a discarded value, which
    // is no array, so the caller starts from an empty area.
    const nlohmann::json area = nlohmann::json::parse(stream, nullptr, false);
    return area.is_array() ? area : nlohmann::json::array();
}

bool WriteArea(const std::filesystem::path& folder, const nlohmann::json& area) {
    const auto file = folder / "notification-area.json";
    // Written beside the target so that the rename stays on one file system and swaps the file in
    // one step: a reader sees the old array or the new one, not a half-written one.
    const auto temporary = folder / ("notification-area.json." + std::to_string(::getpid()));
    {
        std::ofstream stream(temporary, std::ios::trunc);
        stream << area.dump(2);
        if (!stream) return false;
    }
    std::error_code error;
    std::filesystem::rename(temporary, file, error);
    return !error;
}

struct PresenterSlot {
    std::mutex mutex;
    std::shared_ptr<DesktopTray::Presenter> presenter;
};

PresenterSlot& Slot() {
    static PresenterSlot* slot = new PresenterSlot;  // icon threads may end after static destruction begins
    return *slot;
}

// Returns a shared copy, so the presenter can be called without the slot's mutex and stays alive
// even if SetPresenter replaces it meanwhile.
std::shared_ptr<DesktopTray::Presenter> CurrentPresenter() {
    PresenterSlot& slot = Slot();
    std::lock_guard lock(slot.mutex);
    return slot.presenter;
}

// Hands the icon as the area now holds it to the desktop, where one shows this process's icons.
void Present(DWORD message, const NOTIFYICONDATAW& data, const nlohmann::json& entry) {
    // The caller still holds the AreaLock here, so a presenter that called Shell_NotifyIconW from
    // Show or Remove would wait for a lock its own thread holds.
    const auto presenter = CurrentPresenter();
    if (!presenter) return;
    if (message == NIM_DELETE) {
        presenter->Remove(data.hWnd, data.uID);
        return;
    }
    DesktopTray::Icon icon;
    icon.window = data.hWnd;
    icon.id = data.uID;
    if (entry.contains("image") && entry.at("image").is_string()) icon.image = entry.at("image").get<std::string>();
    icon.tip = FromUtf8(entry.value("tip", ""));
    // The desktop gets the menu with its submenus, while the entry in the file holds just the
    // top-level texts.
    icon.menu = UiState::MenuEntries(UiState::InitialisedMenu(data.hWnd));
    presenter->Show(icon);
}

// Signal 0 delivers nothing and merely tests the process; EPERM means that it exists but may not
// be signalled by this one.
bool ProcessAlive(pid_t process) { return process > 0 && (::kill(process, 0) == 0 || errno == EPERM); }

}  // namespace

BOOL Shell_NotifyIconW(DWORD dwMessage, NOTIFYICONDATAW* lpData) {
    if (lpData == nullptr || lpData->cbSize != sizeof(NOTIFYICONDATAW) || dwMessage > NIM_DELETE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto folder = AreaFolder(SessionOfThisProcess());
    const AreaLock lock(folder);
    if (!lock.Held()) return FALSE;
    nlohmann::json area = ReadArea(folder);
    const auto window = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(lpData->hWnd));
    nlohmann::json::iterator found = area.end();
    for (auto entry = area.begin(); entry != area.end(); ++entry) {
        if (entry->value("process", 0) == ::getpid() && entry->value("window", std::uint64_t{0}) == window &&
            entry->value("id", 0U) == lpData->uID) {
            found = entry;
        }
    }
    // Adding needs the icon to be absent, the other messages need it present. NIM_ADD with an
    // entry found compares true with true and fails; NIM_MODIFY without one compares false with
    // false and fails.
    if ((dwMessage == NIM_ADD) == (found != area.end())) return FALSE;
    if (dwMessage == NIM_DELETE) {
        area.erase(found);
        if (!WriteArea(folder, area)) return FALSE;
        Present(dwMessage, *lpData, nullptr);
        return TRUE;
    }
    if (dwMessage == NIM_ADD) {
        area.push_back({{"process", ::getpid()}, {"window", window}, {"id", lpData->uID}, {"callbackMessage", 0},
                        {"image", nullptr}, {"tip", ""}});
        // Growing the array can invalidate iterators, so the new entry is looked up afresh.
        found = area.end() - 1;
    }
    nlohmann::json& entry = *found;
    // A field whose flag is not set keeps its stored value, or the default from the new entry.
    if (lpData->uFlags & NIF_MESSAGE) entry["callbackMessage"] = lpData->uCallbackMessage;
    if (lpData->uFlags & NIF_ICON) {
        const auto image = UiState::IconFile(lpData->hIcon);
        entry["image"] = image ? nlohmann::json(*image) : nlohmann::json(nullptr);
    }
    if (lpData->uFlags & NIF_TIP) entry["tip"] = ToUtf8(lpData->szTip);
    // The menu has no flag: it is taken again on each add or modify.
    nlohmann::json menu = nlohmann::json::array();
    for (const auto& text : UiState::MenuTexts(UiState::InitialisedMenu(lpData->hWnd))) menu.push_back(ToUtf8(text));
    entry["menu"] = menu;
    if (!WriteArea(folder, area)) return FALSE;
    Present(dwMessage, *lpData, entry);
    return TRUE;
}

namespace DesktopTray {

void SetPresenter(std::shared_ptr<Presenter> presenter) {
    PresenterSlot& slot = Slot();
    std::lock_guard lock(slot.mutex);
    slot.presenter = std::move(presenter);
}

void ChooseMenuEntry(HWND window, UINT commandId) { (void)PostMessageW(window, WM_COMMAND, commandId, 0); }

}  // namespace DesktopTray

namespace NotificationArea {

std::vector<Icon> Icons(std::uint32_t sessionId) {
    const auto folder = AreaFolder(sessionId);
    // AreaLock would create the folder, so reading a session that was never used has to stop
    // before it.
    if (!std::filesystem::exists(folder)) return {};
    const AreaLock lock(folder);
    std::vector<Icon> icons;
    for (const auto& entry : ReadArea(folder)) {
        Icon icon;
        icon.process = entry.value("process", 0);
        // The shell drops the icons of a process that ended without removing them.
        if (!ProcessAlive(icon.process)) continue;
        icon.window = entry.value("window", std::uint64_t{0});
        icon.id = entry.value("id", 0U);
        icon.callbackMessage = entry.value("callbackMessage", 0U);
        if (entry.contains("image") && entry["image"].is_string()) icon.image = entry["image"].get<std::string>();
        icon.tip = entry.value("tip", "");
        icon.menu = entry.value("menu", std::vector<std::string>{});
        icons.push_back(std::move(icon));
    }
    return icons;
}

std::vector<std::uint32_t> Sessions() {
    std::vector<std::uint32_t> sessions;
    std::error_code error;
    for (const auto& folder : std::filesystem::directory_iterator(Root() / "sessions", error)) {
        const std::string name = folder.path().filename().string();
        std::uint32_t session = 0;
        const auto [end, failed] = std::from_chars(name.data(), name.data() + name.size(), session);
        // The whole name must be a number that fits: "12" is taken, while "12a" leaves a rest and
        // "4294967296" overflows, so both are skipped.
        if (failed != std::errc() || end != name.data() + name.size()) continue;
        if (std::filesystem::exists(folder.path() / "notification-area.json", error)) sessions.push_back(session);
    }
    std::sort(sessions.begin(), sessions.end());
    return sessions;
}

}  // namespace NotificationArea
}  // namespace Platform
