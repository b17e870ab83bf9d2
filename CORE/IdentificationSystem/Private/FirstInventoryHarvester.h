#pragma once
// Assembles the first inventory the register request carries. Every collector is made, asked
// once and dropped within the call; nothing is cached.
#include <cstdint>
#include <memory>

#include "Base/Common/Inventory/InventoryRecords.h"

namespace Orvena::Common {
class SmBios;
}

namespace Orvena::CORE {

class FirstInventoryHarvester {
public:
    FirstInventoryHarvester(std::weak_ptr<Common::SmBios> smbios, std::int64_t profileId);

    // Memory, set-up and processors come from the SMBIOS table when it is usable, else from
    // the alternative collectors, and are left out when the reader is gone. Collectors report
    // their own errors; an exception that escapes one reaches the caller.
    Common::FirstInventoryInfo GetFirstInventory();

private:
    std::weak_ptr<Common::SmBios> _smbios;
    Common::FirstInventoryInfo _inventory;
    std::int64_t _profileId;
};

}  // namespace Orvena::CORE
