#pragma once
// What the client manager's tests share: an identity that records what the registration writes
// into it, and a fresh machine with the agent database, its configuration file and the second
// database layer open on the same file.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base/Common/Identification/IIdentificationSystem.h"
#include "CORE/Business/tests/ConfigurationTestSupport.h"
#include "CORE/Business/tests/FreshAgentProcess.h"
#include "CORE/CommunicationSystem/Client/ClientManager.h"
#include "CORE/IdentificationSystem/IdentificationUpdates.h"
#include "Platform/AgentCommon/V2DataBase.h"
#include "Platform/TestSupport/TestCertificates.h"
#include "Platform/TestSupport/TestServer.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE::Testing {

class FakeIdentification final : public Common::IIdentificationSystem, public IIdentificationUpdates {
public:
    template <typename Function>
    auto Locked(Function function) {
        std::lock_guard lock(_mutex);
        return function();
    }

    std::string GetHwHash() override { return "hw-hash-1"; }
    Common::FirstInventoryInfo GetFirstInventory() override {
        if (throwOnInventory) throw std::runtime_error("inventory unavailable");
        Common::FirstInventoryInfo inventory;
        inventory.hostName = "test-host";
        inventory.agentVersion = "agent";
        inventory.profileId = 42;
        return inventory;
    }
    std::shared_ptr<Common::SmBios> GetSmBios() override { return nullptr; }
    std::string GetGuid() override { return Locked([&] { return guid; }); }
    std::optional<std::string> GetGuidWithoutWaiting() override { return GetGuid(); }
    std::string GetToken() override { return Locked([&] { return token; }); }
    bool GetRegisterStatus() override { return Locked([&] { return status; }); }
    std::optional<std::chrono::system_clock::time_point> GetLastRegisterTime() override {
        return Locked([&] { return lastRegisterTimes.empty() ? std::nullopt : std::optional(lastRegisterTimes.back()); });
    }

    bool UpdateToken(const std::string& value) override {
        Locked([&] {
            token = value;
            writes.push_back("token:" + value);
        });
        return true;
    }
    bool UpdateGuid(const std::string& value) override {
        Locked([&] {
            guid = value;
            writes.push_back("guid:" + value);
        });
        return true;
    }
    void SetRegisterStatus(bool value) override { Locked([&] { status = value; }); }
    // The registration stores its time once the connection to the node is open, just before it
    // sends: `duringRegistration` runs there, with the exchange under way.
    void SetLastRegisterTime(std::chrono::system_clock::time_point time) override {
        Locked([&] { lastRegisterTimes.push_back(time); });
        if (duringRegistration) duringRegistration();
    }

    std::string guid;
    std::string token;
    bool status = false;
    bool throwOnInventory = false;
    std::function<void()> duringRegistration;
    std::vector<std::chrono::system_clock::time_point> lastRegisterTimes;
    // "token:..." and "guid:..." in the order written.
    std::vector<std::string> writes;

private:
    mutable std::mutex _mutex;
};

// Opens the parts of the client manager that tests call directly.
class TestClientManager : public ClientManager {
public:
    using ClientManager::ClientManager;
    using ClientManager::SelectNextConserverInList;
    using ClientManager::SendFile;
    using ClientManager::ValidateUrl;
    const RegisterResponse& LastRegisterResponse() const { return _lastRegisterResponse; }
};

// The agent's machine as the client manager finds it after start-up.
class ClientMachine : public ConfigurationMachine {
public:
    ClientMachine() {
        WritePlain(ConfigFile(), Xml({"5000", "5", "7", {"https://first.invalid/CommunicationNodeV2"}}));
        Common::AgentConfigurationInfo configuration;
        configuration.communications.port = 5000;
        Store(configuration, Digest(ConfigFile()));
        if (!Common::V2::DataBase::OpenDataBase(Common::Paths(Common::Paths::Database, true).LogFile()))
            throw std::runtime_error("cannot open the second database layer");
        identification = std::make_shared<FakeIdentification>();
    }
    ~ClientMachine() { Common::V2::DataBase::Close(); }

    std::shared_ptr<FakeIdentification> identification;
    // A machine is a new process: the core has not started yet.
    FreshAgentProcess process;
};

// A rule of the test node for POST requests to `path`, answering with `answer` (`count` times,
// or always when 0).
inline nlohmann::json PostRule(const std::string& path, nlohmann::json answer, int count = 0) {
    answer["method"] = "POST";
    answer["path"] = path;
    if (count > 0) answer["count"] = count;
    return answer;
}

// Settings with these nodes; the first is current unless `current` is given.
inline Common::CommunicationsInfo Nodes(std::deque<std::string> nodes, std::string current = "") {
    Common::CommunicationsInfo info;
    info.port = 5000;
    info.tenantAlias = "tenant-a";
    info.serverAddresses = std::move(nodes);
    info.currentNode = std::move(current);
    return info;
}

// A fresh machine and a test node over HTTPS (answering nothing until a test scripts it), with a
// driven clock that jumps over the HTTP mutex's spacing. The agent log is shown on failure.
class NodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        _clock->SetAutoAdvance(true);
        FreshHttpMutex();
        Orvena::Testing::TrustInMachineRoot(Orvena::Testing::StandardTlsMaterial().ca.certificate);
        _node = std::make_unique<Orvena::Testing::TestServer>(Orvena::Testing::TestServerOptions::Https(
            Orvena::Testing::StandardTlsMaterial().server, nlohmann::json{{"rules", nlohmann::json::array()}}));
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "Agent log:\n" << _machine.Log().substr(0, 30000) << std::endl;
    }

    void Serve(nlohmann::json rules) { _node->SetScript({{"rules", std::move(rules)}}); }
    // How many times the agent log holds `text`.
    std::size_t Logged(const std::string& text) const {
        const std::string log = _machine.Log();
        std::size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    }
    std::int64_t NowSeconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(_clock->Now().time_since_epoch()).count();
    }

    ClientMachine _machine;
    std::shared_ptr<Platform::ManualClock> _clock =
        std::make_shared<Platform::ManualClock>(std::chrono::system_clock::from_time_t(1'750'000'000));
    Platform::ScopedClock _scoped{_clock};
    std::unique_ptr<Orvena::Testing::TestServer> _node;
};

}  // namespace Orvena::CORE::Testing
