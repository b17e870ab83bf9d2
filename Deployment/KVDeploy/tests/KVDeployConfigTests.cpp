/*
 * Runs CKVDeployConfig against a configuration file on disk: the exact bytes Save writes, the
 * paths it refuses, and the files Load and ExeConfigurationHasDeployPaths accept. The Save helper
 * and WriteConfiguration both write to the one file that SetUp names to the configuration manager.
 * Load takes no path, so that static setting is what ties the written file to the reading.
 */
#include "Deployment/KVDeploy/KVDeployConfig.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "NativeFramework/KVCore/KVCore/Configuration/Configuration.h"
#include "NativeFramework/KVCore/KVCore/Configuration/ConfigurationException.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace KVDeploy {
namespace {

namespace fs = std::filesystem;
using KVCore::Configuration::CConfigurationManager;
using KVDeployment::Testing::MessageOf;

// Used both in the expected output of Save and in the input for Load, so writer and reader are
// held to the same declaration.
constexpr const char* kDeclaration =
    R"(<configSections><sectionGroup name="kv"><section name="kvDeployPaths" type="CDeployExeConfigSection,KVDeploy" /></sectionGroup></configSections>)";

class KVDeployConfigTest : public ::testing::Test {
protected:
    // Save accepts a log file and a sandbox only if they exist, so both are made here. The patch
    // store is not created, and Save takes its path all the same.
    void SetUp() override {
        fs::create_directories(Platform::MapPath(L"C:\\KV & Co\\Logs"));
        fs::create_directories(Platform::MapPath(L"C:\\Sandbox"));
        Orvena::Testing::WriteFile(Platform::MapPath(L"C:\\KV & Co\\Logs\\KVDeploy.log"), "");
        CConfigurationManager::SetExeConfigurationPath(m_configuration.wstring());
    }
    // The path is static state that would outlive the fixture, so it is reset after each test.
    void TearDown() override { CConfigurationManager::SetExeConfigurationPath(std::nullopt); }

    void Save(const CKVDeployConfig& configuration) {
        // CREATE_ALWAYS makes or empties the file before CKVDeployConfig::Save runs. The stream
        // closes when this helper returns, so the tests can then open the file despite the share
        // mode of 0.
        KVCore::IO::CFileStream stream(m_configuration.wstring(), Platform::GENERIC_WRITE, 0, nullptr,
                                       Platform::CREATE_ALWAYS, Platform::FILE_ATTRIBUTE_NORMAL);
        configuration.Save(stream);
    }
    void WriteConfiguration(const std::string& text) { Orvena::Testing::WriteFile(m_configuration, text); }

    Orvena::Testing::ScopedPlatformRoot m_root;
    // Initialised from m_root, so it must stay declared after it.
    fs::path m_configuration = m_root.Path() / "KVDeploy.exe.config";
};

TEST_F(KVDeployConfigTest, SavedFileHasTheExactLayoutAndReadsBackUnchanged) {
    Save(CKVDeployConfig(L"C:\\KV & Co\\Logs\\KVDeploy.log", L"C:\\Sandbox", L"C:\\KV & Co\\\"Patches\""));
    EXPECT_EQ(Orvena::Testing::ReadFile(m_configuration),
              std::string("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><configuration>") + kDeclaration +
                  "<kv><kvDeployPaths logFilePath=\"C:\\KV &amp; Co\\Logs\\KVDeploy.log\" sandboxPath=\"C:\\Sandbox\" "
                  "patchStorePath=\"C:\\KV &amp; Co\\&quot;Patches&quot;\" /></kv></configuration>");
    ASSERT_TRUE(CKVDeployConfig::ExeConfigurationHasDeployPaths());
    const CKVDeployConfig loaded = CKVDeployConfig::Load();
    EXPECT_EQ(loaded.GetLogFilePath(), L"C:\\KV & Co\\Logs\\KVDeploy.log");
    EXPECT_EQ(loaded.GetSandboxPath(), L"C:\\Sandbox");
    EXPECT_EQ(loaded.GetPatchStorePath(), L"C:\\KV & Co\\\"Patches\"");
}

TEST_F(KVDeployConfigTest, SaveRefusesPathsThatNameNothingBeforeWritingAnything) {
    // The folder exists here but the file does not: a valid parent alone does not make a log path
    // valid.
    EXPECT_EQ(MessageOf<KVCore::CInvalidOperationException>(
                  [&] { Save(CKVDeployConfig(L"C:\\Sandbox\\KVDeploy.log", L"C:\\Sandbox", L"")); }),
              L"Invalid log file path.");
    EXPECT_EQ(MessageOf<KVCore::CInvalidOperationException>(
                  [&] { Save(CKVDeployConfig(L"", L"C:\\Sandbox", L"")); }),
              L"Invalid log file path.");
    EXPECT_EQ(MessageOf<KVCore::CInvalidOperationException>(
                  [&] { Save(CKVDeployConfig(L"C:\\KV & Co\\Logs\\KVDeploy.log", L"C:\\Absent", L"")); }),
              L"Invalid sandbox path.");
    // The file is there because the helper opens it first; its zero size shows that the refusal
    // came before even the byte order mark.
    EXPECT_EQ(fs::file_size(m_configuration), 0u);
}

TEST_F(KVDeployConfigTest, LoadTakesOnlyACompleteDeclaredSection) {
    const std::string paths = R"(<kv><kvDeployPaths logFilePath="C:\L.log" sandboxPath="C:\S" /></kv>)";
    struct Case {
        const char* name;
        std::string text;
        bool hasSection;
        std::wstring message;  // empty: loads
    };
    // The two calls judge differently: an element with a foreign type or no declaration still
    // counts as present, yet Load refuses it. The first case has no patchStorePath and loads, so
    // that attribute is optional.
    const Case cases[] = {
        {"complete without patch store", std::string("<configuration>") + kDeclaration + paths + "</configuration>",
         true, L""},
        {"other type",
         R"(<configuration><configSections><sectionGroup name="kv"><section name="kvDeployPaths" type="Other,KVDeploy" /></sectionGroup></configSections>)" +
             paths + "</configuration>",
         true, L"Configuration file does not exist or is invalid."},
        {"undeclared", "<configuration>" + paths + "</configuration>", true,
         L"Configuration file does not exist or is invalid."},
        {"empty sandbox",
         std::string("<configuration>") + kDeclaration +
             R"(<kv><kvDeployPaths logFilePath="C:\L.log" sandboxPath="" patchStorePath="" /></kv></configuration>)",
         true, L"Configuration file does not exist or is invalid."},
        {"diagnostics only",
         R"(<configuration><system.diagnostics><sources><source name="KVN.Deploy" /></sources></system.diagnostics></configuration>)",
         false, L"Configuration file does not exist or is invalid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteConfiguration(c.text);
        EXPECT_EQ(CKVDeployConfig::ExeConfigurationHasDeployPaths(), c.hasSection);
        if (c.message.empty()) {
            // Nothing in the fixture creates C:\L.log or C:\S, so Load does not look for the paths
            // on disk as Save does.
            const CKVDeployConfig loaded = CKVDeployConfig::Load();
            EXPECT_EQ(loaded.GetLogFilePath(), L"C:\\L.log");
            EXPECT_EQ(loaded.GetSandboxPath(), L"C:\\S");
            EXPECT_EQ(loaded.GetPatchStorePath(), L"");
        } else {
            EXPECT_EQ(MessageOf<KVCore::CInvalidOperationException>([] { CKVDeployConfig::Load(); }), c.message);
        }
    }

    // A missing sandboxPath fails differently from an empty one: with a CConfigurationException
    // that names the attribute, not with the general message of the table above.
    WriteConfiguration(std::string("<configuration>") + kDeclaration +
                       R"(<kv><kvDeployPaths logFilePath="C:\L.log" /></kv></configuration>)");
    EXPECT_EQ(MessageOf<KVCore::Configuration::CConfigurationException>([] { CKVDeployConfig::Load(); }),
              L"Element 'kvDeployPaths' missing required attribute or child element 'sandboxPath'.");
}

}  // namespace
}  // namespace KVDeploy
