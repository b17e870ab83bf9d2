/*
 * Runs AzureIoTClient over a scripted device client and checks what it logs, how it disposes of
 * messages and how it sets the device client up. A test queues an event on the fake, the client's
 * work loop collects it in a later DoWork and the fake calls back into the client; the test then
 * reads the captured log, the journal or the counters raised by the task callback. The loop runs
 * beside the test, so outcomes are awaited with Eventually or Deliver. Other tests write release
 * files under the mapped C: drive and check Red Hat detection and the CA bundle.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "CORE/CommunicationSystem/Client/AZUREIOT/AzureIotClient.h"
#include "CORE/CommunicationSystem/Client/AZUREIOT/tests/FakeDeviceClient.h"
#include "CORE/CommunicationSystem/Client/tests/ClientTestSupport.h"
#include "Platform/AgentCommon/tests/SecretNameCases.h"
#include "Platform/AgentCommon/tests/TaskTextCases.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace Orvena::CORE::Testing {
namespace {

using Status = IotHubConnectionStatus;
using Reason = IotHubConnectionStatusReason;

// The key part stands again as a literal in TearDown and in ConfiguresTheDeviceClientInOrder. The
// three must change together, or the leak checks search for a text that could not appear anyway.
const std::string kConnectionString =
    "HostName=hub.example;DeviceId=agent-1;SharedAccessKey=c2LojqD5FEeurZ0sOv70vJWyGAB0nFGx";

class AzureIotClientTest : public ::testing::Test {
protected:
    // Runs after every test of this fixture and of the one derived from it. The clients are locals
    // of the test bodies, so they are gone by now and what they logged while stopping is searched
    // too.
    void TearDown() override { EXPECT_FALSE(log.Contains("c2LojqD5FEeurZ0sOv70vJWyGAB0nFGx")) << "the device key was logged"; }

    // Makes a client without initialising it. The factory handed in runs only when the client asks
    // for its device client, so until then `fake` is null and `created` stays 0; the client then
    // owns the fake, and `fake` must not be used once the client is destroyed.
    std::unique_ptr<AzureIoTClient> MakeClient() {
        return std::make_unique<AzureIoTClient>(
            kConnectionString,
            [this](const Common::ActionParameters& parameters, const auto&, auto, auto) {
                {
                    // The work loop's thread writes this list while the test's thread reads it.
                    // `products` goes up after the entry is in, so a test that has seen the count
                    // rise finds the parameters there.
                    std::lock_guard lock(takenMutex);
                    taken.push_back(parameters);
                }
                ++products;
                return true;
            },
            [](const auto&, auto) {},
            [this](const std::string& connectionString) -> std::unique_ptr<IotHubDeviceClient> {
                ++created;
                EXPECT_EQ(connectionString, kConnectionString);
                auto device = std::make_unique<FakeDeviceClient>(journal);
                fake = device.get();
                return device;
            });
    }

    // A client whose work loop runs over the fake.
    std::unique_ptr<AzureIoTClient> StartClient() {
        auto client = MakeClient();
        EXPECT_TRUE(client->Initialize());
        client->StartWorkLoop();
        EXPECT_TRUE(Eventually([&] { return journal->Count("DoWork") > 0; }));
        return client;
    }

    // Queues `event` and waits until a work call has delivered it.
    void Deliver(FakeDeviceClient::Event event) {
        fake->Queue(std::move(event));
        // The fake records a work call on entry, before it delivers, so one more call would not
        // show that the event is dealt with. With 5 calls counted here, the sixth may still be
        // running its callbacks; the seventh can begin only after the sixth has returned, hence
        // the wait for more than 5 + 1.
        const std::size_t before = journal->Count("DoWork");
        ASSERT_TRUE(Eventually([&] { return fake->Idle() && journal->Count("DoWork") > before + 1; }));
    }

    CapturedLog log;
    std::shared_ptr<DeviceJournal> journal = std::make_shared<DeviceJournal>();
    FakeDeviceClient* fake = nullptr;
    std::atomic<int> products{0};
    std::atomic<int> created{0};
    std::mutex takenMutex;
    std::vector<Common::ActionParameters> taken;
};

// One reason for a lost connection with the log line it must give: `tag` is the level printed in
// front of "  [IOTConn] ", `text` the message or its distinctive part.
struct StatusCase {
    const char* name;
    Reason reason;
    const char* tag;
    std::string text;
};

std::ostream& operator<<(std::ostream& stream, const StatusCase& status) { return stream << status.name; }

class AzureIotStatusTest : public AzureIotClientTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(AzureIotStatusTest, UnauthenticatedReasonGivesItsLogLine) {
    auto client = StartClient();
    Deliver(std::make_pair(Status::Authenticated, Reason::ConnectionOk));
    EXPECT_TRUE(client->IsConnected());
    EXPECT_TRUE(log.Contains("INF  [IOTConn] ")) << log.Text();
    EXPECT_TRUE(log.Contains("Connected to Azure IoT Hub"));

    Deliver(std::make_pair(Status::Unauthenticated, GetParam().reason));
    EXPECT_FALSE(client->IsConnected());
    std::vector<std::string> lines;
    for (const auto& line : log.Lines()) {
        if (line.find(GetParam().text) != std::string::npos) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 1u) << log.Text();
    EXPECT_NE(lines[0].find(std::string(GetParam().tag) + "  [IOTConn] "), std::string::npos) << lines[0];
}

// The texts that end in or hold a number pin the one logged for the reason, such as 4 for
// NoNetwork and 7 for NoPingResponse, so a change of these numbers fails here. DeviceDisabled and
// ConnectionOk share the general wording and differ in that number alone.
INSTANTIATE_TEST_SUITE_P(
    AzureIot, AzureIotStatusTest,
    ::testing::Values(
        StatusCase{"ExpiredSasToken", Reason::ExpiredSasToken, "WRN",
                   "IoT Hub: SAS token expired. SDK is reconnecting with new token."},
        StatusCase{"BadCredential", Reason::BadCredential, "ERR", "IoT Hub: bad credential. Verify the connection string."},
        StatusCase{"RetryExpired", Reason::RetryExpired, "ERR",
                   "IoT Hub: SDK retry policy exhausted. Triggering re-registration."},
        StatusCase{"NoNetwork", Reason::NoNetwork, "WRN", "IoT Hub: no network. SDK will retry with backoff. Reason: 4"},
        StatusCase{"CommunicationError", Reason::CommunicationError, "WRN",
                   "IoT Hub: communication error. SDK will retry. Reason: 5"},
        StatusCase{"NoPingResponse", Reason::NoPingResponse, "WRN", "IoT Hub: ping timeout. SDK will retry. Reason: 7"},
        StatusCase{"DeviceDisabled", Reason::DeviceDisabled, "WRN", "IoT Hub disconnected. Reason: 1. SDK will retry."},
        StatusCase{"ConnectionOk", Reason::ConnectionOk, "WRN", "IoT Hub disconnected. Reason: 6. SDK will retry."}),
    [](const auto& info) { return std::string(info.param.name); });

// The same report is sent three times: without a callback it only logs, with one it raises the
// count to 1 and then to 2. The NoNetwork in between shows that this other reason does not reach
// the callback.
TEST_F(AzureIotClientTest, RetryExpiredCallsTheOwnerOncePerReportAndOnlyLogsWithoutOne) {
    auto client = StartClient();
    Deliver(std::make_pair(Status::Unauthenticated, Reason::RetryExpired));
    EXPECT_EQ(log.Count("IoT Hub: SDK retry policy exhausted."), 1u);

    std::atomic<int> exhausted{0};
    client->SetRetryExhaustedCallback([&] { ++exhausted; });
    Deliver(std::make_pair(Status::Unauthenticated, Reason::RetryExpired));
    EXPECT_EQ(exhausted, 1);
    Deliver(std::make_pair(Status::Unauthenticated, Reason::NoNetwork));
    Deliver(std::make_pair(Status::Unauthenticated, Reason::RetryExpired));
    EXPECT_EQ(exhausted, 2);
}

TEST_F(AzureIotClientTest, UnregisteredAgentStartsNoDeviceClient) {
    auto client = MakeClient();
    client->SetAgentUnregistered(true);
    EXPECT_FALSE(client->Initialize());
    EXPECT_EQ(created, 0);
    EXPECT_TRUE(log.Contains("Failed to initialize the platform beacuse the client is blocked the Agent is not registed"));
}

TEST_F(AzureIotClientTest, MessageAbandonedWhileUnregisteredIsProcessedWhenDeliveredAgain) {
    auto client = StartClient();
    client->SetAgentUnregistered(true);
    fake->Queue(IotHubMessage{ReadRemoteTaskData("product-task.json")});
    // The fake queues an abandoned message again, so a second disposition shows that the same
    // message came back and was turned away twice.
    ASSERT_TRUE(Eventually([&] { return journal->Dispositions().size() >= 2; }));
    EXPECT_EQ(products, 0);
    EXPECT_FALSE(log.Contains("Message received: "));

    client->SetAgentUnregistered(false);
    ASSERT_TRUE(Eventually([&] { return products == 1; }));
    // The task callback runs before the message's disposition is given: wait for that too.
    ASSERT_TRUE(Eventually([&] {
        const auto given = journal->Dispositions();
        return fake->Idle() && !given.empty() && given.back() == IotHubMessageDisposition::Accepted;
    }));
    const auto dispositions = journal->Dispositions();
    EXPECT_EQ(dispositions.back(), IotHubMessageDisposition::Accepted);
    EXPECT_EQ(std::count(dispositions.begin(), dispositions.end(), IotHubMessageDisposition::Accepted), 1);
    EXPECT_TRUE(log.Contains("Message received: {"));
}

// The secret rule's table of cases, each beside a harmless neighbour, one task each so that the
// log's excerpt of the message holds it.
TEST_F(AzureIotClientTest, EverySecretNameIsMaskedAndItsHarmlessNeighboursAreNot) {
    auto client = StartClient();
    int sent = 0;
    for (const std::int32_t level : ::Orvena::Common::Testing::kMaskingLevels) {
        SCOPED_TRACE("level " + std::to_string(level));
        Common::Logger::GetInstance()->SetLogLevel(level);
        for (const auto& c : ::Orvena::Common::Testing::kSecretNameCases) {
            // The log keeps growing, so the search below starts here; a harmless marker left by an
            // earlier case or level would otherwise count for this one.
            const std::size_t before = log.Text().size();
            auto message = nlohmann::json::parse(ReadRemoteTaskData("product-task.json"));
            message["data"]["parameters"] = {{c.name, c.value}};
            fake->Queue(IotHubMessage{::Orvena::Common::Testing::Spelled(message.dump())});
            ASSERT_TRUE(Eventually([&] { return products == sent + 1; })) << c.name << "\n" << log.Text();
            ++sent;
            // The message is quoted once the task is taken.
            ASSERT_TRUE(Eventually([&] { return log.Count("Message received: ") == static_cast<std::size_t>(sent); })) << c.name;
            const std::string text = log.Text().substr(before);
            // Both directions in one check: the marker must be missing for a secret name and
            // present for a harmless one, so masking too much fails as well.
            EXPECT_EQ(text.find(c.marker) != std::string::npos, !c.secret) << c.name << "\n" << text;
        }
    }
}

// A task's texts as the hub delivers them, byte for byte: a valid one reaches the action as the
// same characters; a message holding one that is not UTF-8 is refused in words before any task
// is read.
TEST_F(AzureIotClientTest, EveryCharacterOfATasksTextsReachesTheActionAndTextThatIsNotUtf8IsRefused) {
    auto client = StartClient();
    int sent = 0;
    for (const auto& test : ::Orvena::Common::Testing::kTaskTextCases) {
        SCOPED_TRACE(test.label);
        auto message = nlohmann::json::parse(ReadRemoteTaskData("product-task.json"));
        message["data"]["parameters"] = {{"text", "@value@"}};
        std::string text = message.dump();
        // The placeholder keeps the raw bytes out of the JSON library, whose dump throws on text
        // that is not UTF-8. The 9 replaced characters are the 7 of @value@ and its two quotes, so
        // the inserted string has to bring its own quotes.
        text.replace(text.find("\"@value@\""), 9, ::Orvena::Common::Testing::JsonStringOf(test.utf8));
        Deliver(IotHubMessage{text});
        // A refused message raises no count to wait for; the final comparison of `products` with
        // `sent` shows that none slipped through.
        if (!test.valid) continue;
        ASSERT_TRUE(Eventually([&] { return products == sent + 1; })) << log.Text();
        std::lock_guard lock(takenMutex);
        EXPECT_EQ(taken.at(static_cast<std::size_t>(sent++)).GetValue<wxString>("text").ToStdWstring(), test.wide);
    }
    EXPECT_EQ(products, sent) << "no task with text that is not UTF-8 was taken";
    EXPECT_TRUE(log.Contains("Unable to parse message")) << log.Text();
    EXPECT_TRUE(log.Contains("the text is not UTF-8: byte 0xFF at offset ")) << log.Text();
}

TEST_F(AzureIotClientTest, UnreadableMessageIsAbandonedAndAnUnprocessableOneAccepted) {
    auto client = StartClient();
    fake->Queue(IotHubMessage{std::nullopt});
    ASSERT_TRUE(Eventually([&] { return journal->Dispositions().size() == 1; }));
    EXPECT_EQ(journal->Dispositions()[0], IotHubMessageDisposition::Abandoned);
    fake->Queue(IotHubMessage{std::string("not json")});
    ASSERT_TRUE(Eventually([&] {
        // The unreadable message is abandoned anew by later work calls, so its entries mix with
        // this one; the acceptance is found by counting, not by position.
        const auto dispositions = journal->Dispositions();
        return std::count(dispositions.begin(), dispositions.end(), IotHubMessageDisposition::Accepted) == 1;
    }));
    EXPECT_TRUE(log.Contains("TaskInfo tree is not valid"));
    EXPECT_EQ(products, 0);
}

TEST_F(AzureIotClientTest, ConfiguresTheDeviceClientInOrder) {
    auto client = MakeClient();
    ASSERT_TRUE(client->Initialize());
    // The whole list is compared: a call out of order fails, and so does a DoWork, which may come
    // only after StartWorkLoop. TrustedCerts is not among the options because no release file
    // names a Red Hat system here.
    EXPECT_EQ(journal->Calls(), (std::vector<std::string>{"SetOption keepalive", "SetOption logtrace",
                                                          "SetRetryPolicy 120", "SetMessageCallback",
                                                          "SetConnectionStatusCallback"}));
    EXPECT_EQ(std::get<std::int32_t>(journal->options.at("keepalive")), 60);
    EXPECT_FALSE(std::get<bool>(journal->options.at("logtrace")));
    EXPECT_TRUE(log.Contains("System is not Red Hat based, skipping CA cert load."));
    EXPECT_TRUE(log.Contains("Try to establish connection to HostName=hub.example;DeviceId=agent-1;SharedAccessKey=***"))
        << log.Text();
    EXPECT_FALSE(log.Contains("c2LojqD5FEeurZ0sOv70vJWyGAB0nFGx"));
    EXPECT_FALSE(client->ConnectionStringDiffers(kConnectionString));
    EXPECT_TRUE(client->ConnectionStringDiffers(kConnectionString + "x"));
}

TEST_F(AzureIotClientTest, NoWorkCallFollowsTheStop) {
    auto client = StartClient();
    client.reset();
    const auto calls = journal->Calls();
    ASSERT_FALSE(calls.empty());
    // The destructor of the fake writes this entry, so a work call after it would be one on a
    // destroyed object.
    EXPECT_EQ(calls.back(), "Destroy");
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(journal->Calls(), calls);
}

// The contents of the two release files; nullopt means that the file is not written at all, which
// differs from an empty one.
struct DetectionCase {
    const char* name;
    std::optional<std::string> osRelease;
    std::optional<std::string> redHatRelease;
    bool redHat;
};

std::ostream& operator<<(std::ostream& stream, const DetectionCase& detection) { return stream << detection.name; }

class RedHatDetectionTest : public ::testing::TestWithParam<DetectionCase> {};

TEST_P(RedHatDetectionTest, ReadsTheReleaseFilesOfDriveC) {
    const DetectionCase& detection = GetParam();
    CapturedLog log;
    if (detection.osRelease) Orvena::Testing::WriteFile(Platform::MapPath(std::string_view("C:\\etc\\os-release")), *detection.osRelease);
    if (detection.redHatRelease) {
        Orvena::Testing::WriteFile(Platform::MapPath(std::string_view("C:\\etc\\redhat-release")), *detection.redHatRelease);
    }
    EXPECT_EQ(AzureIoTClient::IsRedHatBased(), detection.redHat);
}

// Keys are matched in their case, as id=rhel does not count, but ID="CentOS" does although its
// value is in mixed case. An os-release of another system does not end the search: with ID=debian
// there, the redhat-release file still decides. NeitherFile holds only if no release file of
// another case is in place.
INSTANTIATE_TEST_SUITE_P(
    AzureIot, RedHatDetectionTest,
    ::testing::Values(
        DetectionCase{"QuotedIdLikeCounts", "# comment\n\nNAME=\"Some Linux\"\nID_LIKE=\"rhel fedora\"\n", std::nullopt, true},
        DetectionCase{"LowerCaseIdKeyDoesNot", "id=rhel\n", std::nullopt, false},
        DetectionCase{"IdNamesCentos", "ID=\"CentOS\"\n", std::nullopt, true},
        DetectionCase{"OtherSystem", "ID=debian\nVERSION_ID=\"12\"\n", std::nullopt, false},
        DetectionCase{"ReleaseFileCounts", std::nullopt, "Red Hat Enterprise Linux release 9.3 (Plow)\n", true},
        DetectionCase{"ReleaseFileAfterAnOsReleaseWithoutIt", "ID=debian\n", "Red Hat Enterprise Linux release 8\n", true},
        DetectionCase{"NeitherFile", std::nullopt, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AzureIotClientTest, CaBundleOfARedHatSystemBecomesTheTrustedCertificates) {
    Orvena::Testing::WriteFile(Platform::MapPath(std::string_view("C:\\etc\\os-release")), "ID=\"rhel\"\n");
    {
        auto client = MakeClient();
        // On a Red Hat system a missing bundle makes the initialisation fail; the client does not
        // go on without it.
        EXPECT_FALSE(client->InitializeClient());
        EXPECT_TRUE(log.Contains("Error loading CA cert: Failed to open CA certificate file: " +
                                 AzureIoTClient::CaBundlePath().string()));
    }
    const std::string bundle = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    Orvena::Testing::WriteFile(AzureIoTClient::CaBundlePath(), bundle);
    auto client = MakeClient();
    EXPECT_TRUE(client->InitializeClient());
    // The option carries the text of the bundle, not its path.
    EXPECT_EQ(std::get<std::string>(journal->options.at("TrustedCerts")), bundle);
}

}  // namespace
}  // namespace Orvena::CORE::Testing
