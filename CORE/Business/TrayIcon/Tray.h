#pragma once
// The window, notification icon and popup menu of one notification-area icon. Everything here
// belongs to the thread that constructed the Tray: its window procedure and menu actions run
// there, and only that thread may call TrayLoop and Stop.
#include <atomic>
#include <memory>
#include <string>

#include "CORE/Business/TrayIcon/TrayMenuItem.h"
#include "Platform/Windows/Ui/WinUser.h"

namespace Orvena::CORE {

struct TrayWindowData;

class Tray {
public:
    // Creates the window, the icon and the menu (TrayInit) on the calling thread.
    Tray(std::unique_ptr<TrayMenuItem> menu, std::string path, std::string type);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Handles one message of this thread: waits for one when `wait`, else only looks. False
    // when the loop should end (WM_QUIT or a failure).
    bool TrayLoop(bool wait);
    // Wakes the icon thread (from any thread), so that it sees its stop signal.
    void SendExitSignal();
    // Removes the icon and frees the window data.
    void Stop();

    static Platform::LRESULT WindowProcedure(Platform::HWND window, Platform::UINT message, Platform::WPARAM wParam,
                                             Platform::LPARAM lParam);
    static Platform::HMENU BuildPopupMenu(TrayMenuItem* item, TrayWindowData* data);

    // The menu entry's text as the 512-unit buffer holds it (UTF-8), for checks.
    std::string MenuText() const;
    Platform::HWND Window() const;

private:
    void TrayInit();

    std::unique_ptr<TrayMenuItem> _menu;
    std::string _path;
    std::string _type;
    // Also reached through the process-wide window table; set to null by Stop. The window
    // handle is read by SendExitSignal from another thread.
    TrayWindowData* _data = nullptr;
    std::atomic<Platform::HWND> _window{nullptr};
};

}  // namespace Orvena::CORE
