#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/TestSupport/SilentAddress.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Net/AddressConnect.h"

namespace Platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Connected {
    AddressConnectOutcome outcome;
    std::vector<std::pair<std::string, std::string>> left;
    std::chrono::milliseconds took{};
};

Connected Connect(std::vector<std::string> addresses, std::uint16_t port, std::chrono::milliseconds bound,
                  const std::stop_token& stop = {}) {
    Connected result;
    AddressConnectRequest request;
    request.addresses = std::move(addresses);
    request.port = port;
    request.until = Clock::now() + bound;
    request.stop = stop;
    request.onLeft = [&](const std::string& address, const std::string& why) { result.left.emplace_back(address, why); };
    const auto begin = Clock::now();
    result.outcome = ConnectToFirstAnswering(request);
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    if (result.outcome.socket >= 0) ::close(result.outcome.socket);
    return result;
}

// The address that answers is reached at once, whatever comes before it in the order: one that
// drops SYNs holds it back by the stagger only, one that refuses not at all, and each address left
// is named once with why. Every address is tried in the order given.
TEST(AddressConnect, TheFirstAddressThatAnswersIsTakenWhateverTheOnesBeforeItDo) {
    const auto listener = Orvena::Testing::ListenOnLoopback(16);
    const Orvena::Testing::SilentAddress silent(listener.port);
    const Orvena::Testing::SilentAddress silentToo(listener.port);
    // An address of loopback where nothing listens at the port: refused.
    std::string refused = "127.0.0.1";
    for (int last = 2; last < 250 && refused == "127.0.0.1"; ++last) {
        const std::string candidate = "127.0.1." + std::to_string(last);
        if (Connect({candidate}, listener.port, 2s).outcome.error == ECONNREFUSED) refused = candidate;
    }
    ASSERT_NE(refused, "127.0.0.1");

    struct Case {
        const char* what;
        std::vector<std::string> addresses;
        std::vector<std::pair<std::string, std::string>> left;
    };
    const std::vector<Case> cases = {
        {"a silent first address", {silent.Address(), "127.0.0.1"}, {{silent.Address(), "no answer within"}}},
        {"a refused first address", {refused, "127.0.0.1"}, {{refused, "refused"}}},
        {"two silent and a refused one first",
         {silent.Address(), refused, silentToo.Address(), "127.0.0.1"},
         {{refused, "refused"}, {silent.Address(), "no answer within"}, {silentToo.Address(), "no answer within"}}},
        {"the answering address first", {"127.0.0.1", silent.Address()}, {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        const Connected connected = Connect(test.addresses, listener.port, 30s);
        EXPECT_EQ(connected.outcome.end, AddressConnectOutcome::End::Connected) << connected.outcome.reason;
        EXPECT_EQ(connected.outcome.address, "127.0.0.1");
        // 250 ms for each silent address before it, not the 15 s of its share.
        EXPECT_LT(connected.took, Orvena::Testing::Scaled(3s));
        ASSERT_EQ(connected.left.size(), test.left.size());
        for (std::size_t i = 0; i < test.left.size(); ++i) {
            EXPECT_EQ(connected.left[i].first, test.left[i].first);
            EXPECT_EQ(connected.left[i].second.rfind(test.left[i].second, 0), 0u) << connected.left[i].second;
        }
        if (!test.left.empty() && test.left.back().second == "no answer within") {
            EXPECT_NE(connected.left.back().second.find("127.0.0.1 answered"), std::string::npos) << connected.left.back().second;
        }
    }
    ::close(listener.socket);
}

// Nothing answers: the connect ends at its bound, each address left named, or at once when every
// address refuses; and a stop leaves it within a slice, whatever its bound.
TEST(AddressConnect, ItEndsAtItsBoundAtTheLastRefusalOrAtTheStop) {
    const auto listener = Orvena::Testing::ListenOnLoopback(16);
    const Orvena::Testing::SilentAddress silent(listener.port);
    const Orvena::Testing::SilentAddress silentToo(listener.port);

    const Connected timedOut = Connect({silent.Address(), silentToo.Address()}, listener.port, 600ms);
    EXPECT_EQ(timedOut.outcome.end, AddressConnectOutcome::End::TimedOut);
    EXPECT_EQ(timedOut.outcome.error, ETIMEDOUT);
    EXPECT_GE(timedOut.took, 600ms);
    EXPECT_LT(timedOut.took, 600ms + Orvena::Testing::Scaled(1s));
    ASSERT_EQ(timedOut.left.size(), 2u);
    EXPECT_NE(timedOut.left[0].second.find("the connection's bound passed"), std::string::npos) << timedOut.left[0].second;

    ::close(listener.socket);
    const Connected refused = Connect({"127.0.0.1", "127.0.0.1"}, listener.port, 30s);
    EXPECT_EQ(refused.outcome.end, AddressConnectOutcome::End::Failed);
    EXPECT_EQ(refused.outcome.error, ECONNREFUSED);
    EXPECT_LT(refused.took, Orvena::Testing::Scaled(1s));
    EXPECT_EQ(refused.left.size(), 2u);

    std::stop_source stop;
    Clock::time_point stoppedAt;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stoppedAt = Clock::now();
        stop.request_stop();
    });
    const Connected left = Connect({silent.Address(), silentToo.Address()}, silent.Port(), 120s, stop.get_token());
    const auto afterStop = Clock::now() - stoppedAt;
    stopper.join();
    EXPECT_EQ(left.outcome.end, AddressConnectOutcome::End::Left);
    EXPECT_EQ(left.outcome.socket, -1);
    EXPECT_LT(afterStop, Orvena::Testing::Scaled(200ms));
    EXPECT_EQ(left.left.size(), 2u);
}

}  // namespace
}  // namespace Platform
