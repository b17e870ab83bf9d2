// A broker whose name's first address drops every SYN (a dead host of a round-robin name): the
// connection goes on to the next address within its share of the bound, and says so in one line.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "CORE/CommunicationSystem/Client/MQTT/MosquittoConnection.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/MosquittoBroker.h"
#include "Platform/TestSupport/OwnProcess.h"
#include "Platform/TestSupport/PrivateHosts.h"
#include "Platform/TestSupport/SilentAddress.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Net/NameResolver.h"

namespace {

using namespace std::chrono_literals;
using Orvena::CORE::MosquittoConnection;

// The broker's name is in the system's hosts file of a mount namespace of the test's own: the
// silent address first, the broker's next. The broker answers the CONNECT within the resolver's
// bound (each address has half of it), and the address left is named once with why.
TEST(BrokerAddressesTest, ABrokerWhoseFirstAddressIsSilentIsReachedAtTheNextWithinTheBound) {
    if (const std::string why = Orvena::Testing::WhyNoPrivateMountNamespace(); !why.empty()) GTEST_SKIP() << why;
    Orvena::Testing::ExpectInOwnProcess([] {
        Orvena::Testing::MosquittoBroker broker;
        broker.Start();
        const Orvena::Testing::SilentAddress silent(broker.Port());
        Orvena::Testing::TempDir folder;
        Orvena::Testing::UseHostsFileOfOwn(folder.Path(), silent.Address() + " broker.test\n127.0.0.1 broker.test\n",
                                           {silent.Address()});
        Orvena::Testing::CapturedAgentLog log;

        boost::asio::io_context context;
        auto work = boost::asio::make_work_guard(context);
        std::thread runner([&] { context.run(); });
        auto answered = std::make_shared<std::promise<int>>();
        MosquittoConnection::Handlers handlers;
        handlers.connAck = [answered](int code) { answered->set_value(code); };
        const auto connection = MosquittoConnection::Create(context, "addresses-test", 60, handlers);
        const auto begin = std::chrono::steady_clock::now();
        boost::asio::post(context, [&] { connection->Connect("broker.test", std::to_string(broker.Port())); });
        auto code = answered->get_future();
        const auto bound = Platform::NameResolver::LookupBound();
        EXPECT_EQ(code.wait_for(bound + Orvena::Testing::Scaled(5s)), std::future_status::ready) << log.Text();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, bound);
        EXPECT_EQ(log.Count("The broker broker.test: its address " + silent.Address() +
                            " was left (no answer within " + std::to_string((bound / 2).count()) + " ms); trying 127.0.0.1"),
                  1u)
            << log.Text();
        std::promise<void> closed;
        boost::asio::post(context, [&] {
            connection->Close();
            closed.set_value();
        });
        closed.get_future().wait();
        work.reset();
        runner.join();
    });
}

}  // namespace
