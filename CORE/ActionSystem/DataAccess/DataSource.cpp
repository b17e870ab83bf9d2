/*
 * Keeps schedules in two database tables, one row per schedule and one row per parameter, linked
 * by the schedule's action id. On the way out, times are cut to whole seconds and parameter values
 * become text with a type code; on the way back, LoadSchedules checks ranges, turns seconds into
 * ticks and rebuilds each value from its code. Failed writes throw, while an unreadable row or
 * parameter is logged or passed over so that the others still load. The constructor creates the
 * tables, and each operation locks the weakly held database anew.
 */
#include "CORE/ActionSystem/DataAccess/DataSource.h"

#include <charconv>
#include <limits>
#include <map>
#include <stdexcept>

#include <boost/format.hpp>
#include <fmt/format.h>

#include "CORE/ActionSystem/ActionSystemConstants.h"
#include "CORE/ActionSystem/ActionSystemLog.h"
#include "Platform/AgentCommon/WxTextConversions.h"

namespace Orvena::CORE {

using namespace Common::ActionSystemTypes;
using ActionSystemConstants::kTicksPerSecond;

const std::string DataSource::kSchedulesTable = "ACTION_SYSTEM_SCHEDULES";
const std::string DataSource::kParametersTable = "ACTION_SYSTEM_SCHEDULES_PARAMETERS";

namespace {

// Cells of one read, found by column name so that a table whose columns lie in another order
// still reads right; by position when the read names no columns.
class RowReader {
public:
    RowReader(const Common::ResultSet& result, std::vector<std::string> names) {
        // A field falls back to its own position when no column carries its name. With names {id,
        // type} and columns (type, id), _indexes becomes {1, 0}, so field 0 reads the second cell.
        for (std::size_t position = 0; position < names.size(); ++position) {
            std::size_t index = position;
            for (std::size_t column = 0; column < result.columns.size(); ++column) {
                if (result.columns[column].name == names[position]) index = column;
            }
            _indexes.push_back(index);
        }
    }

    std::int64_t Integer(const std::vector<Common::DbCellValue>& row, std::size_t field) const {
        // A row that is too short makes at() throw std::out_of_range, and a cell of another type
        // ends in std::invalid_argument below. The loading loops catch both as std::exception and
        // give up that row only.
        const auto& cell = row.at(_indexes.at(field));
        if (const auto* value = std::get_if<std::int64_t>(&cell)) return *value;
        throw std::invalid_argument("an integer column holds no integer");
    }

    std::string Text(const std::vector<Common::DbCellValue>& row, std::size_t field) const {
        const auto& cell = row.at(_indexes.at(field));
        if (const auto* value = std::get_if<std::string>(&cell)) return *value;
        throw std::invalid_argument("a text column holds no text");
    }

private:
    std::vector<std::size_t> _indexes;
};

// These values index the name list that LoadSchedules hands to its RowReader, so the order here
// and the order there must change together.
enum ScheduleField { kId, kActionCode, kCreationTime, kNextExecution, kExpiration, kPeriod };
// Follows the name list of the parameter read in the same way.
enum ParameterField { kParameterId, kName, kType, kStringValue, kScheduleReference };

std::int64_t SecondsToTicks(std::int64_t seconds, const char* what) {
    // Tested before multiplying, because signed overflow is undefined. The limit is
    // 922,337,203,685 seconds: it gives 9,223,372,036,850,000,000 ticks, which still fits in 64
    // bits, and one second more would not.
    if (seconds > ActionSystemConstants::kMaxScheduleSeconds || seconds < -ActionSystemConstants::kMaxScheduleSeconds) {
        throw std::out_of_range(std::string(what) + " is out of range");
    }
    return seconds * kTicksPerSecond;
}

std::uint32_t ToActionNumber(std::int64_t value, const char* what) {
    // Without this test the cast would wrap: 4,294,967,296 would turn into id 0 and -1 into
    // 4,294,967,295, and the row would pass for another action.
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
        throw std::out_of_range(std::string(what) + " is out of range");
    }
    return static_cast<std::uint32_t>(value);
}

template <typename T>
bool ParseFloating(const std::string& text, T& value) {
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    // The whole text has to be consumed. "1.5" succeeds, while "1.5x", " 1.5" and an empty text
    // give false, which sends the caller to the common parser.
    return result.ec == std::errc() && result.ptr == end;
}

Common::WhereCondition Equals(const std::string& column, std::int64_t value) {
    return Common::WhereCondition{column, Common::ComparisonOperator::Equal, Common::DbCellValue(value)};
}

Common::TableDefinition SchedulesTable() {
    using Common::ColumnType;
    Common::TableDefinition table;
    table.name = DataSource::kSchedulesTable;
    // The names must match those in ScheduleValues and in LoadSchedules. The order matters as
    // well, since RowReader falls back to positions.
    table.columns = {{"id", ColumnType::Integer, false},
                     {"action_code", ColumnType::Integer, false},
                     {"creation_time", ColumnType::Integer, false},
                     {"next_execution", ColumnType::Integer, false},
                     {"expiration_seconds", ColumnType::Integer, false},
                     {"period_seconds", ColumnType::Integer, false}};
    table.constraints = {{"id", Common::ConstraintKind::PrimaryKey, "", {"id"}, {}}};
    return table;
}

Common::TableDefinition ParametersTable() {
    using Common::ColumnType;
    Common::TableDefinition table;
    table.name = DataSource::kParametersTable;
    table.columns = {{"id", ColumnType::Integer, false},
                     {"name", ColumnType::Text, false},
                     {"type", ColumnType::Integer, false},
                     {"string_value", ColumnType::Text, false},
                     {"schedule_fk", ColumnType::Integer, false}};
    // The index serves the reads and deletes of one schedule's rows and the engine's foreign-key
    // checks, which would otherwise scan every stored parameter once per row touched.
    table.constraints = {{"id", Common::ConstraintKind::PrimaryKey, "", {"id"}, {}},
                         {"schedule_fk", Common::ConstraintKind::ForeignKey, DataSource::kSchedulesTable, {"schedule_fk"},
                          {"id"}},
                         {"schedule_fk", Common::ConstraintKind::Index, "", {"schedule_fk"}, {}}};
    return table;
}

// The schedule's own row; its parameters are left out.
ScheduleRow ScheduleRowWithoutParameters(const Common::Schedule& schedule) {
    ScheduleRow row;
    row.id = schedule.actionId;
    row.actionCode = schedule.actionCode;
    // The division drops the part below a second: 25,000,000 ticks are stored as 2 and load as
    // 20,000,000. Expiration and period are in seconds already and are copied as they are.
    row.creationTime = schedule.creationTime.time_since_epoch().count() / kTicksPerSecond;
    row.nextExecution = schedule.nextExecution.time_since_epoch().count() / kTicksPerSecond;
    row.expiration = schedule.expiration;
    row.period = schedule.period;
    return row;
}

// Turns a failed database call into std::runtime_error, so the writing methods need no return
// value.
void Check(bool done, const std::string& what) {
    if (!done) throw std::runtime_error(what);
}

}  // namespace

DataSource::DataSource(std::weak_ptr<Common::IDataBase> dataBase) : _dataBase(std::move(dataBase)) {
    // The schedules table comes first because the foreign key of the parameters table refers to
    // it. A table that cannot be created is only logged and construction goes on, whereas a
    // database that is gone throws from Lock.
    CreateTableSchedules();
    CreateTableSchedulesParameters();
}

// The returned pointer keeps the database alive for as long as the caller holds it, so methods
// that make several calls lock once and keep the result.
std::shared_ptr<Common::IDataBase> DataSource::Lock() const {
    auto dataBase = _dataBase.lock();
    if (!dataBase) throw std::bad_weak_ptr();
    return dataBase;
}

void DataSource::CreateTableSchedules() {
    AS_DBG(boost::format("Creating table %1%") % kSchedulesTable);
    if (!Lock()->CreateTable(SchedulesTable())) AS_ERR(boost::format("Unable to create table %1%") % kSchedulesTable);
}

void DataSource::CreateTableSchedulesParameters() {
    AS_DBG(boost::format("Creating table %1%") % kParametersTable);
    if (!Lock()->CreateTable(ParametersTable())) AS_ERR(boost::format("Unable to create table %1%") % kParametersTable);
}

std::string DataSource::ParameterText(const Common::ActionParameterValue& value) {
    // The variant index chosen here is also stored as the type column, and RebuildParameter
    // switches on it. A type added to one switch needs its counterpart in the other, and
    // renumbering the types would make rows already stored read back wrongly.
    switch (value.which()) {
    case TYPE_bool: return boost::get<bool>(value) ? "1" : "0";
    case TYPE_uint32: return std::to_string(boost::get<std::uint32_t>(value));
    case TYPE_uint64: return std::to_string(boost::get<std::uint64_t>(value));
    case TYPE_int32: return std::to_string(boost::get<std::int32_t>(value));
    case TYPE_int64: return std::to_string(boost::get<std::int64_t>(value));
    // The shortest text that reads back to the same number.
    case TYPE_float: return fmt::format("{}", boost::get<float>(value));
    case TYPE_double: return fmt::format("{}", boost::get<double>(value));
    case TYPE_wxString: return Common::StdStringFromWxString(boost::get<wxString>(value));
    case TYPE_AgentConfigurationInfo: return Common::ToJsonText(boost::get<Common::AgentConfigurationInfo>(value));
    case TYPE_string: return boost::get<std::string>(value);
    case TYPE_chrono_type_point:
        // The raw tick count is kept, so a time point parameter retains its full precision, unlike
        // the times in the schedule row.
        return std::to_string(boost::get<Common::TimePoint>(value).time_since_epoch().count());
    // The row is still written, with its own type code. RebuildParameter does not know that code,
    // so the parameter is dropped at the next load and this text never becomes a value.
    default: return "Invalid value or serialization not supported";
    }
}

bool DataSource::RebuildParameter(Common::ActionParameters& parameters, const std::string& name, std::int64_t type,
                                  const std::string& text) {
    // True means the parameter is now in the set; on false LoadSchedules logs it and carries on
    // with the schedule's remaining parameters.
    switch (type) {
    case TYPE_bool:
    case TYPE_uint32:
    case TYPE_uint64:
    case TYPE_int32:
    case TYPE_int64:
    case TYPE_wxString:
        parameters.SetFromStrString(name, static_cast<VariantPropertyEnum>(type), text);
        // The result of the conversion is judged by whether the name is present afterwards.
        return parameters.Exist(name);
    case TYPE_float: {
        float value = 0;
        // Tried first because it reads back exactly what ParameterText wrote, independent of the
        // locale.
        if (ParseFloating(text, value)) {
            parameters.SetValue(name, value);
            return true;
        }
        // Other spellings (white space around the number) go through the common parser.
        parameters.SetFromStrString(name, TYPE_float, text);
        return parameters.Exist(name);
    }
    case TYPE_double: {
        double value = 0;
        if (ParseFloating(text, value)) {
            parameters.SetValue(name, value);
            return true;
        }
        parameters.SetFromStrString(name, TYPE_double, text);
        return parameters.Exist(name);
    }
    case TYPE_AgentConfigurationInfo: {
        Common::AgentConfigurationInfo configuration;
        try {
            // Reads back the JSON text from ParameterText. An exception is held here so that it
            // costs one parameter; let through, it would make LoadSchedules discard the whole
            // schedule.
            configuration = text;
        } catch (const std::exception& e) {
            AS_ERR(boost::format("Failed to read configuration parameter '%1%'. Error: %2%") % name % e.what());
            return false;
        }
        parameters.SetValue(name, configuration);
        return true;
    }
    case TYPE_string:
        parameters.SetValue(name, text);
        return true;
    case TYPE_chrono_type_point: {
        const auto ticks = Common::StringToInt64(text);
        if (!ticks) {
            AS_ERR(boost::format("Failed to parse time point parameter '%1%'. Error: %2%") % text %
                   Common::Conversions::ToString(ticks.error()));
            return false;
        }
        // The number is the tick count itself, so it is not scaled by kTicksPerSecond.
        parameters.SetValue(name, Common::TimePoint(Common::Ticks(*ticks)));
        return true;
    }
    default:
        AS_ERR(boost::format("Parameter '%1%' has the unknown type code %2%") % name % type);
        return false;
    }
}

Common::RowValues DataSource::ScheduleValues(const ScheduleRow& row) {
    // Ids and codes are widened to 64 bits, so values above 2,147,483,647 stay positive in the
    // table and pass ToActionNumber on the way back.
    return {{"id", static_cast<std::int64_t>(row.id)},
            {"action_code", static_cast<std::int64_t>(row.actionCode)},
            {"creation_time", row.creationTime},
            {"next_execution", row.nextExecution},
            {"expiration_seconds", row.expiration},
            {"period_seconds", row.period}};
}

std::vector<Common::RowOperation> DataSource::Writes(const Common::Schedule& schedule) {
    // Made straight into the write list: a task may carry thousands of parameters.
    std::vector<Common::RowOperation> writes;
    // One row for the schedule and one per parameter: three parameters make four writes.
    writes.reserve(schedule.parameters.size() + 1);
    // The schedule row leads the list, because the parameter rows after it refer to its id through
    // their foreign key.
    writes.push_back({kSchedulesTable, ScheduleValues(ScheduleRowWithoutParameters(schedule)), std::nullopt});
    const auto reference = static_cast<std::int64_t>(schedule.actionId);
    for (const auto& [name, value] : schedule.parameters) {
        // No id is given for a parameter row, so its primary key is left to the database.
        writes.push_back({kParametersTable,
                          Common::RowValues{{"name", name},
                                            {"string_value", ParameterText(value)},
                                            {"type", static_cast<std::int64_t>(value.which())},
                                            {"schedule_fk", reference}},
                          std::nullopt});
    }
    return writes;
}

void DataSource::SaveSchedule(const Common::Schedule& schedule) {
    // All values are turned into text before the database is locked, so an exception during
    // conversion leaves nothing written.
    const std::vector<Common::RowOperation> writes = Writes(schedule);
    // One transaction of plain inserts: the schedule with every parameter, or nothing. A new
    // schedule has no parameter rows to compare with, so none is looked up before its insert.
    Check(Lock()->InsertOnly(writes) != nullptr,
          (boost::format("Unable to store the schedule of ActionId %1%") % schedule.actionId).str());
}

void DataSource::UpdateSchedule(const Common::Schedule& schedule) {
    // For a schedule already stored, parameters changed in memory are not written; replacing them
    // takes a delete and a new save. A schedule that is not found is stored in full, parameters
    // included.
    auto dataBase = Lock();
    const Common::WhereCondition byId = Equals("id", schedule.actionId);
    auto stored = dataBase->Get(kSchedulesTable, &byId, nullptr, 0);
    if (!stored || stored->rows.empty()) {
        SaveSchedule(schedule);
        return;
    }
    // Only the schedule row changes between runs; its parameter rows stay as they are, so the
    // one-row write is the whole update, and the parameters are not turned into text for it.
    const std::vector<Common::RowOperation> writes{
        {kSchedulesTable, ScheduleValues(ScheduleRowWithoutParameters(schedule)), std::nullopt}};
    Check(dataBase->Set(writes),
          (boost::format("Unable to update the schedule of ActionId %1%") % schedule.actionId).str());
}

void DataSource::DeleteScheduleByActionId(std::uint32_t actionId) {
    // Parameter rows go first, since they refer to the schedule row and deleting that one first
    // would break the foreign key.
    const std::vector<Common::RowOperation> deletes{
        {kParametersTable, std::nullopt, Equals("schedule_fk", actionId)},
        {kSchedulesTable, std::nullopt, Equals("id", actionId)}};
    Check(Lock()->Delete(deletes), (boost::format("Unable to delete the schedule of ActionId %1%") % actionId).str());
}

void DataSource::DeleteAllSchedules() {
    // No condition is given, so both tables are emptied, again with the referring table first.
    const std::vector<Common::RowOperation> deletes{{kParametersTable, std::nullopt, std::nullopt},
                                                   {kSchedulesTable, std::nullopt, std::nullopt}};
    Check(Lock()->Delete(deletes), "Unable to delete the stored schedules");
}

std::vector<std::uint32_t> DataSource::LoadStoredActionIds() {
    std::vector<std::uint32_t> ids;
    auto rows = Lock()->Get(kSchedulesTable, nullptr, nullptr, 0);
    // A failed read gives the same empty list as an empty table; the caller cannot tell them
    // apart.
    if (!rows) return ids;
    // Only the id is named, so it is field 0 here; without column names, position 0 is also where
    // SchedulesTable puts it.
    const RowReader reader(*rows, {"id"});
    for (const auto& row : rows->rows) {
        try {
            ids.push_back(ToActionNumber(reader.Integer(row, 0), "id"));
        } catch (const std::exception&) {
            // Unreadable rows are reported when the schedules are loaded.
        }
    }
    return ids;
}

std::vector<Common::Schedule> DataSource::LoadSchedules() {
    auto dataBase = Lock();
    std::vector<Common::Schedule> schedules;
    auto scheduleRows = dataBase->Get(kSchedulesTable, nullptr, nullptr, 0);
    if (!scheduleRows) return schedules;

    // All parameter rows in one read, grouped by their schedule.
    std::map<std::int64_t, std::vector<ScheduleParameterRow>> parametersBySchedule;
    if (auto parameterRows = dataBase->Get(kParametersTable, nullptr, nullptr, 0)) {
        // This list and ParameterField describe the same order.
        const RowReader reader(*parameterRows, {"id", "name", "type", "string_value", "schedule_fk"});
        for (const auto& cells : parameterRows->rows) {
            // Caught per row: a damaged parameter row is left out while its schedule still loads
            // with the others.
            try {
                ScheduleParameterRow parameter;
                parameter.id = reader.Integer(cells, kParameterId);
                parameter.name = reader.Text(cells, kName);
                parameter.type = static_cast<std::int32_t>(reader.Integer(cells, kType));
                parameter.stringValue = reader.Text(cells, kStringValue);
                parameter.scheduleReference = reader.Integer(cells, kScheduleReference);
                parametersBySchedule[parameter.scheduleReference].push_back(std::move(parameter));
            } catch (const std::exception& e) {
                AS_ERR(boost::format("Stored schedule parameter row skipped: %1%") % e.what());
            }
        }
    }

    const RowReader reader(*scheduleRows,
                           {"id", "action_code", "creation_time", "next_execution", "expiration_seconds", "period_seconds"});
    // A blank action for the constructor below; the id, code and parameters of each schedule are
    // filled in afterwards.
    const Common::ModuleAction empty{Common::ActionParameters()};
    // Reserving the full count keeps the vector from growing, which would copy every schedule
    // built so far.
    schedules.reserve(scheduleRows->rows.size());
    for (const auto& cells : scheduleRows->rows) {
        try {
            // The 64-bit value stays at hand because parametersBySchedule is keyed by it; the
            // narrowed id goes into the schedule. Every cell is read and checked before the vector
            // is touched, so a bad one leaves nothing to undo.
            const std::int64_t storedId = reader.Integer(cells, kId);
            const std::uint32_t id = ToActionNumber(storedId, "id");
            const std::uint32_t actionCode = ToActionNumber(reader.Integer(cells, kActionCode), "action_code");
            const std::int64_t creation = SecondsToTicks(reader.Integer(cells, kCreationTime), "creation_time");
            // A stored 1,700,000,000 becomes 17,000,000,000,000,000 ticks, the unit that
            // Common::Ticks takes below.
            const std::int64_t next = SecondsToTicks(reader.Integer(cells, kNextExecution), "next_execution");
            const std::int64_t expiration = reader.Integer(cells, kExpiration);
            const std::int64_t period = reader.Integer(cells, kPeriod);

            // Built in place: a parameter value is large, and these records have no moves.
            Common::Schedule& schedule =
                schedules.emplace_back(empty, Common::TimePoint(Common::Ticks(next)), expiration, period);
            schedule.actionId = id;
            schedule.actionCode = actionCode;
            // Puts back the stored creation time, so a reload does not make the schedule look
            // newly created.
            schedule.creationTime = Common::TimePoint(Common::Ticks(creation));
            try {
                // A schedule without parameter rows gets an empty list from the map, and the loop
                // does nothing.
                for (const auto& parameter : parametersBySchedule[storedId]) {
                    if (!RebuildParameter(schedule.parameters, parameter.name, parameter.type, parameter.stringValue)) {
                        AS_ERR(boost::format("Parameter '%1%' of stored schedule %2% skipped") % parameter.name % id);
                    }
                }
            } catch (...) {
                // The half-built schedule is the last element and must not be returned, so it is
                // removed before the exception goes on to the outer handler. With rows A, B and C
                // and a failure in B, the result is A and C.
                schedules.pop_back();
                throw;
            }
        } catch (const std::exception& e) {
            AS_ERR(boost::format("Stored schedule row skipped: %1%") % e.what());
        }
    }
    return schedules;
}

}  // namespace Orvena::CORE
