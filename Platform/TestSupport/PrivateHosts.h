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
inline void UseHostsFileOfOwn(const std::filesystem::path& folder, const std::string& content) {
    const auto hosts = folder / "hosts";
    WriteFile(hosts, content);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        throw std::runtime_error(std::string("a hosts file of the test's own: ") + std::strerror(errno));
    }
}

}  // namespace Orvena::Testing
