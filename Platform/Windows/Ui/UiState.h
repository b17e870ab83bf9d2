#pragma once
// What the shell stand-in reads of the window manager's state, inside this facility only.
#include <optional>
#include <string>
#include <vector>

#include "Platform/Windows/Ui/DesktopTray.h"
#include "Platform/Windows/Ui/WinUser.h"

namespace Platform::UiState {

// The popup menu the window was last sent with WM_INITMENUPOPUP, or none.
HMENU InitialisedMenu(HWND window);
// The entries' texts of `menu`, "-" for a separator.
std::vector<std::wstring> MenuTexts(HMENU menu);
// The entries of `menu` with their submenus, as the desktop's notification area shows them.
std::vector<DesktopTray::MenuEntry> MenuEntries(HMENU menu);
// The icon file an icon handle came from.
std::optional<std::string> IconFile(HICON icon);

}  // namespace Platform::UiState
