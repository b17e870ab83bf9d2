#pragma once
// Reading a session's notification area (see ShellApi.h), for tests and the session tool.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Platform::NotificationArea {

struct Icon {
    pid_t process = 0;
    // The window's handle value in its process.
    std::uint64_t window = 0;
    std::uint32_t id = 0;
    std::uint32_t callbackMessage = 0;
    // The icon file its image came from; none without an image.
    std::optional<std::string> image;
    std::string tip;
    // The entries of the popup menu the icon's window last initialised (WM_INITMENUPOPUP)
    // when the icon was last added or changed: "-" for a separator.
    std::vector<std::string> menu;
};

std::vector<Icon> Icons(std::uint32_t sessionId);
// The sessions whose notification area was ever used on this machine, in increasing order.
std::vector<std::uint32_t> Sessions();

}  // namespace Platform::NotificationArea
