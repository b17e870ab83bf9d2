#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "CORE/CommunicationSystem/Client/AZUREIOT/AzureIotClient.h"
#include "CORE/CommunicationSystem/Client/AZUREIOT/IotHubCredentials.h"
#include "CORE/CommunicationSystem/Client/AZUREIOT/MqttDeviceClient.h"
#include "CORE/CommunicationSystem/Client/tests/ClientTestSupport.h"
#include "Platform/TestSupport/OwnNamespaces.h"
#include "Platform/TestSupport/IotHubStandIn.h"
#include "Platform/TestSupport/TestCertificates.h"
#include "Platform/Windows/Net/NameResolver.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace Orvena::CORE::Testing {
namespace {

using Orvena::Testing::BrokerTlsFiles;
using Orvena::Testing::IotHubDeviceIdentity;
using Orvena::Testing::IotHubStandIn;
using Orvena::Testing::TempDir;
using Orvena::Testing::TrustInMachineRoot;

// 2030-01-01 00:00:00 UTC: the device's token is made at this time, so it carries this plus
// the token lifetime as expiry, the one the stand-in admits.
constexpr std::int64_t kStartSeconds = 1893456000;
const std::string kKey = "dGhlIGRldmljZSdzIHNoYXJlZCBhY2Nlc3Mga2V5IQ==";
constexpr const char* kWrongKey = "YW5vdGhlciBrZXkgYWx0b2dldGhlcg==";

IotHubDeviceIdentity Device(std::string key = kKey) {
    return {"orvena-hub.azure-devices.example", "agent-7e1a", std::move(key),
            kStartSeconds + IotHubMqttSettings::kTokenLifetime.count()};
}

// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
std::size_t Count(const std::string& text, const std::string& fragment) {
    std::size_t count = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

class MqttDeviceClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The agent takes the trust of a Red Hat based system from its CA bundle.
        Orvena::Testing::WriteFile(Platform::MapPath(std::string_view("C:\\etc\\os-release")), "ID=\"rhel\"\n");
        Orvena::Testing::WriteFile(AzureIoTClient::CaBundlePath(), Orvena::Testing::ReadFile(tls.ca));
    }

    void TearDown() override {
        const std::string text = log.Text();
        // The last two are parts of each SAS token, so a logged token is found whatever its
        // signature. `SharedAccessKey` is not listed, since the connection string is logged with
        // that name and a masked value.
        for (const std::string& secret : {kKey, std::string(kWrongKey), std::string("SharedAccessSignature"), std::string("&sig=")}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        }
    }

    std::unique_ptr<AzureIoTClient> StartClient(const IotHubStandIn& hub, const std::string& connectionString) {
        const std::string connection = "New connection from 127.0.0.1";
        // Counted before the client starts, because a test may run a second client against the
        // same hub; the wait below is for one line more than there were, say for the fourth after
        // 3.
        const std::size_t before = Count(hub.Broker().LogText(), connection);
        auto client = std::make_unique<AzureIoTClient>(
            connectionString, [this](const auto&, const auto&, auto, auto) {
                ++products;
                return true;
            }, [](const auto&, auto) {},
            MqttDeviceClient::Factory(MqttDeviceClient::Endpoint{"127.0.0.1", hub.Port()}));
        client->SetRetryExhaustedCallback([this] { ++exhausted; });
        EXPECT_TRUE(client->Initialize());
        client->StartWorkLoop();
        // The first attempt is made at the start time; from then on time may run.
        EXPECT_TRUE(hub.Broker().WaitForLog(connection, before + 1)) << hub.Broker().LogText();
        return client;
    }

    CapturedLog log;
    std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>(
        Platform::Clock::SystemTime(std::chrono::seconds(kStartSeconds)));
    Platform::ScopedClock installed{clock};
    BrokerTlsFiles tls = Orvena::Testing::StandardBrokerTls();
    std::atomic<int> products{0};
    std::atomic<int> exhausted{0};
};

TEST_F(MqttDeviceClientTest, SasTokenEqualsTheIndependentlyComputedOne) {
    TempDir work;
    const IotHubDeviceIdentity device = Device();
    const IotHubDeviceCredentials credentials{device.hostName, device.deviceId, device.sharedAccessKey};
    EXPECT_EQ(MakeSasToken(credentials, device.expiry), IotHubStandIn::ComputeSasToken(device, work.Path()));
    // rfind with position 0 tests the start of the token only. The slashes of the resource are
    // escaped, so /devices/ appears as %2Fdevices%2F.
    EXPECT_EQ(MakeSasToken(credentials, device.expiry).rfind(
                  "SharedAccessSignature sr=orvena-hub.azure-devices.example%2Fdevices%2Fagent-7e1a&sig=", 0),
              0u);
}

TEST_F(MqttDeviceClientTest, ConnectionStringNeedsHostDeviceAndKey) {
    // The parts come in another order than in the other tests, and the key ends in equals signs,
    // so only the first one of a part may separate name from value.
    const auto parsed = ParseDeviceConnectionString("DeviceId=d;HostName=h.example;SharedAccessKey=a2V5PQ==");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->hostName, "h.example");
    EXPECT_EQ(parsed->deviceId, "d");
    EXPECT_EQ(parsed->sharedAccessKey, "a2V5PQ==");
    // Nothing at all, each of the three parts missing in turn, and a host that is there but empty.
    for (const char* incomplete : {"", "HostName=h;DeviceId=d", "HostName=h;SharedAccessKey=k", "DeviceId=d;SharedAccessKey=k",
                                   "HostName=;DeviceId=d;SharedAccessKey=k"}) {
        EXPECT_FALSE(ParseDeviceConnectionString(incomplete)) << incomplete;
    }
}

TEST_F(MqttDeviceClientTest, ConnectsOverVerifiedTlsAndAcceptsACloudToDeviceMessage) {
    IotHubStandIn hub(Device(), tls);
    hub.Start();
    auto client = StartClient(hub, hub.ConnectionString());
    ClockTicker ticker(*clock);
    ASSERT_TRUE(Eventually([&] { return client->IsConnected(); })) << log.Text() << hub.Broker().LogText();
    // The broker's line names client, QoS 1 and topic filter. The message is sent only after it,
    // as one published ahead of the subscription might not reach the device.
    ASSERT_TRUE(hub.Broker().WaitForLog("agent-7e1a 1 devices/agent-7e1a/messages/devicebound/#")) << hub.Broker().LogText();
    EXPECT_TRUE(log.Contains("Connected to Azure IoT Hub"));

    ASSERT_EQ(hub.SendToDevice(ReadRemoteTaskData("product-task.json")).exitStatus, 0);
    ASSERT_TRUE(Eventually([&] { return products == 1; })) << log.Text();
    EXPECT_TRUE(Eventually([&] { return log.Contains("Message received: {"); }));
    client.reset();

    const std::string text = log.Text();
    EXPECT_EQ(text.find(kKey), std::string::npos);
    EXPECT_EQ(text.find(hub.DeviceToken()), std::string::npos);
    EXPECT_EQ(text.find("SharedAccessSignature"), std::string::npos);
}

TEST_F(MqttDeviceClientTest, WithoutTrustedCertificatesTheAgentsTrustVerifiesTheHub) {
    // Not a Red Hat based system: no CA bundle, the agent's own trust applies.
    std::filesystem::remove(Platform::MapPath(std::string_view("C:\\etc\\os-release")));
    IotHubStandIn hub(Device(), tls);
    hub.Start();
    {
        // The block ends the first client and its ticker before the trust changes; otherwise its
        // retries would go on beside the second client.
        auto untrusted = StartClient(hub, hub.ConnectionString());
        ClockTicker ticker(*clock);
        ASSERT_TRUE(Eventually([&] { return log.Contains("IoT Hub: communication error. SDK will retry. Reason: 5"); }))
            << log.Text();
        EXPECT_FALSE(untrusted->IsConnected());
    }
    TrustInMachineRoot(tls.ca);
    // Time ran in the first part: the token the stand-in admits is made at the start time.
    auto again = std::make_shared<Platform::ManualClock>(Platform::Clock::SystemTime(std::chrono::seconds(kStartSeconds)));
    // Takes the place of the fixture's clock until the test ends. It is declared ahead of the
    // client, which is therefore destroyed first and does not outlive the clock it was started on.
    Platform::ScopedClock restarted(again);
    auto client = StartClient(hub, hub.ConnectionString());
    ClockTicker ticker(*again);
    ASSERT_TRUE(Eventually([&] { return log.Contains("Connected to Azure IoT Hub"); })) << log.Text();
}

TEST_F(MqttDeviceClientTest, TokenIsRenewedBeforeItRunsOut) {
    IotHubStandIn hub(Device(), tls);
    hub.Start();
    auto client = StartClient(hub, hub.ConnectionString());
    ClockTicker ticker(*clock);
    ASSERT_TRUE(Eventually([&] { return client->IsConnected(); })) << log.Text();
    // 3600 - 300 = 3300 seconds: the token was made at the start time, so this jump reaches the
    // renewal point however far the ticker has already run.
    clock->Advance(IotHubMqttSettings::kTokenLifetime - IotHubMqttSettings::kTokenRenewalMargin);
    ASSERT_TRUE(Eventually([&] { return log.Contains("IoT Hub: SAS token expired. SDK is reconnecting with new token."); }))
        << log.Text();
    // The stand-in admits only the token of the first expiry: the new one shows as refused.
    ASSERT_TRUE(Eventually([&] { return log.Contains("IoT Hub: bad credential. Verify the connection string."); }))
        << log.Text();
    EXPECT_EQ(log.Count("Connected to Azure IoT Hub"), 1u);
}

TEST_F(MqttDeviceClientTest, BrokerThatStopsAnsweringIsAPingTimeout) {
    IotHubStandIn hub(Device(), tls);
    hub.Start();
    // Used without AzureIoTClient and its work loop: the test calls DoWork itself, so the
    // callbacks run on this thread and `reasons` and `connected` need no lock. No ticker runs
    // either, so the manual clock stands still and the token's renewal cannot end the connection
    // first.
    auto device = MqttDeviceClient::Factory(MqttDeviceClient::Endpoint{"127.0.0.1", hub.Port()})(hub.ConnectionString());
    ASSERT_TRUE(device);
    std::vector<IotHubConnectionStatusReason> reasons;
    bool connected = false;
    device->SetOption("TrustedCerts", Orvena::Testing::ReadFile(tls.ca));
    // The library's keep-alive runs on real time; its shortest allowed value keeps this short.
    device->SetOption("keepalive", 5);
    device->SetRetryPolicy(IotHubRetryPolicy::ExponentialBackoffWithJitter, 120);
    device->SetConnectionStatusCallback([&](IotHubConnectionStatus status, IotHubConnectionStatusReason reason) {
        if (status == IotHubConnectionStatus::Authenticated) {
            connected = true;
        } else {
            reasons.push_back(reason);
        }
    });
    const auto workUntil = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + Orvena::Testing::Scaled(60s);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            device->DoWork();
            std::this_thread::sleep_for(10ms);
        }
        return done();
    };
    ASSERT_TRUE(workUntil([&] { return connected; })) << hub.Broker().LogText();
    hub.Broker().Pause();
    EXPECT_TRUE(workUntil([&] { return !reasons.empty(); }));
    // Comes before the ASSERT below, which would leave the test with the broker still paused.
    hub.Broker().Resume();
    ASSERT_FALSE(reasons.empty());
    EXPECT_EQ(reasons.front(), IotHubConnectionStatusReason::NoPingResponse);
}

TEST_F(MqttDeviceClientTest, WrongKeyIsABadCredential) {
    IotHubStandIn hub(Device(), tls);
    hub.Start();
    IotHubDeviceIdentity wrong = Device(kWrongKey);
    // Host and device id are the right ones, so the refusal is down to the key alone.
    auto client = StartClient(hub, "HostName=" + wrong.hostName + ";DeviceId=" + wrong.deviceId +
                                       ";SharedAccessKey=" + wrong.sharedAccessKey);
    ClockTicker ticker(*clock);
    ASSERT_TRUE(Eventually([&] { return log.Contains("IoT Hub: bad credential. Verify the connection string."); }))
        << log.Text();
    EXPECT_FALSE(client->IsConnected());
    client.reset();
    EXPECT_EQ(log.Text().find(wrong.sharedAccessKey), std::string::npos);
}

TEST_F(MqttDeviceClientTest, ServerCertificateOfAnUnknownCaIsRefused) {
    IotHubStandIn hub(Device(), Orvena::Testing::StrayBrokerTls());
    hub.Start();
    auto client = StartClient(hub, hub.ConnectionString());
    ClockTicker ticker(*clock);
    ASSERT_TRUE(Eventually([&] { return log.Contains("IoT Hub: communication error. SDK will retry. Reason: 5"); }))
        << log.Text();
    EXPECT_FALSE(log.Contains("Connected to Azure IoT Hub"));
    // The broker may log a TCP connection, but a client line would mean that the MQTT login went
    // through in spite of the certificate.
    EXPECT_FALSE(hub.Broker().LogText().find("New client connected") != std::string::npos) << hub.Broker().LogText();
}

// A hub given by name: the agent's resolver looks it up and the MQTT library is handed the
// address, while the certificate is still checked against the name: a name the hub's certificate
// holds connects, and one it does not is refused though its address is the hub's.
class HubByNameTest : public MqttDeviceClientTest {
protected:
    void SetUp() override {
        MqttDeviceClientTest::SetUp();
        // The names come from a hosts file of the test's own, in namespaces of its own (each test's
        // body runs there).
        if (!Orvena::Testing::InOwnNamespaces()) return;
        // Both names lead to the same address, so only the check of the name against the
        // certificate can tell them apart.
        UseHosts("127.0.0.1 localhost\n127.0.0.1 elsewhere.hosts.test\n");
        _hub.Start();
    }

    // Sets the hosts file, which "hosts: files dns" has lookups read ahead of DNS. A failed ASSERT
    // leaves only this helper, not the test calling it.
    void UseHosts(const std::string& hosts) {
        ASSERT_EQ(_files.Use("nameserver 127.0.0.1\n", hosts, "hosts: files dns", false), "");
    }

    // The first attempt is made at the start time (its token's expiry is the one the stand-in
    // admits): time runs once the work loop waits after it. The connection follows on a later
    // DoWork, once the lookup ended.
    std::unique_ptr<AzureIoTClient> StartClientByName(const std::string& host) {
        auto client = std::make_unique<AzureIoTClient>(
            _hub.ConnectionString(), [](const auto&, const auto&, auto, auto) { return true; }, [](const auto&, auto) {},
            MqttDeviceClient::Factory(MqttDeviceClient::Endpoint{host, _hub.Port()}));
        EXPECT_TRUE(client->Initialize());
        client->StartWorkLoop();
        EXPECT_TRUE(clock->WaitForSleepers(1, Orvena::Testing::Scaled(std::chrono::seconds(30))));
        return client;
    }

    Orvena::Testing::SystemFiles _files;
    IotHubStandIn _hub{Device(), tls};
};

TEST_F(HubByNameTest, ANameTheCertificateHoldsConnects) {
    ORV_IN_OWN_NAMESPACES();
    auto client = StartClientByName("localhost");
    ClockTicker ticker(*clock);
    ASSERT_TRUE(Eventually([&] { return client->IsConnected(); })) << log.Text() << _hub.Broker().LogText();
    EXPECT_TRUE(Eventually([&] { return log.Contains("Connected to Azure IoT Hub"); })) << log.Text();
}

// The hub's name whose first address is refused (nothing listens there) and whose second is the
// hub's: the client goes on to the second address within the connection's limit and connects.
TEST_F(HubByNameTest, ANameWhoseFirstAddressIsRefusedConnectsAtItsNext) {
    ORV_IN_OWN_NAMESPACES();
    // Must precede the client, whose first lookup would otherwise still see the list of SetUp.
    UseHosts("127.0.0.2 localhost\n127.0.0.1 localhost\n");
    auto client = StartClientByName("localhost");
    ClockTicker ticker(*clock);
    ASSERT_TRUE(Eventually([&] { return client->IsConnected(); })) << log.Text() << _hub.Broker().LogText();
    // The no-network and the communication-error lines both hold these words, so neither was
    // reported for the first address.
    EXPECT_FALSE(log.Contains("SDK will retry")) << "the first address's refusal is no failure of the connection";
}

TEST_F(HubByNameTest, ANameTheCertificateDoesNotHoldIsRefusedThoughItsAddressIsTheHubs) {
    ORV_IN_OWN_NAMESPACES();
    auto client = StartClientByName("elsewhere.hosts.test");
    ClockTicker ticker(*clock);
    // The broker saw the connection, so the lookup worked and the refusal below comes after it,
    // from the TLS check.
    ASSERT_TRUE(_hub.Broker().WaitForLog("New connection from 127.0.0.1")) << _hub.Broker().LogText();
    ASSERT_TRUE(Eventually([&] { return log.Contains("IoT Hub: communication error. SDK will retry. Reason: 5"); }))
        << log.Text();
    EXPECT_FALSE(log.Contains("Connected to Azure IoT Hub"));
    EXPECT_EQ(_hub.Broker().LogText().find("New client connected"), std::string::npos) << _hub.Broker().LogText();
}

TEST_F(MqttDeviceClientTest, BrokerGoneLongerThanTheRetryLimitExhaustsTheRetriesOnce) {
    IotHubStandIn hub(Device(), tls);
    hub.Start();
    auto client = StartClient(hub, hub.ConnectionString());
    ClockTicker ticker(*clock);
    ASSERT_TRUE(Eventually([&] { return client->IsConnected(); })) << log.Text();
    hub.Stop();
    // The limit of 120 seconds that AzureIoTClient sets is counted on the manual clock from the
    // first failure; without the ticker it would never run out.
    ASSERT_TRUE(Eventually([&] { return exhausted == 1; })) << log.Text();
    EXPECT_TRUE(log.Contains("IoT Hub: no network. SDK will retry with backoff. Reason: 4"));
    EXPECT_EQ(log.Count("IoT Hub: SDK retry policy exhausted. Triggering re-registration."), 1u);
    // Leaves the loop and the ticker running for a while: a client that had not given up would
    // fail and report again.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(exhausted, 1);
    EXPECT_FALSE(client->IsConnected());
}

}  // namespace
}  // namespace Orvena::CORE::Testing
