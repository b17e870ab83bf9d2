#pragma once
// The SQL sentence builders of the local database. Callers describe tables, rows, conditions,
// ordering and limits with the records of Base/Common/DataBase; these functions turn them into
// the sentences the connection runs. They are pure: they touch no database and share no state.
//
// The spacing of every fragment is fixed: sentences are logged verbatim when they fail, and
// other parts of the agent compare against these exact texts.
//
// Safety: every table, column and constraint name is checked to be a plain identifier (a letter
// or "_" followed by letters, digits or "_") before it reaches SQL text; a sentence with any
// other name is not built. Text values are written as literals with their quotes doubled.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Base/Common/DataBase/DataBaseTypes.h"

namespace Orvena::CORE {

using Common::ColumnDefinition;
using Common::ColumnType;
using Common::ComparisonOperator;
using Common::ConstraintDefinition;
using Common::ConstraintKind;
using Common::DbCellValue;
using Common::DbNull;
using Common::LastInsertReference;
using Common::LogicalOperator;
using Common::OrderTerm;
using Common::RowValues;
using Common::TableDefinition;
using Common::WhereCondition;

// True for a name that may be written into SQL unquoted.
bool IsValidIdentifier(std::string_view name);
// A text as an SQL literal: in single quotes, every single quote doubled.
std::string QuoteLiteral(std::string_view text);
// The sentence with every literal (text and number) replaced by "?": what a log may show of
// a sentence whose values may be configuration or user data.
std::string SentenceWithoutValues(std::string_view sentence);

// The cell as SQL text: an integer in decimal, a text as a literal, a DbNull as NULL, and a
// LastInsertReference (which must have been resolved before) as " NOT SUPPORTED ".
std::string ToString(const DbCellValue& cell);

// " WHERE column op value", or a single blank without a condition.
std::string GetWhereClause(const WhereCondition* condition);
// " WHERE  ( a = 1 )  AND  ( b = 2 ) ", or a single blank for an empty list.
std::string GetWhereClause(const std::vector<WhereCondition>& conditions, LogicalOperator logicalOperator);
std::string GetOrderByClause(const std::vector<OrderTerm>* order);
std::string GetLimitClause(std::uint64_t limit);
std::string GetColumnList(const std::vector<std::string>& columns);

// Each returns nothing (and logs why) when the description is unusable.
std::unique_ptr<std::string> GetTableCreationSentence(const TableDefinition& table);
std::unique_ptr<std::string> GetInsertSentence(const std::string& table, const RowValues& values);
// The insert of GetInsertSentence with a "?" in place of each value, in the same column order,
// for a prepared statement that binds them.
std::unique_ptr<std::string> GetInsertStatementSentence(const std::string& table, const RowValues& values);
std::unique_ptr<std::string> GetInsertOrUpdateSentece(const std::string& table, const RowValues& values,
                                                      const WhereCondition* condition);
std::unique_ptr<std::string> GetSelectSentence(const std::string& table, const WhereCondition* condition,
                                               const std::vector<OrderTerm>* order, std::uint64_t limit);
std::unique_ptr<std::string> GetSelectSentence(const std::string& table, const std::vector<WhereCondition>& conditions,
                                               LogicalOperator logicalOperator, const std::vector<OrderTerm>* order,
                                               std::uint64_t limit);
std::unique_ptr<std::string> GetSelectRowIdSentence(const std::string& table,
                                                    const std::vector<WhereCondition>& conditions,
                                                    LogicalOperator logicalOperator);
std::unique_ptr<std::string> GetSelectCountSentence(const std::string& table, const WhereCondition* condition,
                                                    const std::vector<OrderTerm>* order, std::uint64_t limit);
std::unique_ptr<std::string> GetDeleteSentence(const std::string& table, const WhereCondition* condition);
std::unique_ptr<std::string> GetTruncateSentence(const std::string& table);

}  // namespace Orvena::CORE
