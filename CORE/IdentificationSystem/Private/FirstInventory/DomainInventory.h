#pragma once
#include <string>

namespace Orvena::CORE {

// The Windows domain the machine belongs to; empty in a workgroup or when WMI cannot tell.
class DomainInventory {
public:
    std::string GetInfo();
};

}  // namespace Orvena::CORE
