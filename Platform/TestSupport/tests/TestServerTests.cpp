// The test server and the certificate maker, driven by curl as an independent client.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "Platform/TestSupport/TestServer.h"

namespace Orvena::Testing {
namespace {

// The caller's arguments come last, so a --max-time of theirs replaces the 20 seconds given here.
// Without --fail curl exits with 0 even for a 404 or 503, so tests of the status look for it in
// the output. --noproxy with "*" keeps proxy settings in the environment from diverting requests
// meant for the test server.
ProcessResult Curl(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"--silent", "--show-error", "--noproxy", "*", "--max-time", "20"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return RunProcess("/usr/bin/curl", all);
}

TEST(TestServer, AnswersFromItsScriptAndRecordsEveryRequest) {
    // Both rules match a POST to /a. The first has a count of 1, so it answers once and the next
    // POST falls to the 503 rule.
    TestServer server(TestServerOptions::Http({{"rules",
                                   {{{"method", "POST"}, {"path", "/a"}, {"count", 1}, {"status", 201},
                                     {"headers", {{"X-One", "1"}, {"X-Two", "2"}}}, {"body", "first"}},
                                    {{"method", "POST"}, {"path", "/a"}, {"status", 503}, {"body", "later"}}}}}));
    auto first = Curl({"-i", "--data-binary", "payload", server.Url("/a")});
    EXPECT_NE(first.output.find("HTTP/1.1 201 "), std::string::npos) << first.output;
    // Checks the header order and the computed length as well: "first" has 5 bytes.
    EXPECT_NE(first.output.find("X-One: 1\r\nX-Two: 2\r\nContent-Length: 5\r\n\r\nfirst"), std::string::npos)
        << first.output;
    // The query does not keep the rule's path from matching, yet the recorded target below still
    // carries it.
    auto second = Curl({"-i", "--data-binary", "again", server.Url("/a?q=1")});
    EXPECT_NE(second.output.find("503"), std::string::npos) << second.output;
    auto unknown = Curl({"-i", server.Url("/none")});
    EXPECT_NE(unknown.output.find("404"), std::string::npos) << unknown.output;

    const auto records = server.Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["method"], "POST");
    EXPECT_EQ(records[0]["target"], "/a");
    EXPECT_EQ(records[0]["body"], "payload");
    EXPECT_NE(records[0]["headerBlock"].get<std::string>().find("Content-Length: 7\r\n"), std::string::npos);
    EXPECT_EQ(records[1]["target"], "/a?q=1");
    // The request for /none matched no rule: it is recorded all the same, with a null rule.
    EXPECT_EQ(records[2]["rule"], nullptr);
}

TEST(TestServer, ServesFilesGeneratedBodiesAndKeepsLargeBodiesInFiles) {
    TempDir files;
    // The explicit length is needed because the content starts with a zero byte, which would
    // otherwise end the string at once.
    WriteFile(files.Path() / "one.bin", std::string("\x00\x01\x02", 3));
    TestServer server(TestServerOptions::Http({{"keepBodyLimit", 4},
                                  {"rules",
                                   {{{"prefix", "/files/"}, {"serveFolder", files.Path().string()}},
                                    {{"path", "/big"}, {"bodySize", 1000000}}}}}));
    auto served = Curl({"-o", (files.Path() / "got").string(), "-w", "%{http_code}", server.Url("/files/one.bin")});
    EXPECT_EQ(served.output, "200");
    EXPECT_EQ(ReadFile(files.Path() / "got"), std::string("\x00\x01\x02", 3));
    EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", server.Url("/files/../one.bin")}).output, "404");
    EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", server.Url("/files/%2e%2e/etc/passwd")}).output, "404");
    EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{size_download}", server.Url("/big")}).output, "1000000");

    // No rule covers /upload, and the answer is not looked at: only the record matters. Its 10
    // bytes exceed the keepBodyLimit of 4, so the body is read back from a file.
    Curl({"--data-binary", "0123456789", server.Url("/upload")});
    const auto records = server.Records();
    const auto& upload = records.back();
    EXPECT_EQ(upload["bodySize"], 10);
    EXPECT_EQ(ReadFile(upload["bodyFile"].get<std::string>()), "0123456789");
    EXPECT_EQ(upload["bodySha256"], "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882");
}

TEST(TestServer, HttpsIsTrustedOnlyThroughTheTestCaForTheRightHostWhileValid) {
    const auto& tls = StandardTlsMaterial();
    struct Case {
        const char* name;
        CertificateFiles certificate;
        bool trusted;
    };
    const std::vector<Case> cases{{"server", tls.server, true},
                                  {"expired", tls.expired, false},
                                  {"wrong host", tls.wrongHost, false},
                                  {"stray CA", tls.strayServer, false},
                                  {"self-signed", tls.selfSigned, false}};
    // Every case uses the same CA file and URL form, so only the server's certificate differs. The
    // comparison works both ways: a good certificate that is refused fails the test just as a bad
    // one that is accepted does.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(TestServerOptions::Https(c.certificate, {{"rules", {{{"body", "hello"}}}}}));
        auto result = Curl({"--cacert", tls.ca.certificate.string(), server.Url("/")});
        EXPECT_EQ(result.exitStatus == 0, c.trusted) << result.output;
        if (c.trusted) {
            EXPECT_EQ(result.output, "hello");
        }
    }
}

TEST(TestServer, ClosesOrStallsWhereTheScriptSays) {
    TestServer server(TestServerOptions::Http({{"rules", {{{"path", "/close"}, {"action", "close"}}, {{"path", "/stall"}, {"action", "stall"}}}}}));
    EXPECT_EQ(Curl({server.Url("/close")}).exitStatus, 52);  // empty reply
    // This --max-time overrides the one in Curl, so the stalled request costs one second instead
    // of 20.
    EXPECT_EQ(Curl({"--max-time", "1", server.Url("/stall")}).exitStatus, 28);  // timed out
    // The new script applies to the running server. Any curl failure will do here, since the check
    // does not depend on how the closed connection is reported.
    server.SetScript({{"accept", "close"}});
    EXPECT_NE(Curl({server.Url("/")}).exitStatus, 0);
}

// A gated answer waits, its request already recorded, while other requests are answered (here
// one to the same path whose body the gated rule does not match); it goes out once the script
// no longer lists the gate as closed.
TEST(TestServer, AGatedAnswerWaitsUntilTheTestOpensTheGate) {
    // Rule order matters: a body with "hold" meets the gated rule first, while "other" passes it
    // by and gets the second rule's answer.
    const nlohmann::json rules = {{{"path", "/m"}, {"bodyContains", "hold"}, {"gate", "g"}, {"body", "released"}},
                                  {{"path", "/m"}, {"body", "free"}}};
    TestServer server(TestServerOptions::Http({{"rules", rules}, {"closedGates", {"g"}}}));
    // Curl blocks until its answer arrives, so the held request needs a thread of its own. The
    // longer --max-time keeps curl from giving up while the test goes through the steps before the
    // gate opens.
    auto held = std::async(std::launch::async, [&] {
        return Curl({"--max-time", "120", "--data-binary", "hold me", server.Url("/m")});
    });
    // Waiting for the record proves that the held request has reached the server before the second
    // one is sent.
    ASSERT_EQ(server.WaitForRecords(1, std::chrono::seconds(60)).size(), 1u);
    EXPECT_EQ(Curl({"--data-binary", "other", server.Url("/m")}).output, "free");
    // A wait of zero only asks for the state: the future must still be unfinished after the other
    // request was answered.
    EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered through a closed gate";
    // The same rules without closedGates open the gate, and get then waits for the held answer.
    server.SetScript({{"rules", rules}});
    const auto released = held.get();
    EXPECT_EQ(released.exitStatus, 0);
    EXPECT_EQ(released.output, "released");
}

}  // namespace
}  // namespace Orvena::Testing
