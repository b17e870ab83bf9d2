#include "CORE/ModuleSystem/Private/ModuleManager.h"

#include <cctype>
#include <filesystem>
#include <future>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "CORE/ModuleSystem/ModuleSystemConstants.h"
#include "CORE/ModuleSystem/Private/IModuleWrapper.h"
#include "CORE/ModuleSystem/Private/ReleaseProgress.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/Threading.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE {
namespace {

// Runs on a thread of its own per module and holds the only reference to it, so that the
// module's destructor runs here and the task ends only when the module is gone.
void ReleaseModule(std::shared_ptr<Common::IModule> module, std::shared_ptr<ReleaseProgress> progress,
                   std::size_t index) {
    const auto productCode = static_cast<std::int32_t>(module->GetProductCode());
    RegisterReleaseThreadName("DeleterModule" + std::to_string(productCode));
    LOG_INF(boost::format("About to release module %1%") % productCode);
    module.reset();
    LOG_INF(boost::format("Module %1% has been released") % productCode);
    progress->MarkFinished(index);
}

std::string ToLower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

ModuleManager::ModuleManager(std::weak_ptr<Common::ModuleDependencies> moduleDependencies)
    : _moduleDependencies(std::move(moduleDependencies)) {
    if (_moduleDependencies.expired()) {
        throw std::runtime_error("Unable to start ModuleManager due ModuleDependencies is not valid");
    }
    FindModules();
}

ModuleManager::~ModuleManager() {
    const Platform::Clock::SteadyTime deadline =
        Platform::GetClock().SteadyNow() + ModuleSystemConstants::kModuleReleaseMark;
    auto progress = std::make_shared<ReleaseProgress>(_modules.size());
    std::vector<std::future<void>> tasks;
    tasks.reserve(_modules.size());
    // Each task takes the map's reference over. Were the map to keep it until it is cleared, a
    // task that dropped its own copy first would leave the destructor to this thread, after the
    // task had already reported the module released and before the time mark was looked at.
    for (auto& entry : _modules) {
        tasks.push_back(std::async(std::launch::async, ReleaseModule, std::move(entry.second), progress, tasks.size()));
    }
    _modules.clear();

    for (std::size_t index = 0; index < tasks.size(); ++index) {
        if (!progress->WaitUntil(index, deadline)) LOG_ERR("Timeout unloading module");
    }
    // Each future of std::async waits for its task when it goes: a late module is reported
    // above but still released completely before the manager is gone.
    tasks.clear();
}

std::vector<std::int32_t> ModuleManager::GetModuleCodes() {
    std::vector<std::int32_t> codes;
    codes.reserve(_modules.size());
    for (const auto& entry : _modules) codes.push_back(entry.first);
    return codes;
}

std::weak_ptr<Common::IModule> ModuleManager::GetModule(std::int32_t productCode) {
    const auto entry = _modules.find(productCode);
    if (entry == _modules.end()) return {};
    return entry->second;
}

std::vector<std::weak_ptr<Common::IModule>> ModuleManager::GetModules() {
    std::vector<std::weak_ptr<Common::IModule>> modules;
    modules.reserve(_modules.size());
    for (const auto& entry : _modules) modules.emplace_back(entry.second);
    return modules;
}

void ModuleManager::FindModules() {
    Common::SetThreadUnhandleCallback();
    Common::Paths paths(Common::Paths::Configuration, true);
    const std::filesystem::path folder = paths.ExecutablePath();
    const std::string extension = std::string(".") + ModuleSystemConstants::kLibraryExtension;
    const std::regex loadPattern(ModuleSystemConstants::kLoadPattern, std::regex::ECMAScript);
    const std::regex skipPattern(ModuleSystemConstants::kSkipPattern, std::regex::ECMAScript);

    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder)) {
        const std::string fileName = entry.path().filename().string();
        if (ToLower(entry.path().extension().string()) != extension) continue;
        if (std::regex_match(fileName, skipPattern)) continue;
        if (!std::regex_match(fileName, loadPattern)) continue;

        LOG_INF(boost::format("Library found: %1%") % fileName);
        const std::string libraryPath = entry.path().string();
        try {
            auto wrapper = std::make_shared<IModuleWrapper>(libraryPath, _moduleDependencies);
            if (wrapper->IsLoaded()) {
                InsertModule(wrapper);
            } else {
                LOG_ERR(boost::format(" Error loading %s ") % libraryPath);
            }
        } catch (...) {
            LOG_ERR(boost::format(" Exception loading %s ") % libraryPath);
        }
    }
}

void ModuleManager::InsertModule(std::shared_ptr<Common::IModule> module) {
    if (!module) return;
    const auto productCode = static_cast<std::int32_t>(module->GetProductCode());
    // A second library with a code already taken is dropped by the caller; the first one found
    // stays.
    if (_modules.try_emplace(productCode, module).second) {
        LOG_INF(boost::format("Module created: %d") % productCode);
    }
}

}  // namespace Orvena::CORE
