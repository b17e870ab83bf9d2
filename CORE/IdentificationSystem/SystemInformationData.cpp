/*
 * Reads and writes two text values under one section of the agent's database. The single-key calls
 * go through the string helpers of the base class, while the paired write builds its rows itself
 * and talks to the database directly.
 */
#include "CORE/IdentificationSystem/SystemInformationData.h"

#include "Base/Common/DataBase/IDataBase.h"

namespace Orvena::CORE {

SystemInformationData::SystemInformationData(std::weak_ptr<Common::IDataBase> dataBase)
    : AgentData(std::move(dataBase), kSection) {}

std::unique_ptr<std::string> SystemInformationData::GetHwHash() const { return GetString(kHwHashKey); }

std::unique_ptr<std::string> SystemInformationData::GetSmBiosDump() const { return GetString(kSmBiosDumpKey); }

bool SystemInformationData::SetHwHash(const std::string& hash) { return SetString(kHwHashKey, hash); }

bool SystemInformationData::SetSmBiosDump(const std::string& dump) { return SetString(kSmBiosDumpKey, dump); }

bool SystemInformationData::SetSmBiosDumpAndHwHash(const std::string& dump, const std::string& hash) {
    // The lock keeps the database alive until the write returns; a database already gone counts as
    // a failed write.
    auto db = _dataBase.lock();
    if (!db) return false;
    const auto row = [this](const char* key, const std::string& value) {
        return Common::RowOperation{_section,
                                    Common::RowValues{{kKeyColumn, Common::DbCellValue(std::string(key))},
                                                      {kValueColumn, Common::DbCellValue(value)}},
                                    std::nullopt};
    };
    // Both rows go into a single call, which is what keeps dump and hash together.
    return db->Set({row(kSmBiosDumpKey, dump), row(kHwHashKey, hash)});
}

}  // namespace Orvena::CORE
