#pragma once
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Base/Common/Inventory/InventoryRecords.h"
#include "Platform/AgentCommon/SmBios.h"
#include "Platform/AgentCommon/SystemWrapper.h"
#include "Platform/AgentCommon/Wbem.h"

namespace Orvena::CORE {

// One record per processor from WMI, with its three cache levels and whether the management
// engine reports the vPro manageability mode. The SMBIOS codes WMI reports (family, upgrade,
// characteristics) are named with this collector's tables.
class ProcessorsInventory {
public:
    // The reader is kept for the harvester's sake; the processors come from WMI alone.
    explicit ProcessorsInventory(std::weak_ptr<Common::SmBios> smbios);

    // Appends this machine's processors to the list and returns the whole list. Never throws;
    // a processor that cannot be read is left out.
    std::list<Common::ProcessorInfo> GetInfo();

    bool GetVProCharacteristic();
    std::optional<Common::ProcessorCacheInfo> LoadWMICache(std::uint16_t wmiLevel);
    static std::string GetProcessorFamily(std::uint16_t code);
    static std::string GetProcessorUpgrade(std::uint8_t code);
    static std::string GetCacheLocation(std::int32_t location);
    static void LoadCharacteristics(Common::ProcessorInfo& processor, std::uint32_t bits);

private:
    void LoadProcessor(const Common::WbemObject& object);
    static const std::map<std::uint16_t, std::string>& FamilyTable();

    std::list<Common::ProcessorInfo> _processors;
    std::weak_ptr<Common::SmBios> _smbios;
};

// The processor collector for a machine without a usable table: the list stays empty.
class AlternativeProcessorsInventory {
public:
    // Throws std::logic_error for a null wrapper.
    explicit AlternativeProcessorsInventory(std::unique_ptr<Common::ICommandLineWrapper> commandLine);
    std::list<Common::ProcessorInfo> GetInfo();

private:
    std::list<Common::ProcessorInfo> _processors;
    std::unique_ptr<Common::ICommandLineWrapper> _commandLine;
};

}  // namespace Orvena::CORE
