#include <gtest/gtest.h>

#include <atomic>

#include "Platform/AgentCommon/HttpServerController.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::Common::IO::HTTP {
namespace {

using Orvena::Testing::RunProcess;

// The status curl gets for one request.
std::string StatusOf(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body = "") {
    return RunProcess("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", method, "--data-binary", body,
                                        "http://127.0.0.1:" + std::to_string(port) + path})
        .output;
}

TEST(HttpServerControllerTest, AThrowingHandlerIsAnswered500AndTheServerGoesOn) {
    HttpServerController server(0, true, false, 1, 2, 64);
    std::atomic<int> calls{0};
    server.RegisterHandler("POST", "/fail", [&](const HttpRequest&, HttpResponse&, const std::vector<PathParameter>&) {
        ++calls;
        throw std::runtime_error("handler failed");
    });
    server.RegisterHandler("POST", "/echo", [&](const HttpRequest& request, HttpResponse& response,
                                                const std::vector<PathParameter>&) {
        ++calls;
        response.body = request.body;
        response.SetHeader("Content-Type", "text/plain");
    });
    server.RunAsync();
    ASSERT_NE(server.Port(), 0);
    // More failures than worker threads: a failure that ended its thread would leave none.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(StatusOf(server.Port(), "POST", "/fail"), "500");
    EXPECT_EQ(StatusOf(server.Port(), "POST", "/echo", "hello"), "200");
    EXPECT_EQ(StatusOf(server.Port(), "GET", "/echo"), "404") << "routes are by method and path";
    EXPECT_EQ(StatusOf(server.Port(), "POST", "/echo", std::string(65, 'x')), "413") << "the body limit holds";
    EXPECT_EQ(calls, 5);
    const auto port = server.Port();
    server.Stop();
    EXPECT_EQ(StatusOf(port, "POST", "/echo"), "000") << "nothing listens after Stop";
}

TEST(HttpServerControllerTest, TheServerRefusesTls) {
    EXPECT_THROW(HttpServerController(0, true, true, 1, 2), std::invalid_argument);
}

}  // namespace
}  // namespace Orvena::Common::IO::HTTP
