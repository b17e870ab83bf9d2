#pragma once
// The schedule store: the tables "ACTION_SYSTEM_SCHEDULES" and
// "ACTION_SYSTEM_SCHEDULES_PARAMETERS" of the agent's database.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/Common/DataBase/IDataBase.h"
#include "CORE/ActionSystem/DataAccess/IDataSource.h"

namespace Orvena::CORE {

struct ScheduleParameterRow {
    std::int64_t id = 0;
    std::string name;
    std::int32_t type = 0;
    std::string stringValue;
    std::int64_t scheduleReference = 0;
};

struct ScheduleRow {
    std::uint32_t id = 0;
    std::uint32_t actionCode = 0;
    std::int64_t creationTime = 0;   // whole seconds since 1970-01-01 UTC
    std::int64_t nextExecution = 0;  // whole seconds since 1970-01-01 UTC
    std::int64_t expiration = 0;
    std::int64_t period = 0;
};

class DataSource : public IDataSource {
public:
    static const std::string kSchedulesTable;
    static const std::string kParametersTable;

    // Creates both tables unless they exist; std::bad_weak_ptr when the database is gone.
    explicit DataSource(std::weak_ptr<Common::IDataBase> dataBase);

    std::vector<Common::Schedule> LoadSchedules() override;
    void SaveSchedule(const Common::Schedule& schedule) override;
    void DeleteScheduleByActionId(std::uint32_t actionId) override;
    void DeleteAllSchedules() override;
    void UpdateSchedule(const Common::Schedule& schedule) override;
    std::vector<std::uint32_t> LoadStoredActionIds() override;

    // The stored text of a parameter value. Numbers are written so that they read back to
    // the same value; every type has a text form.
    static std::string ParameterText(const Common::ActionParameterValue& value);
    // Rebuilds a parameter from its stored type code and text; false (and logged) when the
    // text does not read as that type.
    static bool RebuildParameter(Common::ActionParameters& parameters, const std::string& name, std::int64_t type,
                                 const std::string& text);

    // The rows that store a schedule: its own and one per parameter, in the order written.
    static std::vector<Common::RowOperation> Writes(const Common::Schedule& schedule);

private:
    void CreateTableSchedules();
    void CreateTableSchedulesParameters();
    std::shared_ptr<Common::IDataBase> Lock() const;
    static Common::RowValues ScheduleValues(const ScheduleRow& row);

    std::weak_ptr<Common::IDataBase> _dataBase;
};

}  // namespace Orvena::CORE
