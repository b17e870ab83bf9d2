#pragma once
// Stand-ins of the agent's parts around its action classes, for tests and test programs: a core
// module made of a handler table, and an agent identity that never changes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/Common/Identification/IIdentificationSystem.h"
#include "Base/Common/Modules/IModule.h"
#include "Base/Common/Modules/ModuleDependencies.h"
#include "Platform/AgentCommon/ActionPerformerBase.h"

namespace Orvena::CORE::Testing {

// The core module of a test: its table holds what the test's action classes enter.
class TableModule : public Common::IModule, public Common::ActionPerformerBase {
public:
    explicit TableModule(std::weak_ptr<Common::ModuleDependencies> dependencies)
        : ActionPerformerBase(ProductCodes::Core, nullptr, std::move(dependencies)) {}
    ~TableModule() noexcept override = default;
    Common::ModuleAction GetAction(std::uint32_t actionCode, const Common::ActionParameters& parameters) override {
        return ActionPerformerBase::GetAction(actionCode, parameters, actions);
    }
    std::vector<std::string> GetOutputExtensionFiles() override { return {}; }
    ProductCodes GetProductCode() override { return ProductCodes::Core; }

    Common::ActionHandlers actions;
};

// An agent identity that never changes.
class FixedIdentity : public Common::IIdentificationSystem {
public:
    std::string GetHwHash() override { return "hw-hash"; }
    Common::FirstInventoryInfo GetFirstInventory() override { return {}; }
    std::shared_ptr<Common::SmBios> GetSmBios() override { return nullptr; }
    std::string GetGuid() override { return "agent-guid"; }
    std::optional<std::string> GetGuidWithoutWaiting() override { return GetGuid(); }
    std::string GetToken() override { return "token"; }
    bool GetRegisterStatus() override { return true; }
    std::optional<std::chrono::system_clock::time_point> GetLastRegisterTime() override { return std::nullopt; }
};

}  // namespace Orvena::CORE::Testing
