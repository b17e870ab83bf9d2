/*
 * Exercises the second database layer on a real SQLite file in a temporary folder. DataBase is
 * used through static calls on one shared connection, so a test opens it first and the fixture
 * closes it afterwards. Where a result must be seen from outside the layer, or a table set up
 * behind its back, the tests open a separate SQLite connection to the same file. The last test
 * checks that an access object keeps other threads out of the layer.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Platform/AgentCommon/V2DataBase.h"
#include "Platform/TestSupport/TestSupport.h"

namespace {

using Orvena::Common::V2::DataBase;
using Orvena::Common::V2::DataBaseSchema;

// Returns the first column of each row over a connection of its own. Errors are not reported: a
// statement that fails at once gives an empty list.
std::vector<std::string> Rows(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    std::vector<std::string> rows;
    sqlite3_exec(
        db, sql.c_str(),
        [](void* context, int, char** values, char**) {
            static_cast<std::vector<std::string>*>(context)->push_back(values[0] != nullptr ? values[0] : "NULL");
            return 0;
        },
        &rows, nullptr);
    sqlite3_close(db);
    return rows;
}

class V2DataBaseTest : public ::testing::Test {
protected:
    // Runs after tests that already closed the layer too, which works because closing twice
    // succeeds.
    void TearDown() override { DataBase::Close(); }
    Orvena::Testing::TempDir _folder;
    std::filesystem::path _file = _folder.Path() / "Agent.9.25.1.0.sqlite3";
};

TEST_F(V2DataBaseTest, OpensSwitchesToWalAndCreatesItsTables) {
    ASSERT_TRUE(DataBase::OpenDataBase(_file.string()));
    EXPECT_TRUE(DataBase::CheckIntegrity());
    EXPECT_TRUE(DataBase::ChangeJournalMode());
    EXPECT_TRUE(DataBaseSchema::CreateTables());
    // The second call meets the table made by the first and must still succeed.
    EXPECT_TRUE(DataBaseSchema::CreateTables());
    // WAL mode is recorded in the file itself, so a new connection sees it.
    EXPECT_EQ(Rows(_file, "PRAGMA journal_mode;"), std::vector<std::string>{"wal"});
    EXPECT_EQ(Rows(_file, "SELECT name FROM sqlite_master WHERE type = 'table'"), std::vector<std::string>{"V2_SETTINGS"});
    EXPECT_TRUE(DataBase::Close());
    EXPECT_TRUE(DataBase::Close());
}

TEST_F(V2DataBaseTest, AFileThatIsNoDataBaseFailsTheIntegrityCheck) {
    Orvena::Testing::WriteFile(_file, std::string(8192, 'x'));
    // SQLite does not read the file's header until it is first needed, so opening succeeds and the
    // damage shows only in the check.
    ASSERT_TRUE(DataBase::OpenDataBase(_file.string()));
    EXPECT_FALSE(DataBase::CheckIntegrity());
    // The caller then deletes the file and opens it anew.
    ASSERT_TRUE(DataBase::Close());
    std::filesystem::remove(_file);
    ASSERT_TRUE(DataBase::OpenDataBase(_file.string()));
    EXPECT_TRUE(DataBase::CheckIntegrity());
}

// Nothing open is no evidence of damage: a caller that deletes damaged files keeps this one.
TEST_F(V2DataBaseTest, WithNothingOpenTheChecksDoNotReportDamage) {
    EXPECT_TRUE(DataBase::CheckIntegrity());
    EXPECT_FALSE(DataBase::ChangeJournalMode());
    EXPECT_FALSE(DataBase::CheckSchedulesActions({506}));
    // SQLite creates a missing file but not a missing folder, so this open fails; the next line
    // shows that a failed open does not block a later one.
    EXPECT_FALSE(DataBase::OpenDataBase((_folder.Path() / "missing" / "x.sqlite3").string()));
    EXPECT_TRUE(DataBase::OpenDataBase(_file.string()));
}

TEST_F(V2DataBaseTest, SchedulesAreCheckedByActionCode) {
    ASSERT_TRUE(DataBase::OpenDataBase(_file.string()));
    EXPECT_FALSE(DataBase::CheckSchedulesActions({506, 507}));  // no schedule store yet
    sqlite3* db = nullptr;
    sqlite3_open(_file.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE ACTION_SYSTEM_SCHEDULES (id INTEGER PRIMARY KEY, action_code INTEGER NOT NULL);"
                 "INSERT INTO ACTION_SYSTEM_SCHEDULES VALUES (1, 506), (2, 507), (3, 32021);",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_TRUE(DataBase::CheckSchedulesActions({506, 507, 32021}));
    // 510 is in no row, and one missing code is enough for false; with an empty list nothing can
    // be missing.
    EXPECT_FALSE(DataBase::CheckSchedulesActions({506, 507, 510}));
    EXPECT_TRUE(DataBase::CheckSchedulesActions({}));
}

TEST_F(V2DataBaseTest, AnAccessObjectHoldsTheLayersLock) {
    ASSERT_TRUE(DataBase::OpenDataBase(_file.string()));
    std::atomic<bool> checked{false};
    // Declared outside the block so that it can be joined after access is gone; joining inside
    // would wait for a thread that is itself waiting for the lock.
    std::thread other;
    {
        DataBase access;
        EXPECT_NE(access.Session(), nullptr);
        other = std::thread([&] {
            DataBase::CheckIntegrity();
            checked = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // EXPECT rather than ASSERT: leaving the test here would destroy a thread that has not
        // been joined, which ends the program.
        EXPECT_FALSE(checked);
    }
    other.join();
    EXPECT_TRUE(checked);
}

}  // namespace
