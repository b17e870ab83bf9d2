#pragma once
// A test run in a child process of its own with private mount and network namespaces, where it
// binds settings files of its own over the system's (/etc/resolv.conf, /etc/hosts,
// /etc/nsswitch.conf) and runs name servers of its own on the loopback of its network, port 53:
// the system's resolver (glibc's getaddrinfo, and so the agent's) then reads those files and asks
// those servers, and nothing of it reaches the machine's own files or network.
//
// A mount namespace a thread unshares is that thread's alone, so it is made as the child starts,
// before it has any other thread: the test program runs itself again for the one test
// (ORV_IN_OWN_NAMESPACES at the top of the test's body), and its main enters the namespaces
// before anything else (EnterOwnNamespacesIfAsked). The parent waits for the child and takes its
// outcome as the test's: passed, failed (with the child's output), or skipped with its reason.
// Where the namespaces cannot be made (not root, a kernel that refuses), the test is skipped in
// words.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace Orvena::Testing {

// Called by the tests' main before anything else: enters the namespaces a parent asked for.
void EnterOwnNamespacesIfAsked();

struct OwnNamespacesRun {
    // This is the child: the test goes on here.
    bool inChild = false;
    // The test is skipped, for this reason (in the parent: the child's).
    std::string skipped;
};
// In the parent: runs the current test in a child and relays its outcome (a failure is added to
// the test). In the child: says so, or why the namespaces could not be made.
OwnNamespacesRun RunInOwnNamespaces();

// Whether this process runs in namespaces of its own (made by EnterOwnNamespacesIfAsked).
bool InOwnNamespaces();

// Binds `ours` over `system` (a file that must exist) in this process's mount namespace; an
// empty text when it was bound, else why not. Only in own namespaces.
std::string BindOver(const std::filesystem::path& ours, const std::filesystem::path& system);

// The system's settings files, as a test writes them: each file given is written into a folder
// of the test's own and bound over the system's; one not given is left as it is, except the hosts
// file, which always names localhost (and nothing else the machine has), and the name service
// order, which is the system's file with its hosts line replaced by `hostsLine`.
class SystemFiles {
public:
    SystemFiles();
    // Each call writes new files (new inodes), so the system's resolver sees the change as it
    // would an edit.
    // `withLocalhost` false: the hosts file is `extraHosts` alone.
    std::string Use(const std::string& resolvConf, const std::string& extraHosts = {},
                    const std::string& hostsLine = "hosts: files dns", bool withLocalhost = true);

private:
    std::filesystem::path _folder;
    int _version = 0;
};

}  // namespace Orvena::Testing

// At the top of a test's body: the rest of the body runs in a child with namespaces of its own.
#define ORV_IN_OWN_NAMESPACES()                                                  \
    do {                                                                         \
        const ::Orvena::Testing::OwnNamespacesRun ownRun_ =                      \
            ::Orvena::Testing::RunInOwnNamespaces();                             \
        if (!ownRun_.skipped.empty()) GTEST_SKIP() << ownRun_.skipped;           \
        if (!ownRun_.inChild) return;                                            \
    } while (false)
