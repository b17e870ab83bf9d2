/*
 * Checks a configuration manager that is built from JSON text and works without storing anything.
 * Each test creates a ConfigurationMachine first, so the log and database it looks at are fresh,
 * and then drives the manager. Between them the tests compare the getters with what was handed in,
 * look for traces on disk and in the database section, and count the log lines of the refused
 * operations.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "CORE/Business/ConfigurationManagerUser.h"
#include "CORE/Business/tests/ConfigurationTestSupport.h"

namespace Orvena::CORE::Testing {
namespace {

// The address contains kMarker, so ExpectNoConfigurationInLog would catch a log line quoting it.
// Filling oif is what makes Oif part of the expected modules.
Common::AgentConfigurationInfo Sample(std::int64_t profileId) {
    Common::AgentConfigurationInfo configuration;
    configuration.profileId = profileId;
    configuration.communications.port = 443;
    configuration.communications.serverAddresses = {"https://n.cfgsecret.example"};
    configuration.oif.emplace();
    return configuration;
}

TEST(ConfigurationManagerUserTest, HoldsWhatTheServiceHandedOverInMemoryOnly) {
    ConfigurationMachine machine;
    const std::string text = Common::ToJsonText(Sample(5));
    ConfigurationManagerUser manager(text);
    EXPECT_EQ(manager.GetAgentConfiguration(), Sample(5));
    EXPECT_EQ(manager.GetMainConfiguration(), text);
    EXPECT_EQ(manager.GetConfiguredModules(), (std::vector<ProductCodes>{ProductCodes::Okt, ProductCodes::Oif, ProductCodes::Oej}));

    // An update replaces the parsed configuration, while the main configuration text stays the
    // constructor's: after 5 is updated to 6, one getter gives 6 and the other still the text of
    // 5.
    EXPECT_TRUE(manager.Update(Common::ToJsonText(Sample(6))));
    EXPECT_EQ(manager.GetAgentConfiguration(), Sample(6));
    EXPECT_EQ(manager.GetMainConfiguration(), text);
    EXPECT_THROW(manager.Update("not json"), std::invalid_argument);
    EXPECT_EQ(manager.GetAgentConfiguration(), Sample(6));
    // Valid JSON is not enough: an array is refused like broken text.
    EXPECT_THROW(ConfigurationManagerUser("[1, 2]"), std::invalid_argument);

    EXPECT_FALSE(std::filesystem::exists(ConfigurationMachine::ConfigFile()));
    EXPECT_EQ(machine.Section().GetString("MAIN_CONFIGURATION"), nullptr);
    machine.ExpectNoConfigurationInLog();
}

TEST(ConfigurationManagerUserTest, RefusesEveryPersistenceOperation) {
    ConfigurationMachine machine;
    ConfigurationManagerUser manager(Common::ToJsonText(Sample(5)));
    EXPECT_FALSE(manager.SetLastModificationDate(Common::Now()));
    EXPECT_FALSE(manager.SetProfileIdBeforeUpdateByConsole(1));
    EXPECT_FALSE(manager.UpdateProfileIdForInventory(1));
    EXPECT_FALSE(manager.GetLastModificationDate());
    EXPECT_EQ(manager.GetProfileIdBeforeUpdateByConsole(), nullptr);
    EXPECT_FALSE(manager.DeleteProfileIdBeforeUpdateByConsole());

    const std::string prefix = "Orvena::CORE::ConfigurationManagerUser::";
    for (const char* refused : {"SetLastModificationDate", "SetProfileIdBeforeUpdateByConsole", "GetLastModificationDate",
                                "GetProfileIdBeforeUpdateByConsole", "DeleteProfileIdBeforeUpdateByConsole"}) {
        EXPECT_EQ(machine.Count(prefix + refused, "Not implemented by User", "ERR  "), 1) << refused;
    }
    EXPECT_EQ(machine.Count(prefix + "UpdateProfileIdForInventory", "Not implemented by User", "INF  "), 1);
    // Without a tag all levels count, so one here rules out a second line at another level.
    EXPECT_EQ(machine.Count(prefix + "UpdateProfileIdForInventory", "Not implemented by User"), 1);
}

}  // namespace
}  // namespace Orvena::CORE::Testing
