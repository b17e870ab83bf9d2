/*
 * Exercises the broker helper with real publishes and subscriptions: restart on the same port,
 * separate ports, password accounts and TLS. Each test starts its own broker, and those that
 * expect delivery create the subscriber before publishing, so that the message has a receiver.
 * Refusals are read from the publishing client's exit status.
 */
#include <gtest/gtest.h>

#include "Platform/TestSupport/MosquittoBroker.h"

namespace Orvena::Testing {
namespace {

TEST(MosquittoBrokerTest, DeliversAMessageAndComesBackOnTheSamePort) {
    MosquittoBroker broker;
    broker.Start();
    const std::uint16_t port = broker.Port();
    EXPECT_GE(port, 20000);
    EXPECT_LT(port, 32768);
    {
        // The inner scope ends this subscriber before the broker is stopped.
        BrokerSubscriber subscriber(broker, "orv/test");
        ASSERT_EQ(broker.Publish("orv/test", "first").exitStatus, 0);
        EXPECT_EQ(subscriber.Wait(), "first");
    }
    broker.Stop();
    EXPECT_FALSE(broker.IsRunning());
    EXPECT_NE(broker.Publish("orv/test", "lost").exitStatus, 0);

    broker.Start();
    EXPECT_EQ(broker.Port(), port);
    BrokerSubscriber subscriber(broker, "orv/test");
    ASSERT_EQ(broker.Publish("orv/test", "second").exitStatus, 0);
    EXPECT_EQ(subscriber.Wait(), "second");
}

TEST(MosquittoBrokerTest, BrokersStartedTogetherGetPortsOfTheirOwn) {
    MosquittoBroker first;
    MosquittoBroker second;
    first.Start();
    second.Start();
    EXPECT_NE(first.Port(), second.Port());
}

TEST(MosquittoBrokerTest, PasswordFileAdmitsItsAccountsOnly) {
    const BrokerAccount account{"publisher", "s3cret pass"};
    BrokerOptions options;
    options.allowAnonymous = false;
    options.accounts = {account};
    MosquittoBroker broker(options);
    broker.Start();
    // Two refusals are checked: no account at all, then a known name with a wrong password.
    EXPECT_NE(broker.Publish("orv/test", "anonymous").exitStatus, 0);
    EXPECT_NE(broker.Publish("orv/test", "wrong", 1, BrokerAccount{"publisher", "guess"}).exitStatus, 0);
    BrokerSubscriber subscriber(broker, "orv/test", 1, 30, account);
    ASSERT_EQ(broker.Publish("orv/test", "admitted", 1, account).exitStatus, 0);
    EXPECT_EQ(subscriber.Wait(), "admitted");
}

TEST(MosquittoBrokerTest, TlsBrokerIsReachedWithItsCaOnly) {
    const BrokerTlsFiles trusted = StandardBrokerTls();
    const BrokerTlsFiles stray = StrayBrokerTls();
    BrokerOptions options;
    options.tls = trusted;
    MosquittoBroker broker(options);
    broker.Start();
    BrokerSubscriber subscriber(broker, "orv/tls");
    ASSERT_EQ(broker.Publish("orv/tls", "over tls").exitStatus, 0);
    EXPECT_EQ(subscriber.Wait(), "over tls");

    // Only the CA path is swapped, so the refusal comes from the certificate check. If no argument
    // equalled the trusted path, the publish would succeed and the expectation below would fail.
    auto arguments = broker.ClientArguments();
    for (auto& argument : arguments) {
        if (argument == trusted.ca.string()) argument = stray.ca.string();
    }
    arguments.insert(arguments.end(), {"-t", "orv/tls", "-m", "refused"});
    EXPECT_NE(RunProcess("/usr/bin/mosquitto_pub", arguments).exitStatus, 0);
}

}  // namespace
}  // namespace Orvena::Testing
