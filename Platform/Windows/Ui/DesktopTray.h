#pragma once
// The session's own notification area, where its desktop runs one (an X system tray).
//
// The shell stand-in (ShellApi.h) keeps the record of a session's icons. When a presenter is
// set, every change this process makes to its icons is also handed to it, so that the icons,
// their tips and their menus appear on the desktop. Only the graphical application of a user
// session sets one: it alone may touch the windowing toolkit, so a presenter must hand the
// change over to the toolkit's thread and return at once (the icon threads call it).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Windows/Ui/WinUser.h"

namespace Platform::DesktopTray {

struct MenuEntry {
    UINT id = 0;
    bool separator = false;
    bool disabled = false;
    bool checked = false;
    std::wstring text;
    std::vector<MenuEntry> subMenu;
};

struct Icon {
    HWND window = nullptr;
    UINT id = 0;
    // The icon file its image comes from; none without an image.
    std::optional<std::string> image;
    std::wstring tip;
    // The popup menu the icon's window last initialised (WM_INITMENUPOPUP).
    std::vector<MenuEntry> menu;
};

class Presenter {
public:
    virtual ~Presenter() = default;
    // The icon was added or changed.
    virtual void Show(const Icon& icon) = 0;
    virtual void Remove(HWND window, UINT id) = 0;
};

// Every later change goes to `presenter`; null for none. A change under way may still reach
// the presenter set before.
void SetPresenter(std::shared_ptr<Presenter> presenter);

// The user chose the entry `commandId` in the desktop's menu of an icon: the window gets the
// command as Windows sends it for a menu tracked without returning the choice.
void ChooseMenuEntry(HWND window, UINT commandId);

}  // namespace Platform::DesktopTray
