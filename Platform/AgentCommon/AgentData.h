#pragma once
// The agent's key/value store over its local database, addressed by section and key ("DATA",
// "CONFIGURATION_MANAGER", "SYSTEM_INFORMATION", "REGISTERMANAGER"). A section is one table
// named after it, made when the store is built on a database that is there; each key is one
// row:
//   Key    TEXT NOT NULL, primary key
//   Value  TEXT NOT NULL  (integers and times as decimal text; a time is its 100-ns count)
// Every operation first takes the database from its weak reference; without one it fails
// (false or nothing) and touches nothing.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Base/Common/DataBase/IDataBase.h"
#include "Base/Common/TimePoint.h"

namespace Orvena::Common {

class AgentData {
public:
    AgentData(std::weak_ptr<IDataBase> dataBase, std::string section);
    AgentData(const AgentData&);
    virtual ~AgentData();
    AgentData& operator=(const AgentData&);

    const std::string& Section() const { return _section; }

    // Nothing when the key is absent.
    std::unique_ptr<std::string> GetString(const std::string& key) const;
    bool SetString(const std::string& key, const std::string& value);
    // Nothing when the key is absent or its value is not a signed 64-bit decimal number.
    std::optional<std::int64_t> GetInt64(const std::string& key) const;
    bool SetInt64(const std::string& key, std::int64_t value);
    std::optional<TimePoint> GetDateTime(const std::string& key) const;
    bool SetDateTime(const std::string& key, TimePoint value);
    // True when the key is gone afterwards (also when it was never there).
    bool DeleteRegistry(const std::string& key);

    static constexpr const char* kKeyColumn = "Key";
    static constexpr const char* kValueColumn = "Value";

protected:
    std::weak_ptr<IDataBase> _dataBase;
    std::string _section;
};

}  // namespace Orvena::Common
