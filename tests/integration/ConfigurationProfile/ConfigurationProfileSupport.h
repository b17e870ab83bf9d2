/*
 * Builds the service side of an agent inside the test process, with two wrappers at the points a
 * test needs to control. Requests to the node pass through the session wrapper to the real
 * communication system, while messages to user sessions stop there and are kept in a list. Profile
 * changes pass through the manager wrapper, which can hold them before anything is written.
 * ProfileTest wires both into the module dependencies, the action table and the scheduler; tests
 * then shape the node's answers and read the outcome back from node records, database tables and
 * the recorded messages.
 */
#pragma once
// What the configuration profile tests share: the agent's machine with its real database,
// configuration manager and action system, a test communication node over HTTPS on a driven
// clock, the service-mode communication system, and the core module's table with the
// configuration and file provider actions in it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base/Common/Communication/ICommunicationSystem.h"
#include "CORE/ActionSystem/ActionSystem.h"
#include "CORE/ActionSystem/DataAccess/DataSource.h"
#include "CORE/Actions/tests/ActionsDoubles.h"
#include "CORE/Business/ConfigurationManager.h"
#include "CORE/CommunicationSystem/Client/OutputQueue.h"
#include "CORE/CommunicationSystem/Client/tests/ClientManagerTestSupport.h"
#include "CORE/CommunicationSystem/Facade/CommunicationSystem.h"
#include "Platform/AgentCommon/WxTextConversions.h"
#include "Platform/TestSupport/CapturedAgentLog.h"

namespace Orvena::CORE::Testing {

using Orvena::Testing::Eventually;

// The user sessions the service sees, over a real communication system for everything else:
// what is sent to a session is recorded.
class SessionsOverFacade final : public Common::ICommunicationSystem {
public:
    explicit SessionsOverFacade(std::shared_ptr<Common::ICommunicationSystem> facade) : _facade(std::move(facade)) {}

    // Replaces the whole list. Until the first call it is empty, and GetUsersList reports no
    // users.
    void SetSessions(std::vector<std::uint64_t> sessions) {
        std::lock_guard guard(_mutex);
        _sessions = std::move(sessions);
    }
    // Returns a copy taken under the lock, so a test can look through it while another thread is
    // still sending.
    std::vector<std::pair<std::uint64_t, Common::IPCMessage>> Sent() {
        std::lock_guard guard(_mutex);
        return _sent;
    }

    // Records a copy of the message and reports success for any session id, including one that is
    // not in _sessions; the facade never sees it.
    bool IPCSendMessage(Common::IPCMessage& message, std::uint64_t sessionId) override {
        std::lock_guard guard(_mutex);
        _sent.emplace_back(sessionId, message);
        return true;
    }
    std::map<std::uint64_t, Common::UserProcessInfo> GetUsersList() override {
        std::lock_guard guard(_mutex);
        std::map<std::uint64_t, Common::UserProcessInfo> users;
        // Handed over out of order: the map gives them in session order.
        for (auto session = _sessions.rbegin(); session != _sessions.rend(); ++session) {
            // Indexing creates the entry, so a session id listed twice still gives one user.
            // Session 7 becomes "user7"; the other fields keep their defaults.
            users[*session].userName = "user" + std::to_string(*session);
        }
        return users;
    }

    // From here to IsMessagingConnected calls go to the facade without taking _mutex, so a slow
    // request does not block SetSessions, Sent or the recording of messages.
    Common::FileStatusCode GetRemoteFileInformationStatus(const Common::FileInformationResponseInfo& response,
                                                          const Common::FileVersionInformationRequest& request) override {
        return _facade->GetRemoteFileInformationStatus(response, request);
    }
    Common::FileStatusCode GetRemoteFileInformationStatus(const Common::FileVersionInformationRequest& request) override {
        return _facade->GetRemoteFileInformationStatus(request);
    }
    std::unique_ptr<Common::FileInformationResponseInfo> GetRemoteFileInformation(
        const Common::FileInformationRequestInfo& request) override {
        return _facade->GetRemoteFileInformation(request);
    }
    std::unique_ptr<Common::AgentInstallerInfo> GetAgentInstallerInfo(const Common::AgentInstallerRequestInfo& request,
                                                                      bool fromUpdateService) override {
        return _facade->GetAgentInstallerInfo(request, fromUpdateService);
    }
    std::unique_ptr<Common::DownloadFileResponseInfo> DownloadFile(const Common::DownloadFileRequestInfo& request) override {
        return _facade->DownloadFile(request);
    }
    bool SendFilesInOutFolder() override { return _facade->SendFilesInOutFolder(); }
    void SetFileExtensionListToUpload(std::vector<std::string> extensions) override {
        _facade->SetFileExtensionListToUpload(std::move(extensions));
    }
    std::unique_ptr<std::string> DownloadConfigurationString(std::int32_t profileId) override {
        return _facade->DownloadConfigurationString(profileId);
    }
    std::unique_ptr<std::string> DownloadGatewaysString(std::int32_t id) override { return _facade->DownloadGatewaysString(id); }
    std::unique_ptr<Common::DownloadFileResponseInfo> DownloadPolicy(std::int32_t policyId) override {
        return _facade->DownloadPolicy(policyId);
    }
    void SendAsyncProcessMessage(const Common::ProcessMessageRequest& request) override {
        _facade->SendAsyncProcessMessage(request);
    }
    bool SendProcessMessage(const Common::ProcessMessageRequest& request, Common::ProcessMessageResponse& response) override {
        return _facade->SendProcessMessage(request, response);
    }
    bool IsMessagingConnected() override { return _facade->IsMessagingConnected(); }

private:
    std::shared_ptr<Common::ICommunicationSystem> _facade;
    // Guards _sessions and _sent, which the test and the actions may use from different threads.
    std::mutex _mutex;
    std::vector<std::uint64_t> _sessions;
    std::vector<std::pair<std::uint64_t, Common::IPCMessage>> _sent;
};

// The real configuration manager, with a gate in the step that starts a profile change so a
// test can hold a change half-way.
class GatedConfigurationManager final : public IConfigurationManager {
public:
    explicit GatedConfigurationManager(std::shared_ptr<ConfigurationManager> inner) : _inner(std::move(inner)) {}

    // Until Open(), a profile change waits in its first step; Entered() tells it is there.
    void Close() {
        // Affects only changes that reach the gate afterwards; one that has already passed it
        // carries on. Nobody is notified, since closing gives no waiter a reason to wake.
        std::lock_guard guard(_mutex);
        _closed = true;
    }
    void Open() {
        {
            // The flag changes under the mutex so that a waiter cannot check it, miss the
            // notification and then sleep on. The lock is released before notifying, so woken
            // threads can take it at once.
            std::lock_guard guard(_mutex);
            _closed = false;
        }
        _changed.notify_all();
    }
    // True only while a change is held at the gate, or has been released but has not yet woken.
    // With the gate open, the count goes up and down under one unbroken lock, so a passing change
    // is not seen here.
    bool Entered() {
        std::lock_guard guard(_mutex);
        return _waiting > 0;
    }

    bool SetLastModificationDate(Common::TimePoint time) override { return _inner->SetLastModificationDate(time); }
    bool SetProfileIdBeforeUpdateByConsole(std::int64_t profileId) override {
        {
            // The lock ends with this block, before the inner call, so Entered, Close and Open do
            // not wait for the inner manager's work.
            std::unique_lock lock(_mutex);
            ++_waiting;
            _changed.wait(lock, [this] { return !_closed; });
            --_waiting;
        }
        return _inner->SetProfileIdBeforeUpdateByConsole(profileId);
    }
    bool UpdateProfileIdForInventory(std::int64_t profileId) override { return _inner->UpdateProfileIdForInventory(profileId); }
    bool Update(const std::string& configuration) override {
        const bool stored = _inner->Update(configuration);
        std::lock_guard lock(_configurationMutex);
        // The inner manager is a separate object, so its update does not reach the copy this
        // object inherits. The copy is refreshed even when the inner update returns false, and
        // then takes whatever the inner manager holds.
        _agentConfiguration = _inner->GetAgentConfiguration();
        return stored;
    }
    std::optional<Common::TimePoint> GetLastModificationDate() const override { return _inner->GetLastModificationDate(); }
    std::string GetMainConfiguration() const override { return _inner->GetMainConfiguration(); }
    std::unique_ptr<std::int64_t> GetProfileIdBeforeUpdateByConsole() const override {
        return _inner->GetProfileIdBeforeUpdateByConsole();
    }
    bool DeleteProfileIdBeforeUpdateByConsole() override { return _inner->DeleteProfileIdBeforeUpdateByConsole(); }
    Common::AgentConfigurationInfo GetAgentConfiguration() const override { return _inner->GetAgentConfiguration(); }

    // Calls made through this reference bypass the gate, so they go ahead even while it is closed.
    ConfigurationManager& Inner() { return *_inner; }

private:
    std::shared_ptr<ConfigurationManager> _inner;
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _closed = false;
    // A count rather than a flag, because several changes can be held at once and Open releases
    // them all.
    int _waiting = 0;
};

// The agent's service as far as its configuration actions reach.
class ProfileTest : public NodeTest {
protected:
    // The profile the agent holds at the start, and what the server's copy of it says.
    static constexpr std::int64_t kHeldProfile = 12;
    // "Wed, 12 Feb 2025 16:29:51 GMT", before the test clock's start.
    static constexpr const char* kServerDate = "Wed, 12 Feb 2025 16:29:51 GMT";

    void SetUp() override {
        // Comes first because the start configuration below needs the node's URL.
        NodeTest::SetUp();
        Common::AgentConfigurationInfo start;
        start.profileId = kHeldProfile;
        start.communications.port = 5000;
        start.communications.serverAddresses = {_node->Url("/node")};
        _machine.Store(start, _machine.Digest(_machine.ConfigFile()));
        manager = std::make_shared<GatedConfigurationManager>(std::make_shared<ConfigurationManager>(_machine.Db()));
        // The held profile was stored before: its date is known.
        manager->UpdateProfileIdForInventory(kHeldProfile);
        // Later than kServerDate, so the server's dated copy is the older of the two unless a test
        // changes this.
        manager->SetLastModificationDate(Common::Now());

        facade = std::make_shared<CommunicationSystem>(_machine.Db(), Common::CodeModes::Service, _machine.identification);
        facade->Set(manager->GetAgentConfiguration().communications);
        facade->StartFileProvider();
        sessions = std::make_shared<SessionsOverFacade>(facade);

        // The action system and the core module do not exist yet, so their places get empty weak
        // pointers and are filled in below. The session wrapper is passed instead of the facade,
        // which is how messages sent by actions end up in Sent().
        dependencies = std::make_shared<Common::ModuleDependencies>(
            std::weak_ptr<Common::IActionSystem>(), Common::AgentConfigurationInfo(), _machine.Db(), sessions,
            std::weak_ptr<Common::IModule>(), _machine.identification, Common::CodeModes::Service);
        core = std::make_shared<TableModule>(dependencies);
        dependencies->coreModule = core;
        // Looks up core at the time of the call through the captured fixture, so neither this
        // getter nor the scheduler's lambda below may be used after the fixture is gone.
        getter = [this](std::uint32_t code, const Common::ActionParameters& parameters) {
            return core->GetAction(code, parameters);
        };
        actionSystem = std::make_shared<ActionSystem>(_machine.Db(), stopFlag);
        actionSystem->LoadSchedulesInScheduler([this](std::uint32_t code, Common::ActionParameters& parameters) {
            return core->GetAction(code, parameters).function;
        });
        dependencies->actionSystem = actionSystem;
    }
    void TearDown() override {
        // Stopped before the base class takes down what scheduled actions use. The pointer is null
        // when SetUp ended early, since TearDown runs even then.
        if (actionSystem) actionSystem->Stop();
        NodeTest::TearDown();
    }

    // The server's profile file of `profile`: HEAD and GET answer `status` with the file's name,
    // size and date; the body is `body`.
    nlohmann::json ProfileRule(std::int64_t profile, int status, const std::string& body = "{}", int count = 0,
                               bool dated = true) {
        // The default body "{}" gives "attachment; filename=profile.json; size=2", followed by the
        // modification date unless `dated` is false.
        std::string disposition = "attachment; filename=profile.json; size=" + std::to_string(body.size());
        if (dated) disposition += std::string("; modification-date=\"") + kServerDate + "\"";
        // The headers are spelled out as arrays because a braced list of pairs that start with a
        // string would become a JSON object instead of a list of name and value pairs.
        nlohmann::json rule = {{"path", ProfilePath(profile)},
                               {"status", status},
                               {"body", body},
                               {"headers", nlohmann::json::array({nlohmann::json::array({"Content-Disposition", disposition})})}};
        // With the default of 0 the rule carries no "count" key at all.
        if (count > 0) rule["count"] = count;
        return rule;
    }
    // Profile 12 gives "/node/CommunicationNodeV2/File/2/12"; the leading "/node" matches the
    // server address stored in SetUp.
    static std::string ProfilePath(std::int64_t profile) {
        return "/node/CommunicationNodeV2/File/2/" + std::to_string(profile);
    }
    // The targets of the node's HEAD requests, in order.
    std::vector<std::string> Asked() const {
        std::vector<std::string> targets;
        // A record without a method counts as an empty one and is skipped, as are the GET requests
        // for the same files.
        for (const auto& record : _node->Records())
            if (record.value("method", "") == "HEAD") targets.push_back(record["target"]);
        return targets;
    }

    // Stored schedules as (code, next execution in seconds).
    std::vector<std::pair<std::int64_t, std::int64_t>> Schedules() {
        std::vector<std::pair<std::int64_t, std::int64_t>> schedules;
        const auto rows = _machine.Db()->Get(DataSource::kSchedulesTable, nullptr, nullptr, 0);
        // A query that returns nothing gives an empty list, which a test cannot tell from a table
        // without rows.
        if (!rows) return schedules;
        // Columns are taken by position, so a change to the table's column order has to be
        // followed here; std::get throws if a column does not hold an integer.
        for (const auto& row : rows->rows)
            schedules.emplace_back(std::get<std::int64_t>(row[1]), std::get<std::int64_t>(row[3]));
        return schedules;
    }

    // The texts of the task statuses waiting in the output queue, oldest first.
    std::vector<std::string> QueuedStatuses() {
        std::vector<std::string> statuses;
        OutputQueue queue(_machine.Db());
        while (auto message = queue.Pop(true)) statuses.push_back(Common::ToUtf8(message->value));
        return statuses;
    }


    // Members are destroyed in reverse order, so the fixture lets go of the action system before
    // the core module, dependencies and managers it works with.
    std::shared_ptr<GatedConfigurationManager> manager;
    std::shared_ptr<CommunicationSystem> facade;
    std::shared_ptr<SessionsOverFacade> sessions;
    std::shared_ptr<Common::ModuleDependencies> dependencies;
    std::shared_ptr<TableModule> core;
    Common::ActionGetter getter;
    // Created with the fixture because SetUp hands it to the action system, which shares it.
    std::shared_ptr<std::atomic<bool>> stopFlag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ActionSystem> actionSystem;
};

}  // namespace Orvena::CORE::Testing
