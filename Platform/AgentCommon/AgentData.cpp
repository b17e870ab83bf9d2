/*
 * Keeps text values in one two-column table per section, reached through IDataBase. The
 * constructor asks for the table, and each read, write or delete then locks the weak database
 * reference for that one call. Numbers and times are layered on text: SetDateTime passes through
 * SetInt64 to SetString, and GetDateTime comes back through GetInt64 and GetString, so both
 * directions must agree on the text format.
 */
#include "Platform/AgentCommon/AgentData.h"

#include <charconv>
#include <utility>

namespace Orvena::Common {
namespace {

TableDefinition SectionTable(const std::string& section) {
    TableDefinition table;
    table.name = section;
    // GetString picks the value by position, so Value has to stay the second column.
    table.columns = {{AgentData::kKeyColumn, ColumnType::Text, false}, {AgentData::kValueColumn, ColumnType::Text, false}};
    ConstraintDefinition primaryKey;
    primaryKey.name = AgentData::kKeyColumn;
    primaryKey.kind = ConstraintKind::PrimaryKey;
    primaryKey.columns = {AgentData::kKeyColumn};
    table.constraints.push_back(std::move(primaryKey));
    return table;
}

WhereCondition KeyIs(const std::string& key) {
    return WhereCondition{AgentData::kKeyColumn, ComparisonOperator::Equal, DbCellValue(key)};
}

// The whole text must be the number: "-42" gives -42, while "", "42x", " 42" and "+42" give
// nothing, since from_chars skips neither blanks nor a plus sign. A number too large for 64 bits
// gives nothing as well.
std::optional<std::int64_t> ParseInt64(const std::string& text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || last != end) return std::nullopt;
    return value;
}

}  // namespace

AgentData::AgentData(std::weak_ptr<IDataBase> dataBase, std::string section)
    : _dataBase(std::move(dataBase)), _section(std::move(section)) {
    if (auto db = _dataBase.lock()) db->CreateTable(SectionTable(_section));
}

AgentData::AgentData(const AgentData& other) = default;
AgentData::~AgentData() = default;
AgentData& AgentData::operator=(const AgentData& other) = default;

std::unique_ptr<std::string> AgentData::GetString(const std::string& key) const {
    auto db = _dataBase.lock();
    if (!db) return nullptr;
    const WhereCondition condition = KeyIs(key);
    const auto rows = db->Get(_section, &condition, nullptr, 1);
    if (!rows || rows->rows.empty()) return nullptr;
    // Columns come in table order: the value is the second.
    const auto& row = rows->rows.front();
    // Checking the alternative first turns a cell that is not text into "nothing", where std::get
    // would throw.
    if (row.size() < 2 || row[1].index() != 1) return nullptr;
    return std::make_unique<std::string>(std::get<std::string>(row[1]));
}

bool AgentData::SetString(const std::string& key, const std::string& value) {
    auto db = _dataBase.lock();
    if (!db) return false;
    const RowValues row{{kKeyColumn, DbCellValue(key)}, {kValueColumn, DbCellValue(value)}};
    return db->Set(_section, row, nullptr, nullptr);
}

std::optional<std::int64_t> AgentData::GetInt64(const std::string& key) const {
    const auto text = GetString(key);
    if (!text) return std::nullopt;
    return ParseInt64(*text);
}

bool AgentData::SetInt64(const std::string& key, std::int64_t value) { return SetString(key, std::to_string(value)); }

std::optional<TimePoint> AgentData::GetDateTime(const std::string& key) const {
    const auto ticks = GetInt64(key);
    if (!ticks) return std::nullopt;
    // With 100-ns ticks, the stored text "10000000" is one second after the epoch of TimePoint.
    return TimePoint(Ticks(*ticks));
}

bool AgentData::SetDateTime(const std::string& key, TimePoint value) {
    return SetInt64(key, value.time_since_epoch().count());
}

bool AgentData::DeleteRegistry(const std::string& key) {
    auto db = _dataBase.lock();
    if (!db) return false;
    const WhereCondition condition = KeyIs(key);
    return db->Delete(_section, &condition);
}

}  // namespace Orvena::Common
