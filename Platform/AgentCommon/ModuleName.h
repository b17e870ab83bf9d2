#pragma once
// Display names of the product codes, as log lines and tray-icon messages show them.
#include <string>

#include "Base/Common/Modules/ProductCodes.h"

namespace Orvena::Common {

// "CORE", "OKT", "OYR", "OEJ", "OIF", "OTB", "OHLK", "NONE"; "UNKNOWN" for any other code.
std::string GetModuleName(ProductCodes productCode);

}  // namespace Orvena::Common
