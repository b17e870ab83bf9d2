#pragma once
// The identification system's section of the agent's key/value store: the hardware hash and
// the SMBIOS dump stored at the first start, by which a later start notices other hardware.
#include <memory>
#include <string>

#include "Platform/AgentCommon/AgentData.h"

namespace Orvena::CORE {

class SystemInformationData : public Common::AgentData {
public:
    static constexpr const char* kSection = "SYSTEM_INFORMATION";
    static constexpr const char* kHwHashKey = "HwHash";
    static constexpr const char* kSmBiosDumpKey = "SmBiosDump";

    explicit SystemInformationData(std::weak_ptr<Common::IDataBase> dataBase);

    // Null when the key is absent.
    std::unique_ptr<std::string> GetHwHash() const;
    std::unique_ptr<std::string> GetSmBiosDump() const;
    bool SetHwHash(const std::string& hash);
    bool SetSmBiosDump(const std::string& dump);
    // Both keys in one transaction, so a failed write never leaves a dump without its hash.
    bool SetSmBiosDumpAndHwHash(const std::string& dump, const std::string& hash);
};

}  // namespace Orvena::CORE
