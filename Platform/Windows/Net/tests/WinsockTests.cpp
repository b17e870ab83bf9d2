/*
 * Checks the Winsock-style name calls against a machine the tests build themselves: names come
 * from a hosts file, the machine's own addresses from its address list, and one lookup hangs on a
 * name server that stays silent. Addresses() flattens a result chain into strings, so that order
 * and family filtering compare in one line. Each test sets up its platform root before its first
 * call. The last test also pairs WSAStartup with WSACleanup in each case, because the final
 * cleanup is itself one of the ways a lookup may end.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "Platform/TestSupport/NameServers/TestNameServers.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Net/NameResolver.h"
#include "Platform/Windows/Net/Winsock.h"

namespace {

using namespace Platform;

// A failed call gives an empty list, so a test that needs the error code calls GetAddrInfoW
// itself. An entry that is not IPv4 is told only as "v6".
std::vector<std::string> Addresses(const wchar_t* name, int family = AF_UNSPEC_WIN) {
    ADDRINFOW hints{};
    hints.ai_family = family;
    ADDRINFOW* result = nullptr;
    std::vector<std::string> addresses;
    if (GetAddrInfoW(name, nullptr, &hints, &result) != 0) return addresses;
    for (const ADDRINFOW* entry = result; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET_WIN) {
            const auto* address = reinterpret_cast<const SOCKADDR_IN*>(entry->ai_addr);
            addresses.push_back(std::to_string(address->sin_addr[0]) + "." + std::to_string(address->sin_addr[1]) + "." +
                                std::to_string(address->sin_addr[2]) + "." + std::to_string(address->sin_addr[3]));
        } else {
            addresses.push_back("v6");
        }
    }
    FreeAddrInfoW(result);
    return addresses;
}

// A machine's hosts file answers alone, so that no test asks a real resolver.
TEST(WinsockTest, NamesResolveFromTheMachinesHostsFile) {
    Orvena::Testing::ScopedPlatformRoot root;
    Orvena::Testing::WriteFile(root.Path() / "etc" / "hosts",
                               "# test machine\n127.0.0.5 server.example.test server\n::1 six.example.test\n");
    EXPECT_EQ(Addresses(L"server.example.test"), std::vector<std::string>{"127.0.0.5"});
    // The alias at the end of the hosts line, asked in another case.
    EXPECT_EQ(Addresses(L"SERVER"), std::vector<std::string>{"127.0.0.5"});
    EXPECT_EQ(Addresses(L"six.example.test", AF_INET6_WIN), std::vector<std::string>{"v6"});
    EXPECT_TRUE(Addresses(L"unknown.example.test").empty());
    // Not in the hosts file: a numeric name is its own answer.
    EXPECT_EQ(Addresses(L"10.1.2.3"), std::vector<std::string>{"10.1.2.3"});

    BYTE address[4] = {};
    // 1 means parsed, 0 means the text is no address. The bytes are in network order, so 192 is
    // the first.
    EXPECT_EQ(InetPtonW(AF_INET_WIN, L"192.168.0.1", address), 1);
    EXPECT_EQ(address[0], 192);
    EXPECT_EQ(InetPtonW(AF_INET_WIN, L"not an address", address), 0);
}

// The machine's own addresses (the empty name) come from its address list when it has one.
TEST(WinsockTest, OwnAddressesComeFromTheMachinesAddressList) {
    Orvena::Testing::ScopedPlatformRoot root;
    EXPECT_FALSE(Addresses(L"").empty());
    Orvena::Testing::WriteFile(OwnAddressesPath(), "10.20.30.40\n\n# office\nfe80::1 # link\n10.20.30.40\n192.168.7.9\nbad\n");
    EXPECT_EQ(Addresses(L""), (std::vector<std::string>{"10.20.30.40", "v6", "192.168.7.9"}));
    EXPECT_EQ(Addresses(L"", AF_INET_WIN), (std::vector<std::string>{"10.20.30.40", "192.168.7.9"}));
    EXPECT_EQ(Addresses(L"", AF_INET6_WIN), std::vector<std::string>{"v6"});
    // An empty list differs from a missing one: the machine then has no address at all, where the
    // first check above still found some.
    Orvena::Testing::WriteFile(OwnAddressesPath(), "");
    ADDRINFOW* result = nullptr;
    EXPECT_EQ(GetAddrInfoW(L"", nullptr, nullptr, &result), WSAHOST_NOT_FOUND);
}

// A name whose name servers never answer holds GetAddrInfoW's caller until the resolver's bound
// (WSATRY_AGAIN), or until the process's last WSACleanup, which ends it at once (WSAEINTR).
TEST(WinsockTest, ALookupItsServersNeverAnswerEndsAtTheBoundOrAtTheLastCleanup) {
    using namespace std::chrono_literals;
    ORV_IN_OWN_NAMESPACES();
    Orvena::Testing::ScopedPlatformRoot root;
    Orvena::Testing::ScopedSilentNameServer names;
    const auto& silent = names.server;
    struct Case {
        const char* what;
        std::chrono::milliseconds bound;  // zero: the resolver's own
        bool cleanup;
        int expected;
        // A name of its own: the system's lookup of the case before still runs after its caller left.
        const wchar_t* name;
    };
    const std::vector<Case> cases = {
        {"the bound", 200ms, false, WSATRY_AGAIN, L"never.silent.test"},
        {"the last cleanup", 0ms, true, WSAEINTR, L"never-again.silent.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NameResolver::SetLookupBoundForTests(c.bound);
        WSADATA data{};
        ASSERT_EQ(WSAStartup(0x0202, &data), 0);
        // Read before the call starts; a later reading might already include its query, and the
        // wait below would then look for another.
        const int before = silent.Queries();
        // On a thread of its own, since GetAddrInfoW blocks until the lookup ends.
        auto call = std::async(std::launch::async, [name = c.name] {
            ADDRINFOW* result = nullptr;
            const int error = GetAddrInfoW(name, nullptr, nullptr, &result);
            if (result != nullptr) FreeAddrInfoW(result);
            return error;
        });
        // Once a query has arrived the lookup is known to be under way, so the cleanup interrupts
        // a waiting call and not one yet to begin.
        ASSERT_TRUE(Orvena::Testing::Eventually([&] { return silent.Queries() > before; }));
        if (c.cleanup) {
            EXPECT_EQ(call.wait_for(0s), std::future_status::timeout) << "ended before the cleanup";
            EXPECT_EQ(WSACleanup(), 0);
        }
        ASSERT_EQ(call.wait_for(Orvena::Testing::Scaled(10s)), std::future_status::ready);
        EXPECT_EQ(call.get(), c.expected);
        // Without the cleanup case, Winsock stays started until the result is in, so the bound
        // alone ends the call. Cleaning up here keeps the count balanced, and the next case's
        // WSACleanup is again the last.
        if (!c.cleanup) {
            EXPECT_EQ(WSACleanup(), 0);
        }
    }
    // Lookups can outlive their callers; they are waited for while the silent server and the root
    // still exist.
    EXPECT_TRUE(Orvena::Testing::Eventually([] { return NameResolver::LookupsUnderWay() == 0; }));
}

}  // namespace
