#pragma once
// The shell's notification area, with the shape of Shell_NotifyIconW.
//
// How this machine stands in for Windows: every session has one notification area, a file
// under the platform root ("sessions/<id>/notification-area.json", locked while it changes) in
// which each icon is an entry keyed by its process, window and id: its callback message, its
// image (the icon file it came from, or none) and its tip. The session is the calling
// process's (ProcessIdToSessionId). Tests and the session tool read it (NotificationArea.h);
// clicks on an icon are posted to its window as Windows posts them.
#include "Platform/Windows/Ui/WinUser.h"

namespace Platform {

inline constexpr DWORD NIM_ADD = 0;
inline constexpr DWORD NIM_MODIFY = 1;
inline constexpr DWORD NIM_DELETE = 2;
inline constexpr UINT NIF_MESSAGE = 0x1;
inline constexpr UINT NIF_ICON = 0x2;
inline constexpr UINT NIF_TIP = 0x4;

struct NOTIFYICONDATAW {
    DWORD cbSize = 0;
    HWND hWnd = nullptr;
    UINT uID = 0;
    UINT uFlags = 0;
    UINT uCallbackMessage = 0;
    HICON hIcon = nullptr;
    wchar_t szTip[128] = {};
    DWORD dwState = 0;
    DWORD dwStateMask = 0;
    wchar_t szInfo[256] = {};
    UINT uVersion = 0;
    wchar_t szInfoTitle[64] = {};
    DWORD dwInfoFlags = 0;
    unsigned char guidItem[16] = {};
    HICON hBalloonIcon = nullptr;
};

// NIM_ADD fails for an icon the area holds already, NIM_MODIFY and NIM_DELETE for one it does
// not hold; a structure without its size fails.
BOOL Shell_NotifyIconW(DWORD dwMessage, NOTIFYICONDATAW* lpData);

}  // namespace Platform
