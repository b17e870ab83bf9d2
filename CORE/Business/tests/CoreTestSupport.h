#pragma once
// What the core's tests share: a fresh machine with the agent's files (configuration stored as a
// previous run left it, SMBIOS table, the sample module libraries, a trusted test node over
// HTTPS) and a small core of the test's own that derives the core base.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CORE/ActionSystem/ActionSystem.h"
#include "CORE/Business/ConfigurationManager.h"
#include "CORE/Business/ConfigurationManagerUser.h"
#include "CORE/Business/CoreBase.h"
#include "CORE/Business/Module.h"
#include "CORE/Business/RegisterManager.h"
#include "CORE/Business/tests/ConfigurationTestSupport.h"
#include "CORE/Business/tests/FreshAgentProcess.h"
#include "CORE/Business/tests/TestCore.h"
#include "CORE/CommunicationSystem/Facade/CommunicationSystem.h"
#include "CORE/DataAccess/DataBase.h"
#include "CORE/ModuleSystem/ModuleValidator.h"
#include "Platform/AgentCommon/AgentData.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/V2DataBase.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/SmbiosFixture.h"
#include "Platform/TestSupport/TestCertificates.h"
#include "Platform/TestSupport/TestServer.h"

namespace Orvena::CORE {

namespace Testing {

using nlohmann::json;
using Orvena::Testing::Eventually;

inline const std::string kRecordingModule = "Orvena.Agent.RecordingInventoryLibrary";
// Refuses connections at once: a node that does not answer.
inline const std::string kSilentNode = "https://127.0.0.1:1/node";

// The identity the test node gives an agent it accepts, unless a test names another.
inline const std::string kTestNodeGuid = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
inline const std::string kTestNodeToken = "test-node-token";

// A register answer of the test node; `status` tells whether the node accepts. An accepting
// answer gives the agent an identity, the test node's unless the test names one; an empty GUID or
// token given with the other leaves that member out.
inline json RegisterAnswer(bool status, std::string guid = "", std::string token = "") {
    if (status && guid.empty() && token.empty()) {
        guid = kTestNodeGuid;
        token = kTestNodeToken;
    }
    json body{{"status", status}};
    if (!guid.empty()) body["guid"] = guid;
    if (!token.empty()) body["token"] = token;
    return body;
}

inline json RegisterRule(int httpStatus, const json& body) {
    return {{"method", "POST"}, {"path", "/node/CommunicationNodeV2/register"}, {"status", httpStatus}, {"body", body.dump()}};
}

inline json Script(std::vector<json> rules) { return {{"rules", rules}}; }

// The machine: the agent's log at its finest level, a trusted test node, the configuration as a
// previous run stored it, an SMBIOS table and the sample module libraries installed.
class CoreMachine {
public:
    struct Settings {
        std::vector<std::string> nodes;  // empty: the test node only
        std::int32_t registerPeriod = 5;
        // Minutes between the periodic configuration checks.
        std::int32_t configurationUpdatePeriod = 720;
        bool inventoryConfigured = true;
        bool toolboxConfigured = true;
        // The agent's local task service listens here; tests that start it pick a free port.
        std::uint16_t port = 5000;
        // Whether the user sessions show the agent's icon; unset leaves it out of the configuration.
        std::optional<bool> showTrayIcon;
    };

    CoreMachine() {
        Orvena::Testing::TrustInMachineRoot(Orvena::Testing::StandardTlsMaterial().ca.certificate);
        node = std::make_unique<Orvena::Testing::TestServer>(Orvena::Testing::TestServerOptions::Https(
            Orvena::Testing::StandardTlsMaterial().server, Script({RegisterRule(200, RegisterAnswer(true))})));
        Orvena::Testing::SmbiosMachine smbios;
        smbios.systemSerial = "SYS-1";
        Orvena::Testing::WriteSmbiosFixture(smbios);
        std::filesystem::create_directories(ConfigurationMachine::ConfigFolder());
    }

    ~CoreMachine() { Common::V2::DataBase::Close(); }

    // Writes the configuration file and stores it as the previous run did.
    void Configure(const Settings& settings) {
        std::vector<std::string> nodes = settings.nodes.empty() ? std::vector<std::string>{NodeUrl()} : settings.nodes;
        ConfigurationMachine::WritePlain(ConfigurationMachine::ConfigFile(),
                                         Xml({std::to_string(settings.port), std::to_string(settings.registerPeriod), "7", nodes}));
        Common::AgentConfigurationInfo configuration;
        configuration.profileId = 7;
        configuration.communications.port = settings.port;
        configuration.communications.registerPeriod = settings.registerPeriod;
        configuration.communications.configurationUpdatePeriod = settings.configurationUpdatePeriod;
        configuration.communications.serverAddresses = std::deque<std::string>(nodes.begin(), nodes.end());
        if (!settings.inventoryConfigured) configuration.okt = boost::none;
        if (settings.toolboxConfigured) configuration.otb = Common::OtbConfigurationInfo();
        if (settings.showTrayIcon) configuration.showTrayIcon = *settings.showTrayIcon;
        auto dataBase = std::make_shared<DataBase>(DataBaseFile());
        ASSERT_TRUE(dataBase->Open());
        Common::AgentData section(dataBase, "CONFIGURATION_MANAGER");
        ASSERT_TRUE(section.SetString("MAIN_CONFIGURATION", Common::ToJsonText(configuration)));
        ASSERT_TRUE(section.SetString("FILE_CONFIGURATION_HASH", ConfigurationMachine::Digest(ConfigurationMachine::ConfigFile())));
    }

    static void InstallModule(const std::string& file) {
        const std::filesystem::path target =
            std::filesystem::path(Common::Paths(Common::Paths::Configuration, true).ExecutablePath()) / (file + ".so");
        std::filesystem::copy_file(std::filesystem::path(ORV_SAMPLE_MODULES_DIR) / (file + ".so"), target,
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod(target.c_str(), 0755);
    }

    static std::string DataBaseFile() { return Common::Paths(Common::Paths::Database, true).LogFile(); }
    std::string NodeUrl() const { return node->Url("/node"); }

    // The runs the recording module wrote, one JSON object each.
    std::vector<json> RecordedRuns() const {
        std::vector<json> runs;
        const auto file = log.Root() / "outside" / (kRecordingModule + ".calls.jsonl");
        std::istringstream lines(std::filesystem::exists(file) ? Orvena::Testing::ReadFile(file) : std::string());
        for (std::string line; std::getline(lines, line);) runs.push_back(json::parse(line));
        return runs;
    }

    std::size_t RegisterRequests() const {
        std::size_t count = 0;
        for (const auto& record : node->Records()) {
            if (record.value("target", std::string()).find("/register") != std::string::npos) ++count;
        }
        return count;
    }

    // Declared first: the threads of a test end before the logger is replaced.
    Orvena::Testing::CapturedAgentLog log;
    std::unique_ptr<Orvena::Testing::TestServer> node;
    // A machine is a new process: no core of it has started yet.
    FreshAgentProcess process;
};

}  // namespace Testing
}  // namespace Orvena::CORE
