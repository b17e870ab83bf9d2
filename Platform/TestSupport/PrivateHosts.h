#pragma once
// A hosts file of a test's own, seen as /etc/hosts by the process's every lookup (the system's
// resolver included), in a private mount namespace: for a test that runs in a process of its own
// (OwnProcess.h), as the test command runs as root.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::Testing {

// Whether a private mount namespace can be made here (a child tries it): empty when it can, why
// not in words otherwise.
inline std::string WhyNoPrivateMountNamespace() {
    const pid_t child = ::fork();
    if (child == 0) _exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "a private mount namespace cannot be made here (the test command runs as root with CAP_SYS_ADMIN)";
    }
    return "";
}

// Gives this process a private mount namespace whose /etc/hosts holds `content` (written to
// `folder`/hosts). Call it first in the process, before any thread starts: a thread started
// before keeps the namespace it had, and a thread started after takes this one.
// The system sorts a name's addresses (RFC 6724 as /etc/gai.conf shapes it), and among loopback
// addresses it puts 127.0.0.1 first whatever the hosts file's order, as the longest prefix
// shared with the source address. A test that needs another address tried first names it in
// `sortedFirst`: an /etc/gai.conf of the test's own gives it a higher precedence than the rest,
// so the system's own order starts with it.
inline void UseHostsFileOfOwn(const std::filesystem::path& folder, const std::string& content,
                              const std::vector<std::string>& sortedFirst = {}) {
    const auto hosts = folder / "hosts";
    WriteFile(hosts, content);
    const auto fail = [](const char* what) {
        throw std::runtime_error(std::string("a ") + what + " of the test's own: " + std::strerror(errno));
    };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        fail("hosts file");
    }
    if (sortedFirst.empty()) return;
    // glibc's own table (a gai.conf with any precedence line replaces it whole), then the
    // addresses to sort first above every other.
    std::string gai =
        "precedence ::1/128 50\nprecedence ::/0 40\nprecedence 2002::/16 30\nprecedence ::/96 20\n"
        "precedence ::ffff:0:0/96 10\n";
    for (const auto& address : sortedFirst) {
        gai += "precedence " + (address.find(':') == std::string::npos ? "::ffff:" + address : address) + "/128 60\n";
    }
    const auto gaiConf = folder / "gai.conf";
    WriteFile(gaiConf, gai);
    if (::mount(gaiConf.c_str(), "/etc/gai.conf", nullptr, MS_BIND, nullptr) != 0) fail("/etc/gai.conf");
}

}  // namespace Orvena::Testing
