#pragma once
// The key/value store over the local database, addressed by section and key ("DATA",
// "CONFIGURATION_MANAGER", "SYSTEM_INFORMATION", "REGISTERMANAGER"). Its typed get, set and
// delete operations come with the database.
#include <memory>
#include <string>

namespace Orvena::Common {

class IDataBase;

class AgentData {
public:
    AgentData(std::weak_ptr<IDataBase> dataBase, std::string section);
    AgentData(const AgentData&);
    virtual ~AgentData();
    AgentData& operator=(const AgentData&);

    const std::string& Section() const { return _section; }

protected:
    std::weak_ptr<IDataBase> _dataBase;
    std::string _section;
};

}  // namespace Orvena::Common
