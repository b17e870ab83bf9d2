// The process's resolver's own work around the system's lookups: its bounded set of threads, one
// lookup shared by the callers of a name, callers that leave at their deadline or the stop, the
// bound of a caller without a deadline, the process's exit while a lookup runs. Each test runs in
// namespaces of its own, with name servers of its own (SystemLookups.h).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Windows/Net/tests/SystemLookups.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Orvena::Testing::Scaled;
using Platform::NameResolver;
using Platform::ResolvedName;
using Clock = std::chrono::steady_clock;

int ProcessThreads() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Settings with which a silent server holds each lookup one second (A and AAAA asked together).
const char* const kSilentForASecond = "nameserver 127.0.0.2\noptions timeout:1 attempts:1\n";

// The resolver's notices, captured for the test's life.
class CapturedNotices {
public:
    CapturedNotices() {
        NameResolver::SetNoticeSink([this](const std::string& line) {
            std::lock_guard lock(_mutex);
            _lines.push_back(line);
        });
    }
    ~CapturedNotices() { NameResolver::SetNoticeSink({}); }
    std::vector<std::string> Lines() {
        std::lock_guard lock(_mutex);
        return _lines;
    }

private:
    std::mutex _mutex;
    std::vector<std::string> _lines;
};

// 64 lookups of names a silent server never answers fill the set: no more threads than the set
// holds, the full set said once in words. Left, the 64 end at once, and a name of the hosts file
// then waits only for the system's settings to end one silent lookup already begun (1 s here).
TEST(NameResolver, SixtyFourSilentLookupsFillTheSetWhichIsSaidOnce) {
    ORV_IN_OWN_NAMESPACES();
    Orvena::Testing::OwnNameServers servers;
    ASSERT_EQ(servers.Missing(), "");
    Orvena::Testing::SystemFiles files;
    ASSERT_EQ(files.Use(kSilentForASecond, "127.0.0.7 node.hosts.test\n"), "");
    CapturedNotices notices;
    const int threadsBefore = ProcessThreads();
    std::vector<std::unique_ptr<Platform::NameResolution>> silent;
    for (int i = 0; i < 64; ++i) silent.push_back(NameResolver::Start("n" + std::to_string(i) + ".silent.test"));
    EXPECT_TRUE(Orvena::Testing::Eventually([&] { return servers.SilentQueries() >= NameResolver::kThreads; }));
    EXPECT_EQ(NameResolver::LookupsUnderWay(), 64);
    EXPECT_LE(NameResolver::Threads(), NameResolver::kThreads);
    // The set's threads, and the one that ends lookups at their bounds.
    EXPECT_LE(ProcessThreads(), threadsBefore + NameResolver::kThreads + 1);
    ASSERT_EQ(notices.Lines().size(), 1u);
    EXPECT_NE(notices.Lines().front().find("all " + std::to_string(NameResolver::kThreads) + " threads of the resolver"),
              std::string::npos)
        << notices.Lines().front();

    const auto leaving = Clock::now();
    silent.clear();
    EXPECT_EQ(NameResolver::LookupsUnderWay(), 0);
    EXPECT_LT(Clock::now() - leaving, Scaled(200ms));
    EXPECT_LE(NameResolver::Threads(), NameResolver::kThreads);

    // The names no one waits for any more are not looked up: the next name has a thread once
    // the system ends one of the lookups begun (1 s), not after the 58 left.
    const auto fromHosts = Orvena::Testing::OursFor("node.hosts.test", Scaled(10s));
    EXPECT_EQ(fromHosts.addresses, std::vector<std::string>{"127.0.0.7"}) << fromHosts.Told();
    EXPECT_LT(fromHosts.took, Scaled(2s));
    // Once the set had room again, a full set is said again; until then, once only.
    EXPECT_LE(notices.Lines().size(), 2u);
}

// 20 callers stopped inside a silent lookup, one after the other, each leave at once: the
// resolver's threads stay within the set, and the process has no more threads than before plus
// the set's (and the bounds' thread).
TEST(NameResolver, TwentyStopsInsideSilentLookupsLeaveAtOnceWithinTheSet) {
    ORV_IN_OWN_NAMESPACES();
    Orvena::Testing::OwnNameServers servers;
    ASSERT_EQ(servers.Missing(), "");
    Orvena::Testing::SystemFiles files;
    ASSERT_EQ(files.Use("nameserver 127.0.0.2\n"), "");
    const int threadsBefore = ProcessThreads();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::stop_source stop;
        const int before = servers.SilentQueries();
        std::thread stopper([&] {
            Orvena::Testing::Eventually([&] { return servers.SilentQueries() > before; });
            stop.request_stop();
        });
        const ResolvedName result =
            NameResolver::Resolve("stop" + std::to_string(round) + ".silent.test", Clock::now() + 10min, stop.get_token());
        const auto stopped = Clock::now();
        stopper.join();
        EXPECT_EQ(result.status, ResolvedName::Status::Pending);
        EXPECT_LT(Clock::now() - stopped, Scaled(200ms));
        EXPECT_LE(NameResolver::Threads(), NameResolver::kThreads);
    }
    EXPECT_EQ(NameResolver::LookupsUnderWay(), 0);
    EXPECT_LE(ProcessThreads(), threadsBefore + NameResolver::kThreads + 1);
}

// Callers asking for one name while it is looked up share the lookup: the name server is asked
// as for one caller, and every caller is told.
TEST(NameResolver, CallersOfOneNameShareItsLookup) {
    ORV_IN_OWN_NAMESPACES();
    Orvena::Testing::OwnNameServers servers;
    ASSERT_EQ(servers.Missing(), "");
    Orvena::Testing::SystemFiles files;
    ASSERT_EQ(files.Use(kSilentForASecond), "");
    std::vector<std::unique_ptr<Platform::NameResolution>> callers;
    for (int i = 0; i < 16; ++i) callers.push_back(NameResolver::Start("shared.silent.test"));
    for (const auto& caller : callers) {
        ASSERT_TRUE(caller->WaitUntil(Clock::now() + Scaled(10s)));
        EXPECT_EQ(caller->Result().status, ResolvedName::Status::Failed) << caller->Result().reason;
    }
    // One lookup: an A and an AAAA question, once each (a lookup per caller would be 32).
    EXPECT_LE(servers.SilentQueries(), 2);
}

// A lookup given a bound of the resolver's (a caller with no deadline of its own) ends at it when
// its name servers never answer, its end told as for any other; one that is answered is not cut.
TEST(NameResolver, ABoundEndsALookupItsServersNeverAnswer) {
    ORV_IN_OWN_NAMESPACES();
    Orvena::Testing::OwnNameServers servers;
    ASSERT_EQ(servers.Missing(), "");
    Orvena::Testing::SystemFiles files;
    ASSERT_EQ(files.Use("nameserver 127.0.0.2\n"), "");
    std::atomic<int> ends{0};
    const auto bounded = NameResolver::Start("bounded.silent.test", [&] { ++ends; }, 100ms);
    ASSERT_TRUE(bounded->WaitUntil(Clock::now() + Scaled(5s)));
    EXPECT_EQ(bounded->Result().status, ResolvedName::Status::Failed);
    EXPECT_EQ(bounded->Result().reason, "the name was not resolved within 100 ms");
    EXPECT_EQ(ends.load(), 1);
    EXPECT_EQ(NameResolver::LookupsUnderWay(), 0);

    ASSERT_EQ(files.Use("nameserver 127.0.0.1\n"), "");
    const auto answered = NameResolver::Start("node.good.test", {}, 60s);
    ASSERT_TRUE(answered->WaitUntil(Clock::now() + Scaled(5s)));
    EXPECT_EQ(answered->Result().status, ResolvedName::Status::Found) << answered->Result().reason;

    EXPECT_EQ(NameResolver::LookupBound(), std::chrono::milliseconds(NameResolver::kLookupBound));
    NameResolver::SetLookupBoundForTests(250ms);
    EXPECT_EQ(NameResolver::LookupBound(), 250ms);
    NameResolver::SetLookupBoundForTests({});
}

// An address, and what the system reads as one, ends the lookup on its caller's thread before
// Start returns; a name, even one of the hosts file, is the system's to look up on a thread of
// the resolver. The end is told once.
TEST(NameResolver, AnAddressEndsTheLookupOnItsCallersThread) {
    ORV_IN_OWN_NAMESPACES();
    Orvena::Testing::SystemFiles files;
    ASSERT_EQ(files.Use("nameserver 127.0.0.2\noptions timeout:1 attempts:1\n", "127.0.0.7 node.hosts.test\n"), "");
    struct Case {
        const char* name;
        bool atOnce;
        const char* address;
    };
    const std::vector<Case> cases = {
        {"192.0.2.4", true, "192.0.2.4"},
        {"127.1", true, "127.0.0.1"},
        {"2001:db8::4", true, "2001:db8::4"},
        {"node.hosts.test", false, "127.0.0.7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> endedHere{false};
        std::atomic<int> ends{0};
        const auto caller = std::this_thread::get_id();
        const auto lookup = NameResolver::Start(c.name, [&] {
            endedHere = std::this_thread::get_id() == caller;
            ++ends;
        });
        if (c.atOnce) {
            EXPECT_TRUE(lookup->Ended());
        }
        ASSERT_TRUE(lookup->WaitUntil(Clock::now() + Scaled(5s)));
        EXPECT_EQ(lookup->Result().addresses, std::vector<std::string>{c.address}) << lookup->Result().reason;
        EXPECT_EQ(endedHere.load(), c.atOnce);
        EXPECT_EQ(ends.load(), 1);
    }
}

// The process's environment is another thread's to read at any moment (a child's start, a proxy
// setting): no lookup writes it.
TEST(NameResolver, LookupsNeverWriteTheEnvironment) {
    ORV_IN_OWN_NAMESPACES();
    Orvena::Testing::OwnNameServers servers;
    ASSERT_EQ(servers.Missing(), "");
    Orvena::Testing::SystemFiles files;
    ASSERT_EQ(files.Use("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", "127.0.0.7 node.hosts.test\n"), "");
    std::vector<std::string> before;
    for (char** entry = environ; *entry != nullptr; ++entry) before.emplace_back(*entry);
    char** const table = environ;
    EXPECT_TRUE(Orvena::Testing::OursFor("node.hosts.test", Scaled(5s)).found);
    EXPECT_TRUE(Orvena::Testing::OursFor("node.good.test", Scaled(5s)).found);
    EXPECT_FALSE(Orvena::Testing::OursFor("left.silent.test", 50ms).found);
    std::vector<std::string> after;
    for (char** entry = environ; *entry != nullptr; ++entry) after.emplace_back(*entry);
    EXPECT_EQ(environ, table);
    EXPECT_EQ(after, before);
}

// A program that ends while its resolver's threads are inside the system's lookup (a silent
// server, 10 s with the system's defaults) ends at once, cleanly: its exit waits for no lookup,
// and nothing a thread touches after the exit began is gone (the sanitizers would say).
TEST(NameResolver, TheProcessExitsAtOnceWhileLookupsRun) {
    ORV_IN_OWN_NAMESPACES();
    Orvena::Testing::OwnNameServers servers;
    ASSERT_EQ(servers.Missing(), "");
    Orvena::Testing::SystemFiles files;
    ASSERT_EQ(files.Use("nameserver 127.0.0.2\n"), "");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto begin = Clock::now();
    const auto run = Orvena::Testing::RunProcess(
        self, {"--gtest_filter=NameResolver.ALookupLeftAtTheProgramsEnd"}, {{"ORV_TEST_LOOKUP_ALONE", "1"}}, 120);
    const auto took = Clock::now() - begin;
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
    // Well within the silent lookups' 10 s.
    EXPECT_LT(took, 8s) << run.output;
}

// Run by the test above in a program of its own; skipped otherwise.
TEST(NameResolver, ALookupLeftAtTheProgramsEnd) {
    if (std::getenv("ORV_TEST_LOOKUP_ALONE") == nullptr) GTEST_SKIP() << "run by TheProcessExitsAtOnceWhileLookupsRun";
    std::vector<std::unique_ptr<Platform::NameResolution>> lookups;
    for (int i = 0; i < NameResolver::kThreads + 2; ++i) lookups.push_back(NameResolver::Start("e" + std::to_string(i) + ".silent.test"));
    EXPECT_FALSE(lookups.front()->WaitUntil(Clock::now() + 200ms));
    // One still held at the end, one left: neither holds the exit.
    lookups.pop_back();
    static std::unique_ptr<Platform::NameResolution> heldToTheEnd;
    heldToTheEnd = std::move(lookups.front());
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
