// The sentence builders against a golden table of their exact texts, every golden sentence run
// on a real database file, and the descriptions they refuse.
#include <gtest/gtest.h>

#include <functional>

#include "CORE/DataAccess/Private/Functions.h"
#include "CORE/DataAccess/tests/DataAccessTestSupport.h"

namespace Orvena::CORE::Testing {
namespace {

using S = std::string;

WhereCondition Where(const S& column, ComparisonOperator op, DbCellValue value) {
    return WhereCondition{column, op, std::move(value)};
}
DbCellValue Int(std::int64_t value) { return DbCellValue(value); }
DbCellValue Text(const S& value) { return DbCellValue(value); }

ConstraintDefinition Constraint(const S& name, ConstraintKind kind, std::vector<S> columns, S referencedTable = {},
                                std::vector<S> referencedColumns = {}) {
    return ConstraintDefinition{name, kind, std::move(referencedTable), std::move(columns), std::move(referencedColumns)};
}

struct Golden {
    const char* name;
    std::function<std::unique_ptr<S>()> build;
    S expected;
};

// The texts are written as the fragments they are made of, so every blank is accounted for.
std::vector<Golden> Goldens() {
    static const WhereCondition idIs5 = Where("id", ComparisonOperator::Equal, Int(5));
    static const WhereCondition idIs3 = Where("id", ComparisonOperator::Equal, Int(3));
    static const std::vector<OrderTerm> nameThenId{{"name", true}, {"id", false}};
    static const WhereCondition negative = Where("a", ComparisonOperator::Greater, Int(-3));
    static const WhereCondition quoted = Where("b", ComparisonOperator::Equal, Text("it's"));
    static const WhereCondition nullCell = Where("b", ComparisonOperator::Is, DbCellValue(DbNull{}));
    return {
        {"SelectAll", [] { return GetSelectSentence("T", nullptr, nullptr, 0); }, S("SELECT * FROM ") + "T" + " " + " " + " " + " ; "},
        {"SelectConditionOrderLimit", [] { return GetSelectSentence("T", &idIs5, &nameThenId, 10); },
         S("SELECT * FROM ") + "T" + " WHERE " + "id" + " = " + "5" + " ORDER BY " + "name" + " ASC " + " , " + "id" +
             " DESC " + " " + " LIMIT  " + "10" + " ; "},
        {"SelectQuotedValue", [] { return GetSelectSentence("T", &quoted, nullptr, 1); },
         S("SELECT * FROM ") + "T" + " WHERE " + "b" + " = " + "'it''s'" + " " + " " + " LIMIT  " + "1" + " ; "},
        {"SelectNegativeValue", [] { return GetSelectSentence("T", &negative, nullptr, 0); },
         S("SELECT * FROM ") + "T" + " WHERE " + "a" + " > " + "-3" + " " + " " + " ; "},
        {"SelectNullCell", [] { return GetSelectSentence("T", &nullCell, nullptr, 0); },
         S("SELECT * FROM ") + "T" + " WHERE " + "b" + " IS " + "NULL" + " " + " " + " ; "},
        {"SelectListOr",
         [] {
             return GetSelectSentence("T", {Where("a", ComparisonOperator::Equal, Int(1)), Where("b", ComparisonOperator::Like, Text("x%"))},
                                      LogicalOperator::Or, nullptr, 0);
         },
         S("SELECT * FROM ") + "T" + " WHERE " + " ( " + "a" + " = " + "1" + " ) " + " OR " + " ( " + "b" + " LIKE " +
             "'x%'" + " ) " + " " + " " + " ; "},
        {"SelectEmptyList", [] { return GetSelectSentence("T", std::vector<WhereCondition>{}, LogicalOperator::And, &nameThenId, 2); },
         S("SELECT * FROM ") + "T" + " " + " ORDER BY " + "name" + " ASC " + " , " + "id" + " DESC " + " " + " LIMIT  " +
             "2" + " ; "},
        {"SelectRowId",
         [] {
             return GetSelectRowIdSentence("T", {Where("a", ComparisonOperator::Equal, Int(1)), Where("b", ComparisonOperator::Equal, Text("x"))},
                                           LogicalOperator::And);
         },
         S("SELECT rowid FROM ") + "T" + " WHERE " + " ( " + "a" + " = " + "1" + " ) " + " AND " + " ( " + "b" + " = " +
             "'x'" + " ) " + " " + " " + " LIMIT  " + "1" + " ; "},
        {"Count", [] { return GetSelectCountSentence("T", &negative, nullptr, 0); },
         S("SELECT COUNT(*) FROM ") + "T" + " WHERE " + "a" + " > " + "-3" + " " + " " + " ; "},
        {"CountAll", [] { return GetSelectCountSentence("T", nullptr, &nameThenId, 5); },
         S("SELECT COUNT(*) FROM ") + "T" + " " + " ORDER BY " + "name" + " ASC " + " , " + "id" + " DESC " + " " +
             " LIMIT  " + "5" + " ; "},
        {"DeleteAll", [] { return GetDeleteSentence("T", nullptr); }, S("DELETE FROM ") + "T" + " " + " ; "},
        {"DeleteWhere", [] { return GetDeleteSentence("T", &idIs3); }, S("DELETE FROM ") + "T" + " WHERE " + "id" + " = " + "3" + " ; "},
        {"Truncate", [] { return GetTruncateSentence("T"); }, S("DELETE FROM ") + "T" + " ; "},
        {"Insert",
         [] { return GetInsertOrUpdateSentece("T", RowValues{{"b", Text("x")}, {"a", Int(1)}}, nullptr); },
         S(" INSERT OR REPLACE INTO ") + "T" + " (" + "a" + " , " + "b" + " ) VALUES ( " + "1" + " , " + "'x'" + " ) " + " ; "},
        {"InsertNull",
         [] { return GetInsertSentence("T", RowValues{{"a", Int(-7)}, {"b", DbCellValue(DbNull{})}}); },
         S(" INSERT OR REPLACE INTO ") + "T" + " (" + "a" + " , " + "b" + " ) VALUES ( " + "-7" + " , " + "NULL" + " ) " + " ; "},
        {"Update",
         [] { return GetInsertOrUpdateSentece("T", RowValues{{"a", Int(1)}, {"b", Text("x")}}, &idIs3); },
         S(" UPDATE OR REPLACE ") + "T" + " SET " + "a" + " = " + "1" + " , " + "b" + " = " + "'x'" + " WHERE " + "id" +
             " = " + "3" + " ; "},
        {"CreatePrimaryKey",
         [] {
             return GetTableCreationSentence(TableDefinition{"T",
                                                             {{"id", ColumnType::Integer, false}, {"name", ColumnType::Text, true}},
                                                             {Constraint("id", ConstraintKind::PrimaryKey, {"id"})}});
         },
         S("CREATE TABLE IF NOT EXISTS ") + "T" + " ( " + " " + "id" + " INTEGER " + " NOT NULL " + " , " + " " + "name" +
             " TEXT " + " " + " , " + " CONSTRAINT " + "PK_" + "T" + "_" + "id" + " PRIMARY KEY (" + " " + "id" + " ) " + " ); "},
        {"CreateUniqueAndForeignKey",
         [] {
             return GetTableCreationSentence(TableDefinition{
                 "C",
                 {{"id", ColumnType::Integer, false}, {"parent", ColumnType::Integer, false}, {"tag", ColumnType::Text, false}},
                 {Constraint("u", ConstraintKind::Unique, {"parent", "tag"}),
                  Constraint("fk_parent", ConstraintKind::ForeignKey, {"parent"}, "P", {"id"})}});
         },
         S("CREATE TABLE IF NOT EXISTS ") + "C" + " ( " + " " + "id" + " INTEGER " + " NOT NULL " + " , " + " " + "parent" +
             " INTEGER " + " NOT NULL " + " , " + " " + "tag" + " TEXT " + " NOT NULL " + " , " + " CONSTRAINT " + "UK_" +
             "C" + "_" + "u" + " UNIQUE (" + " " + "parent" + " , " + " " + "tag" + " ) " + " , " + " CONSTRAINT " +
             "fk_parent" + " FOREIGN KEY (" + " " + "parent" + ") REFERENCES " + "P" + "(" + " " + "id" + ") " + " ); "},
        {"CreateWithIndex",
         [] {
             return GetTableCreationSentence(TableDefinition{
                 "Q",
                 {{"id", ColumnType::Integer, false}, {"parent", ColumnType::Integer, false}},
                 {Constraint("id", ConstraintKind::PrimaryKey, {"id"}), Constraint("parent", ConstraintKind::Index, {"parent"})}});
         },
         S("CREATE TABLE IF NOT EXISTS ") + "Q" + " ( " + " " + "id" + " INTEGER " + " NOT NULL " + " , " + " " + "parent" +
             " INTEGER " + " NOT NULL " + " , " + " CONSTRAINT " + "PK_" + "Q" + "_" + "id" + " PRIMARY KEY (" + " " + "id" +
             " ) " + " ); " + " CREATE INDEX IF NOT EXISTS " + "IX_" + "Q" + "_" + "parent" + " ON " + "Q" + " (" + " " +
             "parent" + " ) ; "},
        {"InsertStatement", [] { return GetInsertStatementSentence("T", {{"a", Int(1)}, {"b", Text("it's")}}); },
         S(" INSERT OR REPLACE INTO ") + "T" + " (" + "a" + " , " + "b" + " ) VALUES ( " + "?" + " , " + "?" + " ) " + " ; "},
        {"CreateWithoutConstraints",
         [] { return GetTableCreationSentence(TableDefinition{"N", {{"v", ColumnType::Text, true}}, {}}); },
         S("CREATE TABLE IF NOT EXISTS ") + "N" + " ( " + " " + "v" + " TEXT " + " " + " ); "},
    };
}

class BuilderGoldenTest : public ::testing::TestWithParam<Golden> {};

TEST_P(BuilderGoldenTest, BuildsTheExactTextAndTheEngineRunsIt) {
    LoggedMachine machine;
    const auto sentence = GetParam().build();
    ASSERT_NE(sentence, nullptr);
    EXPECT_EQ(*sentence, GetParam().expected);

    Orvena::Testing::TempDir folder;
    RawDataBase db(folder.Path() / "golden.sqlite3");
    db.Must("PRAGMA foreign_keys = ON; CREATE TABLE T (id INTEGER, name TEXT, a INTEGER, b TEXT);"
            "CREATE TABLE P (id INTEGER PRIMARY KEY); INSERT INTO T VALUES (3, 'n', 1, 'it''s'), (5, 'm', -7, NULL);");
    EXPECT_EQ(db.Run(*sentence), "") << *sentence;
}

INSTANTIATE_TEST_SUITE_P(Sentences, BuilderGoldenTest, ::testing::ValuesIn(Goldens()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BuilderClauseTest, ClausesAndValuesAreWrittenAsFixedFragments) {
    const std::pair<ComparisonOperator, const char*> operators[] = {
        {ComparisonOperator::Equal, " = "},          {ComparisonOperator::NotEqual, " <> "},
        {ComparisonOperator::Is, " IS "},            {ComparisonOperator::Less, " < "},
        {ComparisonOperator::Greater, " > "},        {ComparisonOperator::IsNot, " IS NOT "},
        {ComparisonOperator::LessOrEqual, " <= "},   {ComparisonOperator::GreaterOrEqual, " >= "},
        {ComparisonOperator::Like, " LIKE "},        {ComparisonOperator::NotLike, " NOT LIKE "}};
    for (const auto& [op, text] : operators) {
        const WhereCondition condition = Where("c", op, Int(2));
        EXPECT_EQ(GetWhereClause(&condition), S(" WHERE c") + text + "2");
    }
    EXPECT_EQ(GetWhereClause(nullptr), " ");
    EXPECT_EQ(GetOrderByClause(nullptr), " ");
    EXPECT_EQ(GetLimitClause(0), " ");
    EXPECT_EQ(GetLimitClause(1), S(" ") + " LIMIT  " + "1");
    EXPECT_EQ(GetLimitClause(18446744073709551615ull), S(" ") + " LIMIT  " + "18446744073709551615");
    EXPECT_EQ(GetColumnList({"a", "b"}), S(" a") + " , " + " b");
    EXPECT_EQ(GetColumnList({}), "");

    EXPECT_EQ(ToString(Int(0)), "0");
    EXPECT_EQ(ToString(Int(INT64_MIN)), "-9223372036854775808");
    EXPECT_EQ(ToString(Text("")), "''");
    EXPECT_EQ(ToString(Text("'; DROP TABLE T; --")), "'''; DROP TABLE T; --'");
    EXPECT_EQ(ToString(DbCellValue(DbNull{})), "NULL");
}

TEST(BuilderClauseTest, ALastInsertReferenceIsNotSupportedAndFailsWhenRun) {
    LoggedMachine machine;
    const auto sentence = GetInsertSentence("T", RowValues{{"a", DbCellValue(LastInsertReference{"P"})}});
    ASSERT_NE(sentence, nullptr);
    EXPECT_EQ(*sentence, S(" INSERT OR REPLACE INTO ") + "T" + " (" + "a" + " ) VALUES ( " + " NOT SUPPORTED " + " ) " + " ; ");
    EXPECT_TRUE(machine.Logged("ToString", "NOT SUPPORTED CAST FROM DBCELLVALUE"));
    Orvena::Testing::TempDir folder;
    RawDataBase db(folder.Path() / "t.sqlite3");
    db.Must("CREATE TABLE T (a INTEGER);");
    EXPECT_NE(db.Run(*sentence), "");
}

// A quote inside a value cannot end the literal: the row is stored with the text as given.
TEST(BuilderClauseTest, HostileTextStaysOneLiteral) {
    Orvena::Testing::TempDir folder;
    RawDataBase db(folder.Path() / "t.sqlite3");
    db.Must("CREATE TABLE T (a INTEGER, b TEXT);");
    const S hostile = "x'); DROP TABLE T; --";
    db.Must(*GetInsertSentence("T", RowValues{{"a", Int(1)}, {"b", Text(hostile)}}));
    const WhereCondition condition = Where("b", ComparisonOperator::Equal, Text(hostile));
    db.Must(*GetDeleteSentence("T", &condition));
    EXPECT_EQ(db.Rows("SELECT COUNT(*) FROM T"), std::vector<S>{"0"});
}

// What a log shows of a sentence: its shape, none of its values.
TEST(BuilderClauseTest, SentencesLoseTheirValuesForTheLog) {
    const std::pair<S, S> cases[] = {
        {"INSERT INTO T (a, b2) VALUES (42, 'sec''ret')", "INSERT INTO T (a, b2) VALUES (?, ?)"},
        {"SELECT * FROM T WHERE a = -1.5e3 AND b = '' LIMIT 2", "SELECT * FROM T WHERE a = -? AND b = ? LIMIT ?"},
        {"UPDATE T SET c = X'00ff' WHERE d = 'it''s'';--'", "UPDATE T SET c = X? WHERE d = ?"},
        {"DELETE FROM T WHERE e = 'unterminated", "DELETE FROM T WHERE e = ?"},
        {"SELECT * FROM MISSING", "SELECT * FROM MISSING"},
    };
    for (const auto& [sentence, shown] : cases) EXPECT_EQ(SentenceWithoutValues(sentence), shown) << sentence;
}

TEST(BuilderRefusalTest, AnEmptyTableNameBuildsNothingAndSaysWhy) {
    LoggedMachine machine;
    EXPECT_EQ(GetSelectSentence("", nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(GetSelectSentence("", {}, LogicalOperator::And, nullptr, 0), nullptr);
    EXPECT_EQ(GetSelectCountSentence("", nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(GetSelectRowIdSentence("", {}, LogicalOperator::And), nullptr);
    EXPECT_EQ(GetDeleteSentence("", nullptr), nullptr);
    EXPECT_EQ(GetInsertOrUpdateSentece("", {}, nullptr), nullptr);
    EXPECT_EQ(GetTableCreationSentence(TableDefinition{}), nullptr);
    EXPECT_EQ(GetTruncateSentence(""), nullptr);
    for (const char* function : {"GetSelectCountSentence", "GetSelectRowIdSentence", "GetDeleteSentence",
                                 "GetInsertOrUpdateSentece", "GetTableCreationSentence"})
        EXPECT_EQ(machine.Count(function, "Error table must have a name"), 1) << function;
    EXPECT_EQ(machine.Count("GetSelectSentence", "Error table must have a name"), 2);
    EXPECT_EQ(machine.Count("GetTruncateSentence", "Table name can't be empty"), 1);
}

TEST(BuilderRefusalTest, AnUnknownConstraintKindBuildsNothing) {
    LoggedMachine machine;
    TableDefinition table{"T", {{"id", ColumnType::Integer, false}}, {Constraint("x", static_cast<ConstraintKind>(7), {"id"})}};
    EXPECT_EQ(GetTableCreationSentence(table), nullptr);
    EXPECT_TRUE(machine.Logged("GetTableCreationSentence", "Error in constrain for T table"));
}

// Names reach SQL text unquoted, so anything but a plain identifier is refused wherever it
// appears.
TEST(BuilderRefusalTest, NamesThatAreNotPlainIdentifiersBuildNothing) {
    LoggedMachine machine;
    for (const S bad : {"T; DROP TABLE T", "1T", "T x", "T--", "\"T\"", "T'", "legacy.T", "T\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(IsValidIdentifier(bad));
        const WhereCondition badColumn = Where(bad, ComparisonOperator::Equal, Int(1));
        const std::vector<OrderTerm> badOrder{{bad, true}};
        EXPECT_EQ(GetSelectSentence(bad, nullptr, nullptr, 0), nullptr);
        EXPECT_EQ(GetSelectSentence("T", &badColumn, nullptr, 0), nullptr);
        EXPECT_EQ(GetSelectSentence("T", nullptr, &badOrder, 0), nullptr);
        EXPECT_EQ(GetSelectSentence("T", {badColumn}, LogicalOperator::And, nullptr, 0), nullptr);
        EXPECT_EQ(GetSelectRowIdSentence("T", {badColumn}, LogicalOperator::Or), nullptr);
        EXPECT_EQ(GetSelectCountSentence("T", &badColumn, nullptr, 0), nullptr);
        EXPECT_EQ(GetDeleteSentence("T", &badColumn), nullptr);
        EXPECT_EQ(GetTruncateSentence(bad), nullptr);
        EXPECT_EQ(GetInsertOrUpdateSentece("T", RowValues{{bad, Int(1)}}, nullptr), nullptr);
        EXPECT_EQ(GetInsertOrUpdateSentece("T", RowValues{{"a", Int(1)}}, &badColumn), nullptr);
        EXPECT_EQ(GetTableCreationSentence(TableDefinition{"T", {{bad, ColumnType::Text, true}}, {}}), nullptr);
        EXPECT_EQ(GetTableCreationSentence(TableDefinition{
                      "T", {{"a", ColumnType::Text, true}}, {Constraint(bad, ConstraintKind::PrimaryKey, {"a"})}}),
                  nullptr);
        EXPECT_EQ(GetTableCreationSentence(TableDefinition{
                      "T", {{"a", ColumnType::Text, true}}, {Constraint("fk", ConstraintKind::ForeignKey, {"a"}, bad, {"id"})}}),
                  nullptr);
    }
    for (const S good : {"T", "_t", "ACTION_SYSTEM_SCHEDULES", "schedule_fk", "a1"}) EXPECT_TRUE(IsValidIdentifier(good)) << good;
    EXPECT_TRUE(machine.Logged("GetSelectSentence", "Invalid identifier in sentence: T; DROP TABLE T"));
}

TEST(BuilderRefusalTest, AnOperatorOutsideItsEnumerationBuildsNothing) {
    LoggedMachine machine;
    const WhereCondition condition = Where("a", static_cast<ComparisonOperator>(10), Int(1));
    EXPECT_EQ(GetSelectSentence("T", &condition, nullptr, 0), nullptr);
    EXPECT_EQ(GetSelectSentence("T", {Where("a", ComparisonOperator::Equal, Int(1))}, static_cast<LogicalOperator>(2), nullptr, 0),
              nullptr);
}

}  // namespace
}  // namespace Orvena::CORE::Testing
