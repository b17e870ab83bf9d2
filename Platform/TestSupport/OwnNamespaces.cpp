/*
 * Runs the current gtest test again in a child copy of the test program that has private mount and
 * network namespaces, then turns the child's exit status and printed text into a result for the
 * parent. An environment variable tells the two apart: the parent adds it for the exec, and the
 * child's main acts on it and keeps the outcome in two globals that later calls read. Bind mounts
 * are refused unless that entry succeeded. On top of this, numbered settings files are written and
 * bound over those in /etc.
 */
#include "Platform/TestSupport/OwnNamespaces.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "Platform/TestSupport/TestSupport.h"

extern char** environ;

namespace Orvena::Testing {
namespace {

constexpr const char* kAsked = "ORV_TEST_OWN_NAMESPACES";

// Set once by main, before any other thread: whether this is a child that asked, and why its
// namespaces could not be made (empty: they were).
bool g_child = false;
std::string g_failure;

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Returns an empty text on success, otherwise the first step that failed with its errno text,
// which ends up as the test's skip reason.
std::string EnterNamespaces() {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return Errno("cannot make private mount and network namespaces");
    // Mounts made here stay here, and the machine's never come in.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Errno("cannot make the mounts private");
    // A new network has its loopback down.
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return Errno("cannot open a socket in the new network");
    // Zeroed, so the name stays terminated after a copy of at most IFNAMSIZ - 1 characters.
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string failure;
    if (ioctl(probe, SIOCGIFFLAGS, &request) != 0) {
        // The errno text is taken here, before close below can change errno.
        failure = Errno("cannot read the loopback's flags");
    } else {
        // The flags are read first and written back with IFF_UP added, because SIOCSIFFLAGS
        // replaces the whole set.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (ioctl(probe, SIOCSIFFLAGS, &request) != 0) failure = Errno("cannot bring the loopback up");
    }
    close(probe);
    return failure;
}

// A file that cannot be opened reads as an empty text, the same as an empty file.
std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

void EnterOwnNamespacesIfAsked() {
    const char* asked = std::getenv(kAsked);
    if (asked == nullptr || *asked == '\0') return;
    // Set before the attempt, so a child whose namespaces failed still counts as the child and
    // reports a skip instead of forking again.
    g_child = true;
    g_failure = EnterNamespaces();
    // The test's own children are not asked again.
    unsetenv(kAsked);
}

bool InOwnNamespaces() { return g_child && g_failure.empty(); }

OwnNamespacesRun RunInOwnNamespaces() {
    OwnNamespacesRun run;
    if (g_child) {
        run.inChild = true;
        // The macro passes this to GTEST_SKIP, whose printed reason the parent picks out of the
        // output.
        if (!g_failure.empty()) run.skipped = "no namespaces of its own could be made here (" + g_failure + ")";
        return run;
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    TempDir folder;
    const std::filesystem::path output = folder.Path() / "output";
    // Everything the child needs is made before the fork: between fork and exec only calls that
    // are safe in a copy of a threaded process.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // argv points into these strings, so the vector must not change once the pointers are taken;
    // environment and envp below follow the same rule.
    std::vector<std::string> arguments = {self, filter, "--gtest_color=no"};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // An inherited entry is left out, so the one added after the loop is the one the child
        // finds.
        if (std::strncmp(*entry, kAsked, std::strlen(kAsked)) != 0) environment.emplace_back(*entry);
    }
    environment.push_back(std::string(kAsked) + "=1");
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // Close-on-exec drops this descriptor in the child, while the copies dup2 makes on 1 and 2
    // lack the flag and survive the exec.
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        ADD_FAILURE() << "cannot write the child's output: " << std::strerror(errno);
        return run;
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        // The child ends with the test program (its time limit kills only the parent).
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl took effect would send no signal, so a changed parent id
        // ends the child here.
        if (getppid() != parent) _exit(127);
        dup2(out, 1);
        dup2(out, 2);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and 127 is reported as a failure below.
        _exit(127);
    }
    close(out);
    if (child < 0) {
        ADD_FAILURE() << "cannot start the child: " << std::strerror(errno);
        return run;
    }
    int status = 0;
    // A signal handled in the parent can interrupt the wait, which is then simply taken up again.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string text = Read(output);
    std::printf("---- in namespaces of its own (child %d) ----\n%s---- end of the child's output ----\n",
                static_cast<int>(child), text.c_str());
    std::fflush(stdout);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the test failed in its child (" << (WIFEXITED(status) ? "exit " : "signal ")
                      << (WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status)) << "); its output is above";
        return run;
    }
    // Exit status 0 is not enough: gtest also exits with 0 when the test was skipped or the filter
    // matched nothing, so the count in the summary decides.
    if (text.find("[  PASSED  ] 1 test") != std::string::npos) return run;
    // Skipped: gtest writes "<file>:<line>: Skipped" and the reason on the lines after it.
    const std::size_t skipped = text.find(": Skipped\n");
    if (skipped != std::string::npos) {
        const std::size_t begin = skipped + std::strlen(": Skipped\n");
        // The reason runs up to the next line that starts with a bracket: "a.cpp:7: Skipped\nnot
        // root\n[  SKIPPED ]" gives "not root".
        const std::size_t end = text.find("\n[", begin);
        run.skipped = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        // An empty reason would look like a pass to the macro, which tests only whether this text
        // is empty.
        if (run.skipped.empty()) run.skipped = "skipped in its child";
        return run;
    }
    ADD_FAILURE() << "the child ran no test (its output is above)";
    return run;
}

std::string BindOver(const std::filesystem::path& ours, const std::filesystem::path& system) {
    if (!InOwnNamespaces()) return "not in namespaces of its own";
    if (mount(ours.c_str(), system.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return Errno(("cannot bind " + ours.string() + " over " + system.string()).c_str());
    }
    return {};
}

// The process id in the folder name keeps test processes running at the same time apart.
SystemFiles::SystemFiles() : _folder(std::filesystem::temp_directory_path() / ("orvena-system-files-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(_folder);
}

std::string SystemFiles::Use(const std::string& resolvConf, const std::string& extraHosts, const std::string& hostsLine,
                             bool withLocalhost) {
    // Counts up from 1, so the first call writes resolv.conf.1 and the second resolv.conf.2, and
    // files already bound are not rewritten.
    const std::string version = std::to_string(++_version);
    const auto conf = _folder / ("resolv.conf." + version);
    const auto hosts = _folder / ("hosts." + version);
    const auto nsswitch = _folder / ("nsswitch.conf." + version);
    WriteFile(conf, resolvConf);
    WriteFile(hosts, (withLocalhost ? "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n" : "") + extraHosts);
    // The system's own order for every other database (accounts, groups...), the hosts line ours.
    std::istringstream system(Read("/etc/nsswitch.conf"));
    std::string order;
    for (std::string line; std::getline(system, line);) {
        // Only a line that starts with "hosts:" is dropped. On a later call the file read is the
        // one bound before, so its old hosts line goes too and they do not pile up.
        if (line.rfind("hosts:", 0) != 0) order += line + "\n";
    }
    WriteFile(nsswitch, order + hostsLine + "\n");
    for (const auto& [ours, theirs] : {std::pair{conf, "/etc/resolv.conf"}, std::pair{hosts, "/etc/hosts"},
                                       std::pair{nsswitch, "/etc/nsswitch.conf"}}) {
        if (!std::filesystem::exists(theirs)) WriteFile(theirs, "");
        // Stops at the first bind that fails; those made before it stay in place.
        if (std::string failure = BindOver(ours, theirs); !failure.empty()) return failure;
    }
    return {};
}

}  // namespace Orvena::Testing
