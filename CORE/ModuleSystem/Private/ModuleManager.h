#pragma once
// Finds the module libraries in the installation folder, loads them and keeps one module per
// product code. The map is written only while the manager is built and destroyed; in between
// any thread may read it without a lock.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Base/Common/Modules/ModuleDependencies.h"
#include "CORE/ModuleSystem/Private/IModuleManager.h"

namespace Orvena::CORE {

class ModuleManager : public IModuleManager {
public:
    // Throws std::runtime_error when the dependencies have gone; lets a failure to read the
    // installation folder escape as std::filesystem::filesystem_error.
    explicit ModuleManager(std::weak_ptr<Common::ModuleDependencies> moduleDependencies);
    // Releases each module on a thread of its own and waits for all of them.
    ~ModuleManager() override;
    ModuleManager(const ModuleManager&) = delete;
    ModuleManager& operator=(const ModuleManager&) = delete;

    std::vector<std::int32_t> GetModuleCodes() override;
    std::weak_ptr<Common::IModule> GetModule(std::int32_t productCode) override;
    std::vector<std::weak_ptr<Common::IModule>> GetModules() override;

private:
    void FindModules();
    void InsertModule(std::shared_ptr<Common::IModule> module);

    std::map<std::int32_t, std::shared_ptr<Common::IModule>> _modules;
    std::weak_ptr<Common::ModuleDependencies> _moduleDependencies;
};

}  // namespace Orvena::CORE
