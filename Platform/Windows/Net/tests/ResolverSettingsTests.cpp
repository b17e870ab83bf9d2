// The resolver read as the system's resolver reads its settings: resolv.conf and nsswitch.conf
// files the tests write, name servers of the tests' own on loopback port 53 (one that drops AAAA
// questions, one over TCP only, one silent for a name as it is), and beside each lookup the
// system's own getaddrinfo given the same files in a private mount namespace.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/TestSupport/NameServers/TestNameServers.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Net/NameResolver.h"

namespace {

using namespace std::chrono_literals;
using Orvena::Testing::LoopbackNameServer;
using Platform::NameResolver;
using Platform::ResolvedName;
using Clock = std::chrono::steady_clock;

// A loopback address of this process's own (name servers listen on port 53, as resolv.conf names
// no port): 127.53.X.n, X from the process id.
std::string OwnLoopback(int n) {
    return "127.53." + std::to_string(getpid() % 250 + 1) + "." + std::to_string(n);
}

// Answers from `table` (see AnswerFrom), except what `drop` says is left unanswered.
LoopbackNameServer::Serve Dropping(std::function<bool(const Orvena::Testing::NameQuery&)> drop,
                                   std::map<std::string, std::string> table) {
    auto answer = Orvena::Testing::AnswerFrom(std::move(table));
    return [drop = std::move(drop), answer](const unsigned char* data, std::size_t size) {
        const auto query = Orvena::Testing::ReadNameQuery(data, size);
        if (!query || drop(*query)) return std::vector<unsigned char>();
        return answer(data, size);
    };
}

struct Lookup {
    bool found = false;
    std::string address;
    std::chrono::milliseconds took{0};
};

Lookup OurLookup(const std::string& name) {
    const auto begin = Clock::now();
    const ResolvedName result = NameResolver::Resolve(name, begin + Orvena::Testing::Scaled(60s));
    Lookup lookup;
    lookup.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    lookup.found = result.status == ResolvedName::Status::Found;
    if (lookup.found) lookup.address = result.addresses.front();
    return lookup;
}

// The system's getaddrinfo for `name` (any family), in a child whose private mount namespace has
// `resolvConf` over /etc/resolv.conf; empty when the namespace cannot be made here.
std::optional<Lookup> SystemLookup(const std::string& name, const std::filesystem::path& resolvConf) {
    int out[2];
    if (pipe(out) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        char line[128] = "unshare";
        if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0) {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            const auto begin = Clock::now();
            const int status = getaddrinfo(name.c_str(), nullptr, &hints, &found);
            const long long took =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
            char address[INET6_ADDRSTRLEN] = "-";
            if (status == 0 && found->ai_family == AF_INET) {
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, address, sizeof address);
            }
            std::snprintf(line, sizeof line, "%d %lld %s", status == 0 ? 1 : 0, took, address);
        }
        (void)!write(out[1], line, std::strlen(line));
        _exit(0);
    }
    close(out[1]);
    std::string text;
    char buffer[128];
    for (ssize_t size; (size = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(size));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (text.empty() || text == "unshare") return std::nullopt;
    Lookup lookup;
    int found = 0;
    long long took = 0;
    char address[INET6_ADDRSTRLEN] = {};
    if (std::sscanf(text.c_str(), "%d %lld %45s", &found, &took, address) != 3) return std::nullopt;
    lookup.found = found == 1;
    lookup.address = lookup.found ? address : "";
    lookup.took = std::chrono::milliseconds(took);
    return lookup;
}

class ResolverSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto* server : {&_dropsAaaa, &_tcpOnly, &_silentAsIs, &_knowsNothing}) {
            if (server->Address().empty()) GTEST_SKIP() << "no name server could listen on a loopback port 53 here";
        }
        _conf = _folder.Path() / "resolv.conf";
        _switch = _folder.Path() / "nsswitch.conf";
        Orvena::Testing::WriteFile(_switch, "hosts: files dns\n");
        NameResolver::SetNameServersForTests("");
    }
    void TearDown() override { NameResolver::SetSystemFilesForTests({}, {}); }

    void UseSettings(const std::string& text) {
        Orvena::Testing::WriteFile(_conf, text);
        NameResolver::SetSystemFilesForTests(_conf, _switch);
    }

    static bool IsAaaa(const Orvena::Testing::NameQuery& query) { return query.type == 28; }

    Orvena::Testing::TempDir _folder;
    std::filesystem::path _conf;
    std::filesystem::path _switch;
    // Answers A questions, never AAAA ones (a middlebox fault the system's `no-aaaa` is for).
    LoopbackNameServer _dropsAaaa{Dropping(IsAaaa, {{"node.resolver.test", "127.0.0.41"}}), OwnLoopback(1).c_str(), 53};
    // Answers over TCP alone.
    LoopbackNameServer _tcpOnly{Orvena::Testing::AnswerFrom({{"node.resolver.test", "127.0.0.42"}}), OwnLoopback(2).c_str(),
                                53, LoopbackNameServer::Transport::Tcp};
    // Never answers the name as it is asked first; answers it with the search domain.
    LoopbackNameServer _silentAsIs{
        Dropping([](const auto& query) { return query.name == "node.corp"; }, {{"node.corp.search.test", "127.0.0.43"}}),
        OwnLoopback(3).c_str(), 53};
    // Knows no name.
    LoopbackNameServer _knowsNothing{Orvena::Testing::AnswerFrom({}), OwnLoopback(4).c_str(), 53};
};

// Each option the system's resolver reads changes the lookup as it changes the system's: what is
// asked, over which transport and for how long. Beside each, getaddrinfo with the same file.
TEST_F(ResolverSettingsTest, EachOptionChangesTheLookupAsItChangesTheSystems) {
    struct Case {
        const char* what;
        std::string settings;
        const char* name;
        const char* address;
        // The longest the lookup may take (the system's time with these settings, and a margin).
        std::chrono::milliseconds atMost;
    };
    const std::vector<Case> cases = {
        {"AAAA dropped, timeout:1 attempts:1", "nameserver " + OwnLoopback(1) + "\noptions timeout:1 attempts:1\n",
         "node.resolver.test", "127.0.0.41", 3500ms},
        {"AAAA dropped, no-aaaa", "nameserver " + OwnLoopback(1) + "\noptions no-aaaa\n", "node.resolver.test", "127.0.0.41",
         900ms},
        {"AAAA dropped, options on two lines", "nameserver " + OwnLoopback(1) + "\noptions timeout:1\noptions attempts:1\n",
         "node.resolver.test", "127.0.0.41", 3500ms},
        {"TCP only, use-vc", "nameserver " + OwnLoopback(2) + "\noptions use-vc timeout:1 attempts:1\n", "node.resolver.test",
         "127.0.0.42", 900ms},
        {"the name as it is never answered, then the search domain",
         "nameserver " + OwnLoopback(3) + "\nsearch search.test\noptions timeout:1 attempts:1\n", "node.corp", "127.0.0.43",
         3500ms},
        {"the first of two servers says no such name (domain line)",
         "domain search.test\nnameserver " + OwnLoopback(4) + "\nnameserver " + OwnLoopback(1) +
             "\noptions no-aaaa timeout:1 attempts:1\n",
         "node.resolver.test", "", 900ms},
    };
    std::string table = "\n| settings | our lookup | getaddrinfo |\n|---|---|---|\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UseSettings(c.settings);
        const Lookup ours = OurLookup(c.name);
        const std::optional<Lookup> system = SystemLookup(c.name, _conf);
        const auto told = [](const Lookup& lookup) {
            return (lookup.found ? lookup.address : std::string("not found")) + " in " + std::to_string(lookup.took.count()) + " ms";
        };
        table += std::string("| ") + c.what + " | " + told(ours) + " | " + (system ? told(*system) : "not compared") + " |\n";
        EXPECT_EQ(ours.found, *c.address != '\0') << told(ours);
        if (*c.address != '\0') {
            EXPECT_EQ(ours.address, c.address);
        }
        EXPECT_LE(ours.took, Orvena::Testing::Scaled(c.atMost)) << "the system's resolver takes less with these settings";
        if (system) {
            EXPECT_EQ(ours.found, system->found);
            // As long as the system's lookup, give or take a retry.
            EXPECT_LE(ours.took, system->took + Orvena::Testing::Scaled(std::chrono::milliseconds(1100)));
        }
    }
    if (!SystemLookup("localhost", "/etc/resolv.conf")) {
        std::printf("getaddrinfo not compared: a private mount namespace cannot be made here\n");
    }
    std::printf("%s", table.c_str());
}

// Without use-vc the TCP-only server is never reached over UDP: the option decides the transport.
TEST_F(ResolverSettingsTest, WithoutUseVcATcpOnlyServerIsNotReached) {
    UseSettings("nameserver " + OwnLoopback(2) + "\noptions timeout:1 attempts:1\n");
    EXPECT_FALSE(OurLookup("node.resolver.test").found);
    UseSettings("nameserver " + OwnLoopback(2) + "\noptions timeout:1 attempts:1 use-vc\n");
    EXPECT_EQ(OurLookup("node.resolver.test").address, "127.0.0.42");
}

// The name servers changed between two lookups of one resolver (a new lease, a VPN): the second
// lookup asks the new ones and finds the name. The file is only rewritten, never set again.
TEST_F(ResolverSettingsTest, ServersChangedBetweenTwoLookupsAreAskedByTheSecond) {
    UseSettings("nameserver " + OwnLoopback(4) + "\noptions timeout:1 attempts:1\n");
    EXPECT_FALSE(OurLookup("node.resolver.test").found);
    const int before = _dropsAaaa.Queries();
    Orvena::Testing::WriteFile(_conf, "nameserver " + OwnLoopback(1) + "\noptions no-aaaa\n");
    const Lookup second = OurLookup("node.resolver.test");
    EXPECT_TRUE(second.found);
    EXPECT_EQ(second.address, "127.0.0.41");
    EXPECT_GT(_dropsAaaa.Queries(), before);
}

// A lookup under way when the settings change finishes on what it started with.
TEST_F(ResolverSettingsTest, ALookupUnderWayFinishesOnTheServersItStartedWith) {
    UseSettings("nameserver " + OwnLoopback(3) + "\nsearch search.test\noptions timeout:1 attempts:1\n");
    const auto lookup = NameResolver::Start("node.corp");
    ASSERT_TRUE(Orvena::Testing::Eventually([&] { return _silentAsIs.Queries() > 0; }));
    Orvena::Testing::WriteFile(_conf, "nameserver " + OwnLoopback(4) + "\n");
    EXPECT_FALSE(OurLookup("node.corp").found);
    ASSERT_TRUE(lookup->WaitUntil(Clock::now() + Orvena::Testing::Scaled(10s)));
    EXPECT_EQ(lookup->Result().addresses, std::vector<std::string>{"127.0.0.43"});
}

// RES_OPTIONS from the environment overrides the file's options (the resolver reads it when it
// starts, so the lookup runs in a program of its own: this test program, run again for the test
// below alone, with the variable set): the file's 5 s and 2 attempts with the server that drops
// AAAA would take 10 s; with "no-aaaa" from the environment the name is found at once.
TEST_F(ResolverSettingsTest, ResOptionsFromTheEnvironmentOverrideTheFilesOptions) {
    UseSettings("nameserver " + OwnLoopback(1) + "\noptions timeout:5 attempts:2\n");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = "RES_OPTIONS='no-aaaa' ORV_TEST_RESOLV_CONF='" + _conf.string() + "' '" + self +
                                "' --gtest_filter=ResolverSettingsTest.ALookupInAProgramOfItsOwn >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// Run by the test above in a program of its own; skipped otherwise.
TEST_F(ResolverSettingsTest, ALookupInAProgramOfItsOwn) {
    const char* conf = std::getenv("ORV_TEST_RESOLV_CONF");
    if (conf == nullptr) GTEST_SKIP() << "run by ResOptionsFromTheEnvironmentOverrideTheFilesOptions";
    NameResolver::SetSystemFilesForTests(conf, _switch);
    const Lookup found = OurLookup("node.resolver.test");
    EXPECT_EQ(found.address, "127.0.0.41");
    EXPECT_LE(found.took, Orvena::Testing::Scaled(900ms));
}

}  // namespace
