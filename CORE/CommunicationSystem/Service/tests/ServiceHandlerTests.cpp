/*
 * Exercises how ServiceHandler runs either a local REST server or a WebSocket channel to a hub.
 * The choice comes first from two settings rows that a test writes to an SQLite table, and later
 * from the subscription given to Restart. A plain HTTP test hub records the connections it sees
 * and the REST port is probed for a listener, so both sides are checked from outside the handler.
 * InitWebSocket must come before StartWebSocket, and Restart needs both InitWebSocket and
 * StartRest before it; some tests break that order on purpose and look for the log line.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "CORE/CommunicationSystem/Service/ServiceHandler.h"
#include "CORE/CommunicationSystem/Service/tests/LocalServicesTestSupport.h"
#include "Platform/AgentCommon/V2DataBase.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/TestServer.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE::Testing {
namespace {

using nlohmann::json;
using Orvena::Testing::CapturedAgentLog;
using Orvena::Testing::Eventually;
using Orvena::Testing::TestServer;
using Orvena::Testing::TestServerOptions;

class ServiceHandlerTest : public ::testing::Test {
protected:
    // The settings table must exist before a test writes to it. The hub's script has an empty send
    // list, so it accepts connections but sends no messages.
    void SetUp() override {
        ASSERT_TRUE(Common::V2::DataBase::OpenDataBase((_log.Root() / "agent.db").string()));
        Exec("CREATE TABLE IF NOT EXISTS CONFIGURATION_MANAGER (Key TEXT NOT NULL PRIMARY KEY, Value TEXT NOT NULL);");
        _hub = std::make_unique<TestServer>(TestServerOptions::Http({{"hub", {{"send", json::array()}}}}));
    }
    // The handler goes first, while the database is still open and the hub still listens; left to
    // member destruction it would outlive Close.
    void TearDown() override {
        _handler.reset();
        Common::V2::DataBase::Close();
    }

    // The ASSERT returns from this helper only, so the calling test goes on after a failed
    // statement. Values are pasted into the SQL text and must not contain a single quote.
    void Exec(const std::string& statement) {
        Common::V2::DataBase access;
        ASSERT_EQ(sqlite3_exec(access.Session(), statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << statement;
    }
    // As the registration stores them.
    void SetNotificationServer(bool enabled, const std::string& url) {
        // Key is the primary key, so INSERT OR REPLACE lets one test change the settings again and
        // again.
        Exec(std::string("INSERT OR REPLACE INTO CONFIGURATION_MANAGER VALUES ('NOTIFICATION_SERVER_STATUS', '") +
             (enabled ? "1" : "0") + "');");
        Exec("INSERT OR REPLACE INTO CONFIGURATION_MANAGER VALUES ('NOTIFICATION_SERVER_VALUE', '" + url + "');");
    }
    std::string HubUrl(const std::string& path = "/hub") { return "ws://127.0.0.1:" + std::to_string(_hub->Port()) + path; }
    // Counts records, not live connections: "open" is the total opened since the hub started, and
    // a later close does not lower it. Each comparison adds 1 or 0.
    std::size_t HubConnections(const std::string& kind = "open") {
        std::size_t count = 0;
        for (const auto& record : _hub->Records()) count += record.value("hub", "") == kind;
        return count;
    }
    void Init() { _handler->InitWebSocket(_core.actionSystem, _core.moduleValidator, _core.coreModule, _core.identification); }
    void StartRest() {
        // Port 0 lets the system pick a free port, so tests must read the real one from RestPort
        // afterwards.
        _handler->StartRest(0, _core.actionSystem, _core.moduleValidator, _core.coreModule, _core.identification);
    }
    Common::IO::SuscribeInfo Subscription(bool enabled, const std::string& url) {
        Common::IO::SuscribeInfo subscription;
        subscription.hardwareHash = _core.identification->GetHwHash();
        subscription.agentGuid = _core.identification->GetGuid();
        subscription.notificationServerUrl = url;
        subscription.value = enabled ? 1 : 0;
        return subscription;
    }

    CapturedAgentLog _log;
    std::shared_ptr<Platform::ManualClock> _clock = std::make_shared<Platform::ManualClock>();
    // The manual clock is put in place before the core objects and the handler are built, and
    // since members are destroyed in reverse order it outlasts them.
    Platform::ScopedClock _scopedClock{_clock};
    CoreObjects _core;
    std::unique_ptr<TestServer> _hub;
    std::unique_ptr<ServiceHandler> _handler = std::make_unique<ServiceHandler>();
};

TEST_F(ServiceHandlerTest, RestartSwitchesBetweenTheRestServiceAndTheWebSocketChannel) {
    SetNotificationServer(false, "");
    Init();
    StartRest();
    const std::uint16_t restPort = _handler->RestPort();
    ASSERT_TRUE(Listening(restPort)) << "the notification server is disabled: the REST service runs";
    EXPECT_FALSE(_handler->IsWebSocketStarted());

    // The settings rows still say disabled, so the switch comes from the subscription. The REST
    // port must be closed when Restart returns, while the connection is made in the background and
    // has to be waited for.
    _handler->Restart(Subscription(true, HubUrl()));
    EXPECT_FALSE(Listening(restPort));
    EXPECT_TRUE(Eventually([&] { return _handler->IsWebSocketConnected(); }));
    EXPECT_EQ(HubConnections(), 1u);

    _handler->Restart(Subscription(false, HubUrl()));
    EXPECT_FALSE(_handler->IsWebSocketStarted());
    EXPECT_TRUE(Eventually([&] { return HubConnections("closed") == 1; })) << "the hub sees the client go";
    // The port is read again because the new server may have been given another one.
    EXPECT_TRUE(Listening(_handler->RestPort()));
}

TEST_F(ServiceHandlerTest, WithTheNotificationServerEnabledTheRestServiceWaitsForRestart) {
    SetNotificationServer(true, HubUrl());
    Init();
    StartRest();
    // Port 0 here means that no REST server is running.
    EXPECT_EQ(_handler->RestPort(), 0);
    EXPECT_TRUE(_log.Contains("The REST service will not be started."));
    _handler->StartWebSocket(_core.identification);
    EXPECT_TRUE(Eventually([&] { return _handler->IsWebSocketConnected(); }));
    // Stop ends the channel but keeps what InitWebSocket and StartRest handed over, so the Restart
    // below works without calling them again.
    _handler->Stop(ServiceHandler::Both);
    EXPECT_FALSE(_handler->IsWebSocketStarted());
    _handler->Restart(Subscription(false, HubUrl()));
    EXPECT_TRUE(Listening(_handler->RestPort()));
}

TEST_F(ServiceHandlerTest, AConserverUrlStaysDownThroughStartWebSocketButRestartStartsIt) {
    // The word sits in the path, so the same test hub can still answer once Restart connects.
    const std::string conserver = HubUrl("/conserver/hub");
    SetNotificationServer(true, conserver);
    Init();
    StartRest();
    _handler->StartWebSocket(_core.identification);
    EXPECT_FALSE(_handler->IsWebSocketStarted());
    EXPECT_TRUE(_log.Contains("Not started: communication node is conserver"));
    _handler->Restart(Subscription(true, conserver));
    EXPECT_TRUE(Eventually([&] { return _handler->IsWebSocketConnected(); }));
}

TEST_F(ServiceHandlerTest, StartWebSocketNeedsTheSettingsAndThePreparedChannel) {
    struct Case {
        const char* name;
        bool enabled;
        std::string url;
        bool init;
        const char* logged;
        bool starts;
    };
    // The first case has good settings but no InitWebSocket, and the next two are prepared but
    // lack one setting each. The last shows that the search for the word is case-sensitive:
    // "Conserver" passes, and a null text means no log line is checked.
    const std::vector<Case> cases{
        {"not prepared", true, HubUrl(), false, "Invalid pointer by messageProcessor and administrationManager", false},
        {"disabled", false, HubUrl(), true, "Not started: notification server is not enabled", false},
        {"no URL", true, "", true, "Not started: notification server URL is not configured", false},
        {"another case of the word passes", true, HubUrl("/Conserver/hub"), true, nullptr, true},
    };
    for (const auto& test : cases) {
        // A fresh handler per case, so that neither the preparation nor a running channel carries
        // over from the case before.
        _handler = std::make_unique<ServiceHandler>();
        SetNotificationServer(test.enabled, test.url);
        if (test.init) Init();
        _handler->StartWebSocket(_core.identification);
        EXPECT_EQ(_handler->IsWebSocketStarted(), test.starts) << test.name;
        if (test.logged != nullptr) {
            EXPECT_TRUE(_log.Contains(test.logged)) << test.name;
        }
    }
}

TEST_F(ServiceHandlerTest, CallsOutOfOrderAreLoggedAndChangeNothing) {
    _handler->Restart(Subscription(true, HubUrl()));
    EXPECT_TRUE(_log.Contains("Restart requested but InitWebSocket was never called"));
    Init();
    // InitWebSocket alone is not enough: without an earlier StartRest, Restart only logs.
    // StartRest counts even when the settings keep it from opening a port.
    _handler->Restart(Subscription(true, HubUrl()));
    EXPECT_TRUE(_log.Contains("Null pointers, only occurs when the agent is started."));
    EXPECT_FALSE(_handler->IsWebSocketStarted());
    // A second InitWebSocket on a prepared handler logs the same text as one given an expired
    // reference.
    Init();
    EXPECT_TRUE(_log.Contains("Invalid pointers, can not create messageProcessor"));

    SetNotificationServer(false, "");
    StartRest();
    const auto port = _handler->RestPort();
    _handler->Stop(3);
    EXPECT_TRUE(_log.Contains("About to stop service handler"));
    EXPECT_TRUE(Listening(port)) << "kind 3 stops nothing";
    StartRest();
    EXPECT_FALSE(Listening(port)) << "a second StartRest ends the first server";
    EXPECT_TRUE(Listening(_handler->RestPort()));
}

// A weak pointer that never had an owner behaves like an expired one.
TEST_F(ServiceHandlerTest, InitWebSocketWithAnExpiredReferenceCreatesNothing) {
    std::weak_ptr<Common::IActionSystem> gone;
    _handler->InitWebSocket(gone, _core.moduleValidator, _core.coreModule, _core.identification);
    EXPECT_TRUE(_log.Contains("Invalid pointers, can not create messageProcessor"));
    // The settings are made valid first, so that only the missing processor can keep the channel
    // from starting.
    SetNotificationServer(true, HubUrl());
    _handler->StartWebSocket(_core.identification);
    EXPECT_TRUE(_log.Contains("Invalid pointer by messageProcessor and administrationManager"));
}

}  // namespace
}  // namespace Orvena::CORE::Testing
