// How a construction reconciles the configuration file, its backup and the database.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CORE/Business/ConfigurationManager.h"
#include "CORE/Business/tests/ConfigurationTestSupport.h"

namespace Orvena::CORE::Testing {
namespace {

using Orvena::Testing::ReadFile;

// The second address is local and in capitals, to show that local servers are recognised whatever
// their case. The capital in Node1 shows that the addresses kept are not changed to lower case.
const FileValues kFile{"2222", "22", "22",
                       {"https://Node1.cfgsecret.example", "http://LOCALHOST.cfgsecret:8080", "https://node2.cfgsecret.example"}};
// The port tells where a held configuration came from: 2222 is the file, 3333 the backup and 1111
// the database.
const FileValues kBackup{"3333", "33", "33", {"https://backup.cfgsecret.example"}};

// What the database holds before the construction. The oif record serves as a marker: a load that
// mixes file and database must not carry it over, which MixedLoadTest checks.
Common::AgentConfigurationInfo StoredConfiguration() {
    Common::AgentConfigurationInfo stored;
    stored.profileId = 11;
    stored.communications.port = 1111;
    stored.communications.registerPeriod = 11;
    stored.communications.serverAddresses = {"https://stored.cfgsecret.example"};
    stored.oif = Common::OifConfigurationInfo();
    return stored;
}

// The part of a configuration that the file can supply, which is enough to tell the three sources
// apart.
struct Held {
    std::int64_t profileId;
    std::uint16_t port;
    std::int32_t registerPeriod;
    std::vector<std::string> addresses;
};

// These are the possible outcomes. FileAll and FileRemote differ only in the LOCALHOST address,
// which stays when the file is loaded into an empty database and is dropped when a stored
// configuration exists. They use the addresses of kFile and kBackup, so they must stay below those
// in this file.
const Held kHeldStored{11, 1111, 11, {"https://stored.cfgsecret.example"}};
const Held kHeldFileAll{22, 2222, 22, kFile.addresses};
const Held kHeldFileRemote{22, 2222, 22, {"https://Node1.cfgsecret.example", "https://node2.cfgsecret.example"}};
const Held kHeldBackup{33, 3333, 33, kBackup.addresses};

// The addresses are compared as a list, so their order counts as well as their content.
void ExpectHeld(const Common::AgentConfigurationInfo& configuration, const Held& held) {
    EXPECT_EQ(configuration.profileId, held.profileId);
    EXPECT_EQ(configuration.communications.port, held.port);
    EXPECT_EQ(configuration.communications.registerPeriod, held.registerPeriod);
    EXPECT_EQ(Addresses(configuration), held.addresses);
}

// Encrypted and Changed put the same content on disk. They differ in the digest stored beside it,
// which matches the file for Encrypted and not for Changed.
enum class FileState { Missing, Plain, Encrypted, Changed, Corrupt, Truncated, PlainWithoutPort };
enum class DbState { Empty, Holding };
enum class Backup { None, Valid };
// None means that the file was not even read, Failed that it was tried and neither kind of load
// came to its end. Xml is the load from the file alone, Mixed the one that also considers the
// stored configuration.
enum class Load { None, Xml, Mixed, Failed };
// What the file is once the construction is over.
enum class FileAfter { Loadable, Unchanged, Missing };

// The first four fields after the name set the scene or say whether it throws, the rest is the
// outcome. held is empty exactly in the rows that throw, because the test dereferences it in the
// others.
struct Scenario {
    const char* name;
    FileState file;
    DbState db;
    Backup backup;
    bool throws;
    std::optional<Held> held;
    Load lastLoad;
    bool restored;
    FileAfter after;
};

// Only writes the file; the backup and the database are the test's own work.
void PrepareFile(FileState state, const std::filesystem::path& path) {
    switch (state) {
        // A fresh machine starts without a configuration file, so there is nothing to remove.
        case FileState::Missing:
            break;
        case FileState::Plain:
            ConfigurationMachine::WritePlain(path, Xml(kFile));
            break;
        case FileState::Encrypted:
        case FileState::Changed:
            ConfigurationMachine::WriteEncrypted(path, Xml(kFile));
            break;
        case FileState::Corrupt:
            // The length is given because the text is raw bytes: 2 control bytes, 29 characters
            // and 2 bytes above the ASCII range make 33, without the terminating zero.
            Orvena::Testing::WriteFile(path, std::string("\x01\x02 neither XML nor cipher text \xff\xfe", 33));
            break;
        case FileState::Truncated: {
            // What an interrupted in-place write leaves: the first part of the cipher text.
            const std::string cipher = ToText(ConfigurationEncryptor().Encrypt(Xml(kFile)));
            // Keeps half of the cipher text and three bytes more, for example 203 of 400. The
            // beginning is genuine, so only the missing end can give the file away.
            Orvena::Testing::WriteFile(path, cipher.substr(0, cipher.size() / 2 + 3));
            break;
        }
        case FileState::PlainWithoutPort: {
            // Changes a copy so that kFile stays whole. The result is well-formed XML that can be
            // read but lacks a required value, which must lead to the backup just as damaged bytes
            // do.
            FileValues values = kFile;
            values.port = kOmit;
            ConfigurationMachine::WritePlain(path, Xml(values));
            break;
        }
    }
}

class LoadScenarioTest : public ::testing::TestWithParam<Scenario> {};

// Sets up file, backup and database, constructs a manager once, and then judges the outcome from
// four sides: the held values, the loads seen in the log, the files on disk and the keys in the
// database.
TEST_P(LoadScenarioTest, ReconcilesFileBackupAndDatabase) {
    const Scenario& scenario = GetParam();
    ConfigurationMachine machine;
    const auto file = ConfigurationMachine::ConfigFile();
    const auto backup = ConfigurationMachine::BackupFile();
    PrepareFile(scenario.file, file);
    if (scenario.backup == Backup::Valid) ConfigurationMachine::WriteEncrypted(backup, Xml(kBackup));
    // The two profile keys get the distinct values 11 and 10 so that the end of the test can tell
    // whether the construction kept or cleared them.
    if (scenario.db == DbState::Holding) {
        auto section = machine.Section();
        ASSERT_TRUE(section.SetInt64("CORE_CURRENT_PROFILE_ID", 11));
        ASSERT_TRUE(section.SetInt64("CORE_PROFILE_ID_BEFORE_UPDATE", 10));
        // Equal digests only for the file the stored configuration came from.
        machine.Store(StoredConfiguration(),
                      scenario.file == FileState::Encrypted ? ConfigurationMachine::Digest(file) : "digest of an older file");
    }
    // Both snapshots must be taken before the construction, which may rewrite either file. A
    // missing file counts as empty text here, and its absence is checked separately under
    // FileAfter::Missing.
    const std::string fileBefore = std::filesystem::exists(file) ? ReadFile(file) : "";
    const std::string backupBefore = std::filesystem::exists(backup) ? ReadFile(backup) : "";

    // Optional, so that the construction can happen inside the try block or the assertion while
    // the object lives on to the end of the test.
    std::optional<ConfigurationManager> manager;
    if (scenario.throws) {
        try {
            manager.emplace(machine.Db());
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& error) {
            // The prefix is needed because std::invalid_argument is a logic_error too and would be
            // caught here as well; only the text shows that the construction ended for want of a
            // stored configuration.
            EXPECT_TRUE(std::string(error.what()).starts_with("Configuration table not found in local database"))
                << error.what();
        }
    } else {
        ASSERT_NO_THROW(manager.emplace(machine.Db()));
        ExpectHeld(manager->GetAgentConfiguration(), *scenario.held);
    }

    const std::string function = "Orvena::CORE::ConfigurationManager::";
    // The "<<" entry is counted because a load that fails does not leave one. When a corrupt file
    // is tried and the backup is then restored and loaded, the count is therefore 1, not 2.
    const int xmlLoads = machine.Count(function + "LoadXmlConfig", "<<");
    const int mixedLoads = machine.Count(function + "LoadMixedConfig", "<<");
    switch (scenario.lastLoad) {
        case Load::None:
            // The file is not even read.
            EXPECT_EQ(xmlLoads + mixedLoads, 0);
            EXPECT_FALSE(machine.Logged("Try Decrypt config file"));
            EXPECT_EQ(machine.Count(function + "LoadConfigFile", ">>"), 0);
            break;
        // Holds for a restored backup too: the kind of load depends on whether the database held a
        // configuration, not on which file the values came from.
        case Load::Xml:
            EXPECT_EQ(xmlLoads, 1);
            EXPECT_EQ(mixedLoads, 0);
            break;
        case Load::Mixed:
            EXPECT_EQ(xmlLoads, 0);
            EXPECT_EQ(mixedLoads, 1);
            break;
        case Load::Failed:
            EXPECT_EQ(xmlLoads + mixedLoads, 0);
            break;
    }
    // The first message announces the attempt and appears even when there is no backup to use; the
    // second appears only when one is really copied. MissingEmptyNoBackup must show the first
    // without the second.
    EXPECT_EQ(machine.Logged("Agent.config invalid file. Restoring backup agent configuration file"),
              scenario.restored || scenario.lastLoad == Load::Failed);
    EXPECT_EQ(machine.Logged("Restoring backup agent.config \n >>> From: \n "), scenario.restored);
    if (scenario.restored) {
        // The backup that was restored is still the backup.
        EXPECT_EQ(ReadFile(backup), backupBefore);
    }

    switch (scenario.after) {
        // Also holds when the file started out as plain text, so the construction has to encrypt
        // it. The digest must be taken of the encrypted bytes, or the next start would find a
        // difference and load the file again.
        case FileAfter::Loadable: {
            // Encrypted, the digest the database holds is its own, and the backup is its copy.
            std::string xml;
            ASSERT_NO_THROW(xml = ConfigurationMachine::Decrypted(file));
            EXPECT_NE(xml.find("<Configuration>"), std::string::npos);
            const auto stored = machine.Section().GetString("FILE_CONFIGURATION_HASH");
            ASSERT_NE(stored, nullptr);
            EXPECT_EQ(*stored, ConfigurationMachine::Digest(file));
            // In EncryptedHoldingEqualDigest the backup starts with the 3333 values, so this
            // equality means that the backup is renewed even when the file was not loaded. In the
            // restored scenarios it is the file that has taken on the backup's bytes.
            EXPECT_EQ(ReadFile(backup), ReadFile(file));
            break;
        }
        // A corrupt file without a backup is left as it was found, whether the construction throws
        // or falls back on the database.
        case FileAfter::Unchanged:
            EXPECT_EQ(ReadFile(file), fileBefore);
            break;
        case FileAfter::Missing:
            EXPECT_FALSE(std::filesystem::exists(file));
            break;
    }
    // Only the scenario with equal digests gets here. Being loadable is not enough for it: the
    // file must not have been written again with other bytes.
    if (scenario.file == FileState::Encrypted && scenario.db == DbState::Holding) {
        EXPECT_EQ(ReadFile(file), fileBefore);
        // The profile identifiers survive a load that took nothing from the file.
        EXPECT_EQ(machine.Section().GetInt64("CORE_CURRENT_PROFILE_ID"), 11);
    }
    // This includes loads from a restored backup. Where the database held a configuration, the
    // keys 11 and 10 set above must be gone; where it was empty, they must not have appeared.
    if (scenario.lastLoad == Load::Mixed || scenario.lastLoad == Load::Xml) {
        // A configuration taken from the file starts without a current or previous profile.
        EXPECT_FALSE(machine.Section().GetInt64("CORE_CURRENT_PROFILE_ID"));
        EXPECT_FALSE(machine.Section().GetInt64("CORE_PROFILE_ID_BEFORE_UPDATE"));
    }
    machine.ExpectNoConfigurationInLog();
}

// The database decides how bad a missing file is. MissingEmptyNoBackup has no source left and
// throws, while MissingHolding runs on the stored 1111. A valid backup goes before the stored
// configuration: MissingHoldingBackup ends with 3333. PlainEmpty keeps all three addresses of the
// file, PlainHolding only the two remote ones.
INSTANTIATE_TEST_SUITE_P(
    FileAndDatabase, LoadScenarioTest,
    ::testing::Values(
        Scenario{"MissingEmptyNoBackup", FileState::Missing, DbState::Empty, Backup::None, true, std::nullopt,
                 Load::Failed, false, FileAfter::Missing},
        Scenario{"MissingEmptyBackup", FileState::Missing, DbState::Empty, Backup::Valid, false, kHeldBackup,
                 Load::Xml, true, FileAfter::Loadable},
        Scenario{"MissingHolding", FileState::Missing, DbState::Holding, Backup::None, false, kHeldStored,
                 Load::Failed, false, FileAfter::Missing},
        Scenario{"MissingHoldingBackup", FileState::Missing, DbState::Holding, Backup::Valid, false, kHeldBackup,
                 Load::Mixed, true, FileAfter::Loadable},
        Scenario{"PlainEmpty", FileState::Plain, DbState::Empty, Backup::None, false, kHeldFileAll, Load::Xml,
                 false, FileAfter::Loadable},
        Scenario{"PlainHolding", FileState::Plain, DbState::Holding, Backup::None, false, kHeldFileRemote,
                 Load::Mixed, false, FileAfter::Loadable},
        Scenario{"EncryptedEmpty", FileState::Encrypted, DbState::Empty, Backup::None, false, kHeldFileAll,
                 Load::Xml, false, FileAfter::Loadable},
        Scenario{"EncryptedHoldingEqualDigest", FileState::Encrypted, DbState::Holding, Backup::Valid, false,
                 kHeldStored, Load::None, false, FileAfter::Loadable},
        Scenario{"ChangedHolding", FileState::Changed, DbState::Holding, Backup::None, false, kHeldFileRemote,
                 Load::Mixed, false, FileAfter::Loadable},
        Scenario{"CorruptEmptyBackup", FileState::Corrupt, DbState::Empty, Backup::Valid, false, kHeldBackup,
                 Load::Xml, true, FileAfter::Loadable},
        Scenario{"CorruptHoldingBackup", FileState::Corrupt, DbState::Holding, Backup::Valid, false, kHeldBackup,
                 Load::Mixed, true, FileAfter::Loadable},
        Scenario{"CorruptEmptyNoBackup", FileState::Corrupt, DbState::Empty, Backup::None, true, std::nullopt,
                 Load::Failed, false, FileAfter::Unchanged},
        Scenario{"CorruptHoldingNoBackup", FileState::Corrupt, DbState::Holding, Backup::None, false, kHeldStored,
                 Load::Failed, false, FileAfter::Unchanged},
        Scenario{"TruncatedEmptyBackup", FileState::Truncated, DbState::Empty, Backup::Valid, false, kHeldBackup,
                 Load::Xml, true, FileAfter::Loadable},
        Scenario{"PlainWithoutPortEmptyBackup", FileState::PlainWithoutPort, DbState::Empty, Backup::Valid, false,
                 kHeldBackup, Load::Xml, true, FileAfter::Loadable},
        Scenario{"PlainWithoutPortHoldingBackup", FileState::PlainWithoutPort, DbState::Holding, Backup::Valid,
                 false, kHeldBackup, Load::Mixed, true, FileAfter::Loadable}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// The four values of the file are required and must fit where they are kept.
struct ReaderCase {
    const char* name;
    FileValues values;
    // When this is false the construction must throw and port is not looked at; those rows put 0
    // there.
    bool loads;
    std::uint16_t port;
};

class FileReaderTest : public ::testing::TestWithParam<ReaderCase> {};

// The machine has neither a backup nor a stored configuration, so a value the reader refuses
// cannot be covered up by another source and has to surface as an exception.
TEST_P(FileReaderTest, AcceptsOnlyCompleteValuesInRange) {
    const ReaderCase& c = GetParam();
    ConfigurationMachine machine;
    ConfigurationMachine::WritePlain(ConfigurationMachine::ConfigFile(), Xml(c.values));
    if (!c.loads) {
        EXPECT_THROW(ConfigurationManager{machine.Db()}, std::logic_error);
        // The load must have been entered and have failed: it leaves no "<<" entry, but it does
        // leave the error message.
        EXPECT_EQ(machine.Count("Orvena::CORE::ConfigurationManager::LoadXmlConfig", "<<"), 0);
        EXPECT_TRUE(machine.Logged("Error load XML Config: "));
    } else {
        ConfigurationManager manager(machine.Db());
        const auto held = manager.GetAgentConfiguration();
        EXPECT_EQ(held.communications.port, c.port);
        // Comparing as text needs no second set of numbers in the table. It asks the accepting
        // rows to write plain decimals, since "05" would be held as 5 and not match.
        EXPECT_EQ(std::to_string(held.communications.registerPeriod), c.values.registerPeriod);
        EXPECT_EQ(std::to_string(held.profileId), c.values.profileId);
    }
    machine.ExpectNoConfigurationInLog();
}

// One remote address, so that the rows which must fail do so for the number under test and not for
// want of a server.
const std::vector<std::string> kOne{"https://a.cfgsecret.example"};

// The accepted limits are 65535 for the port, 2147483647 for the period and 9223372036854775807
// for the profile; the rows one above each must fail. 70000 is there because cutting it to 16 bits
// gives 70000 - 65536 = 4464, a believable port that would hide the error. Twenty nines do not fit
// into 64 bits at all, so the conversion itself has to report the overflow. The row "Zero" shows
// that zeros and an empty address list are valid in the file.
INSTANTIATE_TEST_SUITE_P(
    Values, FileReaderTest,
    ::testing::Values(ReaderCase{"Largest", {"65535", "2147483647", "9223372036854775807", kOne}, true, 65535},
                      ReaderCase{"Zero", {"0", "0", "0", {}}, true, 0},
                      ReaderCase{"PortAbove16Bits", {"65536", "5", "1", kOne}, false, 0},
                      ReaderCase{"PortWouldWrapTo4464", {"70000", "5", "1", kOne}, false, 0},
                      ReaderCase{"NegativePort", {"-1", "5", "1", kOne}, false, 0},
                      ReaderCase{"PortNotANumber", {"12a", "5", "1", kOne}, false, 0},
                      ReaderCase{"EmptyPort", {"", "5", "1", kOne}, false, 0},
                      ReaderCase{"PortAbove64Bits", {"99999999999999999999", "5", "1", kOne}, false, 0},
                      ReaderCase{"MissingPort", {kOmit, "5", "1", kOne}, false, 0},
                      ReaderCase{"PeriodAbove31Bits", {"80", "2147483648", "1", kOne}, false, 0},
                      ReaderCase{"MissingPeriod", {"80", kOmit, "1", kOne}, false, 0},
                      ReaderCase{"ProfileAbove63Bits", {"80", "5", "9223372036854775808", kOne}, false, 0},
                      ReaderCase{"MissingProfile", {"80", "5", kOmit, kOne}, false, 0}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

// A plain TEST beside the parameterized tests of the same name. GoogleTest lists those under the
// prefix "Values/", so the two do not clash.
TEST(FileReaderTest, ServerAddressElementIsRequiredButMayBeEmpty) {
    ConfigurationMachine machine;
    const std::string withoutList =
        "<Configuration><communication port=\"1\" registerPeriod=\"2\"/><profile id=\"3\"/></Configuration>";
    ConfigurationMachine::WritePlain(ConfigurationMachine::ConfigFile(), withoutList);
    // Port, period and profile are all present in this text, so the missing serverAddress element
    // is the only reason left for the refusal.
    EXPECT_THROW(ConfigurationManager{machine.Db()}, std::logic_error);

    const std::string emptyList = "<Configuration><communication port=\"1\" registerPeriod=\"2\">"
                                  "<serverAddress a=\"b\"/></communication><profile id=\"3\"/></Configuration>";
    // Overwrites the refused file on the same machine, so this construction also shows that the
    // failed one left nothing behind that prevents a later load.
    ConfigurationMachine::WritePlain(ConfigurationMachine::ConfigFile(), emptyList);
    ConfigurationManager manager(machine.Db());
    EXPECT_TRUE(manager.GetAgentConfiguration().communications.serverAddresses.empty());
    EXPECT_EQ(manager.GetAgentConfiguration().communications.port, 1);
}

// A changed file against a stored configuration.
struct MixedCase {
    // fileAddresses is what the changed file lists, expected what the manager must hold, in order.
    const char* name;
    std::vector<std::string> fileAddresses;
    std::vector<std::string> startingAddresses;  // empty: no starting configuration
    std::vector<std::string> expected;
};

class MixedLoadTest : public ::testing::TestWithParam<MixedCase> {};

// The file carries 4444 and 44, the database 1111 and 11, so the numbers show the source of each
// value. What varies between the rows is only where the addresses come from.
TEST_P(MixedLoadTest, TakesRemoteServersOfTheFileOrKeepsTheStoredOnes) {
    const MixedCase& c = GetParam();
    ConfigurationMachine machine;
    ConfigurationMachine::WriteEncrypted(ConfigurationMachine::ConfigFile(), Xml({"4444", "44", "44", c.fileAddresses}));
    // This text cannot equal the digest of the file just written, so the file counts as changed
    // and is loaded. With a matching digest the stored configuration would be taken as it is and
    // the rules for servers would not be reached.
    machine.Store(StoredConfiguration(), "digest of an older file");
    std::optional<Common::AgentConfigurationInfo> starting;
    // The starting configuration stays absent for an empty list, which is how most rows run.
    // showTrayIcon is set as a marker to prove that the rest of a starting configuration is
    // carried into the result.
    if (!c.startingAddresses.empty()) {
        starting.emplace();
        starting->communications.serverAddresses = {c.startingAddresses.begin(), c.startingAddresses.end()};
        starting->showTrayIcon = true;
    }
    ConfigurationManager manager(machine.Db(), starting);
    const auto held = manager.GetAgentConfiguration();
    EXPECT_EQ(Addresses(held), c.expected);
    // Port, period and profile always come from the file; nothing else of the stored
    // configuration survives (its product record is gone), while a starting one's does.
    EXPECT_EQ(held.communications.port, 4444);
    EXPECT_EQ(held.communications.registerPeriod, 44);
    EXPECT_EQ(held.profileId, 44);
    // The stored configuration had an oif record, so its absence proves that the result was not
    // built on top of the stored one.
    EXPECT_FALSE(held.oif);
    EXPECT_EQ(held.showTrayIcon.has_value(), starting.has_value());
    machine.ExpectNoConfigurationInLog();
}

// The list begins with the starting addresses, followed by the file's remote ones; the stored ones
// are added only when the file has no remote server. StartingListFirst has n1 and start in the
// file and start as the starting list: start comes first, n1 follows, and the second start is
// dropped. In StartingListAndStored the file has only LOCALHOST, so stored follows start. Case is
// ignored in spotting a local server, yet the address itself is kept as written.
INSTANTIATE_TEST_SUITE_P(
    ServerRules, MixedLoadTest,
    ::testing::Values(
        MixedCase{"LocalOnesDropped", {"https://n1.cfgsecret.example", "http://localhost.cfgsecret:1"}, {},
                  {"https://n1.cfgsecret.example"}},
        MixedCase{"OnlyLocalKeepsStored", {"http://localhost.cfgsecret:80", "https://LocalHost.cfgsecret.example"}, {},
                  {"https://stored.cfgsecret.example"}},
        MixedCase{"NoneKeepsStored", {}, {}, {"https://stored.cfgsecret.example"}},
        MixedCase{"CaseKept", {"https://Remote.CfgSecret.Example/Path"}, {}, {"https://Remote.CfgSecret.Example/Path"}},
        MixedCase{"DuplicatesOnce", {"https://a.cfgsecret.example", "https://a.cfgsecret.example"}, {},
                  {"https://a.cfgsecret.example"}},
        MixedCase{"StartingListFirst", {"https://n1.cfgsecret.example", "https://start.cfgsecret.example"},
                  {"https://start.cfgsecret.example"}, {"https://start.cfgsecret.example", "https://n1.cfgsecret.example"}},
        MixedCase{"StartingListAndStored", {"http://LOCALHOST.cfgsecret"}, {"https://start.cfgsecret.example"},
                  {"https://start.cfgsecret.example", "https://stored.cfgsecret.example"}}),
    [](const ::testing::TestParamInfo<MixedCase>& info) { return std::string(info.param.name); });

// The file is valid but names only a local server, so the load has to turn to the stored addresses
// and meets the broken text. The damage is thus in the database, not in the file.
TEST(MixedLoadTest, UnreadableStoredConfigurationFailsTheLoadWithoutQuotingIt) {
    ConfigurationMachine machine;
    ConfigurationMachine::WriteEncrypted(ConfigurationMachine::ConfigFile(), Xml({"4444", "44", "44", {"http://localhost"}}));
    auto section = machine.Section();
    ASSERT_TRUE(section.SetString("MAIN_CONFIGURATION", "{\"communication\": cfgsecret broken"));
    // Needed to get the file loaded at all: a stored digest that differs marks the file as
    // changed.
    ASSERT_TRUE(section.SetString("FILE_CONFIGURATION_HASH", "digest of an older file"));
    // The load fails, there is no backup, and the stored text cannot be parsed either.
    EXPECT_THROW(ConfigurationManager{machine.Db()}, std::invalid_argument);
    // The message names the problem without the offending text, and the log check after it makes
    // sure that no configuration value slipped in elsewhere.
    EXPECT_TRUE(machine.Logged("Error load Mixed Config: The stored main configuration is not JSON"));
    machine.ExpectNoConfigurationInLog();
}

// Only the presence of the file counts, not its content: an empty file, which could not be loaded,
// is still reported as existing.
TEST(ConfigurationManagerTest, ExistConfigurationFollowsTheFile) {
    ConfigurationMachine machine;
    EXPECT_FALSE(ConfigurationManager::ExistConfiguration());
    ConfigurationMachine::WritePlain(ConfigurationMachine::ConfigFile(), "");
    EXPECT_TRUE(ConfigurationManager::ExistConfiguration());
}

TEST(ConfigurationManagerTest, EmptyFileRestoresTheBackup) {
    // An empty file reads as an XML document without elements: it is no configuration, and
    // the backup must not be replaced by it.
    ConfigurationMachine machine;
    ConfigurationMachine::WritePlain(ConfigurationMachine::ConfigFile(), "");
    ConfigurationMachine::WriteEncrypted(ConfigurationMachine::BackupFile(), Xml(kBackup));
    ConfigurationManager manager(machine.Db());
    // The equality of the two files below would also hold if the empty file had been copied over
    // the backup. The held 3333 values show that the copy went the right way.
    ExpectHeld(manager.GetAgentConfiguration(), kHeldBackup);
    EXPECT_EQ(ReadFile(ConfigurationMachine::ConfigFile()), ReadFile(ConfigurationMachine::BackupFile()));
}

// A file the reader takes but the stored form cannot hold (a server address that is not UTF-8
// text) is refused whole: nothing of it reaches the digest, the backup or the database.
TEST(ConfigurationManagerTest, AFileThatCannotBeStoredIsRefusedWhole) {
    // Only the addresses change, so port, period and profile remain acceptable and the refusal can
    // come from the text alone.
    FileValues latin1 = kFile;
    // The byte E9 opens a three-byte sequence in UTF-8, but a full stop follows instead of a
    // continuation byte. The full stop also ends the hex escape; a letter from a to f there would
    // be read as part of it.
    latin1.addresses = {"https://caf\xe9.cfgsecret.example"};

    {
        // Each block has its own machine, which is gone before the next one starts, and the trace
        // names the block in a failure report.
        SCOPED_TRACE("fresh machine");
        ConfigurationMachine machine;
        ConfigurationMachine::WritePlain(ConfigurationMachine::ConfigFile(), Xml(latin1));
        try {
            ConfigurationManager manager(machine.Db());
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& error) {
            // Checks that the reason for the refusal reaches the caller, not just the general
            // statement that no configuration was found.
            EXPECT_NE(std::string(error.what()).find("agent.config was refused: a text of the configuration is not valid UTF-8"),
                      std::string::npos)
                << error.what();
        }
        // The refusal must come before the first write. A digest stored without its configuration
        // would make the bad file look known at the next start, and a backup made of it would be
        // restored later.
        EXPECT_FALSE(machine.Section().GetString("MAIN_CONFIGURATION"));
        EXPECT_FALSE(machine.Section().GetString("FILE_CONFIGURATION_HASH"));
        EXPECT_FALSE(std::filesystem::exists(ConfigurationMachine::BackupFile()));
        machine.ExpectNoConfigurationInLog();
    }
    {
        SCOPED_TRACE("over a good configuration");
        ConfigurationMachine machine;
        ConfigurationMachine::WritePlain(ConfigurationMachine::ConfigFile(), Xml(kFile));
        std::optional<ConfigurationManager> first;
        // Loads the good file into the empty database, which also encrypts the file, stores its
        // digest and makes the backup. The three values read next are therefore a matching set.
        ASSERT_NO_THROW(first.emplace(machine.Db()));
        const std::string main = *machine.Section().GetString("MAIN_CONFIGURATION");
        const std::string digest = *machine.Section().GetString("FILE_CONFIGURATION_HASH");
        const std::string backup = ReadFile(ConfigurationMachine::BackupFile());

        ConfigurationMachine::WritePlain(ConfigurationMachine::ConfigFile(), Xml(latin1));
        // A second manager stands for the next start of the program, now with a bad file over a
        // good stored state.
        std::optional<ConfigurationManager> second;
        ASSERT_NO_THROW(second.emplace(machine.Db()));
        // All three addresses are expected, the local one included. A mixed load would have
        // dropped LOCALHOST, so the restored file must have been recognised by its unchanged
        // digest and the stored configuration taken whole.
        ExpectHeld(second->GetAgentConfiguration(), kHeldFileAll);
        EXPECT_EQ(*machine.Section().GetString("MAIN_CONFIGURATION"), main);
        EXPECT_EQ(*machine.Section().GetString("FILE_CONFIGURATION_HASH"), digest);
        EXPECT_EQ(ReadFile(ConfigurationMachine::BackupFile()), backup);
        // The good file is back in place.
        EXPECT_EQ(ReadFile(ConfigurationMachine::ConfigFile()), backup);
        // Here the refusal is only logged, because a good configuration remains to run on; on the
        // fresh machine the same text had to end in an exception.
        EXPECT_TRUE(machine.Logged("Error in file agent.config, invalid file: a text of the configuration is not valid UTF-8"));
        machine.ExpectNoConfigurationInLog();
    }
}

}  // namespace
}  // namespace Orvena::CORE::Testing
