// What a constructed service manager does: server updates, profile and notification keys,
// the node address in the file, and the configured products.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "CORE/Business/ConfigurationManager.h"
#include "CORE/Business/tests/ConfigurationTestSupport.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE::Testing {
namespace {

using Orvena::Testing::ReadFile;

// The order is port, register period, profile id, then addresses, all as the text that goes into
// the XML. UpdateTest relies on these numbers: what an update leaves at zero must come back as
// 2222, 22 and 22.
const FileValues kFile{"2222", "22", "22", {"https://n1.cfgsecret.example", "https://n2.cfgsecret.example"}};

class OperationsTest : public ::testing::Test {
protected:
    // The encrypted file has to be in place before the manager is built, because the database is
    // still empty and the constructor takes its configuration from the file. With the two lines
    // swapped there would be no file, backup or stored configuration, and the construction would
    // throw.
    void SetUp() override {
        ConfigurationMachine::WriteEncrypted(ConfigurationMachine::ConfigFile(), Xml(kFile));
        _manager = std::make_unique<ConfigurationManager>(_machine.Db());
    }
    // Runs after each test body while the fixture's members still exist, so the log check also
    // covers what the body made the manager write.
    void TearDown() override { _machine.ExpectNoConfigurationInLog(); }

    // Members are built in this order and destroyed in reverse. The clock must exist before the
    // scope that takes it, the scope stands before the manager is built, and the manager goes
    // before the machine whose database it was given.
    std::shared_ptr<Platform::ManualClock> _clock = std::make_shared<Platform::ManualClock>();
    Platform::ScopedClock _scopedClock{_clock};
    ConfigurationMachine _machine;
    std::unique_ptr<ConfigurationManager> _manager;
};

// The first four values are what the server sends, the expected ones what the manager must hold
// afterwards. Zero or an empty list stands for "not sent".
struct UpdateCase {
    const char* name;
    std::int64_t profileId;
    std::uint16_t port;
    std::int32_t registerPeriod;
    std::vector<std::string> addresses;
    std::int64_t expectedProfileId;
    std::uint16_t expectedPort;
    std::int32_t expectedPeriod;
    std::vector<std::string> expectedAddresses;
};

// OperationsTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class UpdateTest : public OperationsTest, public ::testing::WithParamInterface<UpdateCase> {};

// Sends one configuration and follows it to each place it must reach: the held copy, the stored
// text, the profile keys, the log and a second manager on the same database. The file must stay
// out of it.
TEST_P(UpdateTest, ZeroOrEmptyKeepsTheHeldValue) {
    const UpdateCase& c = GetParam();
    // Taken before the update and compared byte for byte afterwards, since an update belongs in
    // the database and must not rewrite the file.
    const std::string fileBefore = ReadFile(ConfigurationMachine::ConfigFile());
    Common::AgentConfigurationInfo sent;
    sent.profileId = c.profileId;
    sent.communications.port = c.port;
    sent.communications.registerPeriod = c.registerPeriod;
    sent.communications.serverAddresses = {c.addresses.begin(), c.addresses.end()};
    sent.oyr = Common::OyrConfigurationInfo();
    // Moves the time on from the construction, so a version stamped earlier could not pass for the
    // one this update writes. The exact comparison with Now() below works because the manual clock
    // stands still between the update and the check.
    _clock->Advance(std::chrono::hours(3));

    ASSERT_TRUE(_manager->Update(Common::ToJsonText(sent)));

    const auto held = _manager->GetAgentConfiguration();
    EXPECT_EQ(held.profileId, c.expectedProfileId);
    EXPECT_EQ(held.communications.port, c.expectedPort);
    EXPECT_EQ(held.communications.registerPeriod, c.expectedPeriod);
    EXPECT_EQ(Addresses(held), c.expectedAddresses);
    EXPECT_TRUE(held.oyr);  // everything else is the server's
    auto section = _machine.Section();
    // The stored text must be the merged result, not the text that was sent. For OnlyPort the
    // server sent profile 0, but 22 has to be stored.
    EXPECT_EQ(_manager->GetMainConfiguration(), Common::ToJsonText(held));
    EXPECT_EQ(section.GetInt64("CORE_CURRENT_PROFILE_ID"), c.expectedProfileId);
    EXPECT_EQ(section.GetDateTime("CORE_PROFILE_VERSION"), Common::Now());
    EXPECT_EQ(ReadFile(ConfigurationMachine::ConfigFile()), fileBefore);
    EXPECT_TRUE(_machine.Logged("Config to write in DB "));
    EXPECT_TRUE(_machine.Logged("Updating configuration ... Configuration written on db."));
    EXPECT_TRUE(_machine.Logged("OS not MacOS... nothing to do"));

    // A later construction takes the database's configuration (the file did not change).
    ConfigurationManager again(_machine.Db());
    EXPECT_EQ(again.GetAgentConfiguration(), held);
}

// OnlyPort sends 0, 4444, 0 and no address, and only the port changes: 22, 4444, 22 with the
// file's addresses. AllButPort is the reverse and keeps 2222. NegativeProfile shows that zero
// alone means "keep": -5 and -1 are taken as they are, while port 0 and the empty list leave 2222
// and the file's addresses.
INSTANTIATE_TEST_SUITE_P(
    Merge, UpdateTest,
    ::testing::Values(
        UpdateCase{"AllZero", 0, 0, 0, {}, 22, 2222, 22, kFile.addresses},
        UpdateCase{"AllNew", 44, 4444, 44, {"https://new.cfgsecret.example"}, 44, 4444, 44,
                   {"https://new.cfgsecret.example"}},
        UpdateCase{"OnlyPort", 0, 4444, 0, {}, 22, 4444, 22, kFile.addresses},
        UpdateCase{"AllButPort", 44, 0, 44, {"https://x.cfgsecret.example"}, 44, 2222, 44,
                   {"https://x.cfgsecret.example"}},
        UpdateCase{"NegativeProfile", -5, 0, -1, {}, -5, 2222, -1, kFile.addresses}),
    [](const ::testing::TestParamInfo<UpdateCase>& info) { return std::string(info.param.name); });

// A failed update must change neither the copy in memory nor the text in the database, so both are
// read before the attempt and compared after it.
TEST_F(OperationsTest, UpdateRefusesTextThatIsNoConfigurationAndKeepsEverything) {
    const auto before = _manager->GetAgentConfiguration();
    const std::string stored = _manager->GetMainConfiguration();
    // A try block instead of EXPECT_THROW, because the message is examined too: it must not quote
    // the refused text, which would carry configuration values into whatever reports the error.
    try {
        _manager->Update("{\"profileId\": cfgsecret");
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()).find("cfgsecret"), std::string::npos) << error.what();
    }
    EXPECT_EQ(_manager->GetAgentConfiguration(), before);
    EXPECT_EQ(_manager->GetMainConfiguration(), stored);
}

// An empty currentProfile leaves the key as the construction left it, which after a load from the
// file is absent.
struct ModificationCase {
    const char* name;
    std::optional<std::int64_t> currentProfile;
    bool versionStored;
    bool expected;
};

class LastModificationTest : public OperationsTest, public ::testing::WithParamInterface<ModificationCase> {};

// A stored date counts only when the current profile in the database equals the profile of the
// held configuration; the date alone or the profile alone gives no result.
TEST_P(LastModificationTest, OnlyForTheHeldProfile) {
    const ModificationCase& c = GetParam();
    const Common::TimePoint version{Common::Ticks(133'000'000'000'000'000)};
    if (c.currentProfile) {
        ASSERT_TRUE(_manager->UpdateProfileIdForInventory(*c.currentProfile));
    }
    if (c.versionStored) {
        ASSERT_TRUE(_manager->SetLastModificationDate(version));
    }
    const auto date = _manager->GetLastModificationDate();
    EXPECT_EQ(date.has_value(), c.expected);
    if (c.expected) {
        EXPECT_EQ(*date, version);
    }
}

// The held profile is 22, from kFile. With 22 as the current profile the stored date comes back,
// with 23 it is withheld although it is stored, and NoVersion shows that the construction itself
// stores no date.
INSTANTIATE_TEST_SUITE_P(Gating, LastModificationTest,
                         ::testing::Values(ModificationCase{"NoCurrentProfile", std::nullopt, true, false},
                                           ModificationCase{"HeldProfile", 22, true, true},
                                           ModificationCase{"OtherProfile", 23, true, false},
                                           ModificationCase{"NoVersion", 22, false, false}),
                         [](const ::testing::TestParamInfo<ModificationCase>& info) { return std::string(info.param.name); });

// The profile before the update and the current profile are separate keys, both absent after a
// load from the file. The null pointer means "not stored", so that a stored number, even a
// negative one such as -7, cannot be mistaken for absence.
TEST_F(OperationsTest, ProfileKeys) {
    EXPECT_EQ(_manager->GetProfileIdBeforeUpdateByConsole(), nullptr);
    EXPECT_FALSE(_manager->GetCurrentProfileId());
    ASSERT_TRUE(_manager->SetProfileIdBeforeUpdateByConsole(-7));
    ASSERT_NE(_manager->GetProfileIdBeforeUpdateByConsole(), nullptr);
    EXPECT_EQ(*_manager->GetProfileIdBeforeUpdateByConsole(), -7);
    ASSERT_TRUE(_manager->UpdateProfileIdForInventory(9));
    EXPECT_EQ(_manager->GetCurrentProfileId(), 9);
    EXPECT_TRUE(_manager->DeleteProfileIdBeforeUpdateByConsole());
    EXPECT_EQ(_manager->GetProfileIdBeforeUpdateByConsole(), nullptr);

    // Without the database every store reports failure.
    std::weak_ptr<DataBase> weak = _machine.Db();
    // Db() gives access to the machine's own pointer, so this drops the machine's share of the
    // database. The expired check then proves that the manager keeps no share either; without
    // that, the failures expected below would say nothing.
    _machine.Db().reset();
    ASSERT_TRUE(weak.expired());
    // With the database gone the setters return false and the getter returns an empty text. None
    // of them may throw.
    EXPECT_FALSE(_manager->SetProfileIdBeforeUpdateByConsole(1));
    EXPECT_FALSE(_manager->UpdateProfileIdForInventory(1));
    EXPECT_FALSE(_manager->SetLastModificationDate(Common::Now()));
    EXPECT_FALSE(_manager->SetNotificationServerUrl("wss://n.example", true));
    EXPECT_EQ(_manager->GetMainConfiguration(), "");
}

// The manager still holds its configuration in memory here, so the empty text shows that
// GetMainConfiguration reads the database and does not serialize the held copy.
TEST_F(OperationsTest, MainConfigurationIsEmptyWhenNoneIsStored) {
    ASSERT_TRUE(_machine.Section().DeleteRegistry("MAIN_CONFIGURATION"));
    EXPECT_EQ(_manager->GetMainConfiguration(), "");
}

// The flag is stored as 1 or 0 beside the address. Switching off with an empty address overwrites
// the value instead of deleting the key, so GetString still returns a text, an empty one.
TEST_F(OperationsTest, NotificationServer) {
    ASSERT_TRUE(_manager->SetNotificationServerUrl("wss://notify.example/hub", true));
    auto section = _machine.Section();
    EXPECT_EQ(section.GetInt64("NOTIFICATION_SERVER_STATUS"), 1);
    EXPECT_EQ(*section.GetString("NOTIFICATION_SERVER_VALUE"), "wss://notify.example/hub");
    ASSERT_TRUE(_manager->SetNotificationServerUrl("", false));
    EXPECT_EQ(section.GetInt64("NOTIFICATION_SERVER_STATUS"), 0);
    EXPECT_EQ(*section.GetString("NOTIFICATION_SERVER_VALUE"), "");
}

// The file is changed first and its digest stored second, so that the digest describes the new
// content. If the old digest stayed, the next construction would take the file for changed and
// load it, and the configuration in the database would no longer win.
TEST_F(OperationsTest, ConserverUrlGoesToTheFileAndItsDigestToTheDatabase) {
    const auto before = _manager->GetAgentConfiguration();
    _manager->UpdateConserverUrl("https://node.cfgsecret.example:8443");
    _manager->UpdateConfigurationHashInDB();

    const std::string xml = ConfigurationMachine::Decrypted(ConfigurationMachine::ConfigFile());
    // The first address is replaced, the second stays.
    EXPECT_NE(xml.find("<url>https://node.cfgsecret.example:8443</url><url>https://n2.cfgsecret.example</url>"),
              std::string::npos);
    EXPECT_EQ(xml.find("n1.cfgsecret"), std::string::npos);
    EXPECT_EQ(*_machine.Section().GetString("FILE_CONFIGURATION_HASH"),
              ConfigurationMachine::Digest(ConfigurationMachine::ConfigFile()));
    EXPECT_EQ(ReadFile(ConfigurationMachine::BackupFile()), ReadFile(ConfigurationMachine::ConfigFile()));
    // The database keeps its configuration, and the next construction does not parse the file.
    EXPECT_EQ(_manager->GetAgentConfiguration(), before);
    // Builds a second manager over the rewritten file. The count of zero covers the manager from
    // SetUp as well, which loaded from the file alone because the database was empty.
    ConfigurationManager next(_machine.Db());
    EXPECT_EQ(next.GetAgentConfiguration(), before);
    EXPECT_EQ(_machine.Count("Orvena::CORE::ConfigurationManager::LoadMixedConfig", ">>"), 0);
}

// The file is replaced behind the manager's back by one with only a profile. The address can be
// written only after the communication and serverAddress elements around it have been added.
TEST_F(OperationsTest, ConserverUrlCreatesMissingElements) {
    ConfigurationMachine::WriteEncrypted(ConfigurationMachine::ConfigFile(),
                                         "<Configuration><profile id=\"1\"/></Configuration>");
    _manager->UpdateConserverUrl("https://node.cfgsecret.example");
    EXPECT_NE(ConfigurationMachine::Decrypted(ConfigurationMachine::ConfigFile())
                  .find("<communication><serverAddress><url>https://node.cfgsecret.example</url></serverAddress>"),
              std::string::npos);
}

// The call must give up without throwing and without touching either file. The backup exists
// already, made by the construction in SetUp, and overwriting it would lose the last readable
// copy.
TEST_F(OperationsTest, ConserverUrlLeavesAnUnreadableFileAlone) {
    const std::string garbage = "not a configuration file at all";
    Orvena::Testing::WriteFile(ConfigurationMachine::ConfigFile(), garbage);
    const std::string backup = ReadFile(ConfigurationMachine::BackupFile());
    _manager->UpdateConserverUrl("https://node.cfgsecret.example");
    EXPECT_EQ(ReadFile(ConfigurationMachine::ConfigFile()), garbage);
    EXPECT_EQ(ReadFile(ConfigurationMachine::BackupFile()), backup);
    EXPECT_FALSE(_machine.Logged("Agent.config updated to address"));
}

// The construction in SetUp stored a digest, so a null result means that the key was removed. A
// digest left behind would describe a file that is gone.
TEST_F(OperationsTest, DigestOfAMissingFileIsForgotten) {
    std::filesystem::remove(ConfigurationMachine::ConfigFile());
    _manager->UpdateConfigurationHashInDB();
    EXPECT_EQ(_machine.Section().GetString("FILE_CONFIGURATION_HASH"), nullptr);
}

// The flags are positional in the order okt, oif, ohlk, oej, oyr, otb. This is not the order of
// the result, where Otb comes first.
struct ModulesCase {
    const char* name;
    bool okt, oif, ohlk, oej, oyr, otb;
    std::vector<ProductCodes> expected;
};

class ConfiguredModulesTest : public ::testing::TestWithParam<ModulesCase> {};

// The products are put into the database together with the digest of the file, so the construction
// takes them from there and the file's own content plays no part.
TEST_P(ConfiguredModulesTest, InFixedOrder) {
    const ModulesCase& c = GetParam();
    ConfigurationMachine machine;
    Common::AgentConfigurationInfo configuration;
    // A default configuration already has okt, as the row "Default" shows, so this one is removed
    // when unwanted while the others are added when wanted.
    if (!c.okt) configuration.okt.reset();
    if (c.oif) configuration.oif.emplace();
    if (c.ohlk) configuration.ohlk.emplace();
    if (c.oej) configuration.oej.emplace();
    if (c.oyr) configuration.oyr.emplace();
    if (c.otb) configuration.otb.emplace();
    ConfigurationMachine::WriteEncrypted(ConfigurationMachine::ConfigFile(), Xml(kFile));
    // The digest can be taken only after the file is written, and it must match. Otherwise the
    // constructor would load the file, and the product records set above would be dropped.
    machine.Store(configuration, ConfigurationMachine::Digest(ConfigurationMachine::ConfigFile()));
    ConfigurationManager manager(machine.Db());
    EXPECT_EQ(manager.GetConfiguredModules(), c.expected);
}

// OnlyOif expects two products: the oif record brings Oej along even without an oej record. In
// "All" both records are present and Oej is still listed once.
INSTANTIATE_TEST_SUITE_P(
    Products, ConfiguredModulesTest,
    ::testing::Values(
        ModulesCase{"Default", true, false, false, false, false, false, {ProductCodes::Okt}},
        ModulesCase{"None", false, false, false, false, false, false, {}},
        ModulesCase{"OnlyOif", false, true, false, false, false, false, {ProductCodes::Oif, ProductCodes::Oej}},
        ModulesCase{"OnlyOej", false, false, false, true, false, false, {ProductCodes::Oej}},
        ModulesCase{"All", true, true, true, true, true, true,
                    {ProductCodes::Otb, ProductCodes::Okt, ProductCodes::Oif, ProductCodes::Ohlk, ProductCodes::Oej,
                     ProductCodes::Oyr}}),
    [](const ::testing::TestParamInfo<ModulesCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Orvena::CORE::Testing
