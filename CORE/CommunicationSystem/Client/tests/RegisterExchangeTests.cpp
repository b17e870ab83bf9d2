// Registration with a test communication node over HTTPS (a CA made at test time), and the
// reading of the node's answer.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/property_tree/json_parser.hpp>
#include <nlohmann/json.hpp>

#include "CORE/Business/CoreBase.h"
#include "CORE/CommunicationSystem/Client/HTTP/CommunicationNodeRestClient.h"
#include "CORE/CommunicationSystem/Client/tests/ClientManagerTestSupport.h"
#include "CORE/IdentificationSystem/GuidText.h"
#include "CORE/IdentificationSystem/IdentificationSystem.h"
#include "Platform/AgentCommon/JsonLimits.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/AgentCommon/TimedMutexInfo.h"
#include "Platform/AgentCommon/WxRegKey.h"
#include "Platform/AgentCommon/WxTextConversions.h"
#include "Platform/TestSupport/SmbiosFixture.h"
#include "Platform/TestSupport/TestServer.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Testing::ClientMachine;
using Testing::Nodes;
using Testing::TestClientManager;
using Orvena::Testing::TestServer;
using Orvena::Testing::TestServerOptions;

const std::string kNodeToken = "node-token-5b1f";
// GUIDs as the node gives them and the agent stores them.
const std::string kFirstGuid = "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";
const std::string kNewGuid = "5E2D7C41-9A3B-4F60-8D12-7B4E6A9C3F05";
const std::string kStoredGuid = "1C9E4B27-6D3A-4E81-9F50-2A7B8C6D4E13";
const std::string kOtherGuid = "{8F3A1D62-4C7B-4E95-A0D8-3B6C9E2F7A41}";
const std::string kStoredToken = "stored-token-77c2";
const std::string kHubKey = "hub-key-90af";
const std::string kConfiguredAddress = "https://configured.example/CommunicationNodeV2";
const std::string kDown = "https://127.0.0.1:1/CommunicationNodeV2";

struct StartedCore : CoreBase {
    static void Start() { SetStarted(); }
};

json Answer(int status, const json& body) {
    return {{"rules",
             {{{"method", "POST"}, {"path", "/node/CommunicationNodeV2/register"}, {"status", status}, {"body", body.dump()}}}}};
}

// A rule of the test node for the register request.
json PostRegister(json rule) {
    rule["method"] = "POST";
    rule["path"] = "/node/CommunicationNodeV2/register";
    return rule;
}

// The lines of `log` that hold `fragment`, and those at the error level or above.
std::size_t LinesWith(const std::string& log, const std::string& fragment) {
    std::istringstream lines(log);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) count += line.find(fragment) != std::string::npos;
    return count;
}
std::string LowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::size_t ErrorLines(const std::string& log) { return LinesWith(log, "ERR  ") + LinesWith(log, "FAT  "); }

class RegisterTest : public ::testing::Test {
protected:
    void SetUp() override {
        _clock->SetAutoAdvance(true);
        Orvena::Testing::TrustInMachineRoot(Orvena::Testing::StandardTlsMaterial().ca.certificate);
        // The node accepts the agent and gives it an identity.
        _node = std::make_unique<TestServer>(TestServerOptions::Https(
            Orvena::Testing::StandardTlsMaterial().server, Answer(200, {{"guid", kFirstGuid}, {"token", kNodeToken}})));
    }

    void TearDown() override {
        const std::string log = _machine.Log();
        for (const auto& secret : {kNodeToken, kStoredToken, kHubKey}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        if (HasFailure()) std::cerr << "Agent log:\n" << log.substr(0, 30000) << std::endl;
    }

    std::unique_ptr<TestClientManager> Manager(std::deque<std::string> nodes = {},
                                               const std::string& configuredAddress = kConfiguredAddress) {
        auto manager = std::make_unique<TestClientManager>(
            _machine.Db(),
            [this](const RegisterResponse& response) {
                std::lock_guard lock(_callbacksMutex);
                _callbacks.push_back(response);
            },
            _identity ? _identity : std::shared_ptr<Common::IIdentificationSystem>(_machine.identification));
        manager->RegisterDeprovisionNotification([this] { ++_deprovisioned; });
        if (nodes.empty()) nodes = {NodeUrl()};
        auto settings = Nodes(std::move(nodes));
        settings.text3 = configuredAddress;
        manager->Set(settings);
        return manager;
    }

    std::string NodeUrl() const { return _node->Url("/node"); }

    // The register bodies the node received, as JSON in the order sent.
    std::vector<nlohmann::ordered_json> Requests() const {
        std::vector<nlohmann::ordered_json> bodies;
        for (const auto& record : _node->Records())
            if (record.contains("bodyBase64") && record.value("target", "").ends_with("/register"))
                bodies.push_back(nlohmann::ordered_json::parse(Common::Base64Decode(record["bodyBase64"].get<std::string>())));
        return bodies;
    }

    void StoreIdentity(const std::string& token, const std::string& guid) {
        _machine.identification->token = token;
        _machine.identification->guid = guid;
    }

    ClientMachine _machine;
    // The identity the client manager stores into: the machine's recording one unless a test sets
    // the agent's own.
    std::shared_ptr<Common::IIdentificationSystem> _identity;
    std::shared_ptr<Platform::ManualClock> _clock =
        std::make_shared<Platform::ManualClock>(std::chrono::system_clock::from_time_t(1'750'000'000));
    Platform::ScopedClock _scoped{_clock};
    std::unique_ptr<TestServer> _node;
    // Raised on the thread of each attempt.
    std::mutex _callbacksMutex;
    std::vector<RegisterResponse> _callbacks;
    std::atomic<int> _deprovisioned{0};
};

TEST_F(RegisterTest, FirstRegistrationSendsTheMachineAndStoresTheNewIdentity) {
    _node->SetScript(Answer(200, {{"guid", kNewGuid},
                                  {"token", kNodeToken},
                                  {"brokerIp", "10.0.0.9"},
                                  {"topic", "tasks"},
                                  {"serverNotificationUrl", "https://notify.example/hub"},
                                  {"isEnableServerNotification", true},
                                  {"localMessaging", {{"broker", "10.0.0.9"}, {"port", 1884}, {"topic", "tasks"}}},
                                  {"remoteMessaging",
                                   {{"type", 0}, {"settings", "HostName=hub.example;DeviceId=d1;SharedAccessKey=" + kHubKey}}}}));
    auto manager = Manager();
    EXPECT_TRUE(manager->RegisterAgent());

    auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["usedIp"], "127.0.0.1");
    EXPECT_EQ(requests[0]["agentVersion"], Common::GetAgentVersion());
    requests[0]["agentVersion"] = "{version}";
    // Keys in the order sent, the first inventory's subtree included.
    EXPECT_EQ(requests[0].dump(2) + "\n",
              Orvena::Testing::ReadFile(std::filesystem::path(ORV_REGISTER_GOLDEN_DIR) / "firstRegister.json"));
    EXPECT_TRUE(_machine.Logged("About to fill first inventory field"));

    const auto& identity = *_machine.identification;
    EXPECT_EQ(identity.writes, (std::vector<std::string>{"token:" + kNodeToken, "guid:" + kNewGuid}));
    EXPECT_TRUE(identity.status);
    ASSERT_EQ(identity.lastRegisterTimes.size(), 1u);
    EXPECT_EQ(identity.lastRegisterTimes[0], _clock->Now());

    ASSERT_EQ(_callbacks.size(), 1u);
    EXPECT_EQ(_callbacks[0].token, kNodeToken);
    ASSERT_TRUE(_callbacks[0].localMessaging);
    EXPECT_EQ(_callbacks[0].localMessaging->port, "1884");
    ASSERT_TRUE(_callbacks[0].remoteMessaging);
    EXPECT_NE(_callbacks[0].remoteMessaging->settings.find(kHubKey), std::string::npos);

    // The notification settings reach the agent data, readable by the second database layer.
    EXPECT_TRUE(Common::V2::DataBase::IsEnableNotificationServer());
    EXPECT_EQ(Common::V2::DataBase::NotificationServerUrl(), std::optional<std::string>("https://notify.example/hub"));
    // The configured server address is written back to the configuration file.
    EXPECT_NE(ClientMachine::Decrypted(ClientMachine::ConfigFile()).find("<url>" + kConfiguredAddress + "</url>"),
              std::string::npos);
    EXPECT_TRUE(_machine.Logged("\"token\":\"***\""));

    // The next attempt carries the node's identity and no machine description, 15 s later.
    const auto firstEnded = _clock->Now();
    EXPECT_TRUE(manager->RegisterAgent());
    requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["token"], kNodeToken);
    EXPECT_EQ(requests[1]["guid"], kNewGuid);
    EXPECT_FALSE(requests[1].contains("firstInventory"));
    ASSERT_EQ(identity.lastRegisterTimes.size(), 2u);
    EXPECT_EQ(identity.lastRegisterTimes[1], firstEnded + 15s);
    EXPECT_TRUE(_machine.Logged("The token and the guid were not updated"));
}

// A node chooses how long its answer is, up to what the client reads of one: the log quotes the
// start of the answer and its length, however long it is.
TEST_F(RegisterTest, ALongAnswerAddsLittleToTheLog) {
    // The first registration sends (and logs) the machine's description; the next two differ only
    // in the answer, a short one and a long one.
    const json answer{{"guid", kNewGuid}, {"token", kNodeToken}, {"inventory", "short"}};
    _node->SetScript(Answer(200, answer));
    auto manager = Manager();
    EXPECT_TRUE(manager->RegisterAgent());
    std::size_t before = _machine.Log().size();
    EXPECT_TRUE(manager->RegisterAgent());
    const std::size_t shortAdded = _machine.Log().size() - before;

    json longAnswer = answer;
    longAnswer["inventory"] = std::string(3'900'000, 'p');
    _node->SetScript(Answer(200, longAnswer));
    before = _machine.Log().size();
    EXPECT_TRUE(manager->RegisterAgent());
    ASSERT_EQ(_callbacks.size(), 3u);
    EXPECT_EQ(_callbacks[2].guid, kNewGuid) << "the answer was read whole";
    const std::string log = _machine.Log();
    EXPECT_LT(log.size() - before, shortAdded + 4096) << log.substr(before, 12000);
    EXPECT_TRUE(_machine.Logged("Response body: ")) << log.substr(before, 8000);
    EXPECT_TRUE(_machine.Logged("Register response: "));
    EXPECT_TRUE(_machine.Logged("bytes)"));
}

// Attempts from two threads, of two client managers or of one, run one after the other: the
// second starts 15 s after the first ended, and each finds the registration as the other left it.
TEST_F(RegisterTest, AttemptsFromTwoThreadsRunOneAfterTheOther15SecondsApart) {
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "one client manager" : "two client managers");
        _machine.identification->Locked([&] { _machine.identification->lastRegisterTimes.clear(); });
        const std::size_t requestsBefore = Requests().size();
        auto first = Manager();
        auto second = shared ? nullptr : Manager();
        TestClientManager& other = shared ? *first : *second;
        const auto started = _clock->Now();
        std::thread one([&] { EXPECT_TRUE(first->RegisterAgent()); });
        std::thread two([&] { EXPECT_TRUE(other.RegisterAgent()); });
        one.join();
        two.join();
        EXPECT_EQ(Requests().size(), requestsBefore + 2);
        // The clock stands still during an exchange: the first starts at once, the next 15 s later.
        const auto times = _machine.identification->Locked([&] { return _machine.identification->lastRegisterTimes; });
        EXPECT_EQ(times, (std::vector<std::chrono::system_clock::time_point>{started, started + 15s}));
        _clock->Advance(15s);
    }
}

TEST_F(RegisterTest, OnceStartedTheRequestNeverCarriesTheMachine) {
    StartedCore::Start();
    EXPECT_TRUE(Manager()->RegisterAgent());
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].contains("firstInventory"));
    EXPECT_EQ(requests[0]["token"], "");
    EXPECT_EQ(requests[0]["guid"], "");
    EXPECT_FALSE(_machine.Logged("About to fill first inventory field"));
}

TEST_F(RegisterTest, SettingsWithoutAConfiguredAddressLeaveTheFileAlone) {
    const std::string fileBefore = Orvena::Testing::ReadFile(ClientMachine::ConfigFile());
    EXPECT_TRUE(Manager({}, "")->RegisterAgent());
    EXPECT_EQ(Orvena::Testing::ReadFile(ClientMachine::ConfigFile()), fileBefore);
}

TEST_F(RegisterTest, TokenAndGuidChangeTogetherOrNotAtAll) {
    struct Case {
        const char* name;
        json answer;
        std::vector<std::string> writes;
    };
    const std::vector<Case> cases = {
        {"a new token and GUID", {{"guid", kOtherGuid}, {"token", kNodeToken}}, {"token:" + kNodeToken, "guid:" + kOtherGuid}},
        {"GUID \"null\" with a new token", {{"guid", "null"}, {"token", kNodeToken}}, {}},
        {"token \"null\"", {{"guid", kOtherGuid}, {"token", "null"}}, {}},
        // A new GUID is a new identity, whatever the token: kept only in the answer, it would go
        // with the requests until the next start, and the stored one after it.
        {"the token sent, another GUID", {{"guid", kOtherGuid}, {"token", kStoredToken}},
         {"token:" + kStoredToken, "guid:" + kOtherGuid}},
        {"the token and GUID sent, the GUID in lower case and braces",
         {{"guid", "{" + LowerCase(kStoredGuid) + "}"}, {"token", kStoredToken}}, {}},
    };
    for (const auto& [name, answer, writes] : cases) {
        SCOPED_TRACE(name);
        StoreIdentity(kStoredToken, kStoredGuid);
        _machine.identification->writes.clear();
        _node->SetScript(Answer(200, answer));
        EXPECT_TRUE(Manager()->RegisterAgent());
        EXPECT_EQ(Requests().back()["token"], kStoredToken);
        EXPECT_EQ(_machine.identification->writes, writes);
    }
    EXPECT_EQ(_machine.Count("Orvena::CORE::ClientManager::FinishRegister", "The token and the guid were not updated"), 3);
}

// Each member of the node's answer is read by its JSON type, in the one reading its record was
// filled from; a token or GUID has the form of one; and an answer that accepts the agent leaves
// it with an identity (its own, or the one the request carried): anything else is an unusable
// answer, refused in one line naming the member, and a failed registration. An object that names
// a key twice is refused as such, whichever member it is and however deep. The agent keeps no
// identity from any of them: a fresh machine stays without one, and a stored one survives and
// goes with the next request.
TEST_F(RegisterTest, WrongShapedAnswersAreRefusedInOneLineAndLeaveNoIdentity) {
    struct Case {
        std::string body;
        std::string cause;  // after "failed: "
        bool freshOnly;     // refused only when the request carried no identity
    };
    const std::string unusable = "answered with an unusable register answer: ";
    const auto twice = [](const std::string& key) {
        return "answered with an unusable answer: the key \"" + key + "\" occurs more than once in one object";
    };
    const std::string good = R"("token":"t","guid":")" + kNewGuid + R"(")";
    const std::string notAGuid = unusable + R"("guid" is not a GUID)";
    const std::string unprintable = unusable + R"("token" holds a character that is not printable ASCII)";
    const std::vector<Case> cases = {
        {R"({"status":"yes","token":"t","guid":"g"})", unusable + R"("status" is not a JSON boolean)", false},
        {R"({"status":"true","token":"t","guid":"g"})", unusable + R"("status" is not a JSON boolean)", false},
        {R"({"status":1,"token":"t","guid":"g"})", unusable + R"("status" is not a JSON boolean)", false},
        {"5", unusable + "it is not a JSON object", false},
        {"[1,2,3]", unusable + "it is not a JSON object", false},
        {R"({"token":5,"guid":"g"})", unusable + R"("token" is not a JSON string)", false},
        {R"({"token":"t","guid":[1]})", unusable + R"("guid" is not a JSON string)", false},
        {R"({"token":"t","guid":{}})", unusable + R"("guid" is not a JSON string)", false},
        {R"({"status":false,"token":7})", unusable + R"("token" is not a JSON string)", false},
        {R"({"status":"yes","token":5,"guid":[1],"brokerPort":"x"})", unusable + R"("status" is not a JSON boolean)", false},
        {R"({})", unusable + R"("token" is missing)", true},
        {R"({"status":true})", unusable + R"("token" is missing)", true},
        {R"({"status":true,"token":"t"})", unusable + R"("guid" is missing)", true},
        {R"({"status":true,"token":"","guid":""})", unusable + R"("token" is empty)", true},
        {R"({"status":true,"token":"t","guid":"null"})", unusable + R"("guid" is "null")", true},
        // Two readers of one answer must not take two values from it.
        {R"({"status":true,"status":false})", twice("status"), false},
        {R"({"status":true,"status":false,)" + good + "}", twice("status"), false},
        {R"({"status":"yes","status":false,)" + good + "}", twice("status"), false},
        {R"({"token":5,"token":"t","guid":")" + kNewGuid + R"("})", twice("token"), false},
        {R"({"status":false,"token":"t","token":"u"})", twice("token"), false},
        {"{" + good + R"(,"guid":")" + kOtherGuid + R"("})", twice("guid"), false},
        {"{" + good + R"(,"brokerIp":"a","brokerIp":"b"})", twice("brokerIp"), false},
        {"{" + good + R"(,"localMessaging":{"port":1884,"port":1885}})", twice("port"), false},
        // Only a GUID is kept as one, in either form the agent writes.
        {R"({"token":"t","guid":"not-a-guid"})", notAGuid, false},
        {R"({"token":"t","guid":"../../../x"})", notAGuid, false},
        {R"({"token":"t","guid":"g\u0000h\nFORGED"})", notAGuid, false},
        {R"({"token":"t","guid":"5E2D7C41-9A3B-4F60-8D12-7B4E6A9C3F0"})", notAGuid, false},
        {R"({"token":"t","guid":"5E2D7C41-9A3B-4F60-8D12-7B4E6A9C3F0G"})", notAGuid, false},
        {R"({"token":"t","guid":"5E2D7C419A3B4F608D127B4E6A9C3F05"})", notAGuid, false},
        {R"({"token":"t","guid":"{5E2D7C41-9A3B-4F60-8D12-7B4E6A9C3F05"})", notAGuid, false},
        {R"({"token":"t","guid":" 5E2D7C41-9A3B-4F60-8D12-7B4E6A9C3F05"})", notAGuid, false},
        {R"({"status":false,"token":"t","guid":"../../../x"})", notAGuid, false},
        // A token is printable ASCII, within its bound.
        {R"({"token":")" + std::string(kTokenBytes + 1, 'k') + R"(","guid":")" + kNewGuid + R"("})",
         unusable + "\"token\" is longer than the " + std::to_string(kTokenBytes) + " bytes of a token", false},
        {R"({"token":"t\nFORGED","guid":")" + kNewGuid + R"("})", unprintable, false},
        {R"({"token":"t\u0000u","guid":")" + kNewGuid + R"("})", unprintable, false},
        {R"({"token":"t\tu","guid":")" + kNewGuid + R"("})", unprintable, false},
        {R"({"token":"t\u00e9","guid":")" + kNewGuid + R"("})", unprintable, false},
    };
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "a stored identity" : "a fresh machine");
        StoreIdentity(stored ? kStoredToken : "", stored ? kStoredGuid : "");
        auto manager = Manager();
        for (const auto& [body, cause, freshOnly] : cases) {
            SCOPED_TRACE(body.substr(0, 200));
            _node->SetScript({{"rules",
                               {{{"method", "POST"}, {"path", "/node/CommunicationNodeV2/register"}, {"body", body}}}}});
            const std::size_t logBefore = _machine.Log().size();
            const bool refused = !(stored && freshOnly);
            EXPECT_EQ(manager->RegisterAgent(), !refused);
            const std::string log = _machine.Log().substr(logBefore);
            EXPECT_EQ(LinesWith(log, "Register with node " + NodeUrl() + " failed: " + cause + ". "), refused ? 1u : 0u)
                << log;
            EXPECT_EQ(LinesWith(log, "Register with node "), refused ? 1u : 0u) << log;
            EXPECT_EQ(ErrorLines(log), refused ? 1u : 0u) << log;
            EXPECT_EQ(Requests().back()["token"], stored ? kStoredToken : "");
            EXPECT_EQ(Requests().back()["guid"], stored ? kStoredGuid : "");
            ASSERT_FALSE(_callbacks.empty());
            EXPECT_EQ(_callbacks.back().status, std::optional<bool>(!refused));
            if (refused) {
                EXPECT_EQ(_callbacks.back().answerStatus, 200u);
                EXPECT_TRUE(manager->LastRegisterResponse().token.empty());
            }
        }
        const auto& identity = *_machine.identification;
        EXPECT_TRUE(identity.writes.empty());
        EXPECT_EQ(identity.token, stored ? kStoredToken : "");
        EXPECT_EQ(identity.guid, stored ? kStoredGuid : "");
        if (!stored) {
            EXPECT_FALSE(identity.status) << "a refused answer stores no registration";
        }
    }

    // The next good answer is taken.
    _node->SetScript(Answer(200, {{"guid", kOtherGuid}, {"token", kNodeToken}}));
    EXPECT_TRUE(Manager()->RegisterAgent());
    EXPECT_EQ(_machine.identification->writes, (std::vector<std::string>{"token:" + kNodeToken, "guid:" + kOtherGuid}));
}

// A refusal speaks for no identity, whatever it carries: nothing of it is stored, the next request
// carries the identity stored before (or none), and a good answer after it still registers. A
// token at its bound and a GUID in braces are an identity like any other.
TEST_F(RegisterTest, ARefusalKeepsNothingItCarries) {
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "a stored identity" : "a fresh machine");
        StoreIdentity(stored ? kStoredToken : "", stored ? kStoredGuid : "");
        _machine.identification->writes.clear();
        auto manager = Manager();
        _node->SetScript(Answer(200, {{"status", false}, {"token", kNodeToken}, {"guid", kNewGuid}}));
        const std::size_t logBefore = _machine.Log().size();
        EXPECT_FALSE(manager->RegisterAgent());
        const std::string log = _machine.Log().substr(logBefore);
        EXPECT_EQ(LinesWith(log, "About to update Token and Guid"), 0u) << log;
        EXPECT_EQ(LinesWith(log, "The token and the guid were not updated"), 1u) << log;
        EXPECT_EQ(ErrorLines(log), 0u) << log;
        EXPECT_TRUE(_machine.identification->writes.empty());
        EXPECT_FALSE(_machine.identification->status);
        ASSERT_FALSE(_callbacks.empty());
        EXPECT_TRUE(_callbacks.back().answered);
        EXPECT_EQ(_callbacks.back().status, std::optional<bool>(false));
        EXPECT_TRUE(_callbacks.back().token.empty());

        // The next request carries what was stored before the refusal.
        const std::string token(kTokenBytes, 'k');
        _node->SetScript(Answer(200, {{"token", token}, {"guid", kOtherGuid}}));
        EXPECT_TRUE(manager->RegisterAgent());
        EXPECT_EQ(Requests().back()["token"], stored ? kStoredToken : "");
        EXPECT_EQ(Requests().back()["guid"], stored ? kStoredGuid : "");
        EXPECT_EQ(_machine.identification->writes, (std::vector<std::string>{"token:" + token, "guid:" + kOtherGuid}));
        EXPECT_TRUE(_machine.identification->status);
    }
}

// An answer that lacks a token or a GUID (absent, empty or "null") carries no identity: the
// stored one survives it and goes with the next request of the same client manager, until an
// answer with both replaces it.
TEST_F(RegisterTest, AnAnswerWithoutAFullIdentityKeepsTheStoredOne) {
    const std::vector<json> answers = {
        {{"status", true}},
        {{"token", "t"}},
        {{"guid", kNewGuid}},
        {{"token", ""}, {"guid", ""}},
        {{"token", "null"}, {"guid", kNewGuid}},
    };
    StoreIdentity(kStoredToken, kStoredGuid);
    auto manager = Manager();
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.dump());
        _node->SetScript(Answer(200, answer));
        EXPECT_TRUE(manager->RegisterAgent());
        EXPECT_EQ(Requests().back()["token"], kStoredToken);
        EXPECT_EQ(Requests().back()["guid"], kStoredGuid);
    }
    const auto& identity = *_machine.identification;
    EXPECT_TRUE(identity.writes.empty());
    EXPECT_EQ(identity.token, kStoredToken);
    EXPECT_EQ(identity.guid, kStoredGuid);
    EXPECT_EQ(_machine.Count("Orvena::CORE::ClientManager::FinishRegister", "The token and the guid were not updated"),
              static_cast<int>(answers.size()));

    // The request after the last of them still carries the stored identity; an answer with both
    // replaces it, and the next request carries the new one.
    _node->SetScript(Answer(200, {{"guid", kOtherGuid}, {"token", kNodeToken}}));
    EXPECT_TRUE(manager->RegisterAgent());
    EXPECT_EQ(Requests().back()["token"], kStoredToken);
    EXPECT_EQ(Requests().back()["guid"], kStoredGuid);
    EXPECT_EQ(identity.writes, (std::vector<std::string>{"token:" + kNodeToken, "guid:" + kOtherGuid}));
    _node->SetScript(Answer(200, {{"status", true}}));
    EXPECT_TRUE(manager->RegisterAgent());
    EXPECT_EQ(Requests().back()["token"], kNodeToken);
    EXPECT_EQ(Requests().back()["guid"], kOtherGuid);
    EXPECT_EQ(identity.writes.size(), 2u);
}

// A node's test page may keep it after one registration without answer, never after the second
// in a row: a front end that is up must not hold the agent on a node whose application is down.
// An answer in between (a refusal too) gives the page its say again; a list of one node keeps it.
TEST_F(RegisterTest, ANodeIsLeftAfterTwoRegistrationsInARowWithoutAnswer) {
    const json testPage = {{"method", "GET"}, {"path", "/node/CommunicationNodeV2/Test"}, {"status", 200}};
    const json failure = {{"method", "POST"}, {"path", "/node/CommunicationNodeV2/register"}, {"status", 503}, {"count", 1}};
    json refusal = Answer(200, {{"status", false}})["rules"][0];
    refusal["count"] = 1;
    TestServer a(TestServerOptions::Https(Orvena::Testing::StandardTlsMaterial().server,
                                          {{"rules", {testPage, failure, refusal, failure, failure}}}));
    const std::string aUrl = a.Url("/node");
    const auto onA = [&a](const std::string& method, const std::string& target) {
        std::size_t count = 0;
        for (const auto& record : a.Records())
            if (record.value("method", "") == method && record.value("target", "") == target) ++count;
        return count;
    };
    const auto testsOfA = [&] { return onA("GET", "/node/CommunicationNodeV2/Test"); };

    auto manager = Manager({aUrl, NodeUrl()});
    struct Step {
        const char* what;
        std::size_t testsOfA;  // after the attempt
        bool onA;              // A is current after the attempt
    };
    const std::vector<Step> steps = {
        {"a failure: the test page keeps A", 1, true},
        {"a refusal is an answer", 1, true},
        {"a failure after an answer: the test page keeps A", 2, true},
        {"the second failure in a row: A is left untested", 2, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_FALSE(manager->RegisterAgent());
        EXPECT_EQ(testsOfA(), step.testsOfA);
        EXPECT_EQ(manager->GetCommunicationsInfo().currentNode, step.onA ? aUrl : NodeUrl());
    }
    EXPECT_EQ(onA("POST", "/node/CommunicationNodeV2/register"), steps.size());
    EXPECT_TRUE(Requests().empty()) << "the next node hears nothing until it is current";
    EXPECT_TRUE(_machine.Logged("Node " + aUrl +
                                " failed two registrations in a row (last: answered 503 Service Unavailable), so it is "
                                "not tested; leaving it"));
    EXPECT_EQ(manager->GetCommunicationsInfo().serverAddresses, (std::deque<std::string>{NodeUrl(), aUrl}));
    EXPECT_TRUE(manager->RegisterAgent());
    EXPECT_EQ(Requests().size(), 1u);

    // A list of one node stays that node, however often it fails.
    a.SetScript({{"rules", {testPage, {{"method", "POST"}, {"path", "/node/CommunicationNodeV2/register"}, {"status", 503}}}}});
    auto alone = Manager({aUrl});
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_FALSE(alone->RegisterAgent());
        EXPECT_EQ(alone->GetCommunicationsInfo().currentNode, aUrl);
        EXPECT_EQ(alone->GetCommunicationsInfo().serverAddresses, std::deque<std::string>{aUrl});
    }
}

// A failed registration counts against the node it was sent to. New settings that arrive while
// it is under way (a profile without that node) choose their node themselves: the node they made
// current was never tried, and is neither tested nor left, whether the failure was the first or
// the second in a row.
TEST_F(RegisterTest, SettingsAppliedDuringAFailingRegistrationKeepTheNodeTheyChose) {
    const json testPage = {{"method", "GET"}, {"path", "/node/CommunicationNodeV2/Test"}, {"status", 200}};
    const json failure = {{"method", "POST"}, {"path", "/node/CommunicationNodeV2/register"}, {"status", 503}};
    struct Case {
        const char* name;
        int failuresBefore;  // failures of A before the one the settings arrive in
    };
    for (const auto& [name, failuresBefore] : std::vector<Case>{{"first failure", 0}, {"second failure in a row", 1}}) {
        SCOPED_TRACE(name);
        TestServer a(TestServerOptions::Https(Orvena::Testing::StandardTlsMaterial().server, {{"rules", {testPage, failure}}}));
        const std::string aUrl = a.Url("/node");
        auto manager = Manager({aUrl, kDown});
        for (int failure = 0; failure < failuresBefore; ++failure) {
            EXPECT_FALSE(manager->RegisterAgent());
            ASSERT_EQ(manager->GetCommunicationsInfo().currentNode, aUrl) << "the test page keeps A";
        }
        const std::size_t heardBefore = _node->Records().size();
        const std::size_t registersBefore = Requests().size();
        // The profile lists the test node first; A is not in it.
        _machine.identification->duringRegistration = [&] { manager->Set(Nodes({NodeUrl(), kDown})); };
        EXPECT_FALSE(manager->RegisterAgent());
        _machine.identification->duringRegistration = nullptr;
        EXPECT_EQ(manager->GetCommunicationsInfo().currentNode, NodeUrl());
        EXPECT_EQ(manager->GetCommunicationsInfo().serverAddresses, (std::deque<std::string>{NodeUrl(), kDown}));
        EXPECT_EQ(_node->Records().size(), heardBefore) << "the node the profile chose is not tested";
        EXPECT_TRUE(_machine.Logged("Register with node " + aUrl +
                                    " failed: answered 503 Service Unavailable. New settings made " + NodeUrl() +
                                    " current meanwhile"));
        EXPECT_FALSE(_machine.Logged("Next node selected"));
        // The next attempt goes to the node the profile chose.
        EXPECT_TRUE(manager->RegisterAgent());
        EXPECT_EQ(Requests().size(), registersBefore + 1);
    }
}

// A node's answer is quoted inside the line the agent starts: a line break in it, raw between its
// members or escaped in a key, followed by what looks like a line of the agent's, starts no line.
TEST_F(RegisterTest, ANodeAnswerStartsNoLineOfTheLog) {
    const std::string forged = "1999-12-31 23:59:59.000 ERR  [MAIN] Forged.cpp:1 Forge: the node wrote this";
    const std::string body = "{\"guid\":\"" + kNewGuid + "\",\"token\":\"" + kNodeToken + "\",\n\"note\\n" + forged +
                             "\":\"a\\r\\n" + forged + "\\u2028" + forged + "\"}";
    ASSERT_TRUE(json::accept(body)) << body;
    _node->SetScript(
        {{"rules", {{{"method", "POST"}, {"path", "/node/CommunicationNodeV2/register"}, {"status", 200}, {"body", body}}}}});
    auto manager = Manager();
    EXPECT_TRUE(manager->RegisterAgent());
    ASSERT_EQ(_callbacks.size(), 1u);
    EXPECT_EQ(_callbacks[0].guid, kNewGuid);
    const std::regex agentLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (FAT|ERR|WRN|INF|DBG|VER|DET|SYS| {3})  )");
    std::istringstream log(_machine.Log());
    std::size_t lines = 0;
    for (std::string line; std::getline(log, line); ++lines) {
        EXPECT_TRUE(std::regex_search(line, agentLine)) << line;
        EXPECT_NE(line.rfind("1999-12-31", 0), 0u) << line;
    }
    EXPECT_GT(lines, 0u);
    EXPECT_TRUE(_machine.Logged("Forged.cpp:1")) << "quoted, inside the agent's line";
}

// One failed registration is one line, naming the node, what came back instead of a registration
// answer and what follows: a node that answered 503 or 410 did answer, a 200 past the body limit
// is told as such, and "no answer" is said only when none came. The exchange's own lines about
// the failure stay below the error level. The callback carries the status.
TEST_F(RegisterTest, AFailedRegistrationIsOneLineNamingItsCause) {
    const auto registerRule = [](json answer) {
        answer["method"] = "POST";
        answer["path"] = "/node/CommunicationNodeV2/register";
        return answer;
    };
    const std::uint64_t pastLimit = Common::JsonLimits::kNodeAnswer.bytes + 1;
    const std::string limitText = std::to_string(Common::JsonLimits::kNodeAnswer.bytes);
    struct Case {
        const char* name;
        json rule;
        std::string cause;  // after "failed: "
        unsigned answerStatus;
    };
    const std::vector<Case> cases = {
        {"503", registerRule({{"status", 503}}), "answered 503 Service Unavailable", 503},
        {"410", registerRule({{"status", 410}}), "answered 410 Gone", 410},
        {"500", registerRule({{"status", 500}}), "answered 500 Internal Server Error", 500},
        {"200 declaring a body past the limit", registerRule({{"status", 200}, {"bodySize", pastLimit}}),
         "answered 200 OK with a body past the limit of " + limitText + " bytes", 200},
        {"200 with an undeclared body past the limit",
         registerRule({{"status", 200}, {"bodySize", pastLimit}, {"noContentLength", true}}),
         "answered 200 OK with a body past the limit of " + limitText + " bytes", 200},
        {"not JSON", registerRule({{"status", 200}, {"body", "<html>maintenance</html>"}}),
         "answered with a body that is not JSON", 200},
        {"wrong shape", registerRule({{"status", 200}, {"body", R"({"status":"yes","token":"t","guid":"g"})"}}),
         "answered with an unusable register answer: \"status\" is not a JSON boolean", 200},
        {"dropped", registerRule({{"action", "close"}}), "no answer", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer a(TestServerOptions::Https(Orvena::Testing::StandardTlsMaterial().server, {{"rules", {c.rule}}}));
        const std::string aUrl = a.Url("/node");
        const std::size_t logBefore = _machine.Log().size();
        const std::size_t callbacksBefore = _callbacks.size();
        // A second node that the failure may move the agent to; the test page of A fails.
        auto manager = Manager({aUrl, NodeUrl()});
        EXPECT_FALSE(manager->RegisterAgent());
        const std::string log = _machine.Log().substr(logBefore);
        EXPECT_EQ(LinesWith(log, "Register with node " + aUrl + " failed: " + c.cause), 1u) << log;
        EXPECT_EQ(LinesWith(log, "Register with node "), 1u);
        EXPECT_EQ(LinesWith(log, "Next node selected: " + NodeUrl()), 1u) << "the line says what follows";
        // Nothing else tells the failure at the error level; a 410 also deprovisions the agent.
        EXPECT_EQ(ErrorLines(log), c.answerStatus == 410 ? 2u : 1u) << log;
        if (c.answerStatus != 0) {
            EXPECT_EQ(LinesWith(log, "no answer"), 0u);
        }
        // The failover names what happened too, and the node it left.
        EXPECT_NE(log.find("Node " + aUrl + " fails its test page; leaving it"), std::string::npos);
        EXPECT_NE(log.find("Select next node of communications: " + NodeUrl()), std::string::npos);
        ASSERT_EQ(_callbacks.size(), callbacksBefore + 1);
        EXPECT_EQ(_callbacks.back().answerStatus, c.answerStatus);
        EXPECT_FALSE(_callbacks.back().answered);
        EXPECT_EQ(_callbacks.back().status, std::optional<bool>(false));
    }
    EXPECT_EQ(_deprovisioned, 1) << "only the 410 deprovisions";
}

// The log says what happened to the node after a registration without answer: "Next node
// selected" only when another node became current.
TEST_F(RegisterTest, TheLogOfAFailedRegistrationSaysWhetherTheNodeChanged) {
    const json testPage = {{"method", "GET"}, {"path", "/node/CommunicationNodeV2/Test"}, {"status", 200}};
    const json failure = {{"method", "POST"}, {"path", "/node/CommunicationNodeV2/register"}, {"status", 503}};
    TestServer a(TestServerOptions::Https(Orvena::Testing::StandardTlsMaterial().server, {{"rules", {testPage, failure}}}));
    const std::string aUrl = a.Url("/node");

    // A list of one node: the node stays, and nothing claims otherwise.
    auto alone = Manager({aUrl});
    for (int attempt = 0; attempt < 2; ++attempt) EXPECT_FALSE(alone->RegisterAgent());
    EXPECT_TRUE(_machine.Logged("Node " + aUrl + " answers its test page: it is kept"));
    // One line says what became of the node: no "leaving it" before a node that then stays.
    EXPECT_TRUE(_machine.Logged("Node " + aUrl +
                                " failed two registrations in a row (last: answered 503 Service Unavailable), so it is "
                                "not tested; it is the only node of the list: it stays current"));
    EXPECT_FALSE(_machine.Logged("leaving it"));
    EXPECT_FALSE(_machine.Logged("Select next node of communications"));
    EXPECT_FALSE(_machine.Logged("Next node selected"));

    // Two nodes: kept after the first failure, left after the second.
    auto manager = Manager({aUrl, NodeUrl()});
    EXPECT_FALSE(manager->RegisterAgent());
    EXPECT_FALSE(_machine.Logged("Next node selected"));
    EXPECT_FALSE(manager->RegisterAgent());
    EXPECT_EQ(manager->GetCommunicationsInfo().currentNode, NodeUrl());
    EXPECT_TRUE(_machine.Logged("Select next node of communications: " + NodeUrl()));
    EXPECT_TRUE(_machine.Logged("Next node selected"));
}

TEST_F(RegisterTest, ANodeThatIsDownMakesTheNextCurrentAndReportsAnUnsuccessfulAnswer) {
    StoreIdentity(kStoredToken, kStoredGuid);
    auto manager = Manager({kDown, NodeUrl()});
    EXPECT_FALSE(manager->RegisterAgent());
    EXPECT_EQ(manager->GetCommunicationsInfo().currentNode, NodeUrl());
    EXPECT_TRUE(_machine.Logged("Register with node " + kDown +
                                " failed: no connection: Connection refused. Next node selected: " + NodeUrl()));
    ASSERT_EQ(_callbacks.size(), 1u);
    EXPECT_EQ(_callbacks[0].status, std::optional<bool>(false));
    EXPECT_EQ(_callbacks[0].token, "");
    EXPECT_TRUE(_machine.identification->writes.empty());

    // The default answer makes the next attempt reload the stored identity.
    EXPECT_TRUE(manager->RegisterAgent());
    EXPECT_EQ(Requests().back()["token"], kStoredToken);
}

// The agent's stop ends a registration wherever it waits: in the node's name lookup (looked up
// inside the exchange, so a lookup that never answers does not hold it) or on a node that never
// answers. The attempt's end is the stop's, told once below the error level, and the node is
// neither tested nor left.
TEST_F(RegisterTest, AStopEndsARegistrationInItsNameLookupOrItsAnswer) {
    struct Lookups {
        std::atomic<int> started{0};
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
    };
    const auto mutex = Common::TimedMutexInfo::GetHttpMutex();
    for (const bool inLookup : {true, false}) {
        SCOPED_TRACE(inLookup ? "a name lookup that never answers" : "a node that never answers");
        const auto lookups = std::make_shared<Lookups>();
        if (inLookup) {
            // The lookup outlives the attempt on a thread of its own: it holds what it uses.
            SetNameLookupForTests([lookups](const std::string&) {
                ++lookups->started;
                lookups->released.wait();
                return std::vector<std::string>{"127.0.0.1"};
            });
        }
        struct Restore {
            std::shared_ptr<Lookups> lookups;
            std::shared_ptr<Common::TimedMutexInfo> mutex;
            ~Restore() {
                lookups->release.set_value();
                SetNameLookupForTests(nullptr);
                mutex->KeepSpacing();
            }
        } restore{lookups, mutex};
        TestServer stalled(TestServerOptions::Https(Orvena::Testing::StandardTlsMaterial().server,
                                                    {{"rules", {PostRegister({{"action", "stall"}})}}}));
        const std::string node = inLookup ? "https://stuck.example:8443/node" : stalled.Url("/node");
        auto manager = Manager({node, NodeUrl()});
        const std::size_t logBefore = _machine.Log().size();
        const std::size_t callbacksBefore = _callbacks.size();
        auto attempt = std::async(std::launch::async, [&] { return manager->RegisterAgent(); });
        ASSERT_TRUE(Orvena::Testing::Eventually(
            [&] { return inLookup ? lookups->started > 0 : !stalled.Records().empty(); }, 30s));
        mutex->SkipSpacing();
        ASSERT_EQ(attempt.wait_for(30s), std::future_status::ready) << "the stop ends the wait";
        EXPECT_FALSE(attempt.get());

        const std::string log = _machine.Log().substr(logBefore);
        EXPECT_EQ(LinesWith(log, "Register with node " + node + " ended: the agent stops"), 1u) << log;
        EXPECT_EQ(LinesWith(log, "Register with node "), 1u) << log;
        EXPECT_EQ(ErrorLines(log), 0u) << log;
        EXPECT_EQ(LinesWith(log, "WRN  "), 0u) << log;
        EXPECT_EQ(LinesWith(log, "test page"), 0u) << log;
        EXPECT_EQ(manager->GetCommunicationsInfo().currentNode, node);
        EXPECT_TRUE(Requests().empty()) << "the next node hears nothing";
        ASSERT_EQ(_callbacks.size(), callbacksBefore + 1);
        EXPECT_EQ(_callbacks.back().status, std::optional<bool>(false));
        if (inLookup) {
            EXPECT_EQ(lookups->started, 1);
        }
    }
}

TEST_F(RegisterTest, ANodeAnswering410DeprovisionsOnce) {
    _node->SetScript(Answer(410, json::object()));
    EXPECT_FALSE(Manager()->RegisterAgent());
    EXPECT_EQ(_deprovisioned, 1);
    ASSERT_EQ(_callbacks.size(), 1u);
    EXPECT_EQ(_callbacks[0].status, std::optional<bool>(false));
}

TEST_F(RegisterTest, AnInvalidNodeIsNotContactedAndRaisesNoCallback) {
    auto manager = Manager({"not a url"});
    EXPECT_FALSE(manager->RegisterAgent());
    EXPECT_TRUE(_machine.Logged("Could not validate CommunicationClientManager URL"));
    EXPECT_TRUE(_callbacks.empty());
    EXPECT_TRUE(_node->Records().empty());
}

TEST_F(RegisterTest, AnExchangeThatThrowsLeavesTheHttpMutexFree) {
    _machine.identification->throwOnInventory = true;
    auto manager = Manager();
    EXPECT_FALSE(manager->RegisterAgent());
    EXPECT_TRUE(_machine.Logged("Register with node " + NodeUrl() +
                                " failed: the request could not be made: inventory unavailable. "));
    const auto mutex = Common::TimedMutexInfo::GetHttpMutex();
    ASSERT_TRUE(mutex->mutex.try_lock());
    mutex->mutex.unlock();
    EXPECT_TRUE(Requests().empty());
}

// The answer's reading, from the JSON a node sends.
TEST(RegisterResponseTest, AnswerTable) {
    struct Case {
        const char* body;
        std::uint16_t brokerPort;
        bool status;
        bool localMessaging;
        bool remoteMessaging;
    };
    const std::vector<Case> cases = {
        {R"({})", 1883, true, false, false},
        {R"({"brokerPort":"abc"})", 1883, true, false, false},
        {R"({"brokerPort":70000})", 1883, true, false, false},
        {R"({"brokerPort":8883})", 8883, true, false, false},
        {R"({"status":false})", 1883, false, false, false},
        {R"({"status":"maybe"})", 1883, true, false, false},
        {R"({"localMessaging":null,"remoteMessaging":null})", 1883, true, false, false},
        {R"({"localMessaging":{"broker":"b","port":1884,"topic":"t","messaging":true}})", 1883, true, true, false},
        {R"({"remoteMessaging":{"type":1,"settings":"s"}})", 1883, true, false, true},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.body);
        std::istringstream text(expected.body);
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(text, tree);
        RegisterResponse response;
        response = tree;
        EXPECT_EQ(response.brokerPort, expected.brokerPort);
        EXPECT_EQ(response.status, std::optional<bool>(expected.status));
        EXPECT_EQ(response.localMessaging.has_value(), expected.localMessaging);
        EXPECT_EQ(response.remoteMessaging.has_value(), expected.remoteMessaging);
        if (response.localMessaging) {
            EXPECT_EQ(response.localMessaging->broker, "b");
            EXPECT_EQ(response.localMessaging->port, "1884");
            EXPECT_TRUE(response.localMessaging->messaging);
        }
        if (response.remoteMessaging) {
            EXPECT_EQ(response.remoteMessaging->kind, 1);
            EXPECT_EQ(response.remoteMessaging->settings, "s");
        }
    }
    boost::property_tree::ptree wrong;
    wrong.put("remoteMessaging", "text");
    RegisterResponse response;
    EXPECT_THROW(response = wrong, std::invalid_argument);
}

// The registration with the agent's own identity: GUID and token in the registry, and each change
// raised to the core as the modules hear of it. One agent process is one identity and one client
// manager; a restart is a new pair on the same machine.
class RegisterIdentityTest : public RegisterTest {
protected:
    void SetUp() override {
        RegisterTest::SetUp();
        Orvena::Testing::SmbiosMachine machine;
        machine.systemSerial = "REG-1";
        Orvena::Testing::WriteSmbiosFixture(machine);
        // The machine's description is not what these tests look at.
        StartedCore::Start();
        Restart();
    }

    void Restart() {
        _manager.reset();
        _identity = std::make_shared<IdentificationSystem>(
            _machine.Db(),
            [this](IdentificationSystem::ChangeType type) {
                std::lock_guard lock(_changesMutex);
                _changes.push_back(type);
            },
            1);
        _manager = Manager();
    }

    // The registration with the node answering `guid` and `token`; what the request carried.
    nlohmann::ordered_json Register(const std::string& guid, const std::string& token) {
        _node->SetScript(Answer(200, {{"guid", guid}, {"token", token}}));
        EXPECT_TRUE(_manager->RegisterAgent());
        return Requests().back();
    }

    std::vector<IdentificationSystem::ChangeType> Changes() {
        std::lock_guard lock(_changesMutex);
        return _changes;
    }

    // The GUID as the registry holds it, not as the store reads it back.
    static std::string StoredGuidText() {
        Common::wxRegKey key(Common::wxRegKey::HKLM, Common::WxStringFromStdString("Software\\Orvena\\Ruraz9\\GUID"),
                             Common::wxRegKey::WOW64ViewMode_32);
        if (!key.Exists() || !key.Open(Common::wxRegKey::Read)) return "(none)";
        return Common::ToUtf8(key.QueryDefaultValue());
    }

    std::size_t GuidChangeLines() const { return LinesWith(_machine.Log(), "GUID changed: Before:"); }

    std::unique_ptr<TestClientManager> _manager;
    std::mutex _changesMutex;
    std::vector<IdentificationSystem::ChangeType> _changes;
};

using ChangeType = IdentificationSystem::ChangeType;

// A node may write the one GUID it gave in lower case, upper case or braces, at a token rotation
// or not: that is no new identity. Nothing is logged or raised to the modules, and the registry
// keeps the form it holds, also across a restart, which is the form the agent presents.
TEST_F(RegisterIdentityTest, OneGuidInAnotherFormIsNoChange) {
    const std::string lower = LowerCase(kNewGuid);
    Register(lower, kNodeToken);
    ASSERT_EQ(Changes(), (std::vector{ChangeType::TokenChanged, ChangeType::IdUpdated}));
    ASSERT_EQ(StoredGuidText(), lower);
    ASSERT_EQ(GuidChangeLines(), 1u);

    struct Case {
        const char* name;
        std::string guid;
        std::string token;
        bool restartBefore;
    };
    const std::vector<Case> cases = {
        {"upper case", kNewGuid, kNodeToken, false},
        {"braced, upper case", "{" + kNewGuid + "}", kNodeToken, false},
        {"braced, lower case, at a token rotation", "{" + lower + "}", "node-token-2", false},
        {"upper case after a restart", kNewGuid, "node-token-2", true},
        {"lower case at a token rotation after a restart", lower, "node-token-3", true},
    };
    std::size_t rotations = 0;
    for (const auto& [name, guid, token, restartBefore] : cases) {
        SCOPED_TRACE(name);
        if (restartBefore) Restart();
        const std::size_t changesBefore = Changes().size();
        const auto sent = Register(guid, token);
        // Whatever form the node wrote it in since, and across a restart, the request carried the
        // GUID in the form the node first gave.
        EXPECT_EQ(sent["guid"], lower);
        const auto changes = Changes();
        const bool rotated = sent["token"] != token;
        rotations += rotated;
        EXPECT_EQ(changes.size() - changesBefore, rotated ? 1u : 0u);
        if (rotated) {
            EXPECT_EQ(changes.back(), ChangeType::TokenChanged);
        }
        EXPECT_EQ(StoredGuidText(), lower);
        EXPECT_EQ(GuidChangeLines(), 1u);
    }
    EXPECT_EQ(rotations, 2u);
    const auto changes = Changes();
    EXPECT_EQ(std::count(changes.begin(), changes.end(), ChangeType::IdUpdated), 1);
}

// A node that gives another GUID under the token the agent sent has changed the agent's identity:
// it is stored, logged and raised like any change, the next request presents it, and so does the
// first request after a restart.
TEST_F(RegisterIdentityTest, ANewGuidUnderTheSameTokenIsStoredAndPresentedAfterARestart) {
    Register(kFirstGuid, kNodeToken);
    ASSERT_EQ(StoredGuidText(), kFirstGuid);
    const std::size_t changesBefore = Changes().size();

    const auto sent = Register(kNewGuid, kNodeToken);
    EXPECT_EQ(sent["token"], kNodeToken);
    EXPECT_EQ(sent["guid"], kFirstGuid);
    EXPECT_EQ(StoredGuidText(), kNewGuid);
    const auto changes = Changes();
    EXPECT_EQ(std::vector<ChangeType>(changes.begin() + static_cast<std::ptrdiff_t>(changesBefore), changes.end()),
              (std::vector{ChangeType::IdUpdated}));
    EXPECT_EQ(LinesWith(_machine.Log(), "GUID changed: Before: " + kFirstGuid + " -> Now: " + kNewGuid), 1u);
    EXPECT_EQ(Register(kNewGuid, kNodeToken)["guid"], kNewGuid);

    Restart();
    const auto afterRestart = Register(kNewGuid, kNodeToken);
    EXPECT_EQ(afterRestart["token"], kNodeToken);
    EXPECT_EQ(afterRestart["guid"], kNewGuid);
    EXPECT_EQ(LinesWith(_machine.Log(), "GUID changed: Before:"), 2u);
}

TEST(RegisterResponseTest, DefaultsAndLogTreeOrder) {
    const RegisterResponse fresh;
    EXPECT_EQ(fresh.brokerPort, 0);
    EXPECT_FALSE(fresh.status);
    std::vector<std::string> keys;
    for (const auto& [key, child] : fresh.ToLogTree()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"brokerIp", "token", "guid", "topic", "responseTopic", "brokerPort", "status",
                                              "updateTaskMqtt", "isEnableServerNotification", "serverNotificationUrl"}));
    EXPECT_EQ(fresh.ToLogTree().get<std::string>("status"), "true");
}

}  // namespace
}  // namespace Orvena::CORE
