// Prints the icons that the notification areas of the machine named by PLATFORM_ROOT hold.
//   notification-area            every session's icons
//   notification-area <session>  one session's icons
// One line per icon, its fields separated by tabs: session, owner process, window, icon id,
// callback message, image file ("-" for none), tip, and the menu's entries separated by " | ".
#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Windows/Ui/NotificationArea.h"

namespace {

namespace Area = Platform::NotificationArea;

std::optional<std::uint32_t> Number(const std::string& text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Tips and menu texts come from the programs that own the icons: a tab or a line break in them
// must not break the table.
std::string Field(const std::string& text) {
    std::string field;
    for (const char character : text) {
        field.push_back(character == '\t' || character == '\n' || character == '\r' ? ' ' : character);
    }
    return field;
}

void Print(std::uint32_t session) {
    for (const Area::Icon& icon : Area::Icons(session)) {
        std::string menu;
        for (const auto& entry : icon.menu) menu += (menu.empty() ? "" : " | ") + Field(entry);
        std::cout << session << '\t' << icon.process << '\t' << "0x" << std::hex << icon.window << std::dec << '\t'
                  << icon.id << '\t' << icon.callbackMessage << '\t' << Field(icon.image.value_or("-")) << '\t'
                  << Field(icon.tip) << '\t' << menu << '\n';
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc > 2) {
            std::cerr << "usage: notification-area [session]\n";
            return 2;
        }
        std::vector<std::uint32_t> sessions;
        if (argc == 2) {
            const auto session = Number(argv[1]);
            if (!session) {
                std::cerr << "usage: notification-area [session]\n";
                return 2;
            }
            sessions.push_back(*session);
        } else {
            sessions = Area::Sessions();
        }
        std::cout << "session\tprocess\twindow\tid\tcallback\timage\ttip\tmenu\n";
        for (const std::uint32_t session : sessions) Print(session);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "notification-area: " << error.what() << "\n";
        return 1;
    }
}
