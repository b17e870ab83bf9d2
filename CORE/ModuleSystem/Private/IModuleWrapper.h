#pragma once
// One module library: loads the file, creates the library's module object and forwards the
// module interface to it. The library stays mapped until the process ends, also after the
// module object has been destroyed, because code of it may still be referenced (functions a
// module handed out, threads it left running).
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <wx/dynlib.h>

#include "Base/Common/Modules/IModule.h"
#include "Base/Common/Modules/ModuleDependencies.h"

namespace Orvena::CORE {

class IModuleWrapper : public Common::IModule {
public:
    // Loads `libraryPath` and creates its module object; whether that worked is IsLoaded().
    IModuleWrapper(const std::string& libraryPath, std::weak_ptr<Common::ModuleDependencies> moduleDependencies);
    ~IModuleWrapper() override;
    IModuleWrapper(const IModuleWrapper&) = delete;
    IModuleWrapper& operator=(const IModuleWrapper&) = delete;

    Common::ModuleAction GetAction(std::uint32_t actionCode, const Common::ActionParameters& parameters) override;
    std::vector<std::string> GetOutputExtensionFiles() override;
    // ProductCodes::None until a module object exists.
    ProductCodes GetProductCode() override;

    bool IsLoaded() const { return _loaded; }
    const std::string& LibraryPath() const { return _libraryPath; }

private:
    std::unique_ptr<wxDynamicLibrary> LoadLibrary();
    bool CreateModuleFromLibrary(std::weak_ptr<Common::ModuleDependencies> moduleDependencies);

    std::unique_ptr<wxDynamicLibrary> _library;
    std::unique_ptr<Common::IModule> _module;
    std::atomic<bool> _loaded{false};
    std::string _libraryPath;
};

// The export of every module library. The agent owns the returned object.
using GetAgentModuleObjectFunction = Common::IModule* (*)(std::weak_ptr<Common::ModuleDependencies>);

}  // namespace Orvena::CORE
