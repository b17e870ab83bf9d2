#pragma once
// Reading the first inventory back from its property tree (the tree its conversion operator
// writes).
#include <boost/property_tree/ptree_fwd.hpp>

#include "Base/Common/Inventory/InventoryRecords.h"

namespace Orvena::Common {

// Members missing from the tree keep their defaults. Throws std::invalid_argument for a value
// that does not read as its member's type or range.
FirstInventoryInfo ReadFirstInventory(const boost::property_tree::ptree& tree);

}  // namespace Orvena::Common
