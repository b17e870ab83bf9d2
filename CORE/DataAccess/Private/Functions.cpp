/*
 * Turns table definitions, row values, conditions, orders and limits into SQLite sentences as
 * text; nothing is run here and no state is kept between calls. A sentence builder first passes
 * its names and operators through the Check functions, which log under the builder's name, and
 * returns null when one is refused. Only then does it join the clause texts, with ToString writing
 * each value as a literal. The clause functions and GetInsertSentence check nothing themselves, so
 * their input must have been checked before. SentenceWithoutValues works the other way, taking a
 * finished sentence and hiding its literals.
 */
#include "CORE/DataAccess/Private/Functions.h"

#include <cctype>

#include <boost/format.hpp>
#include <variant>

#include "Base/Common/LogMessage.h"

// The builders are free functions; their log lines name them without a namespace.
#define ORV_BUILDER_LOG_ERR(function, message) \
    ::Orvena::Common::LogMessage(::Orvena::Common::Logger::Error, (message), __FILE__, __LINE__, function)

namespace Orvena::CORE {
namespace {

// Gives the operator with its surrounding spaces, so that a name and a value can be joined to it
// directly. Null marks a value outside the enumeration, which IsKnown relies on; an operator added
// to the enumeration needs a case here or every condition using it is refused.
const char* OperatorText(ComparisonOperator comparison) {
    switch (comparison) {
        case ComparisonOperator::Equal: return " = ";
        case ComparisonOperator::NotEqual: return " <> ";
        // In SQLite IS and IS NOT treat NULL as a comparable value: "a IS NULL" finds the rows
        // without a value, while "a = NULL" finds none.
        case ComparisonOperator::Is: return " IS ";
        case ComparisonOperator::Less: return " < ";
        case ComparisonOperator::Greater: return " > ";
        case ComparisonOperator::IsNot: return " IS NOT ";
        case ComparisonOperator::LessOrEqual: return " <= ";
        case ComparisonOperator::GreaterOrEqual: return " >= ";
        case ComparisonOperator::Like: return " LIKE ";
        case ComparisonOperator::NotLike: return " NOT LIKE ";
    }
    // Reached when the number held by the enumeration matches none of the cases. There is no
    // default, so a compiler that warns about unhandled enumerators can still point out a missing
    // one.
    return nullptr;
}

// Whatever is not Or is written as AND, so an unknown value would go unnoticed here;
// CheckConditions has to refuse it beforehand.
const char* LogicalText(LogicalOperator logical) { return logical == LogicalOperator::Or ? " OR " : " AND "; }

// A value outside an enumeration would otherwise write no operator at all and change what
// the sentence means; such a sentence is not built.
bool IsKnown(ComparisonOperator comparison) { return OperatorText(comparison) != nullptr; }
bool IsKnown(LogicalOperator logical) { return logical == LogicalOperator::And || logical == LogicalOperator::Or; }

// Checks a name before it is written into a sentence; logs under the builder's name.
bool CheckName(const char* function, std::string_view name) {
    if (IsValidIdentifier(name)) return true;
    ORV_BUILDER_LOG_ERR(function, "Invalid identifier in sentence: " + std::string(name));
    return false;
}

// Must succeed before ConditionText sees the condition, since it covers both parts that are
// written as they are: the column name and the operator. The value needs no check because ToString
// writes it as a literal.
bool CheckCondition(const char* function, const WhereCondition& condition) {
    if (!CheckName(function, condition.columnName)) return false;
    if (IsKnown(condition.comparisonOperator)) return true;
    ORV_BUILDER_LOG_ERR(function, boost::format("Invalid comparison operator %1% for column %2%") %
                                      static_cast<std::int32_t>(condition.comparisonOperator) % condition.columnName);
    return false;
}

// The logical operator is checked even when the list has no or one condition and the operator
// would not be written. An empty list is accepted and later gives a sentence without a WHERE
// clause.
bool CheckConditions(const char* function, const std::vector<WhereCondition>& conditions,
                     LogicalOperator logicalOperator) {
    if (!IsKnown(logicalOperator)) {
        ORV_BUILDER_LOG_ERR(function, boost::format("Invalid logical operator %1%") %
                                          static_cast<std::int32_t>(logicalOperator));
        return false;
    }
    for (const auto& condition : conditions)
        if (!CheckCondition(function, condition)) return false;
    return true;
}

// Null means that no order is wanted and passes. The direction needs no check, as it is a flag
// that can only become ASC or DESC.
bool CheckOrder(const char* function, const std::vector<OrderTerm>* order) {
    if (order == nullptr) return true;
    for (const auto& term : *order)
        if (!CheckName(function, term.columnName)) return false;
    return true;
}

bool CheckColumns(const char* function, const RowValues& values) {
    for (const auto& [column, value] : values)
        if (!CheckName(function, column)) return false;
    return true;
}

bool CheckNames(const char* function, const std::vector<std::string>& names) {
    for (const auto& name : names)
        if (!CheckName(function, name)) return false;
    return true;
}

// Every sentence builder but the truncation starts with this.
bool CheckTable(const char* function, const std::string& table) {
    // CheckName would refuse an empty name too; testing it first gives this case its own log
    // message.
    if (table.empty()) {
        ORV_BUILDER_LOG_ERR(function, "Error table must have a name");
        return false;
    }
    return CheckName(function, table);
}

// Needs a condition that passed CheckCondition: OperatorText returns null for an unknown operator,
// and adding a null pointer to a string is undefined behaviour. Column a, Equal and the text x
// give "a = 'x'".
std::string ConditionText(const WhereCondition& condition) {
    return condition.columnName + OperatorText(condition.comparisonOperator) + ToString(condition.value);
}

// The insert of `values` into `table`, each cell written by `cell`.
template <class Cell>
std::unique_ptr<std::string> InsertSentence(const std::string& table, const RowValues& values, Cell cell) {
    // Columns and cells grow in the same pass over the values, so the nth cell belongs to the nth
    // column whatever order the container has. At least one value is needed, as SQLite accepts no
    // empty column list.
    std::string columns;
    std::string cells;
    bool first = true;
    for (const auto& [column, value] : values) {
        if (!first) {
            columns += " , ";
            cells += " , ";
        }
        first = false;
        columns += column;
        cells += cell(value);
    }
    // OR REPLACE deletes an existing row that has the same primary or unique key before inserting
    // the new one. Columns left out of the values then get their defaults, not what the old row
    // held.
    return std::make_unique<std::string>(" INSERT OR REPLACE INTO " + table + " (" + columns + " ) VALUES ( " +
                                         cells + " ) " + " ; ");
}

}  // namespace

// Names are written into sentences unquoted and cannot be bound as parameters, so only ASCII
// letters, digits and underscores pass, with no digit in front: "a1" passes, while "1a", "a b" and
// "" do not. A dot is refused too, so a name qualified by its schema, such as "main.t", fails. The
// ranges are spelled out to keep the result independent of the locale.
bool IsValidIdentifier(std::string_view name) {
    if (name.empty()) return false;
    const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!isLetter(name.front())) return false;
    for (char c : name)
        if (!isLetter(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

// Doubling a quote is how SQL writes one inside a literal: it's becomes 'it''s'. Without it the
// text would end at its own first quote and the rest would be read as SQL.
std::string QuoteLiteral(std::string_view text) {
    std::string literal;
    literal.reserve(text.size() + 2);
    literal += '\'';
    for (char c : text) {
        if (c == '\'') literal += '\'';
        literal += c;
    }
    literal += '\'';
    return literal;
}

// Puts one question mark in place of each quoted text and each number, leaving names and keywords
// readable: "a1 = 12 AND b = 'it''s'" becomes "a1 = ? AND b = ?". The sign of a number is not part
// of it, so -5 is shown as "-?".
std::string SentenceWithoutValues(std::string_view sentence) {
    // The cast to unsigned char is required, because the character functions are undefined for
    // negative values, which bytes above 127 can have where char is signed.
    const auto identifierCharacter = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
    };
    std::string shown;
    shown.reserve(sentence.size());
    for (std::size_t at = 0; at < sentence.size();) {
        const char c = sentence[at];
        if (c == '\'') {
            // A quote doubled inside the literal does not end it.
            std::size_t end = at + 1;
            // A quote followed by another is skipped as a pair; a single one stops the scan. In
            // 'it''s' the scan steps over i, t, the pair and s, then stops at the last quote. If
            // no closing quote comes, it runs to the end, and the whole rest is hidden behind one
            // question mark.
            while (end < sentence.size()) {
                if (sentence[end] == '\'' && (end + 1 >= sentence.size() || sentence[end + 1] != '\'')) break;
                end += sentence[end] == '\'' ? 2 : 1;
            }
            shown += '?';
            at = end + 1;
        } else if (std::isdigit(static_cast<unsigned char>(c)) != 0 && (at == 0 || !identifierCharacter(sentence[at - 1]))) {
            // A number starts only where the character before it cannot belong to a name, so the 1
            // in "a1" stays visible. Letters and dots after the first digit are taken along, which
            // covers forms such as 1.5 and 0x1F in one go.
            std::size_t end = at;
            while (end < sentence.size() && (identifierCharacter(sentence[end]) || sentence[end] == '.')) ++end;
            shown += '?';
            at = end;
        } else {
            shown += c;
            ++at;
        }
    }
    return shown;
}

// The case numbers are the positions of the alternatives in DbCellValue. Reordering the variant
// means changing them too, since std::get throws when the position and the type no longer agree.
std::string ToString(const DbCellValue& cell) {
    switch (cell.index()) {
        case 0:
            return std::to_string(std::get<std::int64_t>(cell));
        case 1:
            return QuoteLiteral(std::get<std::string>(cell));
        case 2:
            ORV_BUILDER_LOG_ERR("ToString", "NOT SUPPORTED CAST FROM DBCELLVALUE");
            return " NOT SUPPORTED ";
        default:
            // A NULL read from a row is written back as NULL; in a condition it matches no row.
            return "NULL";
    }
}

// A single space stands for "no condition", so callers can append the result without testing it.
// The condition must have passed CheckCondition.
std::string GetWhereClause(const WhereCondition* condition) {
    if (condition == nullptr) return " ";
    return " WHERE " + ConditionText(*condition);
}

std::string GetWhereClause(const std::vector<WhereCondition>& conditions, LogicalOperator logicalOperator) {
    // An empty list means no condition, as an absent single condition does; " WHERE " alone
    // would make a sentence the engine rejects.
    if (conditions.empty()) return " ";
    // One operator joins the whole list, so AND and OR cannot be mixed. Conditions a = 1 and b = 2
    // with Or give, apart from spacing, "WHERE ( a = 1 ) OR ( b = 2 )".
    std::string clause = " WHERE ";
    bool first = true;
    for (const auto& condition : conditions) {
        if (!first) clause += LogicalText(logicalOperator);
        first = false;
        clause += " ( " + ConditionText(condition) + " ) ";
    }
    return clause;
}

std::string GetOrderByClause(const std::vector<OrderTerm>* order) {
    if (order == nullptr) return " ";
    std::string clause = " ORDER BY ";
    bool first = true;
    for (const auto& term : *order) {
        if (!first) clause += " , ";
        first = false;
        clause += term.columnName + (term.ascending ? " ASC " : " DESC ");
    }
    return clause;
}

// Zero stands for "no limit" and writes no clause; it does not ask for zero rows.
std::string GetLimitClause(std::uint64_t limit) {
    if (limit == 0) return " ";
    return std::string(" ") + " LIMIT  " + std::to_string(limit);
}

// Joins names for the parentheses of keys and indexes: a and b give " a ,  b". The names are
// written as given, so they must have been checked already.
std::string GetColumnList(const std::vector<std::string>& columns) {
    std::string list;
    bool first = true;
    for (const auto& column : columns) {
        if (!first) list += " , ";
        first = false;
        list += " " + column;
    }
    return list;
}

// All names are checked before any text is built. The result can hold several statements, the
// table's and one for each index, so it must be run by something that goes through all of them,
// not prepared as a single statement. IF NOT EXISTS leaves a table that is already there as it is:
// a changed column list does not alter it.
std::unique_ptr<std::string> GetTableCreationSentence(const TableDefinition& table) {
    constexpr const char* kFunction = "GetTableCreationSentence";
    if (!CheckTable(kFunction, table.name)) return nullptr;
    for (const auto& column : table.columns)
        if (!CheckName(kFunction, column.name)) return nullptr;
    for (const auto& constraint : table.constraints) {
        if (!CheckName(kFunction, constraint.name) || !CheckNames(kFunction, constraint.columns)) return nullptr;
        // The referenced table and columns are written for foreign keys only, so other kinds may
        // leave them empty.
        if (constraint.kind == ConstraintKind::ForeignKey &&
            (!CheckName(kFunction, constraint.referencedTable) || !CheckNames(kFunction, constraint.referencedColumns)))
            return nullptr;
    }

    std::string sentence = "CREATE TABLE IF NOT EXISTS " + table.name + " ( ";
    bool first = true;
    for (const auto& column : table.columns) {
        if (!first) sentence += " , ";
        first = false;
        // Any type other than Integer is written as TEXT. An integer column "id" that may not be
        // null becomes "id INTEGER NOT NULL", apart from spacing.
        sentence += " " + column.name + (column.type == ColumnType::Integer ? " INTEGER " : " TEXT ") +
                    (column.nullable ? " " : " NOT NULL ");
    }
    // Collected apart because SQLite has no index clause inside CREATE TABLE; the text is added
    // after the closing parenthesis, when the table exists.
    std::string indexes;
    for (const auto& constraint : table.constraints) {
        if (constraint.kind == ConstraintKind::Index) {
            // Its own statement after the table's, so that a table made by an earlier version
            // gets the index too.
            indexes += " CREATE INDEX IF NOT EXISTS IX_" + table.name + "_" + constraint.name + " ON " + table.name +
                       " (" + GetColumnList(constraint.columns) + " ) ; ";
            continue;
        }
        // The comma needs no test for a first entry because constraints follow the columns; the
        // definition must therefore have at least one column. Index constraints have already left
        // the loop pass, so they leave no stray comma behind.
        sentence += " , ";
        switch (constraint.kind) {
            case ConstraintKind::PrimaryKey:
                sentence += " CONSTRAINT PK_" + table.name + "_" + constraint.name + " PRIMARY KEY (" +
                            GetColumnList(constraint.columns) + " ) ";
                break;
            case ConstraintKind::Unique:
                sentence += " CONSTRAINT UK_" + table.name + "_" + constraint.name + " UNIQUE (" +
                            GetColumnList(constraint.columns) + " ) ";
                break;
            case ConstraintKind::ForeignKey:
                // The constraint name is written without a prefix or the table name, unlike those
                // of the other kinds.
                sentence += " CONSTRAINT " + constraint.name + " FOREIGN KEY (" + GetColumnList(constraint.columns) +
                            ") REFERENCES " + constraint.referencedTable + "(" +
                            GetColumnList(constraint.referencedColumns) + ") ";
                break;
            default:
                ORV_BUILDER_LOG_ERR(kFunction, (boost::format("Error in constrain for %s table") % table.name));
                return nullptr;
        }
    }
    sentence += " ); " + indexes;
    return std::make_unique<std::string>(std::move(sentence));
}

// Writes a question mark for each cell, so only the columns of the values matter here and not
// their contents. The caller has to bind the cells in the order in which iterating the same values
// yields them, starting at parameter 1.
std::unique_ptr<std::string> GetInsertStatementSentence(const std::string& table, const RowValues& values) {
    constexpr const char* kFunction = "GetInsertStatementSentence";
    if (!CheckTable(kFunction, table) || !CheckColumns(kFunction, values)) return nullptr;
    return InsertSentence(table, values, [](const DbCellValue&) { return std::string("?"); });
}

// Precondition: the table and column names have been checked, as GetInsertOrUpdateSentece does
// before calling it. The values themselves are written into the text as literals.
std::unique_ptr<std::string> GetInsertSentence(const std::string& table, const RowValues& values) {
    return InsertSentence(table, values, [](const DbCellValue& value) { return ToString(value); });
}

std::unique_ptr<std::string> GetInsertOrUpdateSentece(const std::string& table, const RowValues& values,
                                                      const WhereCondition* condition) {
    constexpr const char* kFunction = "GetInsertOrUpdateSentece";
    if (!CheckTable(kFunction, table) || !CheckColumns(kFunction, values)) return nullptr;
    // No condition means a new row. With one, the sentence is an update that writes nothing when
    // no row matches; it does not fall back to an insert.
    if (condition == nullptr) return GetInsertSentence(table, values);
    if (!CheckCondition(kFunction, *condition)) return nullptr;
    // OR REPLACE makes the update delete other rows whose unique key collides with the new values,
    // instead of failing. Setting a to 1 where b equals x gives " UPDATE OR REPLACE t SET a = 1
    // WHERE b = 'x' ; ".
    std::string sentence = " UPDATE OR REPLACE " + table + " SET ";
    bool first = true;
    for (const auto& [column, value] : values) {
        if (!first) sentence += " , ";
        first = false;
        sentence += column + " = " + ToString(value);
    }
    sentence += GetWhereClause(condition) + " ; ";
    return std::make_unique<std::string>(std::move(sentence));
}

std::unique_ptr<std::string> GetSelectSentence(const std::string& table, const WhereCondition* condition,
                                               const std::vector<OrderTerm>* order, std::uint64_t limit) {
    constexpr const char* kFunction = "GetSelectSentence";
    if (!CheckTable(kFunction, table) || (condition != nullptr && !CheckCondition(kFunction, *condition)) ||
        !CheckOrder(kFunction, order))
        return nullptr;
    return std::make_unique<std::string>("SELECT * FROM " + table + GetWhereClause(condition) +
                                         GetOrderByClause(order) + GetLimitClause(limit) + " ; ");
}

// Differs from the single-condition form in taking a list joined by one operator; an empty list
// selects the whole table, as a null condition does there.
std::unique_ptr<std::string> GetSelectSentence(const std::string& table, const std::vector<WhereCondition>& conditions,
                                               LogicalOperator logicalOperator, const std::vector<OrderTerm>* order,
                                               std::uint64_t limit) {
    constexpr const char* kFunction = "GetSelectSentence";
    if (!CheckTable(kFunction, table) || !CheckConditions(kFunction, conditions, logicalOperator) ||
        !CheckOrder(kFunction, order))
        return nullptr;
    return std::make_unique<std::string>("SELECT * FROM " + table + GetWhereClause(conditions, logicalOperator) +
                                         GetOrderByClause(order) + GetLimitClause(limit) + " ; ");
}

// Asks for one rowid at most. When several rows match, which one comes back is up to the engine,
// as no order is given; conditions that single out a row avoid this.
std::unique_ptr<std::string> GetSelectRowIdSentence(const std::string& table,
                                                    const std::vector<WhereCondition>& conditions,
                                                    LogicalOperator logicalOperator) {
    constexpr const char* kFunction = "GetSelectRowIdSentence";
    if (!CheckTable(kFunction, table) || !CheckConditions(kFunction, conditions, logicalOperator)) return nullptr;
    return std::make_unique<std::string>("SELECT rowid FROM " + table + GetWhereClause(conditions, logicalOperator) +
                                         GetOrderByClause(nullptr) + GetLimitClause(1) + " ; ");
}

std::unique_ptr<std::string> GetSelectCountSentence(const std::string& table, const WhereCondition* condition,
                                                    const std::vector<OrderTerm>* order, std::uint64_t limit) {
    constexpr const char* kFunction = "GetSelectCountSentence";
    if (!CheckTable(kFunction, table) || (condition != nullptr && !CheckCondition(kFunction, *condition)) ||
        !CheckOrder(kFunction, order))
        return nullptr;
    return std::make_unique<std::string>("SELECT COUNT(*) FROM " + table + GetWhereClause(condition) +
                                         GetOrderByClause(order) + GetLimitClause(limit) + " ; ");
}

// A null condition deletes every row of the table, so a caller that means to delete some rows must
// make sure it passes one.
std::unique_ptr<std::string> GetDeleteSentence(const std::string& table, const WhereCondition* condition) {
    constexpr const char* kFunction = "GetDeleteSentence";
    if (!CheckTable(kFunction, table) || (condition != nullptr && !CheckCondition(kFunction, *condition)))
        return nullptr;
    return std::make_unique<std::string>("DELETE FROM " + table + GetWhereClause(condition) + " ; ");
}

// SQLite has no TRUNCATE statement, so the table is emptied by a DELETE without a condition; the
// table itself and its indexes remain.
std::unique_ptr<std::string> GetTruncateSentence(const std::string& table) {
    constexpr const char* kFunction = "GetTruncateSentence";
    if (table.empty()) {
        ORV_BUILDER_LOG_ERR(kFunction, "Table name can't be empty");
        return nullptr;
    }
    if (!CheckName(kFunction, table)) return nullptr;
    return std::make_unique<std::string>("DELETE FROM " + table + " ; ");
}

}  // namespace Orvena::CORE
