/*
 * Answers module queries from two lists: the codes the manager holds, reread at each query, and
 * the codes last passed to SetConfiguredModules. The public methods take _mutex and then call the
 * Locked helpers, which must not lock again because std::mutex is not recursive.
 * IsConfiguredLocked builds on IsLoadedLocked, so a valid module has passed both tests. Modules go
 * out as weak pointers, which leaves ownership with the manager until the destructor moves it to a
 * thread of its own.
 */
#include "CORE/ModuleSystem/ModuleValidator.h"

#include <algorithm>
#include <future>
#include <utility>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "CORE/ModuleSystem/ModuleSystemConstants.h"
#include "CORE/ModuleSystem/Private/ReleaseProgress.h"
#include "Platform/AgentCommon/LogThrottle.h"
#include "Platform/AgentCommon/ModuleName.h"

namespace Orvena::CORE {
namespace {

// Both lists hold unsigned codes while callers pass signed ones. The cast makes them comparable:
// -1 becomes 4294967295 here and in IsLoadedLocked alike, so it still finds itself.
bool Contains(const std::vector<std::uint32_t>& codes, std::int32_t productCode) {
    return std::find(codes.begin(), codes.end(), static_cast<std::uint32_t>(productCode)) != codes.end();
}

std::string ModuleName(std::int32_t productCode) {
    return Common::GetModuleName(static_cast<ProductCodes>(productCode));
}

}  // namespace

ModuleValidator::ModuleValidator(std::unique_ptr<IModuleManager> moduleManager)
    : _moduleManager(std::move(moduleManager)) {}

ModuleValidator::~ModuleValidator() {
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _configuredModules.clear();
        _loadedModules.clear();
    }
    const Platform::Clock::SteadyTime deadline =
        Platform::GetClock().SteadyNow() + ModuleSystemConstants::kManagerReleaseMark;
    auto progress = std::make_shared<ReleaseProgress>(1);
    // The lambda owns the manager and is mutable so that it can reset it. Slot 0 is marked after
    // the reset, so a finished mark means the manager's destructor has returned.
    auto release = std::async(std::launch::async, [manager = std::move(_moduleManager), progress]() mutable {
        RegisterReleaseThreadName("ValidatorDeleter");
        manager.reset();
        progress->MarkFinished(0);
    });
    if (!progress->WaitUntil(0, deadline)) {
        LOG_ERR("Timeout releasing moduleManager");
    }
    // The future of std::async waits for its task when it goes: the manager and its modules are
    // gone before the validator is.
    release = {};
}

bool ModuleValidator::IsLoadedLocked(std::int32_t productCode) {
    _loadedModules.clear();
    for (const std::int32_t code : _moduleManager->GetModuleCodes()) {
        _loadedModules.push_back(static_cast<std::uint32_t>(code));
    }
    if (Contains(_loadedModules, productCode)) return true;
    // Every task pushed for a product asks here, and a sender names any product at will: the
    // line goes through the log's throttle, one a minute with the count of the rest.
    ORV_LOG_THROTTLED(Common::Logger::Warning, "module-not-loaded",
                      boost::format("%1%(%2%) module is not loaded") % ModuleName(productCode) % productCode);
    return false;
}

// The order of the tests decides both answer and warning. With 1 and 30 loaded and 30 and 99
// configured, 30 gives true, 1 gives false with one "not configured" warning, and 99 fails the
// first test and is not entered in _reportedModules.
bool ModuleValidator::IsConfiguredLocked(std::int32_t productCode) {
    if (!IsLoadedLocked(productCode)) return false;
    if (Contains(_configuredModules, productCode)) return true;
    if (Contains(_reportedModules, productCode)) return false;
    LOG_WRN(boost::format("%1%(%2%) module is not configured") % ModuleName(productCode) % productCode);
    _reportedModules.push_back(static_cast<std::uint32_t>(productCode));
    return false;
}

bool ModuleValidator::IsLoaded(std::int32_t productCode) {
    std::lock_guard<std::mutex> guard(_mutex);
    return IsLoadedLocked(productCode);
}

bool ModuleValidator::IsConfigured(std::int32_t productCode) {
    std::lock_guard<std::mutex> guard(_mutex);
    return IsConfiguredLocked(productCode);
}

std::weak_ptr<Common::IModule> ModuleValidator::GetLoadedModule(std::int32_t productCode) {
    LOG_ENTER(Common::Logger::Debug);
    std::weak_ptr<Common::IModule> module;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        if (IsLoadedLocked(productCode)) module = _moduleManager->GetModule(productCode);
    }
    LOG_EXIT(Common::Logger::Debug);
    return module;
}

std::weak_ptr<Common::IModule> ModuleValidator::GetValidModule(std::int32_t productCode) {
    LOG_ENTER(Common::Logger::Detail);
    std::weak_ptr<Common::IModule> module;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        if (IsConfiguredLocked(productCode)) module = _moduleManager->GetModule(productCode);
    }
    LOG_EXIT(Common::Logger::Detail);
    return module;
}

std::vector<std::weak_ptr<Common::IModule>> ModuleValidator::GetValidModules() {
    LOG_ENTER(Common::Logger::Detail);
    // The product codes are asked of the modules themselves, outside the lock: that is a call
    // into a module library.
    struct Candidate {
        std::weak_ptr<Common::IModule> module;
        std::int32_t productCode = 0;
        bool alive = false;
    };
    std::vector<Candidate> candidates;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        for (auto& module : _moduleManager->GetModules()) candidates.push_back({std::move(module)});
    }
    for (Candidate& candidate : candidates) {
        // The strong pointer keeps the module alive during the call. A module already gone leaves
        // alive false, so its default code 0 is never looked up.
        if (const auto module = candidate.module.lock()) {
            candidate.productCode = static_cast<std::int32_t>(module->GetProductCode());
            candidate.alive = true;
        }
    }
    std::vector<std::weak_ptr<Common::IModule>> valid;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        for (Candidate& candidate : candidates) {
            // The configuration may have changed while the lock was free, so the answer follows
            // the list as it stands now. The manager's ascending order carries over because
            // candidates are left out but never rearranged.
            if (candidate.alive && IsConfiguredLocked(candidate.productCode)) valid.push_back(std::move(candidate.module));
        }
    }
    LOG_EXIT(Common::Logger::Detail);
    return valid;
}

void ModuleValidator::SetConfiguredModules(const std::vector<std::uint32_t>& configuredModules) {
    std::lock_guard<std::mutex> guard(_mutex);
    _configuredModules = configuredModules;
    // Codes that the new list leaves out may warn once more; otherwise an earlier warning would
    // keep them silent.
    _reportedModules.clear();
}

}  // namespace Orvena::CORE
