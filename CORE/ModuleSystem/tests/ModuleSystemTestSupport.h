#pragma once
// What the module-system tests share: a captured log, an installation folder to put sample
// module libraries in, and in-process modules and managers.
#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Base/Common/LogMessage.h"
#include "Base/Common/Modules/IModule.h"
#include "CORE/ModuleSystem/Private/IModuleManager.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/LogThrottle.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::CORE::Testing {

// The process's logger, fresh, writing every level into the log folder of the current root.
class CapturedLog {
public:
    CapturedLog() : _logger(Common::Logger::ResetInstance()) {
        // A fresh log shows the first line of each throttled cause, whatever an earlier test logged.
        Common::LogThrottle::Shared().Reset();
        _logger->SetLogNameAndLevel();
        _logger->SetLogLevel(Common::Logger::System);
    }
    ~CapturedLog() { Common::Logger::ResetInstance(); }

    std::string Text() const { return Orvena::Testing::ReadFile(_logger->LogFilePath()); }

    std::size_t Count(const std::string& text) const {
        const std::string log = Text();
        std::size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
        return count;
    }
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
    // Where `text` first appears; npos when it does not.
    std::size_t Position(const std::string& text) const { return Text().find(text); }

    // The log lines that hold `text`.
    std::vector<std::string> Lines(const std::string& text) const {
        std::vector<std::string> lines;
        const std::string log = Text();
        std::size_t start = 0;
        while (start < log.size()) {
            std::size_t end = log.find('\n', start);
            if (end == std::string::npos) end = log.size();
            const std::string line = log.substr(start, end - start);
            if (line.find(text) != std::string::npos) lines.push_back(line);
            start = end + 1;
        }
        return lines;
    }

private:
    Common::Logger* _logger;
};

inline std::filesystem::path InstallationFolder() {
    return Common::Paths(Common::Paths::Configuration, true).ExecutablePath();
}

#ifdef ORV_SAMPLE_MODULES_DIR
// Copies a sample module library into the installation folder under `name`, with `mode`.
inline std::filesystem::path InstallModule(const std::string& sample, const std::string& name = {},
                                           mode_t mode = 0755) {
    const std::filesystem::path target = InstallationFolder() / (name.empty() ? sample : name);
    std::filesystem::copy_file(std::filesystem::path(ORV_SAMPLE_MODULES_DIR) / sample, target,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(target.c_str(), mode);
    return target;
}
#endif

// A module of the test itself.
class FakeModule : public Common::IModule {
public:
    explicit FakeModule(std::int32_t productCode) : _productCode(productCode) {}
    Common::ModuleAction GetAction(std::uint32_t actionCode, const Common::ActionParameters& parameters) override {
        Common::ModuleAction action(parameters);
        action.actionCode = actionCode;
        const auto owned = _actions.find(actionCode);
        if (owned != _actions.end()) action.function = owned->second;
        return action;
    }
    std::vector<std::string> GetOutputExtensionFiles() override { return {}; }
    ProductCodes GetProductCode() override { return static_cast<ProductCodes>(_productCode); }

    // The module answers `actionCode` with a response whose value is its product code.
    void Own(std::uint32_t actionCode) {
        const std::int32_t productCode = _productCode;
        _actions[actionCode] = [productCode] {
            Common::ActionResponse response;
            response.value = productCode;
            return response;
        };
    }

private:
    std::int32_t _productCode;
    std::map<std::uint32_t, Common::ActionFunction> _actions;
};

// A gate a test opens to let a blocked release finish.
class Gate {
public:
    void Open() {
        {
            std::lock_guard<std::mutex> guard(_mutex);
            _open = true;
        }
        _changed.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait(lock, [&] { return _open; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _open = false;
};

// A manager over modules of the test. `releaseGate`, when given, holds its destructor until
// the test opens it. `expired` lists modules whose references have gone.
class FakeModuleManager : public IModuleManager {
public:
    explicit FakeModuleManager(std::vector<std::shared_ptr<Common::IModule>> modules,
                               std::shared_ptr<Gate> releaseGate = nullptr)
        : _releaseGate(std::move(releaseGate)) {
        for (auto& module : modules) {
            const auto productCode = static_cast<std::int32_t>(module->GetProductCode());
            _modules.emplace(productCode, std::move(module));
        }
    }
    ~FakeModuleManager() override {
        LOG_INF("fake manager released");
        if (_releaseGate) _releaseGate->Wait();
    }

    std::vector<std::int32_t> GetModuleCodes() override {
        std::vector<std::int32_t> codes;
        for (const auto& entry : _modules) codes.push_back(entry.first);
        return codes;
    }
    std::weak_ptr<Common::IModule> GetModule(std::int32_t productCode) override {
        const auto entry = _modules.find(productCode);
        return entry == _modules.end() ? std::weak_ptr<Common::IModule>() : entry->second;
    }
    std::vector<std::weak_ptr<Common::IModule>> GetModules() override {
        std::vector<std::weak_ptr<Common::IModule>> modules(_expired.begin(), _expired.end());
        for (const auto& entry : _modules) modules.emplace_back(entry.second);
        return modules;
    }

    // A reference in GetModules whose module has gone.
    void AddExpired(std::weak_ptr<Common::IModule> module) { _expired.push_back(std::move(module)); }

private:
    std::map<std::int32_t, std::shared_ptr<Common::IModule>> _modules;
    std::vector<std::weak_ptr<Common::IModule>> _expired;
    std::shared_ptr<Gate> _releaseGate;
};

}  // namespace Orvena::CORE::Testing
