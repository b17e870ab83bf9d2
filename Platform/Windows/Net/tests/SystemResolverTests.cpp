// The process's resolver finds each name as the system's resolver finds it: settings files the
// tests write, bound over the system's in namespaces of their own, name servers of their own on
// their loopback (silent, refusing, failing, dropping AAAA, TCP only, link-local), and beside
// each lookup getaddrinfo itself on the same files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Windows/Net/tests/SystemLookups.h"

namespace {

using namespace std::chrono_literals;
using Orvena::Testing::LookupOutcome;
using Orvena::Testing::OursFor;
using Orvena::Testing::SystemsFor;

struct Case {
    const char* what;
    std::string resolvConf;
    const char* name;
    // What the system finds (checked against getaddrinfo too): the first address; empty for a
    // name it does not find or finds at several addresses, "?" where glibc's versions differ.
    const char* first;
    // The longest the lookup may take on these settings (the system's time, and a margin).
    std::chrono::milliseconds atMost;
    std::string extraHosts = {};
    std::string hostsLine = "hosts: files dns";
    // Needs the link-local server.
    bool linkLocal = false;
};

// Each case: the name reached as getaddrinfo reaches it, at the same addresses in the same order,
// and no later than the system (give or take a retry) and the case's bound. The cases a copy of
// the system's rules got wrong come first.
TEST(SystemResolver, EachNameIsFoundAsTheSystemFindsIt) {
    ORV_IN_OWN_NAMESPACES();
    Orvena::Testing::OwnNameServers servers;
    ASSERT_EQ(servers.Missing(), "");
    const std::vector<Case> cases = {
        {"a search domain that times out, then the name as it is",
         "nameserver 127.0.0.1\nsearch silent.test\noptions ndots:5 timeout:1 attempts:1\n", "node.good.test", "127.0.0.41",
         3500ms},
        {"a search domain that times out, then the next (the system stops there)",
         "nameserver 127.0.0.1\nsearch silent.test good.test\noptions ndots:5 timeout:1 attempts:1\n", "node", "", 3500ms},
        {"a search domain answered REFUSED, then the name as it is",
         "nameserver 127.0.0.1\nsearch refused.test\noptions ndots:5\n", "node.good.test", "127.0.0.41", 1500ms},
        {"a search domain answered REFUSED, then the next (the system stops there)",
         "nameserver 127.0.0.1\nsearch refused.test good.test\n", "node", "", 1500ms},
        {"a search domain answered SERVFAIL, then the next", "nameserver 127.0.0.1\nsearch servfail.test good.test\n",
         "node", "127.0.0.41", 1500ms},
        {"a search domain answered SERVFAIL, then the name as it is",
         "nameserver 127.0.0.1\nsearch servfail.test\noptions ndots:5\n", "node.good.test", "127.0.0.41", 1500ms},
        {"every search domain fails, then the name as it is",
         "nameserver 127.0.0.1\nsearch servfail.test refused.test\noptions ndots:3\n", "node.good.test", "127.0.0.41",
         1500ms},
        {"a link-local server with its scope", "nameserver fe80::53%lo\n", "node.good.test", "127.0.0.41", 1500ms, {}, "hosts: files dns",
         true},
        {"indented nameserver lines (the system ignores them)",
         " nameserver 127.0.0.2\n\tnameserver 127.0.0.2\n  nameserver 127.0.0.2\nnameserver 127.0.0.1\n", "node.good.test",
         "127.0.0.41", 1500ms},
        {"a first server that answers REFUSED, then one that answers", "nameserver 127.0.0.3\nnameserver 127.0.0.1\n", "node.good.test",
         "127.0.0.41", 1500ms},
        {"a first server where nothing listens (refused), then one that answers",
         "nameserver 127.0.0.9\nnameserver 127.0.0.1\n", "node.good.test", "127.0.0.41", 1500ms},
        {"a first server that fails, then one that answers", "nameserver 127.0.0.4\nnameserver 127.0.0.1\n", "node.good.test",
         "127.0.0.41", 1500ms},
        {"AAAA dropped, timeout:1 attempts:1", "nameserver 127.0.0.5\noptions timeout:1 attempts:1\n", "node.resolver.test",
         "127.0.0.42", 3500ms},
        {"AAAA dropped, no-aaaa", "nameserver 127.0.0.5\noptions no-aaaa\n", "node.resolver.test", "127.0.0.42", 1500ms},
        {"AAAA dropped, options on two lines", "nameserver 127.0.0.5\noptions timeout:1\noptions attempts:1\n",
         "node.resolver.test", "127.0.0.42", 3500ms},
        {"TCP only, use-vc", "nameserver 127.0.0.6\noptions use-vc timeout:1 attempts:1\n", "node.resolver.test", "127.0.0.42",
         1500ms},
        {"TCP only, without use-vc", "nameserver 127.0.0.6\noptions timeout:1 attempts:1\n", "node.resolver.test", "", 3500ms},
        {"the name as it is never answered, then the search domain",
         "nameserver 127.0.0.1\nsearch good.test\noptions timeout:1 attempts:1\n", "node.silent.test", "", 3500ms},
        {"with a search domain first (ndots)", "nameserver 127.0.0.1\nsearch good.test\noptions ndots:2\n", "node.corp",
         "127.0.0.43", 1500ms},
        {"the first of two servers says no such name (domain line)",
         "domain search.test\nnameserver 127.0.0.7\nnameserver 127.0.0.5\noptions no-aaaa timeout:1 attempts:1\n",
         "node.resolver.test", "", 1500ms},
        {"the domain line's domain", "domain search.test\nnameserver 127.0.0.1\n", "node", "127.0.0.45", 1500ms},
        {"a name with several addresses (hosts file), in the system's order", "nameserver 127.0.0.1\n", "several.hosts.test",
         "", 1500ms, "127.0.0.51 several.hosts.test\n127.0.0.52 several.hosts.test\n::1 several.hosts.test\n"},
        {"the hosts file's name, any case, alias", "nameserver 127.0.0.1\n", "ALIAS.hosts.test", "", 1500ms,
         "127.0.0.10\tcanonical.hosts.test  alias.hosts.test # a comment\n"},
        {"a commented hosts line names nothing", "nameserver 127.0.0.1\n", "commented.hosts.test", "", 1500ms,
         "# 127.0.0.8 commented.hosts.test\nnot-an-address commented.hosts.test\n"},
        {"files first", "nameserver 127.0.0.1\n", "dns.both.test", "127.0.0.60", 1500ms, "127.0.0.60 dns.both.test\n"},
        {"the name servers first", "nameserver 127.0.0.1\n", "dns.both.test", "127.0.0.44", 1500ms,
         "127.0.0.60 dns.both.test\n", "hosts: dns files"},
        {"no blank after the colon", "nameserver 127.0.0.1\n", "dns.both.test", "127.0.0.44", 1500ms,
         "127.0.0.60 dns.both.test\n", "hosts:dns files"},
        {"the files alone", "nameserver 127.0.0.1\n", "node.good.test", "", 1500ms, {}, "hosts: files"},
        {"an address the system reads as one", "nameserver 127.0.0.2\n", "127.1", "127.0.0.1", 500ms},
        {"an unknown name", "nameserver 127.0.0.1\n", "unknown.good.test", "", 1500ms},
    };
    Orvena::Testing::SystemFiles files;
    std::string table = "\n| settings | ours | getaddrinfo |\n|---|---|---|\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.linkLocal && !servers.LinkLocal()) {
            table += std::string("| ") + c.what + " | not tried: no link-local address on this loopback | |\n";
            std::printf("skipped in this table: %s (the loopback takes no link-local address here)\n", c.what);
            continue;
        }
        ASSERT_EQ(files.Use(c.resolvConf, c.extraHosts, c.hostsLine), "");
        const LookupOutcome system = SystemsFor(c.name);
        const LookupOutcome ours = OursFor(c.name, Orvena::Testing::Scaled(60s));
        table += std::string("| ") + c.what + " | " + ours.Told() + " | " + system.Told() + " |\n";
        EXPECT_EQ(ours.found, system.found) << ours.Told() << " / the system's " << system.Told();
        EXPECT_EQ(ours.addresses, system.addresses);
        if (*c.first != '\0' && *c.first != '?') {
            EXPECT_TRUE(ours.found) << ours.Told();
            if (!ours.addresses.empty()) {
                EXPECT_EQ(ours.addresses.front(), c.first);
            }
        }
        EXPECT_LE(ours.took, Orvena::Testing::Scaled(c.atMost)) << "the system's resolver takes less with these settings";
        EXPECT_LE(ours.took, system.took + Orvena::Testing::Scaled(1100ms)) << "the system took " << system.took.count() << " ms";
    }
    std::printf("%s", table.c_str());
}

// A link-local name server named with its scope (`fe80::...%eth0`, as network managers write the
// router's server on IPv6 networks) is asked, as the system asks it: the name found at once.
TEST(SystemResolver, ALinkLocalNameServerWithItsScopeIsAsked) {
    ORV_IN_OWN_NAMESPACES();
    Orvena::Testing::OwnNameServers servers;
    ASSERT_EQ(servers.Missing(), "");
    if (!servers.LinkLocal()) GTEST_SKIP() << "the loopback of this network takes no link-local address here";
    Orvena::Testing::SystemFiles files;
    ASSERT_EQ(files.Use("nameserver fe80::53%lo\noptions timeout:1 attempts:1\n"), "");
    const LookupOutcome system = SystemsFor("node.good.test");
    const LookupOutcome ours = OursFor("node.good.test", Orvena::Testing::Scaled(10s));
    EXPECT_EQ(ours.addresses, std::vector<std::string>{"127.0.0.41"}) << ours.Told();
    EXPECT_EQ(ours.addresses, system.addresses) << system.Told();
    EXPECT_LT(ours.took, Orvena::Testing::Scaled(1s)) << "not a timeout";
}

// The name servers changed between two lookups (a new lease, a VPN): the second lookup asks the
// new ones, as the system's does.
TEST(SystemResolver, ServersChangedBetweenTwoLookupsAreAskedByTheSecond) {
    ORV_IN_OWN_NAMESPACES();
    Orvena::Testing::OwnNameServers servers;
    ASSERT_EQ(servers.Missing(), "");
    Orvena::Testing::SystemFiles files;
    ASSERT_EQ(files.Use("nameserver 127.0.0.7\noptions timeout:1 attempts:1\n"), "");
    EXPECT_FALSE(OursFor("node.resolver.test", Orvena::Testing::Scaled(10s)).found);
    ASSERT_EQ(files.Use("nameserver 127.0.0.5\noptions no-aaaa\n"), "");
    const LookupOutcome second = OursFor("node.resolver.test", Orvena::Testing::Scaled(10s));
    EXPECT_EQ(second.addresses, std::vector<std::string>{"127.0.0.42"}) << second.Told();
}

// An edit of the hosts file in place, the same size, is seen at the next lookup.
TEST(SystemResolver, AnEditOfTheHostsFileIsSeenAtTheNextLookup) {
    ORV_IN_OWN_NAMESPACES();
    Orvena::Testing::SystemFiles files;
    ASSERT_EQ(files.Use("nameserver 127.0.0.2\noptions timeout:1 attempts:1\n", "127.0.0.31 node.system.test\n"), "");
    EXPECT_EQ(OursFor("node.system.test", Orvena::Testing::Scaled(10s)).addresses, std::vector<std::string>{"127.0.0.31"});
    std::string hosts = Orvena::Testing::ReadFile("/etc/hosts");
    hosts.replace(hosts.find("127.0.0.31"), 10, "127.0.0.32");
    Orvena::Testing::WriteFile("/etc/hosts", hosts);
    EXPECT_EQ(OursFor("node.system.test", Orvena::Testing::Scaled(10s)).addresses, std::vector<std::string>{"127.0.0.32"});
}

// RES_OPTIONS in the environment overrides the file's options, as the system's resolver reads it:
// the file's 5 s and 2 attempts with the server that drops AAAA would take 10 s; with "no-aaaa"
// from the environment the name is found at once. The lookup runs in a program of its own (this
// test program run again for the test below alone, in the same namespaces, with the variable set).
TEST(SystemResolver, ResOptionsFromTheEnvironmentOverrideTheFilesOptions) {
    ORV_IN_OWN_NAMESPACES();
    Orvena::Testing::OwnNameServers servers;
    ASSERT_EQ(servers.Missing(), "");
    Orvena::Testing::SystemFiles files;
    ASSERT_EQ(files.Use("nameserver 127.0.0.5\noptions timeout:5 attempts:2\n"), "");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = "RES_OPTIONS='no-aaaa' ORV_TEST_LOOKUP_ALONE=1 '" + self +
                                "' --gtest_filter=SystemResolver.ALookupInAProgramOfItsOwn";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// Run by the test above in a program of its own; skipped otherwise.
TEST(SystemResolver, ALookupInAProgramOfItsOwn) {
    if (std::getenv("ORV_TEST_LOOKUP_ALONE") == nullptr) GTEST_SKIP() << "run by ResOptionsFromTheEnvironmentOverrideTheFilesOptions";
    const LookupOutcome found = OursFor("node.resolver.test", Orvena::Testing::Scaled(20s));
    EXPECT_EQ(found.addresses, std::vector<std::string>{"127.0.0.42"}) << found.Told();
    EXPECT_LE(found.took, Orvena::Testing::Scaled(900ms));
}

}  // namespace
