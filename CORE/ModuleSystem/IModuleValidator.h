#pragma once
// Decides which module libraries may be used: a module is valid when it is loaded and its
// product code is among the configured ones.
#include <cstdint>
#include <memory>
#include <vector>

#include "Base/Common/Modules/IModule.h"

namespace Orvena::CORE {

class IModuleValidator {
public:
    virtual ~IModuleValidator() = default;
    // The module of the code when it is valid, else empty.
    virtual std::weak_ptr<Common::IModule> GetValidModule(std::int32_t productCode) = 0;
    // The module of the code when it is loaded, configured or not; else empty.
    virtual std::weak_ptr<Common::IModule> GetLoadedModule(std::int32_t productCode) = 0;
    virtual bool IsConfigured(std::int32_t productCode) = 0;
    virtual bool IsLoaded(std::int32_t productCode) = 0;
    // The valid modules in ascending order of product code.
    virtual std::vector<std::weak_ptr<Common::IModule>> GetValidModules() = 0;
    // The product codes the configuration enables; replaces the previous list.
    virtual void SetConfiguredModules(const std::vector<std::uint32_t>& configuredModules) = 0;
};

}  // namespace Orvena::CORE
