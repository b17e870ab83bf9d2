#include "CORE/Business/User/GUI/DesktopTrayIcons.h"

// Our platform headers first: the toolkit's pull in macros of the same names as their constants.
#include "Platform/Windows/Ui/DesktopTray.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/imagbmp.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/taskbar.h>

namespace Orvena::CORE::DesktopTrayIcons {
namespace {

using Platform::DesktopTray::MenuEntry;

// The size a tray slot gives an icon file without an image of its own.
constexpr int kBlankIconSize = 16;

wxIcon IconImage(const std::optional<std::string>& file) {
    wxImage image;
    if (file) {
        if (wxImage::FindHandler(wxBITMAP_TYPE_ICO) == nullptr) wxImage::AddHandler(new wxICOHandler);
        // A broken file says so through the toolkit's log; the tray then shows an empty slot.
        wxLogNull quiet;
        (void)image.LoadFile(wxString::FromUTF8(*file), wxBITMAP_TYPE_ICO);
    }
    if (!image.IsOk()) {
        // An icon without an image still holds its place (and its menu) in the tray.
        image.Create(kBlankIconSize, kBlankIconSize);
        image.InitAlpha();
        std::fill_n(image.GetAlpha(), kBlankIconSize * kBlankIconSize, wxIMAGE_ALPHA_TRANSPARENT);
    }
    wxIcon icon;
    icon.CopyFromBitmap(wxBitmap(image));
    return icon;
}

void AppendEntries(wxMenu& menu, const std::vector<MenuEntry>& entries) {
    for (const MenuEntry& entry : entries) {
        if (entry.separator) {
            menu.AppendSeparator();
            continue;
        }
        const wxString text(entry.text.c_str());
        wxMenuItem* item = nullptr;
        if (!entry.subMenu.empty()) {
            auto subMenu = std::make_unique<wxMenu>();
            AppendEntries(*subMenu, entry.subMenu);
            item = menu.AppendSubMenu(subMenu.release(), text);
        } else {
            item = menu.Append(static_cast<int>(entry.id), text, wxEmptyString,
                               entry.checked ? wxITEM_CHECK : wxITEM_NORMAL);
            if (entry.checked) item->Check(true);
        }
        item->Enable(!entry.disabled);
    }
}

// One icon on the desktop's tray, standing for one icon of the notification area.
class DesktopIcon : public wxTaskBarIcon {
public:
    explicit DesktopIcon(Platform::HWND window) : _window(window) {
        // The notification area opens an icon's menu on either button, so this one does too:
        // the toolkit opens it on the right button itself and reports a click of the left
        // one as a press only.
        Bind(wxEVT_TASKBAR_LEFT_DOWN, [this](wxTaskBarIconEvent&) {
            std::unique_ptr<wxMenu> menu(CreatePopupMenu());
            if (menu) (void)PopupMenu(menu.get());
        });
        Bind(wxEVT_MENU, [this](wxCommandEvent& event) {
            Platform::DesktopTray::ChooseMenuEntry(_window, static_cast<Platform::UINT>(event.GetId()));
        });
    }

    void Update(const Platform::DesktopTray::Icon& icon) {
        _menu = icon.menu;
        (void)SetIcon(IconImage(icon.image), wxString(icon.tip.c_str()));
    }

protected:
    wxMenu* CreatePopupMenu() override {
        if (_menu.empty()) return nullptr;
        auto menu = std::make_unique<wxMenu>();
        AppendEntries(*menu, _menu);
        return menu.release();
    }

private:
    Platform::HWND _window;
    std::vector<MenuEntry> _menu;
};

using IconKey = std::pair<Platform::HWND, Platform::UINT>;

// Touched on the toolkit's thread only.
std::map<IconKey, std::unique_ptr<DesktopIcon>>& Icons() {
    static auto* icons = new std::map<IconKey, std::unique_ptr<DesktopIcon>>;  // emptied by Stop
    return *icons;
}

void ShowIcon(const Platform::DesktopTray::Icon& icon) {
    auto& shown = Icons()[IconKey(icon.window, icon.id)];
    if (!shown) shown = std::make_unique<DesktopIcon>(icon.window);
    shown->Update(icon);
}

void RemoveIcon(const IconKey& key) {
    const auto found = Icons().find(key);
    if (found == Icons().end()) return;
    (void)found->second->RemoveIcon();
    // Its own event handler may be what runs now: the toolkit deletes it once that returned.
    found->second.release()->Destroy();
    Icons().erase(found);
}

// Hands the icon threads' changes to the toolkit's thread, until closed.
class TrayPresenter : public Platform::DesktopTray::Presenter {
public:
    void Show(const Platform::DesktopTray::Icon& icon) override {
        Post([icon] { ShowIcon(icon); });
    }
    void Remove(Platform::HWND window, Platform::UINT id) override {
        Post([key = IconKey(window, id)] { RemoveIcon(key); });
    }
    void Close() {
        std::lock_guard lock(_mutex);
        _open = false;
    }

private:
    void Post(std::function<void()> change) {
        std::lock_guard lock(_mutex);
        if (_open && wxTheApp != nullptr) wxTheApp->CallAfter(std::move(change));
    }

    std::mutex _mutex;
    bool _open = true;
};

std::shared_ptr<TrayPresenter>& Current() {
    static std::shared_ptr<TrayPresenter> presenter;  // set and cleared on the toolkit's thread
    return presenter;
}

}  // namespace

void Start() {
    if (Current()) return;
    Current() = std::make_shared<TrayPresenter>();
    Platform::DesktopTray::SetPresenter(Current());
}

void Stop() {
    if (!Current()) return;
    Platform::DesktopTray::SetPresenter(nullptr);
    // A change under way still holds the presenter: once closed it queues nothing more.
    Current()->Close();
    Current().reset();
    for (auto& [key, icon] : Icons()) (void)icon->RemoveIcon();
    Icons().clear();
}

}  // namespace Orvena::CORE::DesktopTrayIcons
