#pragma once
// The one way into the module libraries for the rest of the agent. It owns the module manager
// and releases it on a thread of its own when it goes.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "CORE/ModuleSystem/IModuleValidator.h"
#include "CORE/ModuleSystem/Private/IModuleManager.h"

namespace Orvena::CORE {

class ModuleValidator : public IModuleValidator {
public:
    explicit ModuleValidator(std::unique_ptr<IModuleManager> moduleManager);
    // Waits until the manager and every module are released; logs when that takes longer than
    // the release mark.
    ~ModuleValidator() override;
    ModuleValidator(const ModuleValidator&) = delete;
    ModuleValidator& operator=(const ModuleValidator&) = delete;

    std::weak_ptr<Common::IModule> GetValidModule(std::int32_t productCode) override;
    std::weak_ptr<Common::IModule> GetLoadedModule(std::int32_t productCode) override;
    // Warns "not configured" once per code until the configured codes are set again.
    bool IsConfigured(std::int32_t productCode) override;
    // Warns "not loaded" on every call for a code without a module.
    bool IsLoaded(std::int32_t productCode) override;
    std::vector<std::weak_ptr<Common::IModule>> GetValidModules() override;
    void SetConfiguredModules(const std::vector<std::uint32_t>& configuredModules) override;

private:
    // Callers hold _mutex.
    bool IsLoadedLocked(std::int32_t productCode);
    bool IsConfiguredLocked(std::int32_t productCode);

    std::vector<std::uint32_t> _configuredModules;
    std::vector<std::uint32_t> _loadedModules;
    std::vector<std::uint32_t> _reportedModules;
    std::unique_ptr<IModuleManager> _moduleManager;
    // The configuration actions replace the configured codes on a worker while the start-up,
    // worker, communication and inter-process threads query: the lists are read and written
    // under this lock, which also makes the once-per-code warning exact.
    std::mutex _mutex;
};

}  // namespace Orvena::CORE
