/*
 * Runs URIHandler over a table of URIs and compares each part it splits off with the expected
 * text, then checks the removal of brackets from a host by itself.
 */
#include <gtest/gtest.h>

#include "Base/Common/Communication/CommunicationRecords.h"

namespace Orvena::Common {
namespace {

struct UriCase {
    const char* uri;
    bool valid;
    const char* scheme;
    const char* host;
    bool hasPort;
    const char* port;
    const char* path;
};

class URIHandlerTable : public ::testing::TestWithParam<UriCase> {};

TEST_P(URIHandlerTable, SplitsTheUri) {
    const auto& c = GetParam();
    const URIHandler uri(c.uri);
    EXPECT_EQ(uri.IsValidUri(), c.valid);
    EXPECT_EQ(uri.GetScheme(), c.scheme);
    EXPECT_EQ(uri.GetHost(), c.host);
    EXPECT_EQ(uri.HasPort(), c.hasPort);
    EXPECT_EQ(uri.GetPort(), c.port);
    EXPECT_EQ(uri.GetPath(), c.path);
}

// The rows also fix what is normalised: the scheme is lowered but the host keeps its case, a
// closing slash is dropped ("/base/" gives "/base", "/" gives an empty path), and user name, query
// and fragment appear in no part. The port is not checked for digits, so "80a" comes back as it
// is, and an IPv6 host keeps its brackets.
INSTANTIATE_TEST_SUITE_P(
    Uris, URIHandlerTable,
    ::testing::Values(UriCase{"https://node.example", true, "https", "node.example", false, "", ""},
                      UriCase{"https://node.example/", true, "https", "node.example", false, "", ""},
                      UriCase{"http://node.example:8080/base/", true, "http", "node.example", true, "8080", "/base"},
                      UriCase{"HTTPS://Node.Example/a/b?x=1#f", true, "https", "Node.Example", false, "", "/a/b"},
                      UriCase{"http://user:pw@host:80a/p", true, "http", "host", true, "80a", "/p"},
                      UriCase{"https://[::1]:8443/n", true, "https", "[::1]", true, "8443", "/n"},
                      UriCase{"https://[::1]", true, "https", "[::1]", false, "", ""},
                      UriCase{"http://host:", true, "http", "host", true, "", ""},
                      UriCase{"node.example/path", false, "", "", false, "", ""},
                      UriCase{"http://", false, "", "", false, "", ""},
                      UriCase{"http:///path", false, "", "", false, "", ""},
                      UriCase{"http://bad host/", false, "", "", false, "", ""},
                      UriCase{"http://host/\n", false, "", "", false, "", ""},
                      UriCase{"1http://host", false, "", "", false, "", ""},
                      UriCase{"http://[zz::1]/", false, "", "", false, "", ""},
                      UriCase{"http://[::1]x/", false, "", "", false, "", ""},
                      UriCase{"", false, "", "", false, "", ""}));

TEST(URIHandler, RemoveBracketsOnlyFromABracketedHost) {
    EXPECT_EQ(URIHandler::RemoveBrackets("[::1]"), "::1");
    EXPECT_EQ(URIHandler::RemoveBrackets("127.0.0.1"), "127.0.0.1");
    // A lone opening bracket has no partner and is left as it is.
    EXPECT_EQ(URIHandler::RemoveBrackets("["), "[");
}

}  // namespace
}  // namespace Orvena::Common
