// The migration of legacy database files, made in each test with the engine's own API in the
// agent's database folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "CORE/DataAccess/DataBase.h"
#include "CORE/DataAccess/tests/DataAccessTestSupport.h"

namespace Orvena::CORE::Testing {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Common::DbCellValue;

const char* const kLegacyDefinitions[][2] = {
    {"OYR_DATA", "CREATE TABLE OYR_DATA (id INTEGER PRIMARY KEY, data TEXT NOT NULL)"},
    {"OYR_USER", "CREATE TABLE OYR_USER (id INTEGER PRIMARY KEY, user TEXT, sid TEXT UNIQUE)"},
    {"OYR_PROCESS", "CREATE TABLE OYR_PROCESS (id INTEGER PRIMARY KEY, name TEXT, user_fk INTEGER REFERENCES OYR_USER(id))"},
    {"OYR_USAGE", "CREATE TABLE \"OYR_USAGE\" (process_fk INTEGER, seconds INTEGER DEFAULT 0)"},
    {"REGISTERMANAGER", "CREATE TABLE REGISTERMANAGER ( Key TEXT NOT NULL PRIMARY KEY, Value TEXT NOT NULL )"},
};

// A legacy file in the database folder holding the five tables (but those in `without`), each
// with a row that names the file's version.
fs::path MakeLegacy(const std::string& version, const Strings& without = {}) {
    const fs::path path = LoggedMachine::DataBaseFolder() / ("Agent." + version + ".sqlite3");
    RawDataBase legacy(path);
    for (const auto& [table, definition] : kLegacyDefinitions) {
        if (std::find(without.begin(), without.end(), table) != without.end()) continue;
        legacy.Must(definition);
    }
    const auto has = [&](const std::string& table) { return std::find(without.begin(), without.end(), table) == without.end(); };
    if (has("OYR_DATA")) legacy.Must("INSERT INTO OYR_DATA VALUES (1, 'data " + version + "'), (2, 'it''s');");
    if (has("OYR_USER")) legacy.Must("INSERT INTO OYR_USER VALUES (7, 'user', 'S-1');");
    if (has("OYR_PROCESS")) legacy.Must("INSERT INTO OYR_PROCESS VALUES (3, 'proc', 7);");
    if (has("OYR_USAGE")) legacy.Must("INSERT INTO OYR_USAGE VALUES (3, 60), (3, NULL);");
    if (has("REGISTERMANAGER")) legacy.Must("INSERT INTO REGISTERMANAGER VALUES ('LastRegistredDate', '" + version + "');");
    return path;
}

Strings FolderEntries() {
    Strings names;
    for (const auto& entry : fs::directory_iterator(LoggedMachine::DataBaseFolder())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class LegacyMigrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        _db = std::make_unique<DataBase>(LoggedMachine::DataBaseFile());
        ASSERT_TRUE(_db->Open());
        ASSERT_TRUE(_db->ChangeJournalMode());
        _raw = std::make_unique<RawDataBase>(LoggedMachine::DataBaseFile());
    }
    Strings Rows(const std::string& sql) { return _raw->Rows(sql); }
    Strings Tables() { return Rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"); }
    const std::string kFunction = "Orvena::CORE::DataBase::";

    LoggedMachine _machine;
    std::unique_ptr<DataBase> _db;
    std::unique_ptr<RawDataBase> _raw;
};

TEST_F(LegacyMigrationTest, OnlyTheCurrentFileAndItsCompanionsMeanNothingToDo) {
    _raw->Must("CREATE TABLE ITEMS (id INTEGER);");  // the open connections keep "-wal" and "-shm"
    ASSERT_EQ(FolderEntries(), (Strings{"Agent.9.25.1.0.sqlite3", "Agent.9.25.1.0.sqlite3-shm", "Agent.9.25.1.0.sqlite3-wal"}));
    EXPECT_TRUE(DataBase::GetLegacyDatabases().empty());
    _db->MigrateLegacyData();
    EXPECT_TRUE(_machine.Logged(kFunction + "MigrateLegacyData", "There aren't legacy databases"));
    EXPECT_EQ(FolderEntries().size(), 3u);
    EXPECT_EQ(Tables(), Strings{"ITEMS"});
}

TEST_F(LegacyMigrationTest, TheFiveTablesAreCopiedWithTheirDefinitionsAndTheFileRemoved) {
    const fs::path legacy = MakeLegacy("9.5.0.0");
    _db->MigrateLegacyData();

    EXPECT_EQ(Tables(), (Strings{"OYR_DATA", "OYR_PROCESS", "OYR_USAGE", "OYR_USER", "REGISTERMANAGER"}));
    for (const auto& [table, definition] : kLegacyDefinitions)
        EXPECT_EQ(Rows("SELECT sql FROM sqlite_master WHERE name='" + std::string(table) + "'"), Strings{definition});
    EXPECT_EQ(Rows("SELECT * FROM OYR_DATA ORDER BY id"), (Strings{"1|data 9.5.0.0", "2|it's"}));
    EXPECT_EQ(Rows("SELECT * FROM OYR_USAGE ORDER BY seconds"), (Strings{"3|NULL", "3|60"}));
    EXPECT_EQ(Rows("SELECT * FROM REGISTERMANAGER"), Strings{"LastRegistredDate|9.5.0.0"});
    EXPECT_TRUE(_machine.Logged(kFunction + "MigrateLegacyData", "Data migration is needed. Log Level will be reset"));
    EXPECT_TRUE(_machine.Logged(kFunction + "MigrateTableData", "Legacy table OYR_USAGE migrated sucessfully"));
    EXPECT_TRUE(_machine.Logged(kFunction + "AttachLegacyDatabase", "Legacy database attached successfully"));
    EXPECT_EQ(Common::Logger::GetInstance()->GetLogLevel(), Common::Logger::kDefaultLevel);
    EXPECT_FALSE(fs::exists(legacy));
    // Detached again, and foreign keys back on.
    EXPECT_FALSE(_db->ExecuteSentence("SELECT * FROM legacy.OYR_DATA", nullptr, nullptr));
    EXPECT_FALSE(_db->Set("OYR_PROCESS", RowValues{{"id", DbCellValue(std::int64_t{4})}, {"user_fk", DbCellValue(std::int64_t{99})}},
                          nullptr, nullptr));
}

// Versions compare as numbers: 9.24 is newer than 9.5 and migrates.
TEST_F(LegacyMigrationTest, TheNewestVersionByNumberIsMigratedAndAllFilesRemoved) {
    MakeLegacy("9.5.0.0");
    MakeLegacy("9.24.1.0");
    MakeLegacy("9.6.0.0");
    _db->MigrateLegacyData();
    EXPECT_EQ(Rows("SELECT data FROM OYR_DATA WHERE id = 1"), Strings{"data 9.24.1.0"});
    EXPECT_EQ(FolderEntries(), (Strings{"Agent.9.25.1.0.sqlite3", "Agent.9.25.1.0.sqlite3-shm", "Agent.9.25.1.0.sqlite3-wal"}));
}

TEST_F(LegacyMigrationTest, FilesOlderThanTheFirstMigratingVersionAreOnlyRemoved) {
    MakeLegacy("9.4.9.9");
    MakeLegacy("8.12.0.0");
    _db->MigrateLegacyData();
    EXPECT_TRUE(Tables().empty());
    EXPECT_EQ(FolderEntries().size(), 3u);
    EXPECT_TRUE(_machine.Logged(kFunction + "DeleteLegacyDatabases",
                                "File: " + (LoggedMachine::DataBaseFolder() / "Agent.9.4.9.9.sqlite3").string() +
                                    " deleted successfully"));
}

// A legacy file still in use has its latest rows in its "-wal" companion: the companion is
// never taken for a database of its own, its rows come along with the file, and it goes with it.
TEST_F(LegacyMigrationTest, ACompanionIsNeverTheCandidateAndGoesWithItsFile) {
    const fs::path legacy = MakeLegacy("9.6.0.0");
    RawDataBase writer(legacy);
    writer.Rows("PRAGMA journal_mode=WAL;");
    writer.Must("PRAGMA wal_autocheckpoint=0; INSERT INTO OYR_DATA VALUES (3, 'only in the wal');");
    ASSERT_TRUE(fs::exists(legacy.string() + "-wal"));
    const Strings listed = DataBase::GetLegacyDatabases();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_TRUE(listed.back().ends_with("-wal"));

    _db->MigrateLegacyData();
    EXPECT_EQ(Rows("SELECT data FROM OYR_DATA ORDER BY id"), (Strings{"data 9.6.0.0", "it's", "only in the wal"}));
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_FALSE(fs::exists(legacy.string() + "-wal"));
    EXPECT_FALSE(fs::exists(legacy.string() + "-shm"));
}

TEST_F(LegacyMigrationTest, ATableTheCurrentDataBaseHoldsIsNotCopied) {
    _raw->Must("CREATE TABLE REGISTERMANAGER ( Key TEXT NOT NULL PRIMARY KEY, Value TEXT NOT NULL );"
               "INSERT INTO REGISTERMANAGER VALUES ('LastRegistredDate', 'current');");
    MakeLegacy("9.5.0.0");
    _db->MigrateLegacyData();
    EXPECT_EQ(Rows("SELECT Value FROM REGISTERMANAGER"), Strings{"current"});
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM OYR_DATA"), Strings{"2"});
    EXPECT_EQ(Tables().size(), 5u);
}

TEST_F(LegacyMigrationTest, ATableMissingFromTheLegacyFileIsSkipped) {
    const fs::path legacy = MakeLegacy("9.5.0.0", {"OYR_USAGE"});
    _db->MigrateLegacyData();
    EXPECT_TRUE(_machine.Logged(kFunction + "MigrateLegacyTable", "Can't migrate data contained in legacy table OYR_USAGE"));
    EXPECT_EQ(Tables(), (Strings{"OYR_DATA", "OYR_PROCESS", "OYR_USER", "REGISTERMANAGER"}));
    EXPECT_FALSE(fs::exists(legacy));
}

// When the newest file cannot be attached nothing is copied, and no legacy file is deleted: the
// next start tries again.
TEST_F(LegacyMigrationTest, NoLegacyFileIsDeletedWhenTheAttachFails) {
    const fs::path older = MakeLegacy("9.5.0.0");
    const fs::path broken = LoggedMachine::DataBaseFolder() / "Agent.9.6.0.0.sqlite3";
    Orvena::Testing::WriteFile(broken, std::string(4096, 'x'));
    _db->MigrateLegacyData();
    EXPECT_TRUE(_machine.Logged(kFunction + "AttachLegacyDatabase", "Error attaching legacy database, can't migrate data"));
    EXPECT_TRUE(fs::exists(older));
    EXPECT_TRUE(fs::exists(broken));
    EXPECT_TRUE(Tables().empty());
}

// A definition in the legacy file is outside text: only its one CREATE TABLE may run, and a
// table that could not be copied keeps the files for the next start.
TEST_F(LegacyMigrationTest, ADefinitionCarryingAnotherStatementIsNotRun) {
    _raw->Must("CREATE TABLE ITEMS (id INTEGER); INSERT INTO ITEMS VALUES (1);");
    const fs::path legacy = MakeLegacy("9.6.0.0");
    {
        RawDataBase tamper(legacy);
        tamper.Must("PRAGMA writable_schema=ON;"
                    "UPDATE sqlite_master SET sql = sql || '; DROP TABLE ITEMS' WHERE name = 'OYR_DATA';");
    }
    _db->MigrateLegacyData();
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM ITEMS"), Strings{"1"});
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM sqlite_master WHERE name = 'OYR_DATA'"), Strings{"0"});
    EXPECT_TRUE(fs::exists(legacy));
}

TEST_F(LegacyMigrationTest, APathWithAQuoteIsAttachedAsOneLiteral) {
    const fs::path legacy = MakeLegacy("9.6.0.0");
    const fs::path quoted = LoggedMachine::DataBaseFolder() / "it's.Agent.9.7.0.0.sqlite3";
    fs::rename(legacy, quoted);
    EXPECT_EQ(DataBase::GetAttachmentSentence(quoted.string()), "ATTACH DATABASE '" +
                                                                    (LoggedMachine::DataBaseFolder() / "it''s.Agent.9.7.0.0.sqlite3").string() +
                                                                    "' AS legacy");
    _db->MigrateLegacyData();
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM OYR_DATA"), Strings{"2"});
    EXPECT_FALSE(fs::exists(quoted));
}

// Other threads may use the connection while the service starts. None of their statements may
// run while the copy has the foreign keys off (a row pointing nowhere would be stored), and a
// transaction of theirs must not be open when the copy turns them off (the pragma would do
// nothing there).
TEST_F(LegacyMigrationTest, StatementsOfOtherThreadsNeverRunInsideTheMigration) {
    _raw->Must("CREATE TABLE ITEMS (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
               "CREATE TABLE PARTS (id INTEGER PRIMARY KEY, item_fk INTEGER NOT NULL REFERENCES ITEMS(id));");
    const fs::path legacy = MakeLegacy("9.6.0.0");
    std::atomic<bool> done{false};
    std::atomic<int> transactions{0};
    std::thread writer([&] {
        for (std::int64_t round = 0; !done; ++round) {
            // Refused while the foreign keys are on, as they are for everyone but the copy.
            _db->Set("PARTS", Common::RowValues{{"item_fk", DbCellValue(std::int64_t{999999})}}, nullptr, nullptr);
            std::vector<Common::RowOperation> rows;
            for (std::int64_t i = 0; i < 10; ++i) {
                rows.push_back({"ITEMS", Common::RowValues{{"name", DbCellValue("item " + std::to_string(round * 10 + i))}},
                                std::nullopt});
            }
            if (_db->Set(rows)) ++transactions;
        }
    });
    while (transactions < 3) std::this_thread::yield();
    _db->MigrateLegacyData();
    done = true;
    writer.join();
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM PARTS"), Strings{"0"});
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM ITEMS"), Strings{std::to_string(transactions * 10)});
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM OYR_DATA"), Strings{"2"});
    EXPECT_EQ(Tables().size(), 7u);
    EXPECT_FALSE(fs::exists(legacy));
}

TEST_F(LegacyMigrationTest, VersionsOfFileNamesCompareAsNumbers) {
    const std::pair<std::string, bool> cases[] = {
        {"/db/Agent.9.5.0.0.sqlite3", true},    {"/db/Agent.9.5.sqlite3", true},       {"/db/Agent.9.24.1.0.sqlite3", true},
        {"/db/Agent.10.0.0.0.sqlite3", true},   {"/db/Agent.9.4.9.9.sqlite3", false},  {"/db/Agent.9.sqlite3", false},
        {"/db/Agent.8.99.sqlite3", false},      {"/db/Agent.sqlite3", false},          {"/db/9.9.9/Agent.9.4.sqlite3", false},
        {"/db/Agent.9.x.sqlite3", false},
    };
    for (const auto& [path, migrates] : cases) EXPECT_EQ(_db->NeedsMigration(path), migrates) << path;
    EXPECT_EQ(DataBase::GetAttachmentSentence(""), "");
    EXPECT_TRUE(_machine.Logged(kFunction + "GetAttachmentSentence",
                                "Provided legacy database name is empty!!! data not gonna be migrated at all"));
}

}  // namespace
}  // namespace Orvena::CORE::Testing
