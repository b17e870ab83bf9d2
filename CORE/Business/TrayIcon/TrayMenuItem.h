#pragma once
#include <functional>
#include <memory>
#include <string>

namespace Orvena::CORE {

// One entry of a notification-area icon's popup menu.
struct TrayMenuItem {
    // "-" makes a separator; an empty text makes no entry at all.
    std::string text;
    bool disabled = false;
    bool checked = false;
    // Run on the icon's thread when the entry is chosen; may be empty.
    std::function<void()> action;
    std::unique_ptr<TrayMenuItem> subMenu;
};

}  // namespace Orvena::CORE
