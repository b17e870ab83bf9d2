/*
 * Checks how core deployment options are read from XML and how their builder behaves. The XML
 * tests turn a string into bytes with Read, hand them to DeSerialize, and compare either the
 * getters or the exception raised. Flags gathers the boolean getters into one vector, so a single
 * comparison also shows a value that landed in the wrong field. The builder test uses no XML and
 * goes from setters to Build.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Deployment/KVDeployment/CoreDeploymentOptions.h"
#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "NativeFramework/KVCore/KVXml/XmlException.h"

namespace {

using KVDeployment::CCoreDeploymentOptions;
using KVDeployment::Testing::MessageOf;

// The characters are copied as raw bytes without a terminating null, so an empty string becomes an
// empty buffer.
CCoreDeploymentOptions Read(const std::string& xml) {
    return CCoreDeploymentOptions::DeSerialize(std::vector<std::uint8_t>(xml.begin(), xml.end()));
}

std::string Options(const std::string& attributes) {
    return "<coreDeploymentOptions><simpleCoreOptions " + attributes + "/></coreDeploymentOptions>";
}

// The expected vectors below depend on this order: backup, temporary files, quiet mode, Exchange,
// SQL, IIS, uninstall, all SQL instances.
std::vector<bool> Flags(const CCoreDeploymentOptions& o) {
    return {o.GetBackupFilesFlag(),     o.GetRemoveTempFilesFlag(), o.GetQuietModeFlag(),
            o.GetShutdownExchangeFlag(), o.GetShutdownSqlFlag(),     o.GetShutdownIISFlag(),
            o.GetUninstallModeFlag(),    o.GetPatchAllSqlInstancesFlag()};
}

TEST(CoreDeploymentOptions, ElementWithoutAttributesGivesTheDefaults) {
    const auto options = Read(Options(""));
    EXPECT_EQ(Flags(options), (std::vector<bool>{true, false, true, false, false, false, false, false}));
    EXPECT_EQ(options.GetAdditionalMsiOptions(), L"");
}

TEST(CoreDeploymentOptions, EveryAttributeSetsItsOwnField) {
    // Each flag gets the opposite of its default, so one that was not read would show. The
    // namespace prefix, the unknown attribute with a value no flag accepts, and the extra sibling
    // element must not disturb the result.
    const auto options = Read(
        "<?xml version=\"1.0\"?>\n<p:coreDeploymentOptions xmlns:p=\"urn:x\">\n  <p:simpleCoreOptions backupFilesFlag=\"0\" "
        "removeTempFilesFlag=\"true\" quietModeFlag=\"false\" shutdownExchangeFlag=\"1\" shutdownSqlFlag=\"true\" "
        "shutdownIISFlag=\"1\" uninstallModeFlag=\"true\" patchAllSqlInstancesFlag=\"1\" unknownFlag=\"maybe\" "
        "additionalMsiOptions=\"REBOOT=ReallySuppress MSIFASTINSTALL=1\"/>\n  <other/>\n</p:coreDeploymentOptions>");
    EXPECT_EQ(Flags(options), (std::vector<bool>{false, true, false, true, true, true, true, true}));
    EXPECT_EQ(options.GetAdditionalMsiOptions(), L"REBOOT=ReallySuppress MSIFASTINSTALL=1");
}

TEST(CoreDeploymentOptions, FlagsAcceptOnlyTheFourExactSpellings) {
    // An empty value is refused rather than taken as the default, and a leading blank is not
    // trimmed away.
    for (const char* text : {"True", "TRUE", "yes", "", " 1", "2"}) {
        EXPECT_THROW(Read(Options(std::string("uninstallModeFlag=\"") + text + "\"")), KVCore::CArgumentOutOfRangeException)
            << text;
    }
    EXPECT_TRUE(Read(Options("uninstallModeFlag=\"1\"")).GetUninstallModeFlag());
    EXPECT_FALSE(Read(Options("backupFilesFlag=\"0\"")).GetBackupFilesFlag());
}

TEST(CoreDeploymentOptions, StructuralFaultsHaveTheirMessages) {
    const std::wstring noChild = L"Could not find 'simpleCoreOptions' child element in the core deployment options part";
    // In the last two cases simpleCoreOptions is present, but as the second child or one level too
    // deep; it counts only as the first child element.
    const struct {
        const char* xml;
        std::wstring message;
    } cases[] = {
        {"<nonCoreDeploymentOptions/>", L"Unexpected root element 'nonCoreDeploymentOptions' in the core deployment options part"},
        {"<coreDeploymentOptions/>", noChild},
        {"<coreDeploymentOptions></coreDeploymentOptions>", noChild},
        {"<coreDeploymentOptions><other/><simpleCoreOptions uninstallModeFlag=\"1\"/></coreDeploymentOptions>", noChild},
        {"<coreDeploymentOptions><other><simpleCoreOptions/></other></coreDeploymentOptions>", noChild},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MessageOf<KVCore::CInvalidOperationException>([&] { Read(c.xml); }), c.message) << c.xml;
    }
    // The reader refuses a document without an element before the root check can see it.
    for (const char* xml : {"", "<!-- only a comment -->", "<coreDeploymentOptions"}) {
        EXPECT_THROW(Read(xml), KVXml::CXmlException) << xml;
    }
}

TEST(CoreDeploymentOptions, BuilderBuildsOnce) {
    CCoreDeploymentOptions::Builder builder;
    builder.SetShutdownSqlFlag(true);
    builder.SetAdditionalMsiOptions(L"A=1");
    const auto options = builder.Build();
    EXPECT_TRUE(options.GetShutdownSqlFlag());
    EXPECT_EQ(options.GetAdditionalMsiOptions(), L"A=1");
    // The first Build uses the builder up, so a second call must throw instead of returning
    // another object.
    EXPECT_EQ(MessageOf<KVCore::CInvalidOperationException>([&] { builder.Build(); }), L"Reinstantiate to rebuild");
}

}  // namespace
