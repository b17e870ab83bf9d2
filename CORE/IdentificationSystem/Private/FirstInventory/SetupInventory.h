#pragma once
#include <memory>
#include <string>

#include "Base/Common/Inventory/InventoryRecords.h"
#include "Platform/AgentCommon/SmBios.h"
#include "Platform/AgentCommon/SystemWrapper.h"

namespace Orvena::CORE {

// The machine as its firmware describes it: system, baseboard, chassis and port connectors,
// from the SMBIOS table.
class SetupInventory {
public:
    explicit SetupInventory(std::weak_ptr<Common::SmBios> smbios);

    Common::SetupInfo GetInfo();

    static std::string GetSecurityStatusT(std::uint8_t code);
    static std::string GetChassisTypeT(std::uint8_t code);
    static std::string GetConnectorTypeT(std::uint8_t code);
    static std::string GetPortTypeT(std::uint8_t code);

private:
    void LoadSystem(const std::shared_ptr<Common::SmBios>& smbios);
    void LoadBaseBoard(const Common::SmBios& smbios);
    void LoadChassis(const Common::SmBios& smbios);
    void LoadPortConnectors(const Common::SmBios& smbios);

    std::weak_ptr<Common::SmBios> _smbios;
    Common::SetupInfo _info;
};

// The set-up collector for a machine without a usable table: this platform has no other
// source, so the record stays empty.
class AlternativeSetupInventory {
public:
    // Throws std::logic_error for a null wrapper.
    explicit AlternativeSetupInventory(std::unique_ptr<Common::ICommandLineWrapper> commandLine);
    Common::SetupInfo GetInfo();

private:
    std::unique_ptr<Common::ICommandLineWrapper> _commandLine;
    Common::SetupInfo _info;
};

}  // namespace Orvena::CORE
