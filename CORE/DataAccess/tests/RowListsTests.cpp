// The transactional row lists on real database files: parents and children written together,
// identical rows recognised, and every failure undoing the whole list.
#include <gtest/gtest.h>

#include "CORE/DataAccess/DataBase.h"
#include "CORE/DataAccess/tests/DataAccessTestSupport.h"

namespace Orvena::CORE::Testing {
namespace {

using Common::ColumnType;
using Common::ComparisonOperator;
using Common::ConstraintDefinition;
using Common::ConstraintKind;
using Common::DbCellValue;
using Common::DbNull;
using Common::LastInsertReference;

DbCellValue Int(std::int64_t value) { return DbCellValue(value); }
DbCellValue Text(const std::string& value) { return DbCellValue(value); }
// Makes a cell with no value of its own yet: when Set runs the list, the cell becomes the rowid of
// the row last written to `table` earlier in that same list.
DbCellValue Ref(const std::string& table) { return DbCellValue(LastInsertReference{table}); }

// No condition is given, so Set may insert the row, find it already there, or change the row whose
// id the values name. WriteWhere below aims at chosen existing rows instead.
RowOperation Write(const std::string& table, RowValues values) { return RowOperation{table, std::move(values), std::nullopt}; }
RowOperation WriteWhere(const std::string& table, RowValues values, WhereCondition condition) {
    return RowOperation{table, std::move(values), std::move(condition)};
}
// Leaves the values out, which Delete expects and which Set and InsertOnly refuse. The tests below
// also pass it to those two on purpose, as a malformed item.
RowOperation Remove(const std::string& table, std::optional<WhereCondition> condition = std::nullopt) {
    return RowOperation{table, std::nullopt, std::move(condition)};
}
WhereCondition Is(const std::string& column, DbCellValue value) {
    return WhereCondition{column, ComparisonOperator::Equal, std::move(value)};
}

// The schedule store's shape: a parent table and a child table referring to it.
class RowListsTest : public ::testing::Test {
protected:
    // PARENT comes before CHILD because CHILD's foreign key names it. A failed ASSERT leaves SetUp
    // at once with `_raw` still null; googletest then skips the test body, so no test meets the
    // null pointer.
    void SetUp() override {
        _db = std::make_unique<DataBase>(LoggedMachine::DataBaseFile());
        ASSERT_TRUE(_db->Open());
        ASSERT_TRUE(_db->ChangeJournalMode());
        ASSERT_TRUE(_db->CreateTable(TableDefinition{
            "PARENT",
            {{"id", ColumnType::Integer, false}, {"name", ColumnType::Text, false}},
            {ConstraintDefinition{"id", ConstraintKind::PrimaryKey, "", {"id"}, {}}}}));
        // Only `value` accepts NULL, which the null cell test relies on. Rows may still leave out
        // `id`, since SQLite numbers an INTEGER PRIMARY KEY itself, from 1 in an empty table.
        ASSERT_TRUE(_db->CreateTable(TableDefinition{
            "CHILD",
            {{"id", ColumnType::Integer, false}, {"value", ColumnType::Text, true}, {"parent_fk", ColumnType::Integer, false}},
            {ConstraintDefinition{"id", ConstraintKind::PrimaryKey, "", {"id"}, {}},
             ConstraintDefinition{"parent_fk", ConstraintKind::ForeignKey, "PARENT", {"parent_fk"}, {"id"}}}}));
        _raw = std::make_unique<RawDataBase>(LoggedMachine::DataBaseFile());
    }
    // Reads through `_raw` rather than the DataBase under test, so the expectations rest on what
    // the file holds and not on what `_db` reports. The columns of a row come back joined by '|',
    // as in "p1|a".
    std::vector<std::string> Rows(const std::string& sql) { return _raw->Rows(sql); }

    // Declared first so that it is destroyed last: both database objects, which use its file, are
    // gone before it.
    LoggedMachine _machine;
    std::unique_ptr<DataBase> _db;
    std::unique_ptr<RawDataBase> _raw;
};

TEST_F(RowListsTest, EmptyListsCommit) {
    EXPECT_TRUE(_db->Set(std::vector<RowOperation>{}));
    EXPECT_TRUE(_db->Delete(std::vector<RowOperation>{}));
    const auto rowIds = _db->InsertOnly({});
    // An empty list succeeds with an empty vector; a null pointer is how InsertOnly reports
    // failure, so the two must stay distinct.
    ASSERT_NE(rowIds, nullptr);
    EXPECT_TRUE(rowIds->empty());
}

TEST_F(RowListsTest, ChildrenReferToTheParentWrittenBeforeThem) {
    // The reference follows the latest PARENT write. p1 gets id 1, and a and b both take 1,
    // because writing a CHILD row does not move PARENT's reference; p2 then gets id 2, which c
    // takes.
    ASSERT_TRUE(_db->Set({Write("PARENT", {{"name", Text("p1")}}),
                          Write("CHILD", {{"value", Text("a")}, {"parent_fk", Ref("PARENT")}}),
                          Write("CHILD", {{"value", Text("b")}, {"parent_fk", Ref("PARENT")}}),
                          Write("PARENT", {{"name", Text("p2")}}),
                          Write("CHILD", {{"value", Text("c")}, {"parent_fk", Ref("PARENT")}})}));
    EXPECT_EQ(Rows("SELECT p.name, c.value FROM CHILD c JOIN PARENT p ON p.id = c.parent_fk ORDER BY c.value"),
              (std::vector<std::string>{"p1|a", "p1|b", "p2|c"}));
}

TEST_F(RowListsTest, AnIdenticalRowIsNotWrittenAgainAndItsRowidIsReferenced) {
    // The id 41 is one that a fresh insert into this empty table would not get, so finding 41 in
    // CHILD proves that the existing row was referenced.
    _raw->Must("INSERT INTO PARENT (id, name) VALUES (41, 'existing');");
    ASSERT_TRUE(_db->Set({Write("PARENT", {{"name", Text("existing")}}),
                          Write("CHILD", {{"value", Text("a")}, {"parent_fk", Ref("PARENT")}})}));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM PARENT"), std::vector<std::string>{"1"});
    EXPECT_EQ(Rows("SELECT parent_fk FROM CHILD"), std::vector<std::string>{"41"});
}

TEST_F(RowListsTest, AReferenceToATableNotWrittenInTheListRollsBack) {
    // The first item is valid and comes first so that the rollback has a written row to undo; with
    // the bad reference alone, the zero count below would prove nothing.
    EXPECT_FALSE(_db->Set({Write("PARENT", {{"name", Text("p")}}),
                           Write("CHILD", {{"value", Text("a")}, {"parent_fk", Ref("OTHER")}})}));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM PARENT"), std::vector<std::string>{"0"});
    EXPECT_TRUE(_machine.Logged("ResolveLastInsertOnTransaction", "This transaction has not inserted on table OTHER"));
    EXPECT_TRUE(_machine.Logged("Orvena::CORE::DataBase::Set", " unable to resolve last Updates In Tables"));
    EXPECT_TRUE(_machine.Logged("Orvena::CORE::DataBase::Set", "Error in transaction"));
}

TEST_F(RowListsTest, SetStopsAtTheFirstFailureAndUndoesTheList) {
    // The valid items on both sides of the failing one make the count telling: a row left from
    // before the failure, or one written after it, would each raise it above 0.
    EXPECT_FALSE(_db->Set({Write("PARENT", {{"name", Text("p")}}),
                           Write("CHILD", {{"value", Text("orphan")}, {"parent_fk", Int(999)}}),  // foreign key fails
                           Write("PARENT", {{"name", Text("never")}})}));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM PARENT"), std::vector<std::string>{"0"});
    EXPECT_TRUE(_machine.Logged("Orvena::CORE::DataBase::Set", "Unable to complete db transaction, last action has failed"));
    // An item without values, or on a table that is no identifier, fails the same way.
    EXPECT_FALSE(_db->Set({Write("PARENT", {{"name", Text("p")}}), Remove("PARENT")}));
    EXPECT_FALSE(_db->Set({Write("PARENT", {{"name", Text("p")}}), Write("PARENT;", {{"name", Text("q")}})}));
    // Three calls to Set have failed by now, yet this message is expected twice, so it is not
    // written once per failed list.
    EXPECT_EQ(_machine.Count("Orvena::CORE::DataBase::Set", "Error in DataBase Set transactional"), 2);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM PARENT"), std::vector<std::string>{"0"});
}

TEST_F(RowListsTest, AnUpdateIsReferencedByTheUpdatedRow) {
    _raw->Must("INSERT INTO PARENT (id, name) VALUES (5, 'five'), (6, 'six');");
    // The last insert of the connection is row 6; the update touches row 5.
    ASSERT_TRUE(_db->Set({Write("PARENT", {{"id", Int(6)}, {"name", Text("six!")}}),
                          WriteWhere("PARENT", {{"name", Text("five!")}}, Is("id", Int(5))),
                          Write("CHILD", {{"value", Text("a")}, {"parent_fk", Ref("PARENT")}})}));
    // Taking SQLite's last insert rowid would give 6 here, since an UPDATE does not change it.
    EXPECT_EQ(Rows("SELECT parent_fk FROM CHILD"), std::vector<std::string>{"5"});
    // The write without a condition names id 6, which exists under another name. It ends as a
    // change to that row, not as a second row or a primary key failure.
    EXPECT_EQ(Rows("SELECT name FROM PARENT ORDER BY id"), (std::vector<std::string>{"five!", "six!"}));
}

// Another row holding the values does not make the targeted row's update unnecessary.
TEST_F(RowListsTest, AnUpdateIsNotSkippedBecauseAnotherRowLooksTheSame) {
    _raw->Must("INSERT INTO PARENT (id, name) VALUES (1, 'same'), (2, 'old');");
    // Without the condition this write would count as already present, because row 1 holds the
    // same name. With it, row 2 must be changed whatever other rows contain.
    ASSERT_TRUE(_db->Set({WriteWhere("PARENT", {{"name", Text("same")}}, Is("id", Int(2)))}));
    EXPECT_EQ(Rows("SELECT name FROM PARENT ORDER BY id"), (std::vector<std::string>{"same", "same"}));
}

TEST_F(RowListsTest, ANullCellIsWrittenAndNeverTakenForAnExistingRow) {
    // The parent's id is given outright so that the children can use a plain 1. Both children are
    // alike, but in SQL NULL = NULL is not true, so an equality lookup finds no match and two rows
    // are expected.
    ASSERT_TRUE(_db->Set({Write("PARENT", {{"id", Int(1)}, {"name", Text("p")}}),
                          Write("CHILD", {{"value", DbCellValue(DbNull{})}, {"parent_fk", Int(1)}}),
                          Write("CHILD", {{"value", DbCellValue(DbNull{})}, {"parent_fk", Int(1)}})}));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM CHILD WHERE value IS NULL"), std::vector<std::string>{"2"});
}

TEST_F(RowListsTest, DeleteTriesEveryItemThenUndoesAllOnAFailure) {
    _raw->Must("INSERT INTO PARENT (id, name) VALUES (1, 'a'), (2, 'b'); INSERT INTO CHILD (value, parent_fk) VALUES ('x', 1);");
    // The failing item stands between two that could succeed. Had either been kept, CHILD would
    // count 0 or PARENT would count 1 below.
    EXPECT_FALSE(_db->Delete({Remove("CHILD"), Remove("MISSING_TABLE;"), Remove("PARENT", Is("id", Int(2)))}));
    EXPECT_TRUE(_machine.Logged("Orvena::CORE::DataBase::Delete", "Error in DataBase Delete transactional"));
    EXPECT_TRUE(_machine.Logged("Orvena::CORE::DataBase::Delete", "Error in transaction"));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM CHILD"), std::vector<std::string>{"1"});
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM PARENT"), std::vector<std::string>{"2"});
    // A statement that fails in the middle (the parent is still referred to) is no different.
    EXPECT_FALSE(_db->Delete({Remove("PARENT", Is("id", Int(2))), Remove("PARENT", Is("id", Int(1))), Remove("CHILD")}));
    // Row 2 has no child, so its removal worked and had to be undone. Row 1 is refused while child
    // 'x' refers to it, and removing CHILD later in the list does not help: this key is checked at
    // each statement, not at COMMIT.
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM PARENT"), std::vector<std::string>{"2"});
    // Children first, then their parent: committed.
    EXPECT_TRUE(_db->Delete({Remove("CHILD", Is("parent_fk", Int(1))), Remove("PARENT", Is("id", Int(1)))}));
    EXPECT_EQ(Rows("SELECT id FROM PARENT"), std::vector<std::string>{"2"});
}

TEST_F(RowListsTest, InsertOnlyReturnsTheNewRowidsInItemOrder) {
    // The first two items are identical on purpose: unlike Set, InsertOnly does not look for an
    // existing row, so each gets its own rowid. The third brings its own id, and 10 is returned as
    // given.
    const auto rowIds = _db->InsertOnly({Write("PARENT", {{"name", Text("a")}}), Write("PARENT", {{"name", Text("a")}}),
                                         Write("PARENT", {{"id", Int(10)}, {"name", Text("c")}})});
    ASSERT_NE(rowIds, nullptr);
    EXPECT_EQ(*rowIds, (std::vector<std::int64_t>{1, 2, 10}));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM PARENT"), std::vector<std::string>{"3"});
}

TEST_F(RowListsTest, InsertOnlyDoesNotResolveReferencesAndRollsBack) {
    // The same parent and child pattern succeeds through Set. Here the reference cell makes the
    // second insert fail, and the parent already inserted goes with it.
    EXPECT_EQ(_db->InsertOnly({Write("PARENT", {{"id", Int(1)}, {"name", Text("p")}}),
                               Write("CHILD", {{"value", Text("a")}, {"parent_fk", Ref("PARENT")}})}),
              nullptr);
    EXPECT_TRUE(_machine.Logged("Orvena::CORE::DataBase::InsertOnly", "Unable to complete db transaction, last action has failed"));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM PARENT"), std::vector<std::string>{"0"});
    // An item without values is refused here as in Set, under the message checked below.
    EXPECT_EQ(_db->InsertOnly({Remove("PARENT")}), nullptr);
    EXPECT_TRUE(_machine.Logged("Orvena::CORE::DataBase::InsertOnly", "Error in DataBase Set transactional"));
}

// A constraint checked only at COMMIT makes the COMMIT fail: the list is undone and reported
// as failed, never as written.
TEST_F(RowListsTest, AFailingCommitIsRolledBackAndReportedAsFailure) {
    // The deferred key lets the insert pointing at the absent parent 77 pass, so each statement in
    // the list succeeds and COMMIT is the first to fail.
    _raw->Must("CREATE TABLE DEFERRED (id INTEGER PRIMARY KEY, parent_fk INTEGER NOT NULL "
               "REFERENCES PARENT(id) DEFERRABLE INITIALLY DEFERRED);");
    EXPECT_FALSE(_db->Set({Write("PARENT", {{"id", Int(1)}, {"name", Text("p")}}), Write("DEFERRED", {{"parent_fk", Int(77)}})}));
    // The log must name COMMIT as the failing statement; that tells this case apart from a
    // violation caught at the insert.
    EXPECT_TRUE(_machine.Log().find("FOREIGN KEY constraint failedin sentence = COMMIT") != std::string::npos);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM PARENT"), std::vector<std::string>{"0"});
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM DEFERRED"), std::vector<std::string>{"0"});

    // Both inserts had produced rowids by the time COMMIT failed, but the caller must get null,
    // since those rows no longer exist.
    EXPECT_EQ(_db->InsertOnly({Write("PARENT", {{"id", Int(1)}, {"name", Text("p")}}), Write("DEFERRED", {{"parent_fk", Int(77)}})}),
              nullptr);
    // Parent id 1 is free again only because both lists above were undone; a leftover row would
    // make this insert collide.
    _raw->Must("INSERT INTO PARENT (id, name) VALUES (1, 'p'); INSERT INTO DEFERRED (id, parent_fk) VALUES (1, 1);");
    // Removing parent 1 leaves the DEFERRED row without its parent, which is again noticed only at
    // COMMIT, so the parent must be back afterwards.
    EXPECT_FALSE(_db->Delete({Remove("PARENT")}));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM PARENT"), std::vector<std::string>{"1"});

    // The connection is usable afterwards: no transaction was left open.
    EXPECT_TRUE(_db->Set({Write("PARENT", {{"id", Int(2)}, {"name", Text("q")}})}));
    // Row 1, which survived the failed delete, and the new row 2.
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM PARENT"), std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace Orvena::CORE::Testing
