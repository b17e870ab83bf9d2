#include "Platform/AgentCommon/AgentData.h"

namespace Orvena::Common {

AgentData::AgentData(std::weak_ptr<IDataBase> dataBase, std::string section)
    : _dataBase(std::move(dataBase)), _section(std::move(section)) {}
AgentData::AgentData(const AgentData&) = default;
AgentData::~AgentData() = default;
AgentData& AgentData::operator=(const AgentData&) = default;

}  // namespace Orvena::Common
