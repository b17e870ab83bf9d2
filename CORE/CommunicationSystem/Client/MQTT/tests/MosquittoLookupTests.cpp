// A broker given by name, against a name server of the test's own that never answers: the
// connection has no deadline of its own while the name is looked up, so the resolver's bound
// ends the lookup, and closing the connection leaves it at once.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>
#include <vector>

#include "CORE/CommunicationSystem/Client/MQTT/MosquittoConnection.h"
#include "Platform/TestSupport/NameServers/TestNameServers.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Net/NameResolver.h"

namespace {

using namespace std::chrono_literals;
using Orvena::CORE::MosquittoConnection;
using Orvena::CORE::MqttError;
using Platform::NameResolver;

TEST(MosquittoLookupTest, ABrokerNameNeverAnsweredFailsAtTheBoundOrIsLeftAtTheClose) {
    ORV_IN_OWN_NAMESPACES();
    Orvena::Testing::ScopedSilentNameServer names;
    const auto& silent = names.server;

    boost::asio::io_context context;
    auto work = boost::asio::make_work_guard(context);
    std::thread runner([&] { context.run(); });
    struct Join {
        decltype(work)& guard;
        std::thread& thread;
        ~Join() {
            guard.reset();
            thread.join();
        }
    } join{work, runner};

    struct Case {
        const char* what;
        std::chrono::milliseconds bound;
        bool close;
        // A name of its own: the system's lookup of the case before still runs after it was left.
        const char* name;
    };
    const std::vector<Case> cases = {
        {"the bound", 200ms, false, "broker.silent.test"},
        // Longer than any wait here: only the close can end it in time.
        {"the close", 10min, true, "broker-closed.silent.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NameResolver::SetLookupBoundForTests(c.bound);
        auto failed = std::make_shared<std::promise<MqttError>>();
        MosquittoConnection::Handlers handlers;
        handlers.error = [failed](const MqttError& error) { failed->set_value(error); };
        auto reported = failed->get_future();
        const auto connection = MosquittoConnection::Create(context, "lookup-test", 60, handlers);
        const int before = silent.Queries();
        boost::asio::post(context, [connection, name = c.name] { connection->Connect(name, "1883"); });
        ASSERT_TRUE(Orvena::Testing::Eventually([&] { return silent.Queries() > before; }));
        if (c.close) {
            std::promise<void> closed;
            boost::asio::post(context, [&] {
                connection->Close();
                closed.set_value();
            });
            closed.get_future().wait();
            EXPECT_TRUE(Orvena::Testing::Eventually([] { return NameResolver::LookupsUnderWay() == 0; }))
                << "the close leaves the lookup";
            // Whatever was queued on the context before has run: no failure was told.
            std::promise<void> drained;
            boost::asio::post(context, [&] { drained.set_value(); });
            drained.get_future().wait();
            EXPECT_EQ(reported.wait_for(0s), std::future_status::timeout);
        } else {
            ASSERT_EQ(reported.wait_for(Orvena::Testing::Scaled(10s)), std::future_status::ready);
            EXPECT_EQ(reported.get().value, Orvena::CORE::MqttErrorFromMosquitto(MOSQ_ERR_EAI, 0).value);
            boost::asio::post(context, [connection] { connection->Close(); });
        }
    }
    EXPECT_TRUE(Orvena::Testing::Eventually([] { return NameResolver::LookupsUnderWay() == 0; }));
}

}  // namespace
