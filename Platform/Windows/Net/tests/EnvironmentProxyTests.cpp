#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Windows/Net/EnvironmentProxy.h"

namespace Platform {
namespace {

// no_proxy as libcurl reads it: a name covers itself and the names under it (not a name that
// merely ends the same), a leading dot is ignored, `*` covers all, addresses and ranges of either
// family, entries split by commas or blanks, case ignored.
TEST(EnvironmentProxy, NoProxySendsTheHostsItNamesDirect) {
    struct Case {
        const char* host;
        const char* list;
        bool direct;
    };
    const std::vector<Case> cases = {
        {"example.com", "example.com", true},
        {"node.example.com", "example.com", true},
        {"node.example.com", ".example.com", true},
        {"badexample.com", "example.com", false},
        {"NODE.Example.COM", "example.com", true},
        {"example.com", "other.org, example.com", true},
        {"example.com", "other.org example.com", true},
        {"anything.test", "*", true},
        {"anything.test", "", false},
        {"10.1.2.3", "10.0.0.0/8", true},
        {"11.1.2.3", "10.0.0.0/8", false},
        {"192.0.2.7", "192.0.2.7", true},
        {"2001:db8::5", "2001:db8::/32", true},
        {"2001:db9::5", "2001:db8::/32", false},
        {"::1", "[::1]", true},
        {"localhost", "127.0.0.0/8", false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.host) + " / " + test.list);
        EXPECT_EQ(ProxyBypassed(test.host, test.list), test.direct);
    }
}

}  // namespace
}  // namespace Platform
