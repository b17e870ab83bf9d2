// The connection on real database files: opening and closing, typing of rows, the single-row
// operations, the reset, and its behaviour under threads and against a second connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "CORE/DataAccess/DataBase.h"
#include "CORE/DataAccess/tests/DataAccessTestSupport.h"
#include "Platform/AgentCommon/V2DataBase.h"

namespace Orvena::CORE::Testing {
namespace {

using Common::ColumnType;
using Common::ComparisonOperator;
using Common::ConstraintDefinition;
using Common::ConstraintKind;
using Common::DbCellValue;
using Common::DbNull;

// Exercises the database connection on real files, from opening and typed reads to reset, locking
// and threads. The fixture opens a connection in a fresh platform root, and a test then drives it
// through its public calls. Outcomes are checked from up to three sides: the returned value, the
// exact line in the agent's log, and what a separate engine connection sees in the same file. Int
// and Text build the cells for rows, conditions and expected results, and ItemsTable supplies the
// table that most of these tests fill.
DbCellValue Int(std::int64_t value) { return DbCellValue(value); }
DbCellValue Text(const std::string& value) { return DbCellValue(value); }

// id INTEGER NOT NULL primary key, name TEXT, n INTEGER.
TableDefinition ItemsTable(const std::string& name = "ITEMS") {
    // The third value of a column says whether it accepts NULL, so a row needs an id while name
    // and n may be left out.
    return TableDefinition{name,
                           {{"id", ColumnType::Integer, false}, {"name", ColumnType::Text, true}, {"n", ColumnType::Integer, true}},
                           {ConstraintDefinition{"id", ConstraintKind::PrimaryKey, "", {"id"}, {}}}};
}

// Gives each test an open connection on its own database file. The machine is declared before the
// connection, so it is destroyed after it: the connection is gone before the platform root and the
// logger are torn down.
class DataBaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        _db = std::make_unique<DataBase>(LoggedMachine::DataBaseFile());
        ASSERT_TRUE(_db->Open());
    }

    LoggedMachine _machine;
    std::unique_ptr<DataBase> _db;
};

TEST_F(DataBaseTest, OpenCreatesTheFolderAndFileWithWalAndForeignKeys) {
    EXPECT_TRUE(std::filesystem::is_regular_file(LoggedMachine::DataBaseFile()));
    const std::string path = LoggedMachine::DataBaseFile().string();
    // Logged matches a message up to its line end, so the wording, the spacing and the result code
    // all have to be exact here.
    EXPECT_TRUE(_machine.Logged("Orvena::CORE::DataBase::Open", "Opening database " + path + " result = 0 :not an error"));
    EXPECT_TRUE(_machine.Logged("Orvena::CORE::DataBase::Open", "Setting database timeout " + path + " result = 0 : not an error"));
    EXPECT_TRUE(_db->ChangeJournalMode());
    RawDataBase raw(LoggedMachine::DataBaseFile());
    // WAL mode is recorded in the database file itself, which is why a second connection can
    // report it.
    EXPECT_EQ(raw.Rows("PRAGMA journal_mode;"), std::vector<std::string>{"wal"});

    // Foreign keys are enforced on this connection.
    ASSERT_TRUE(_db->CreateTable(ItemsTable("P")));
    ASSERT_TRUE(_db->CreateTable(TableDefinition{
        "C", {{"p", ColumnType::Integer, false}}, {ConstraintDefinition{"fk_p", ConstraintKind::ForeignKey, "P", {"p"}, {"id"}}}}));
    // Row 9 does not exist in P yet, so the insert into C is refused. The same insert passes two
    // lines on, once P holds id 9.
    EXPECT_FALSE(_db->Set("C", RowValues{{"p", Int(9)}}, nullptr, nullptr));
    EXPECT_TRUE(_db->Set("P", RowValues{{"id", Int(9)}}, nullptr, nullptr));
    EXPECT_TRUE(_db->Set("C", RowValues{{"p", Int(9)}}, nullptr, nullptr));
}

// A refused second open must not disturb the connection that is already there, and a closed one
// can be opened again on the same object and still find its table in the file.
TEST_F(DataBaseTest, ASecondOpenIsRefusedAndTheConnectionKeepsWorking) {
    EXPECT_FALSE(_db->Open());
    EXPECT_TRUE(_machine.Logged("Orvena::CORE::DataBase::Open", "SQLite open: The connection is already open"));
    EXPECT_TRUE(_db->CreateTable(ItemsTable()));
    EXPECT_TRUE(_db->Close());
    // The second close reports false but still writes its "closed" line, hence the count of 2
    // below.
    EXPECT_FALSE(_db->Close());
    EXPECT_EQ(_machine.Count("Orvena::CORE::DataBase::Close", "closed"), 2);
    // A closed connection fails every statement, and says so.
    EXPECT_FALSE(_db->VerifyIfExistsTable("ITEMS"));
    EXPECT_TRUE(_machine.Logged("Orvena::CORE::DataBase::ExecuteSentence",
                                "Error in sentence = SELECT name FROM sqlite_master WHERE type=? AND name=?:bad "
                                "parameter or other API misuse"));
    EXPECT_TRUE(_db->Open());
    EXPECT_TRUE(_db->VerifyIfExistsTable("ITEMS"));
}

TEST(DataBaseOpenTest, AFailedOpenLeavesTheConnectionClosedForALaterOpen) {
    LoggedMachine machine;
    Orvena::Testing::TempDir folder;
    // The parent "folder" is a file: it cannot be created and the engine cannot open below it.
    Orvena::Testing::WriteFile(folder.Path() / "blocker", "x");
    DataBase db(folder.Path() / "blocker" / "sub" / "Agent.sqlite3");
    EXPECT_FALSE(db.Open());
    EXPECT_TRUE(machine.Log().find("Unable to create data folder: ") != std::string::npos);
    // With the blocking file gone, the same object can create the folders and open. This fails if
    // the first attempt left a half-open handle behind, since a second open on an open connection
    // is refused.
    std::filesystem::remove(folder.Path() / "blocker");
    EXPECT_TRUE(db.Open());
    EXPECT_TRUE(db.CreateTable(ItemsTable()));
}

// The one-shot inventory run and tests may work without a file: an empty path opens a private
// temporary database.
TEST(DataBaseOpenTest, AnEmptyPathOpensAPrivateTemporaryDataBase) {
    LoggedMachine machine;
    DataBase db("");
    ASSERT_TRUE(db.Open());
    ASSERT_TRUE(db.CreateTable(ItemsTable()));
    // The engine drops a temporary database when its connection closes, so the table, the row and
    // the count must all go through this one open connection.
    ASSERT_TRUE(db.Set("ITEMS", RowValues{{"id", Int(1)}, {"name", Text("x")}}, nullptr, nullptr));
    EXPECT_EQ(db.Count("ITEMS", nullptr, nullptr, 0), 1u);
    EXPECT_EQ(machine.Log().find("Unable to create data folder"), std::string::npos);
}

TEST_F(DataBaseTest, ExecuteSentenceLogsTheEngineErrorAndTheSentence) {
    // The logged line joins the engine's message, the sentence and the general text of the result
    // code, with no blank between the message and "in sentence".
    EXPECT_FALSE(_db->ExecuteSentence("SELECT * FROM MISSING", nullptr, nullptr));
    EXPECT_TRUE(_machine.Logged("Orvena::CORE::DataBase::ExecuteSentence",
                                "Error no such table: MISSINGin sentence = SELECT * FROM MISSING:SQL logic error"));
    // A failed write shows the sentence, never the values it carried.
    ASSERT_TRUE(_db->CreateTable(ItemsTable()));
    ASSERT_TRUE(_db->Set("ITEMS", RowValues{{"id", Int(1)}}, nullptr, nullptr));
    // Id 1 is taken, so the engine rejects the row. In the log both literals of the sentence, the
    // number and the text, are replaced by "?".
    EXPECT_FALSE(_db->ExecuteSentence("INSERT INTO ITEMS (id, name) VALUES (1, 'server=s3cr3t.example')", nullptr, nullptr));
    EXPECT_TRUE(_machine.Logged("Orvena::CORE::DataBase::ExecuteSentence",
                                "Error UNIQUE constraint failed: ITEMS.idin sentence = INSERT INTO ITEMS (id, name) "
                                "VALUES (?, ?):constraint failed"));
    EXPECT_EQ(_machine.Log().find("s3cr3t"), std::string::npos);
    // A sentence is never cut short at a NUL.
    EXPECT_FALSE(_db->ExecuteSentence(std::string("CREATE TABLE X (a);\0DROP TABLE X", 33), nullptr, nullptr));
    EXPECT_FALSE(_db->VerifyIfExistsTable("X"));
}

TEST_F(DataBaseTest, RowsAreTypedByTheDeclaredColumnTypes) {
    RawDataBase raw(LoggedMachine::DataBaseFile());
    // Covers both spellings of INTEGER, the shorter INT, a TEXT and a REAL column. The engine
    // keeps 'abc' and '-' as text even in an INTEGER column, because they cannot be converted to
    // numbers.
    raw.Must("CREATE TABLE TYPES (i INTEGER, lower integer, short INT, t TEXT, other REAL);"
             "INSERT INTO TYPES VALUES (-42, 7, 8, 'text', 1.5), (NULL, NULL, NULL, NULL, NULL),"
             "('abc', 1, 2, 3, 4), ('-', 0, 0, '', 0);");
    const auto rows = _db->Get("TYPES", nullptr, nullptr, 0);
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(rows->columns.size(), 5u);
    EXPECT_EQ(rows->columns[0], (ColumnDefinition{"i", ColumnType::Integer, true}));
    // Only a type the engine reports as exactly "INTEGER" is an integer; the engine reports the
    // lower-case spelling that way, but not INT.
    EXPECT_EQ(rows->columns[1].type, ColumnType::Integer);
    EXPECT_EQ(rows->columns[2].type, ColumnType::Text);
    // NULL comes back as DbNull whatever the column type. In an integer column, text that is not a
    // number reads as 0 and is logged; elsewhere the value is the engine's text form, so 4 in the
    // REAL column reads "4.0".
    const std::vector<std::vector<DbCellValue>> expected{
        {Int(-42), Int(7), Text("8"), Text("text"), Text("1.5")},
        {DbNull{}, DbNull{}, DbNull{}, DbNull{}, DbNull{}},
        {Int(0), Int(1), Text("2"), Text("3"), Text("4.0")},
        {Int(0), Int(0), Text("0"), Text(""), Text("0.0")},
    };
    EXPECT_EQ(rows->rows, expected);
    EXPECT_TRUE(_machine.Logged("GetCallback", "Error unable to cast string in db, using default 0, string value = abc"));
    EXPECT_TRUE(_machine.Logged("GetCallback", "Error unable to cast string in db, using default 0, string value = -"));
}

TEST_F(DataBaseTest, NotNullColumnsAreReportedAsNotNullable) {
    ASSERT_TRUE(_db->CreateTable(ItemsTable()));
    const auto info = _db->GetTableInfo("ITEMS");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->name, "ITEMS");
    EXPECT_EQ(info->columns, ItemsTable().columns);
    // A missing table and an unusable name give different answers: the first is a description
    // without columns, the second is null.
    const auto missing = _db->GetTableInfo("MISSING");
    ASSERT_NE(missing, nullptr);
    EXPECT_TRUE(missing->columns.empty());
    EXPECT_EQ(_db->GetTableInfo("A;B"), nullptr);
}

// The count on the missing table must not leave an empty description behind that later reads would
// use. If it did, the row written after the creation could not be matched to its columns and
// types.
TEST_F(DataBaseTest, ATableFirstSeenMissingIsDescribedOnceItExists) {
    EXPECT_EQ(_db->Count("ITEMS", nullptr, nullptr, 0), 0u);
    EXPECT_TRUE(_machine.Log().find("no such table: ITEMS") != std::string::npos);
    ASSERT_TRUE(_db->CreateTable(ItemsTable()));
    ASSERT_TRUE(_db->Set("ITEMS", RowValues{{"id", Int(1)}, {"name", Text("a")}, {"n", Int(-5)}}, nullptr, nullptr));
    const auto rows = _db->Get("ITEMS", nullptr, nullptr, 0);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->rows, (std::vector<std::vector<DbCellValue>>{{Int(1), Text("a"), Int(-5)}}));
    EXPECT_FALSE(_machine.Logged("GetCallback", "Invalid column"));
}

TEST_F(DataBaseTest, SingleRowOperations) {
    ASSERT_TRUE(_db->CreateTable(ItemsTable()));
    EXPECT_TRUE(_db->CreateTable(ItemsTable()));  // already there: unchanged
    EXPECT_EQ(_db->Get("ITEMS", nullptr, nullptr, 0), nullptr);  // empty table: nothing
    // Writes ids 1 to 5 with n from 10 to 50. Ids 1, 3 and 5 are named "odd", which gives the
    // count of 3 below.
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(_db->Set("ITEMS", RowValues{{"id", Int(i)}, {"name", Text(i % 2 ? "odd" : "even")}, {"n", Int(i * 10)}},
                             nullptr, nullptr));
    EXPECT_EQ(_db->Count("ITEMS", nullptr, nullptr, 0), 5u);
    const WhereCondition odd{"name", ComparisonOperator::Equal, Text("odd")};
    EXPECT_EQ(_db->Count("ITEMS", &odd, nullptr, 0), 3u);

    const std::vector<OrderTerm> byIdDown{{"id", false}};
    // Descending by id with a limit of 2 gives rows 5 and 4. A limit of 0, as in the other calls,
    // means no limit.
    const auto lastTwo = _db->Get("ITEMS", nullptr, &byIdDown, 2);
    ASSERT_NE(lastTwo, nullptr);
    ASSERT_EQ(lastTwo->rows.size(), 2u);
    EXPECT_EQ(lastTwo->rows[0][0], Int(5));
    EXPECT_EQ(lastTwo->rows[1][0], Int(4));

    // Row 2 meets the first condition and row 5, with n = 50, the second. Joined by And, no row
    // would match.
    const auto either = _db->Get("ITEMS",
                                 {WhereCondition{"id", ComparisonOperator::Equal, Int(2)},
                                  WhereCondition{"n", ComparisonOperator::GreaterOrEqual, Int(50)}},
                                 LogicalOperator::Or, nullptr, 0);
    ASSERT_NE(either, nullptr);
    EXPECT_EQ(either->rows.size(), 2u);

    const WhereCondition idIs2{"id", ComparisonOperator::Equal, Int(2)};
    EXPECT_TRUE(_db->Delete("ITEMS", &idIs2));
    EXPECT_EQ(_db->Count("ITEMS", nullptr, nullptr, 0), 4u);
    EXPECT_TRUE(_db->TruncateTable("ITEMS"));
    EXPECT_EQ(_db->Count("ITEMS", nullptr, nullptr, 0), 0u);

    // Names that are not identifiers never reach the engine.
    EXPECT_FALSE(_db->Set("ITEMS; DROP TABLE ITEMS", RowValues{{"id", Int(1)}}, nullptr, nullptr));
    // Null is also the answer for an empty table, so a caller cannot tell the two cases apart by
    // the result alone.
    EXPECT_EQ(_db->Get("ITEMS--", nullptr, nullptr, 0), nullptr);
    EXPECT_TRUE(_db->VerifyIfExistsTable("ITEMS"));
    EXPECT_FALSE(_db->VerifyIfExistsTable("x' OR '1'='1"));
}

TEST_F(DataBaseTest, SetHandsBackTheRowItWroteAndOnlyOnSuccess) {
    ASSERT_TRUE(_db->CreateTable(ItemsTable()));
    std::int64_t rowId = -1;
    ASSERT_TRUE(_db->Set("ITEMS", RowValues{{"id", Int(7)}, {"name", Text("a")}}, nullptr, &rowId));
    EXPECT_EQ(rowId, 7);  // an INTEGER primary key is the rowid
    ASSERT_TRUE(_db->Set("ITEMS", RowValues{{"id", Int(8)}, {"name", Text("b")}}, nullptr, &rowId));
    EXPECT_EQ(rowId, 8);

    // An update hands back the updated row, not the last insert.
    const WhereCondition idIs7{"id", ComparisonOperator::Equal, Int(7)};
    rowId = -1;
    // The last insert on this connection was row 8, so a row id taken from it would be 8 here
    // instead of 7.
    ASSERT_TRUE(_db->Set("ITEMS", RowValues{{"name", Text("updated")}}, &idIs7, &rowId));
    EXPECT_EQ(rowId, 7);
    RawDataBase raw(LoggedMachine::DataBaseFile());
    EXPECT_EQ(raw.Rows("SELECT id, name FROM ITEMS ORDER BY id"), (std::vector<std::string>{"7|updated", "8|b"}));

    // Failures leave the place alone.
    rowId = -1;
    EXPECT_FALSE(_db->Set("ITEMS", RowValues{{"nope", Int(1)}}, nullptr, &rowId));
    EXPECT_EQ(rowId, -1);
    const WhereCondition idIs99{"id", ComparisonOperator::Equal, Int(99)};
    // An update that matches no row counts as success, yet leaves rowId untouched. Callers that
    // need to know whether a row was hit must preset the variable, as done here with -1.
    EXPECT_TRUE(_db->Set("ITEMS", RowValues{{"name", Text("x")}}, &idIs99, &rowId));  // matched no row
    EXPECT_EQ(rowId, -1);

    // A DbNull cell is written as NULL.
    ASSERT_TRUE(_db->Set("ITEMS", RowValues{{"id", Int(9)}, {"name", DbCellValue(DbNull{})}}, nullptr, &rowId));
    EXPECT_EQ(raw.Rows("SELECT name IS NULL FROM ITEMS WHERE id = 9"), std::vector<std::string>{"1"});
}

TEST_F(DataBaseTest, ViewsAreCreatedOnceAndAreNotTables) {
    ASSERT_TRUE(_db->CreateTable(ItemsTable()));
    EXPECT_FALSE(_db->CreateView("", "SELECT 1"));
    EXPECT_TRUE(_machine.Logged("Orvena::CORE::DataBase::CreateView", "The view must have a name"));
    EXPECT_FALSE(_db->CreateView("V", ""));
    EXPECT_TRUE(_machine.Logged("Orvena::CORE::DataBase::CreateView", "The view must have a query"));
    EXPECT_FALSE(_db->CreateView("V; DROP TABLE ITEMS", "SELECT 1"));
    EXPECT_TRUE(_db->CreateView("V", "SELECT id FROM ITEMS"));
    // The second creation reports success but keeps the first definition. The stored SQL read
    // below still selects id, not name.
    EXPECT_TRUE(_db->CreateView("V", "SELECT name FROM ITEMS"));
    RawDataBase raw(LoggedMachine::DataBaseFile());
    EXPECT_EQ(raw.Rows("SELECT sql FROM sqlite_master WHERE name = 'V'"),
              std::vector<std::string>{"CREATE VIEW V AS SELECT id FROM ITEMS"});
    // The lookup asks sqlite_master for entries of a given type, so a view of that name does not
    // count as a table.
    EXPECT_FALSE(_db->VerifyIfExistsTable("V"));
    EXPECT_FALSE(_db->VerifyIfExistsTable(""));
    EXPECT_TRUE(_machine.Logged("Orvena::CORE::DataBase::VerifyIfExistsTable", "The table must have a name"));
}

// Reset must close the agent's connections and remove the database file along with its "-wal" and
// "-shm" files. It reports false when there is no open connection to close or no file to delete.
TEST_F(DataBaseTest, ResetDeletesTheFileWithItsCompanions) {
    ASSERT_TRUE(_db->ChangeJournalMode());
    ASSERT_TRUE(_db->CreateTable(ItemsTable()));
    // Opens the common library's own connection on the same file, so the reset has to cope with
    // both.
    ASSERT_TRUE(Common::V2::DataBase::OpenDataBase(LoggedMachine::DataBaseFile().string()));
    // Another connection keeps the companions in place while the agent's connections close.
    {
        RawDataBase raw(LoggedMachine::DataBaseFile());
        // The read matters: opening alone does not yet make the engine use the file's WAL
        // companions, a query does.
        raw.Rows("SELECT COUNT(*) FROM ITEMS");
        ASSERT_TRUE(_db->ResetDbFile());
        EXPECT_TRUE(_machine.Logged("Orvena::CORE::DataBase::ResetDbFile", "about to delete database file"));
    }
    const auto file = LoggedMachine::DataBaseFile().string();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(file + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(file + "-shm"));
    // Closed now: a second reset cannot close anything.
    EXPECT_FALSE(_db->ResetDbFile());
    EXPECT_TRUE(_machine.Logged("Orvena::CORE::DataBase::ResetDbFile", "Unable to close database connection"));
    // Open again on no file, then reset with the file already gone.
    ASSERT_TRUE(_db->Open());
    // The connection is still open, so closing works this time and the reset fails at the later
    // step, on the missing file.
    std::filesystem::remove(file);
    EXPECT_FALSE(_db->ResetDbFile());
    EXPECT_TRUE(_machine.Logged("Orvena::CORE::DataBase::ResetDbFile", "DataBase File not found "));
}

// The statement scope holds the common library's lock: its own work on the file and the
// connection's statements never interleave. Table descriptions are statements too, so a reset,
// which closes the connection under the same lock, never closes it under one.
TEST_F(DataBaseTest, StatementsWaitWhileTheCommonLibraryHoldsItsLock) {
    ASSERT_TRUE(_db->CreateTable(ItemsTable()));
    // Covers a write and two calls that merely describe or check a table, since these have to wait
    // for the lock as well.
    const std::vector<std::pair<const char*, std::function<void()>>> operations{
        {"write", [&] { _db->Set("ITEMS", RowValues{{"id", Int(1)}}, nullptr, nullptr); }},
        {"description", [&] { _db->GetTableInfo("ITEMS"); }},
        {"description of a missing table", [&] { _db->ValidateTable("MISSING"); }},
    };
    for (const auto& [name, operation] : operations) {
        std::atomic<bool> done{false};
        // Declared outside the locked scope so that it can be joined after the lock is released.
        // Joining inside would deadlock, with this thread waiting for one that waits for its lock.
        std::thread user;
        {
            // Constructing this object takes the library's lock, and the end of the scope gives it
            // back.
            Common::V2::DataBase held;
            // The operation is captured through a named reference because C++17 lambdas cannot
            // capture a structured binding directly.
            user = std::thread([&, &operation = operation] {
                operation();
                done = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // An operation that ignored the lock would have had 200 ms to finish. The check is not
            // fatal on purpose of order: returning here would destroy a thread that is still
            // joinable and end the process.
            EXPECT_FALSE(done) << name;
        }
        user.join();
        EXPECT_TRUE(done) << name;
    }
}

TEST_F(DataBaseTest, EightThreadsShareTheConnection) {
    ASSERT_TRUE(_db->CreateTable(ItemsTable()));
    constexpr int kThreads = 8;
    constexpr int kRowsPerThread = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRowsPerThread; ++i) {
                // Gives every thread its own id range: thread 3, row 7 writes 3007. The ranges
                // stay apart as long as kRowsPerThread does not exceed 1000.
                const std::int64_t id = t * 1000 + i;
                std::int64_t rowId = 0;
                // The engine keeps the last inserted row id per connection, and all threads share
                // one. The id handed back matches only if no other thread's insert slips in
                // between the write and the reading of the id.
                if (!_db->Set("ITEMS", RowValues{{"id", Int(id)}, {"name", Text("t" + std::to_string(t))}, {"n", Int(i)}},
                              nullptr, &rowId) ||
                    rowId != id)
                    ++failures;
                const WhereCondition mine{"id", ComparisonOperator::Equal, Int(id)};
                const auto row = _db->Get("ITEMS", &mine, nullptr, 0);
                if (!row || row->rows.size() != 1 || row->rows[0][2] != Int(i)) ++failures;
                const WhereCondition thread{"name", ComparisonOperator::Equal, Text("t" + std::to_string(t))};
                // Only this thread writes rows under its name, so after row i it must count
                // exactly i + 1 of them, whatever the others do.
                if (_db->Count("ITEMS", &thread, nullptr, 0) != static_cast<std::uint64_t>(i + 1)) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    // 8 threads with 40 rows each leave 320 rows.
    EXPECT_EQ(_db->Count("ITEMS", nullptr, nullptr, 0), static_cast<std::uint64_t>(kThreads * kRowsPerThread));
}

TEST_F(DataBaseTest, AStatementAgainstAnotherWritersLockFailsAfterTheBusyTimeout) {
    ASSERT_TRUE(_db->ChangeJournalMode());
    ASSERT_TRUE(_db->CreateTable(ItemsTable()));
    RawDataBase other(LoggedMachine::DataBaseFile());
    // Takes the write lock at once, without writing anything, and holds it until the ROLLBACK.
    other.Must("BEGIN IMMEDIATE;");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(_db->Set("ITEMS", RowValues{{"id", Int(1)}}, nullptr, nullptr));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the statement waited for the lock instead of failing at once; the
    // upper one, that it gave up by itself.
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_TRUE(_machine.Log().find("database is locked") != std::string::npos);
    other.Must("ROLLBACK;");
    // The same row goes in once the lock is free, so the timeout left the connection usable and
    // wrote nothing.
    EXPECT_TRUE(_db->Set("ITEMS", RowValues{{"id", Int(1)}}, nullptr, nullptr));
}

}  // namespace
}  // namespace Orvena::CORE::Testing
