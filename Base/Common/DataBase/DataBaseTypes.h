#pragma once
// The local database's record vocabulary. Callers describe tables, rows, conditions, ordering
// and limits with these records and never pass SQL (except the query of a view); module
// libraries receive the same records through IDataBase, so fields and enumeration numbers
// never change.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Orvena::Common {

// Stands for the rowid that the current transactional write last inserted into (or found in)
// the named table; replaced by that integer before any SQL is built.
struct LastInsertReference {
    std::string tableName;
    bool operator==(const LastInsertReference&) const = default;
};

// An SQL NULL read from a row.
struct DbNull {
    bool isNull = true;
    bool operator==(const DbNull&) const = default;
};

// One cell. The alternative number is the tag every reader and writer switches on; a
// default-constructed cell holds the integer 0.
using DbCellValue = std::variant<std::int64_t,         // 0: INTEGER
                                 std::string,          // 1: TEXT
                                 LastInsertReference,  // 2
                                 DbNull>;              // 3

enum class ComparisonOperator : std::int32_t {
    Equal = 0,           // " = "
    NotEqual = 1,        // " <> "
    Is = 2,              // " IS "
    Less = 3,            // " < "
    Greater = 4,         // " > "
    IsNot = 5,           // " IS NOT "
    LessOrEqual = 6,     // " <= "
    GreaterOrEqual = 7,  // " >= "
    Like = 8,            // " LIKE "
    NotLike = 9,         // " NOT LIKE "
};

enum class LogicalOperator : std::int32_t {
    And = 0,  // " AND "
    Or = 1,   // " OR "
};

struct WhereCondition {
    std::string columnName;
    ComparisonOperator comparisonOperator = ComparisonOperator::Equal;
    DbCellValue value;
    bool operator==(const WhereCondition&) const = default;
};

struct OrderTerm {
    std::string columnName;
    bool ascending = true;  // " ASC ", else " DESC "
    bool operator==(const OrderTerm&) const = default;
};

enum class ColumnType : std::int32_t {
    Integer = 0,  // " INTEGER "
    Text = 1,     // " TEXT "
};

// A column of a table definition, and a column as the engine reports it back.
struct ColumnDefinition {
    std::string name;
    ColumnType type = ColumnType::Integer;
    bool nullable = true;  // false writes " NOT NULL "
    bool operator==(const ColumnDefinition&) const = default;
};

enum class ConstraintKind : std::int32_t {
    PrimaryKey = 0,
    Unique = 1,
    ForeignKey = 2,
    // Not a constraint of the table but an index on its columns, created with it and, for a
    // table that exists already, added when missing.
    Index = 3,
};

struct ConstraintDefinition {
    std::string name;
    ConstraintKind kind = ConstraintKind::PrimaryKey;
    std::string referencedTable;  // foreign keys only
    std::vector<std::string> columns;
    std::vector<std::string> referencedColumns;  // foreign keys only
    bool operator==(const ConstraintDefinition&) const = default;
};

struct TableDefinition {
    std::string name;
    std::vector<ColumnDefinition> columns;  // in table order
    std::vector<ConstraintDefinition> constraints;
    bool operator==(const TableDefinition&) const = default;
};

// A row's values by column name, in byte-wise ascending name order: the order in which
// sentences write the columns.
using RowValues = std::map<std::string, DbCellValue>;

// The result of a read: the table's columns in table order and one cell per column per row.
struct ResultSet {
    std::vector<ColumnDefinition> columns;
    std::vector<std::vector<DbCellValue>> rows;
    bool operator==(const ResultSet&) const = default;
};

// One item of a transactional list operation.
struct RowOperation {
    std::string tableName;
    std::optional<RowValues> values;
    std::optional<WhereCondition> condition;
    bool operator==(const RowOperation&) const = default;
};

}  // namespace Orvena::Common
