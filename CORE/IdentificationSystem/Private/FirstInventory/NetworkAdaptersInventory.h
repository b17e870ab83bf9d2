#pragma once
#include <string>
#include <vector>

#include "Base/Common/Inventory/InventoryRecords.h"

namespace Orvena::CORE {

// Lists the network adapters that have a connection name, with their IP configuration and
// device description, from WMI. A failure ends the scan; the adapters read before it are kept.
class NetworkAdaptersInventory {
public:
    std::vector<Common::NetworkAdapterInfo> GetInfo();

private:
    void LoadAdapters();
    void LoadConfiguration(Common::NetworkAdapterInfo& adapter, const std::string& deviceId);
    void LoadPnPEntity(Common::NetworkAdapterInfo& adapter, const std::string& pnpDeviceId);

    std::vector<Common::NetworkAdapterInfo> _adapters;
};

}  // namespace Orvena::CORE
