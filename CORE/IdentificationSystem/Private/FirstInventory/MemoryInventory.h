#pragma once
#include <memory>
#include <string>

#include "Base/Common/Inventory/InventoryRecords.h"
#include "Platform/AgentCommon/SmBios.h"
#include "Platform/AgentCommon/SystemWrapper.h"

namespace Orvena::CORE {

// The memory of the first inventory: physical totals from the system, virtual memory and page
// files from WMI, and the installed devices from the SMBIOS table (memory devices of the
// system-memory array, or the legacy memory modules of old tables).
class MemoryInventory {
public:
    explicit MemoryInventory(std::weak_ptr<Common::SmBios> smbios);

    // Never throws; a second call lists the devices again (one call per harvest).
    Common::MemoryInfo GetInfo();

    static std::string GetFormFactorT17(std::uint8_t code);
    static std::string GetMemoryTypeT17(std::uint8_t code);
    // Upper-case hexadecimal without leading zeros: 0x0C3A is "C3A".
    static std::string FormatHandle(std::uint16_t handle);

private:
    void LoadSystemMemory();
    void LoadVirtualMemory();
    void LoadPageFileMemory();
    void LoadSmBiosMemory();
    bool LoadPhysicalMemoryArrays(const Common::SmBios& smbios);
    bool LoadMemoryDevices(const Common::SmBios& smbios, std::uint16_t arrayHandle);
    bool LoadMemoryModules(const Common::SmBios& smbios);

    std::weak_ptr<Common::SmBios> _smbios;
    Common::MemoryInfo _info;
};

// The memory collector for a machine without a usable table: the record stays empty.
class AlternativeMemoryInventory {
public:
    // Throws std::logic_error for a null wrapper.
    explicit AlternativeMemoryInventory(std::unique_ptr<Common::ICommandLineWrapper> commandLine);
    Common::MemoryInfo GetInfo();

private:
    Common::MemoryInfo _info;
    std::unique_ptr<Common::ICommandLineWrapper> _commandLine;
};

}  // namespace Orvena::CORE
