#pragma once
// What tests script of the window-manager stand-in (WinUser.h).
#include <functional>

#include "Platform/Windows/Ui/WinUser.h"

namespace Platform::UiTesting {

// What TrackPopupMenu returns, asked on the thread that opens the menu with the menu and the
// window; null restores "nothing chosen" (0).
using MenuChoice = std::function<UINT_PTR(HMENU menu, HWND window)>;
void SetMenuChoice(MenuChoice choice);

// The position GetCursorPos reports from now on.
void SetCursorPos(POINT point);

// Number of windows of this process and of registered classes, for leak checks.
std::size_t WindowCount();
std::size_t ClassCount();
// Whether a class of that name is registered in this process.
bool IsClassRegistered(const wchar_t* className);

}  // namespace Platform::UiTesting
