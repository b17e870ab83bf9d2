/*
 * Turns a library path into a module object in three steps: check the file's write rights, map it,
 * and call its factory. _loaded becomes true only after the factory has returned an object, and
 * the forwarding methods test it before they touch _module; without it they give fixed neutral
 * answers. On the way out the module object goes first and the library is detached afterwards,
 * since the object's destructor is code inside that library.
 */
#include "CORE/ModuleSystem/Private/IModuleWrapper.h"

#include <sys/stat.h>

#include <exception>
#include <utility>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "CORE/ModuleSystem/ModuleSystemConstants.h"
#include "Platform/AgentCommon/WxTextConversions.h"

namespace Orvena::CORE {
namespace {

// A library that users other than its owner (and root) may rewrite would run their code inside
// the agent, with the agent's rights.
bool IsWritableByOthers(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return false;  // loading it reports the failure
    // Either bit is enough: 0775 carries group write and 0757 carries write for others, so both
    // give true, while 0755 and 0700 give false.
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

IModuleWrapper::IModuleWrapper(const std::string& libraryPath,
                               std::weak_ptr<Common::ModuleDependencies> moduleDependencies)
    : _libraryPath(libraryPath) {
    _loaded = false;
    // Called in the body and not in the initialiser list: _library is declared before
    // _libraryPath, so there it would be set up before the path it needs had been constructed.
    _library = LoadLibrary();
    if (!_library) return;
    LOG_DET(boost::format(" %s was found, loading module form library") % _libraryPath);
    try {
        std::weak_ptr<Common::ModuleDependencies> dependencies = moduleDependencies;
        if (CreateModuleFromLibrary(std::move(dependencies))) {
            _loaded = true;
            LOG_DET(boost::format(" %s was fully loaded") % _libraryPath);
        } else {
            LOG_DBG(boost::format(" %s wasn't loaded") % _libraryPath);
        }
    } catch (...) {
        // An exception from the factory ends here, so the constructor still completes and the
        // owner learns of the failure from IsLoaded().
        LOG_ERR(boost::format(" Exception loading %s ") % _libraryPath);
    }
}

IModuleWrapper::~IModuleWrapper() {
    LOG_INF(boost::format(">>name %s") % _libraryPath);
    if (_loaded && _module) {
        LOG_DBG(boost::format("Releasing module %s") % _libraryPath);
        // Deleted by hand: a throwing module destructor must reach the handlers below, and
        // unique_ptr's own release is noexcept.
        Common::IModule* module = _module.release();
        try {
            delete module;
        } catch (const std::exception& e) {
            LOG_ERR(boost::format("Error in destruction of %s module ex = %s") % _libraryPath % e.what());
        } catch (...) {
            LOG_ERR(boost::format("Error in destruction of %s module ex = ...") % _libraryPath);
        }
    } else {
        LOG_DET(boost::format("Skipping release module %s") % _libraryPath);
    }
    if (_library) _library->Detach();  // never unmapped: see the class comment
}

std::unique_ptr<wxDynamicLibrary> IModuleWrapper::LoadLibrary() {
    // Tested before the load because mapping a library already runs its static initialisers inside
    // the agent.
    if (IsWritableByOthers(_libraryPath)) {
        LOG_ERR(boost::format("Refusing to load %s: the file is writable by users other than its owner") %
                _libraryPath);
        return nullptr;
    }
    auto library = std::make_unique<wxDynamicLibrary>();
    // wxDL_VERBATIM takes the path as it stands, without adding a platform suffix to it.
    if (!library->Load(Common::WxStringFromStdString(_libraryPath), wxDL_VERBATIM)) {
        LOG_ERR(boost::format("Unable to load %s wxDynamicLibrary load return false") % _libraryPath);
        return nullptr;
    }
    return library;
}

bool IModuleWrapper::CreateModuleFromLibrary(std::weak_ptr<Common::ModuleDependencies> moduleDependencies) {
    if (!_library->HasSymbol(ModuleSystemConstants::kModuleFactoryName)) {
        LOG_ERR("Module doesn't have the needed symbol");
        return _module != nullptr;
    }
    void* address = _library->GetSymbol(wxString::FromAscii(ModuleSystemConstants::kModuleFactoryName));
    if (address == nullptr) {
        LOG_ERR("Module wasn't able to load symbol");
        return _module != nullptr;
    }
    const auto factory = reinterpret_cast<GetAgentModuleObjectFunction>(address);
    // The wrapper owns the object from here on. A null from the factory leaves _module empty and
    // gives false, which keeps _loaded false.
    _module.reset(factory(std::move(moduleDependencies)));
    return _module != nullptr;
}

Common::ModuleAction IModuleWrapper::GetAction(std::uint32_t actionCode, const Common::ActionParameters& parameters) {
    if (_loaded) return _module->GetAction(actionCode, parameters);
    // This action hands the caller's parameters back but has no function to run.
    return Common::ModuleAction(parameters);
}

std::vector<std::string> IModuleWrapper::GetOutputExtensionFiles() {
    if (_loaded) return _module->GetOutputExtensionFiles();
    return {};
}

ProductCodes IModuleWrapper::GetProductCode() {
    if (_loaded) return _module->GetProductCode();
    return ProductCodes::None;
}

}  // namespace Orvena::CORE
