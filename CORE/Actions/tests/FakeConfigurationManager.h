#pragma once
// A configuration manager held in memory for tests of the action classes: a main configuration
// text of the test's choice, a configuration record, and a hook that runs while the main
// configuration is read (to hold a launch in the middle).
#include <functional>
#include <mutex>
#include <string>

#include "CORE/Business/IConfigurationManager.h"

namespace Orvena::CORE::Testing {

class FakeConfigurationManager : public IConfigurationManager {
public:
    explicit FakeConfigurationManager(std::string mainConfiguration = "{}",
                                      Common::AgentConfigurationInfo configuration = {})
        : _mainConfiguration(std::move(mainConfiguration)) {
        _agentConfiguration = std::move(configuration);
    }

    bool SetLastModificationDate(Common::TimePoint) override { return false; }
    bool SetProfileIdBeforeUpdateByConsole(std::int64_t) override { return false; }
    bool UpdateProfileIdForInventory(std::int64_t) override { return false; }
    bool Update(const std::string&) override { return false; }
    std::optional<Common::TimePoint> GetLastModificationDate() const override { return std::nullopt; }
    std::string GetMainConfiguration() const override {
        std::function<void()> hook;
        {
            std::lock_guard guard(_hookMutex);
            hook = _onRead;
        }
        if (hook) hook();
        return _mainConfiguration;
    }
    std::unique_ptr<std::int64_t> GetProfileIdBeforeUpdateByConsole() const override { return nullptr; }
    bool DeleteProfileIdBeforeUpdateByConsole() override { return false; }

    void OnMainConfigurationRead(std::function<void()> hook) {
        std::lock_guard guard(_hookMutex);
        _onRead = std::move(hook);
    }

private:
    std::string _mainConfiguration;
    mutable std::mutex _hookMutex;
    std::function<void()> _onRead;
};

}  // namespace Orvena::CORE::Testing
