#pragma once
#include <memory>
#include <string>

#include "Base/Common/Inventory/InventoryRecords.h"
#include "Platform/AgentCommon/SystemWrapper.h"

namespace Orvena::CORE {

// Describes the installed Windows for the first inventory: WMI's operating system, the
// registry's display version, the battery or system type, and the native architecture.
// Never throws from GetInfo: what could be read is returned.
class OperatingSystemInventory {
public:
    // Throws std::logic_error for a null wrapper.
    explicit OperatingSystemInventory(std::unique_ptr<Common::ISystemWrapper> system);

    Common::OperatingSystemInfo GetInfo();
    // "22H2" from DisplayVersion, else ReleaseId; empty when neither is there.
    std::string GetDisplayVersion();
    bool isLaptop();
    std::string GetArchitecture();

private:
    std::unique_ptr<Common::ISystemWrapper> _system;
};

}  // namespace Orvena::CORE
