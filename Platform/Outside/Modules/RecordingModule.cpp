// A module library that records what the agent asks of it, for tests of the agent's action
// classes. Built once per product code (see CMakeLists.txt). Configured and logged as every
// outside fake is:
//   <root>/outside/<file name>.json         {"codes": [1001, 1069]}: the action codes it answers
//                                           (any other code has no function); "extensions":
//                                           the outbox file extensions it declares (none);
//                                           "userMessages": {"<code>": [{"productCode": 0,
//                                           "actionCode": 32017, "name": "", "payload": ""}]}:
//                                           what a run of that code sends to every user-session
//                                           process, as a module asks the user for a consent
//   <root>/outside/<file name>.calls.jsonl  one line per run of an action:
//       {"product": 1, "code": 1001, "parameters": {"<name>": {"type": <tag>, "value": <value>}}}
// The value is the parameter's: numbers as numbers, texts (wide ones as UTF-8), a time point as
// its 100-ns tick count, a configuration record as null. A run whose parameters carry
// "ParameterRequestId" reports the task's status 2 (completed) to the server, as a module's
// handler does when it finishes a server task.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base/Common/Communication/IPCMessage.h"
#include "Base/Common/GlobalConstants.h"
#include "Base/Common/Modules/IModule.h"
#include "Base/Common/Modules/ModuleDependencies.h"
#include "Platform/AgentCommon/ActionPerformerBase.h"
#include "Platform/Outside/FakeSupport/OutsideFake.h"

using namespace Orvena::Common;

namespace {

constexpr std::int32_t kProductCode = ORV_RECORDING_PRODUCT_CODE;

nlohmann::json ValueOf(const ActionParameterValue& value) {
    switch (value.which()) {
        case ActionSystemTypes::TYPE_bool: return boost::get<bool>(value);
        case ActionSystemTypes::TYPE_uint32: return boost::get<std::uint32_t>(value);
        case ActionSystemTypes::TYPE_uint64: return boost::get<std::uint64_t>(value);
        case ActionSystemTypes::TYPE_int32: return boost::get<std::int32_t>(value);
        case ActionSystemTypes::TYPE_int64: return boost::get<std::int64_t>(value);
        case ActionSystemTypes::TYPE_float: return boost::get<float>(value);
        case ActionSystemTypes::TYPE_double: return boost::get<double>(value);
        case ActionSystemTypes::TYPE_wxString: return std::string(boost::get<wxString>(value).utf8_str());
        case ActionSystemTypes::TYPE_string: return boost::get<std::string>(value);
        case ActionSystemTypes::TYPE_chrono_type_point: return boost::get<TimePoint>(value).time_since_epoch().count();
        default: return nullptr;
    }
}

void Record(std::uint32_t actionCode, const ActionParameters& parameters) {
    nlohmann::json line = {{"product", kProductCode}, {"code", actionCode}, {"parameters", nlohmann::json::object()}};
    for (const auto& [name, value] : parameters) {
        line["parameters"][name] = {{"type", value.which()}, {"value", ValueOf(value)}};
    }
    Orvena::Outside::COutsideFake(ORV_RECORDING_FILE).LogCall(line);
}

// The messages the configuration has a run of `actionCode` send to the user sessions; an entry
// that is not a message is left out.
std::vector<IPCMessage> UserMessagesOf(const nlohmann::json& configuration, std::uint32_t actionCode) {
    std::vector<IPCMessage> messages;
    const nlohmann::json all = configuration.value("userMessages", nlohmann::json::object());
    const auto entries = all.is_object() ? all.find(std::to_string(actionCode)) : all.end();
    if (entries == all.end() || !entries->is_array()) return messages;
    for (const auto& entry : *entries) {
        if (!entry.is_object()) continue;
        messages.emplace_back(entry.value("productCode", 0), entry.value("actionCode", 0),
                              entry.value("name", std::string()), entry.value("payload", std::string()));
    }
    return messages;
}

class RecordingModule final : public IModule {
public:
    explicit RecordingModule(std::weak_ptr<ModuleDependencies> dependencies)
        : _dependencies(std::move(dependencies)), _fake(ORV_RECORDING_FILE) {}

    ModuleAction GetAction(std::uint32_t actionCode, const ActionParameters& parameters) override {
        ModuleAction action(parameters);
        action.actionCode = actionCode;
        const nlohmann::json configuration = _fake.Configuration();
        const nlohmann::json codes = configuration.value("codes", nlohmann::json::array());
        for (const auto& code : codes) {
            if (!code.is_number_unsigned() || code.get<std::uint64_t>() != actionCode) continue;
            // The action may run after the module is gone (a stored schedule): it holds nothing
            // of the module.
            action.function = [dependencies = _dependencies, actionCode, parameters,
                               userMessages = UserMessagesOf(configuration, actionCode)] {
                Record(actionCode, parameters);
                if (!userMessages.empty()) {
                    ActionPerformerBase sender(static_cast<ProductCodes>(kProductCode), nullptr, dependencies);
                    for (const IPCMessage& message : userMessages) sender.BroadcastIpc(message);
                }
                if (parameters.Exist(ParameterRequestId)) {
                    ActionPerformerBase reporter(static_cast<ProductCodes>(kProductCode), nullptr, dependencies);
                    reporter.SendTaskStatusMessage(parameters, TaskResponseInfo::Completed, nullptr);
                }
                ActionResponse response;
                response.value = kProductCode;
                return response;
            };
        }
        return action;
    }

    std::vector<std::string> GetOutputExtensionFiles() override {
        return _fake.Configuration().value("extensions", std::vector<std::string>());
    }
    ProductCodes GetProductCode() override { return static_cast<ProductCodes>(kProductCode); }

private:
    std::weak_ptr<ModuleDependencies> _dependencies;
    Orvena::Outside::COutsideFake _fake;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) IModule* GetAgentModuleObject(
    std::weak_ptr<ModuleDependencies> dependencies) {
    return new RecordingModule(std::move(dependencies));
}
