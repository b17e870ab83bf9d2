#pragma once
// What the configuration tests share: a fresh machine with the agent's log at its finest level
// and a real database, the configuration file's paths, XML texts of the file, and checks that
// the log never carries configuration content.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Base/Common/Configuration/AgentConfigurationInfo.h"
#include "CORE/Business/ConfigurationEncryptor.h"
#include "CORE/DataAccess/DataBase.h"
#include "Platform/AgentCommon/AgentData.h"
#include "Platform/AgentCommon/FileHash.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::CORE::Testing {

// Every server address in the tests holds this marker, so a log line that quotes configuration
// content is found.
inline constexpr const char* kMarker = "cfgsecret";

// A FileValues field with this value leaves its attribute out of the file.
inline const std::string kOmit = "(omit)";

struct FileValues {
    std::string port;
    std::string registerPeriod;
    std::string profileId;
    std::vector<std::string> addresses;
};

// The file as it is first delivered: plain XML (with a comment and indentation, which the
// reader drops).
inline std::string Attribute(const char* name, const std::string& value) {
    return value == kOmit ? std::string() : std::string(" ") + name + "=\"" + value + "\"";
}

// `extra` goes inside the root element; the reader ignores it.
inline std::string Xml(const FileValues& values, const std::string& extra = "") {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- delivered -->\n<Configuration>\n"
                      "  <communication" + Attribute("port", values.port) + Attribute("registerPeriod", values.registerPeriod) +
                      ">\n    <serverAddress>\n";
    for (const auto& address : values.addresses) xml += "      <url>" + address + "</url>\n";
    xml += "    </serverAddress>\n  </communication>\n  <profile" + Attribute("id", values.profileId) + "/>\n" + extra +
           "</Configuration>\n";
    return xml;
}

inline std::string ToText(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
inline std::vector<std::uint8_t> ToBytes(const std::string& text) { return {text.begin(), text.end()}; }

class ConfigurationMachine {
public:
    ConfigurationMachine() {
        Common::Logger* logger = Common::Logger::ResetInstance();
        logger->SetLogNameAndLevel();
        logger->SetLogLevel(Common::Logger::System);
        std::filesystem::create_directories(ConfigFolder());
        _db = std::make_shared<DataBase>(Common::Paths(Common::Paths::Database, true).LogFile());
        if (!_db->Open()) throw std::runtime_error("cannot open the test database");
    }
    ~ConfigurationMachine() {
        _db.reset();
        Common::Logger::ResetInstance();
    }

    std::shared_ptr<DataBase>& Db() { return _db; }
    Common::AgentData Section() { return Common::AgentData(_db, "CONFIGURATION_MANAGER"); }

    static std::filesystem::path ConfigFolder() { return Common::Paths(Common::Paths::Configuration, false).AppData(); }
    static std::filesystem::path ConfigFile() { return Common::Paths(Common::Paths::Configuration, false).LogFile(); }
    static std::filesystem::path BackupFile() { return ConfigFile().string() + ".bak"; }

    static void WritePlain(const std::filesystem::path& path, const std::string& xml) {
        Orvena::Testing::WriteFile(path, xml);
    }
    static void WriteEncrypted(const std::filesystem::path& path, const std::string& xml) {
        Orvena::Testing::WriteFile(path, ToText(ConfigurationEncryptor().Encrypt(xml)));
    }
    // The file's XML text; throws when it does not decrypt.
    static std::string Decrypted(const std::filesystem::path& path) {
        return ConfigurationEncryptor().Decrypt(ToBytes(Orvena::Testing::ReadFile(path)));
    }
    static std::string Digest(const std::filesystem::path& path) {
        const auto digest = Common::FileHash(path.string(), Common::FileHash::Sha256).Get();
        return digest ? *digest : std::string();
    }

    // Stores a main configuration and a file digest as an earlier run would have.
    void Store(const Common::AgentConfigurationInfo& configuration, const std::string& digest) {
        auto section = Section();
        ASSERT_TRUE(section.SetString("MAIN_CONFIGURATION", Common::ToJsonText(configuration)));
        ASSERT_TRUE(section.SetString("FILE_CONFIGURATION_HASH", digest));
    }

    std::string Log() const { return Orvena::Testing::ReadFile(Common::Logger::GetInstance()->LogFilePath()); }
    // Lines that logged `text` (the whole message) from `function`, at `tag` ("ERR  ") when given.
    int Count(const std::string& function, const std::string& text, const std::string& tag = "") const {
        const std::string log = Log();
        const std::string needle = " " + function + ": " + text + "\n";
        int count = 0;
        for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
            const auto lineStart = log.rfind('\n', at);
            const std::string head = log.substr(lineStart == std::string::npos ? 0 : lineStart + 1,
                                                at - (lineStart == std::string::npos ? 0 : lineStart + 1));
            if (tag.empty() || head.find(" " + tag) != std::string::npos) ++count;
        }
        return count;
    }
    bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

    // Nothing of a configuration's content in the log: no XML or JSON of it, and no server
    // address but the one line that names the node address just written to the file.
    void ExpectNoConfigurationInLog() const {
        std::string log;
        std::istringstream lines(Log());
        for (std::string line; std::getline(lines, line);) {
            if (line.find(": Agent.config updated to address https://") == std::string::npos) log += line + "\n";
        }
        for (const char* fragment : {kMarker, "<Configuration", "<communication", "\"serverAddress\":", "\"communication\":"}) {
            EXPECT_EQ(log.find(fragment), std::string::npos) << "the log quotes configuration content (" << fragment
                                                             << "):\n" << log;
        }
    }

private:
    Orvena::Testing::ScopedPlatformRoot _root;
    std::shared_ptr<DataBase> _db;
};

inline std::vector<std::string> Addresses(const Common::AgentConfigurationInfo& configuration) {
    return {configuration.communications.serverAddresses.begin(), configuration.communications.serverAddresses.end()};
}

}  // namespace Orvena::CORE::Testing
