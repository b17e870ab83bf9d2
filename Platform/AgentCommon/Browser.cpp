/*
 * Shows a web address by starting a separate program and returning at once. OpenBrowserOnUrl vets
 * the address with IsBrowsableUrl, asks BrowserOpener for the program, spawns it and leaves its
 * process id to a detached thread. A true result means that the program was started, not that a
 * page appeared.
 */
#include "Platform/AgentCommon/Browser.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

#include "Base/Common/LogMessage.h"
#include "Platform/Windows/System/PlatformRoot.h"

extern char** environ;

namespace Orvena::Common {

namespace {

constexpr const char* kDefaultOpener = "xdg-open";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

bool IsBrowsableUrl(const std::string& url) {
    std::size_t hostStart = 0;
    if (StartsWithNoCase(url, "https://")) {
        hostStart = 8;
    } else if (StartsWithNoCase(url, "http://")) {
        hostStart = 7;
    } else {
        return false;
    }
    if (hostStart >= url.size() || url[hostStart] == '/' || url[hostStart] == '?' || url[hostStart] == '#') return false;
    // The bytes must be unsigned: as negative chars, those of UTF-8 letters would fall below 0x20
    // and be refused.
    for (const unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

std::string BrowserOpener() {
    std::ifstream setting(Platform::Root() / "machine" / "browser");
    std::string opener;
    // The whole line is the program name; options after it would not be split off. An empty first
    // line selects the default.
    if (setting && std::getline(setting, opener) && !opener.empty()) return opener;
    return kDefaultOpener;
}

bool OpenBrowserOnUrl(const std::string& url) {
    if (!IsBrowsableUrl(url)) {
        LOG_WRN("Refusing to open an address that is not a plain http or https address");
        return false;
    }
    const std::string opener = BrowserOpener();
    std::vector<std::string> arguments = {opener, url};
    std::vector<char*> argv;
    // These pointers lead into `arguments`, which must stay unchanged until the spawn returns.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The opener gets the standard streams and nothing else of this process: a descriptor a
    // library opened without close-on-exec, or another thread made a moment ago, is not its.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = 0;
    // A name without a slash is searched for in PATH. The error number is the return value, not
    // errno.
    const int spawned = ::posix_spawnp(&pid, opener.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        LOG_ERR("Unable to start the browser opener " + opener + ": error " + std::to_string(spawned));
        return false;
    }
    // The opener may run as long as it likes; a thread of its own collects its exit.
    std::thread([pid] {
        // Without this wait an exited opener would stay a zombie while this process runs. Only an
        // interrupted wait is repeated.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    LOG_DBG("Browser opener started: " + opener);
    return true;
}

}  // namespace Orvena::Common
