// The process's resolver against name servers of the test's own on loopback: one that never
// answers, one that answers from a table, and a hosts file the test writes.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

#include "Platform/TestSupport/NameServers/TestNameServers.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Net/NameResolver.h"

namespace {

using namespace std::chrono_literals;
using Platform::NameResolver;
using Platform::ResolvedName;
using Orvena::Testing::LoopbackNameServer;

int ProcessThreads() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

class NameResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        _hosts = _folder.Path() / "hosts";
        Orvena::Testing::WriteFile(_hosts,
                                   "127.0.0.7 node.hosts.test\n::1 six.hosts.test\n# 127.0.0.8 commented.hosts.test\n"
                                   "127.0.0.10\tcanonical.hosts.test  alias.hosts.test # a comment\n"
                                   "127.0.0.11 both.hosts.test\n::1 both.hosts.test\nnot-an-address node.dns.test\n");
    }
    void TearDown() override {
        NameResolver::SetNameServersForTests("");
        NameResolver::SetLookupBoundForTests({});
    }

    // `count` lookups of names the silent server never answers, each asked of it.
    std::vector<std::unique_ptr<Platform::NameResolution>> Hanging(int count) {
        const int before = _silent.Queries();
        std::vector<std::unique_ptr<Platform::NameResolution>> lookups;
        for (int i = 0; i < count; ++i) lookups.push_back(NameResolver::Start("n" + std::to_string(i) + ".silent.test"));
        // Each lookup asks for both address families.
        EXPECT_TRUE(Orvena::Testing::Eventually([&] { return _silent.Queries() >= before + count; }));
        for (const auto& lookup : lookups) EXPECT_FALSE(lookup->Ended());
        return lookups;
    }

    Orvena::Testing::TempDir _folder;
    std::filesystem::path _hosts;
    LoopbackNameServer _silent{[](const unsigned char*, std::size_t) { return std::vector<unsigned char>(); }};
    LoopbackNameServer _answering{Orvena::Testing::AnswerFrom({{"node.dns.test", "127.0.0.9"}})};
};

// 64 lookups that their name server never answers hold nothing a name that resolves needs: a
// name in the hosts file, and one a server answers, are found at once beside them.
TEST_F(NameResolverTest, SilentLookupsHoldNothingANameThatResolvesNeeds) {
    NameResolver::SetNameServersForTests(_silent.Address(), _hosts);
    const auto hanging = Hanging(64);

    const auto fromHosts = NameResolver::Start("node.hosts.test");
    ASSERT_TRUE(fromHosts->WaitUntil(std::chrono::steady_clock::now() + Orvena::Testing::Scaled(2s)));
    EXPECT_EQ(fromHosts->Result().status, ResolvedName::Status::Found);
    EXPECT_EQ(fromHosts->Result().addresses, std::vector<std::string>{"127.0.0.7"});

    NameResolver::SetNameServersForTests(_answering.Address(), _hosts);
    const ResolvedName fromServer =
        NameResolver::Resolve("node.dns.test", std::chrono::steady_clock::now() + Orvena::Testing::Scaled(2s));
    EXPECT_EQ(fromServer.status, ResolvedName::Status::Found);
    EXPECT_EQ(fromServer.addresses, std::vector<std::string>{"127.0.0.9"});

    for (const auto& lookup : hanging) EXPECT_FALSE(lookup->Ended()) << "the silent server still holds them";
    EXPECT_GE(NameResolver::LookupsUnderWay(), 64);
}

// A lookup left by its waiter (its deadline, the stop) is cancelled at once: the resolver drives
// none of them any more, and the process has no more threads than before, however many there were.
TEST_F(NameResolverTest, LeftLookupsEndAtOnceAndHoldNoThread) {
    NameResolver::SetNameServersForTests(_silent.Address(), _hosts);
    // The resolver's own thread, started by the first lookup of the process, is there before.
    (void)NameResolver::Resolve("node.hosts.test", std::chrono::steady_clock::now() + Orvena::Testing::Scaled(2s));
    const int threads = ProcessThreads();
    for (int round = 0; round < 3; ++round) {
        auto hanging = Hanging(64);
        EXPECT_EQ(ProcessThreads(), threads) << "no thread per lookup";
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_FALSE(hanging.front()->WaitUntil(begin + 50ms));
        hanging.clear();
        EXPECT_TRUE(Orvena::Testing::Eventually([] { return NameResolver::LookupsUnderWay() == 0; }));
    }
    EXPECT_EQ(ProcessThreads(), threads);
}

// A stop requested while a lookup waits ends the wait at once, without its result.
TEST_F(NameResolverTest, TheStopEndsAWaitAtOnce) {
    NameResolver::SetNameServersForTests(_silent.Address());
    std::stop_source stop;
    std::thread stopper;
    const auto begin = std::chrono::steady_clock::now();
    const int before = _silent.Queries();
    stopper = std::thread([&] {
        Orvena::Testing::Eventually([&] { return _silent.Queries() > before; });
        stop.request_stop();
    });
    const ResolvedName result = NameResolver::Resolve("stop.silent.test", begin + 10min, stop.get_token());
    stopper.join();
    EXPECT_EQ(result.status, ResolvedName::Status::Pending);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, Orvena::Testing::Scaled(10s));
}

// What the answers say, as the lookup's end tells it.
TEST_F(NameResolverTest, EachAnswerEndsTheLookupAsItSays) {
    NameResolver::SetNameServersForTests(_answering.Address(), _hosts);
    struct Case {
        const char* name;
        ResolvedName::Status status;
        std::vector<std::string> addresses;
    };
    const std::vector<Case> cases = {
        {"node.dns.test", ResolvedName::Status::Found, {"127.0.0.9"}},
        {"NODE.DNS.TEST", ResolvedName::Status::Found, {"127.0.0.9"}},
        {"node.hosts.test", ResolvedName::Status::Found, {"127.0.0.7"}},
        {"six.hosts.test", ResolvedName::Status::Found, {"::1"}},
        {"NODE.HOSTS.TEST", ResolvedName::Status::Found, {"127.0.0.7"}},
        {"alias.hosts.test", ResolvedName::Status::Found, {"127.0.0.10"}},
        {"both.hosts.test", ResolvedName::Status::Found, {"127.0.0.11", "::1"}},
        // Neither a commented line nor a line whose first word is no address names anything.
        {"commented.hosts.test", ResolvedName::Status::NotFound, {}},
        {"192.0.2.4", ResolvedName::Status::Found, {"192.0.2.4"}},
        {"2001:db8::4", ResolvedName::Status::Found, {"2001:db8::4"}},
        {"unknown.dns.test", ResolvedName::Status::NotFound, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ResolvedName result = NameResolver::Resolve(c.name, std::chrono::steady_clock::now() + Orvena::Testing::Scaled(5s));
        EXPECT_EQ(result.status, c.status) << result.reason;
        EXPECT_EQ(result.addresses, c.addresses);
        EXPECT_EQ(result.reason.empty(), c.status == ResolvedName::Status::Found) << result.reason;
    }
}

// A lookup given a bound of the resolver's (a caller with no deadline of its own) ends at it when
// its name servers never answer, its end told as for any other; one that is answered is not cut.
TEST_F(NameResolverTest, ABoundEndsALookupItsServersNeverAnswer) {
    NameResolver::SetNameServersForTests(_silent.Address(), _hosts);
    std::atomic<int> ends{0};
    const auto bounded = NameResolver::Start("bounded.silent.test", [&] { ++ends; }, 100ms);
    ASSERT_TRUE(bounded->WaitUntil(std::chrono::steady_clock::now() + Orvena::Testing::Scaled(10s)));
    EXPECT_EQ(bounded->Result().status, ResolvedName::Status::Failed);
    EXPECT_EQ(bounded->Result().reason, "the name was not resolved within 100 ms");
    EXPECT_EQ(ends.load(), 1);
    EXPECT_TRUE(Orvena::Testing::Eventually([] { return NameResolver::LookupsUnderWay() == 0; }));

    NameResolver::SetNameServersForTests(_answering.Address(), _hosts);
    const auto answered = NameResolver::Start("node.dns.test", {}, 60s);
    ASSERT_TRUE(answered->WaitUntil(std::chrono::steady_clock::now() + Orvena::Testing::Scaled(5s)));
    EXPECT_EQ(answered->Result().status, ResolvedName::Status::Found) << answered->Result().reason;

    EXPECT_EQ(NameResolver::LookupBound(), std::chrono::milliseconds(NameResolver::kLookupBound));
    NameResolver::SetLookupBoundForTests(250ms);
    EXPECT_EQ(NameResolver::LookupBound(), 250ms);
}

// The process's environment is another thread's to read at any moment (a child's start, a proxy
// setting): no lookup writes it, whatever hosts file and name servers it is given.
TEST_F(NameResolverTest, LookupsNeverWriteTheEnvironment) {
    std::vector<std::string> before;
    for (char** entry = environ; *entry != nullptr; ++entry) before.emplace_back(*entry);
    char** const table = environ;

    NameResolver::SetNameServersForTests(_answering.Address(), _hosts);
    EXPECT_EQ(NameResolver::Resolve("node.hosts.test", std::chrono::steady_clock::now() + Orvena::Testing::Scaled(5s)).status,
              ResolvedName::Status::Found);
    EXPECT_EQ(NameResolver::Resolve("node.dns.test", std::chrono::steady_clock::now() + Orvena::Testing::Scaled(5s)).status,
              ResolvedName::Status::Found);
    NameResolver::SetNameServersForTests(_silent.Address(), _hosts);
    Hanging(4).clear();
    EXPECT_TRUE(Orvena::Testing::Eventually([] { return NameResolver::LookupsUnderWay() == 0; }));

    std::vector<std::string> after;
    for (char** entry = environ; *entry != nullptr; ++entry) after.emplace_back(*entry);
    EXPECT_EQ(environ, table);
    EXPECT_EQ(after, before);
}

// The hosts file set for tests is read once for each change of the settings: rewritten behind
// the resolver's back it still answers as read; set again, it answers as it is now.
TEST_F(NameResolverTest, TheHostsFileIsReadOnceForEachChangeOfTheSettings) {
    const auto resolve = [](const char* name) {
        return NameResolver::Resolve(name, std::chrono::steady_clock::now() + Orvena::Testing::Scaled(5s));
    };
    NameResolver::SetNameServersForTests(_answering.Address(), _hosts);
    EXPECT_EQ(resolve("node.hosts.test").addresses, std::vector<std::string>{"127.0.0.7"});

    Orvena::Testing::WriteFile(_hosts, "127.0.0.20 node.hosts.test\n127.0.0.21 added.hosts.test\n");
    EXPECT_EQ(resolve("node.hosts.test").addresses, std::vector<std::string>{"127.0.0.7"});
    EXPECT_EQ(resolve("added.hosts.test").status, ResolvedName::Status::NotFound);

    NameResolver::SetNameServersForTests(_answering.Address(), _hosts);
    EXPECT_EQ(resolve("node.hosts.test").addresses, std::vector<std::string>{"127.0.0.20"});
    EXPECT_EQ(resolve("added.hosts.test").addresses, std::vector<std::string>{"127.0.0.21"});
    EXPECT_EQ(resolve("alias.hosts.test").status, ResolvedName::Status::NotFound);
}

// The system's hosts file (here the one the library is pointed at, as it reads CARES_HOSTS) is
// read again whenever it changed: an edit of the same size within the same second as the one
// before, a file settled for seconds whose answers are kept, one replaced by another, one removed.
TEST_F(NameResolverTest, AnEditOfTheSystemsHostsFileIsSeenAtTheNextLookup) {
    const auto system = _folder.Path() / "system-hosts";
    const auto resolve = [](const char* name) {
        return NameResolver::Resolve(name, std::chrono::steady_clock::now() + Orvena::Testing::Scaled(5s));
    };
    const auto addresses = [&](const char* name) { return resolve(name).addresses; };
    using Addresses = std::vector<std::string>;
    Orvena::Testing::WriteFile(system, "127.0.0.31 node.system.test\n");
    // Set while no lookup is under way; the channels made at the next start read it.
    ASSERT_EQ(setenv("CARES_HOSTS", system.c_str(), 1), 0);
    NameResolver::SetNameServersForTests(_answering.Address());

    EXPECT_EQ(addresses("node.system.test"), Addresses{"127.0.0.31"});
    Orvena::Testing::WriteFile(system, "127.0.0.32 node.system.test\n");
    EXPECT_EQ(addresses("node.system.test"), Addresses{"127.0.0.32"});
    Orvena::Testing::WriteFile(system, "127.0.0.33 node.system.test\n127.0.0.37 spare.system.test\n");
    EXPECT_EQ(addresses("node.system.test"), Addresses{"127.0.0.33"});

    // Settled (unchanged for 2 s, counted in whole seconds): asked twice, its answer kept, and
    // found again with no descriptor to open the file with; a read that fails so is not kept as
    // the file's word.
    std::this_thread::sleep_for(2s + 1100ms);
    EXPECT_EQ(addresses("node.system.test"), Addresses{"127.0.0.33"});
    EXPECT_EQ(addresses("node.system.test"), Addresses{"127.0.0.33"});
    rlimit descriptors{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &descriptors), 0);
    rlimit none = descriptors;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    const ResolvedName withoutDescriptors = resolve("spare.system.test");
    // The kept answer needs no read: found without a descriptor.
    const ResolvedName keptWithoutDescriptors = resolve("node.system.test");
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &descriptors), 0);
    EXPECT_NE(withoutDescriptors.status, ResolvedName::Status::Found);
    EXPECT_EQ(keptWithoutDescriptors.addresses, Addresses{"127.0.0.33"});
    EXPECT_EQ(addresses("spare.system.test"), Addresses{"127.0.0.37"});

    // Edited in place, the same size.
    Orvena::Testing::WriteFile(system, "127.0.0.34 node.system.test\n127.0.0.37 spare.system.test\n");
    EXPECT_EQ(addresses("node.system.test"), Addresses{"127.0.0.34"});

    const auto replacement = _folder.Path() / "replacement";
    Orvena::Testing::WriteFile(replacement, "127.0.0.35 node.system.test\n127.0.0.36 other.system.test\n");
    std::filesystem::rename(replacement, system);
    EXPECT_EQ(addresses("node.system.test"), Addresses{"127.0.0.35"});
    EXPECT_EQ(addresses("other.system.test"), Addresses{"127.0.0.36"});

    std::filesystem::remove(system);
    EXPECT_EQ(resolve("node.system.test").status, ResolvedName::Status::NotFound);

    NameResolver::SetNameServersForTests("");
    ASSERT_EQ(unsetenv("CARES_HOSTS"), 0);
}

// An answer at hand at once (a name of the tests' hosts file or of the system's, asked first by
// this system, an address) ends the lookup on its caller's thread, before Start returns: no
// hand-over to the resolver thread and back. A name the hosts file lacks goes on to the name
// servers, which the resolver thread waits for.
TEST_F(NameResolverTest, AnAnswerAtHandEndsTheLookupOnItsCallersThread) {
    struct Case {
        const char* name;
        bool testsHostsFile;
        bool atOnce;
        const char* address;
    };
    const std::vector<Case> cases = {
        {"node.hosts.test", true, true, "127.0.0.7"},
        {"localhost", false, true, "127.0.0.1"},
        {"192.0.2.4", false, true, "192.0.2.4"},
        {"node.dns.test", false, false, "127.0.0.9"},
        {"node.dns.test", true, false, "127.0.0.9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.testsHostsFile ? " (the tests' hosts file)" : " (the system's)"));
        NameResolver::SetNameServersForTests(_answering.Address(), c.testsHostsFile ? _hosts : std::filesystem::path());
        std::atomic<bool> endedHere{false};
        std::atomic<int> ends{0};
        const auto caller = std::this_thread::get_id();
        const auto lookup = NameResolver::Start(c.name, [&] {
            endedHere = std::this_thread::get_id() == caller;
            ++ends;
        });
        // A server's answer may come at any moment after the start: only an end at once is told here.
        if (c.atOnce) {
            EXPECT_TRUE(lookup->Ended());
        }
        ASSERT_TRUE(lookup->WaitUntil(std::chrono::steady_clock::now() + Orvena::Testing::Scaled(5s)));
        EXPECT_EQ(lookup->Result().status, ResolvedName::Status::Found) << lookup->Result().reason;
        ASSERT_FALSE(lookup->Result().addresses.empty());
        if (std::string_view(c.name) == "localhost") {
            // The system's hosts file may give its loopback name an IPv6 address too, and sorted
            // by preference that one comes first.
            const auto& found = lookup->Result().addresses;
            EXPECT_TRUE(std::find(found.begin(), found.end(), c.address) != found.end() ||
                        std::find(found.begin(), found.end(), "::1") != found.end())
                << found.front();
        } else {
            EXPECT_EQ(lookup->Result().addresses.front(), c.address);
        }
        EXPECT_EQ(endedHere.load(), c.atOnce);
        EXPECT_EQ(ends.load(), 1);
    }
}

// Names of the system's hosts file looked up from several threads at once, while the settings
// change under them (each change makes the channels anew): every lookup ends at once, found, on
// the channel it started with.
TEST_F(NameResolverTest, HostsFileLookupsFromSeveralThreadsEndAtOnceWhileTheSettingsChange) {
    std::atomic<bool> changing{true};
    std::atomic<int> notAtOnce{0};
    std::atomic<int> notFound{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < 4; ++t) {
        askers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const auto lookup = NameResolver::Start("localhost");
                if (!lookup->Ended()) ++notAtOnce;
                lookup->WaitUntil(std::chrono::steady_clock::now() + Orvena::Testing::Scaled(5s));
                if (lookup->Result().status != ResolvedName::Status::Found) ++notFound;
            }
        });
    }
    std::thread changer([&] {
        for (int i = 0; changing; ++i) {
            NameResolver::SetNameServersForTests(i % 2 == 0 ? _answering.Address() : "");
            std::this_thread::sleep_for(200us);
        }
    });
    for (auto& asker : askers) asker.join();
    changing = false;
    changer.join();
    EXPECT_EQ(notAtOnce.load(), 0);
    EXPECT_EQ(notFound.load(), 0);
}

// The entry that hands libcurl the addresses found: IPv6 addresses in brackets, all in order.
TEST(CurlResolveEntryTest, NamesEveryAddressForTheHostAndPort) {
    struct Case {
        std::vector<std::string> addresses;
        const char* entry;
    };
    const std::vector<Case> cases = {
        {{"127.0.0.9"}, "node.test:8443:127.0.0.9"},
        {{"::1"}, "node.test:8443:[::1]"},
        {{"127.0.0.9", "2001:db8::4"}, "node.test:8443:127.0.0.9,[2001:db8::4]"},
    };
    for (const auto& c : cases) EXPECT_EQ(Platform::CurlResolveEntry("node.test", 8443, c.addresses), c.entry);
}

}  // namespace
