#pragma once
// Owner of the loaded module libraries.
#include <cstdint>
#include <memory>
#include <vector>

#include "Base/Common/Modules/IModule.h"

namespace Orvena::CORE {

class IModuleManager {
public:
    // Releases every module; returns only when each of them is destroyed.
    virtual ~IModuleManager() = default;
    // The product codes of the loaded modules, ascending.
    virtual std::vector<std::int32_t> GetModuleCodes() = 0;
    // The module of the code; empty when none is loaded for it.
    virtual std::weak_ptr<Common::IModule> GetModule(std::int32_t productCode) = 0;
    // Every loaded module, in ascending order of product code.
    virtual std::vector<std::weak_ptr<Common::IModule>> GetModules() = 0;
};

}  // namespace Orvena::CORE
