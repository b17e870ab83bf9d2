// A module library as the agent loads them: built against the shared headers alone, with the
// records' members left undefined, so that loading it binds them to the host's exports.
#include <cstdint>

#include "Base/Common/ActionSystem/ModuleAction.h"
#include "Base/Common/Modules/ModuleDependencies.h"
#include "Platform/AgentCommon/FileWatcher.h"
#include "Platform/AgentCommon/Http/HttpConnection.h"

using namespace Orvena::Common;

namespace {

int CheckParameters(const ActionParameters& fromHost) {
    ActionParameters parameters;
    parameters.SetValue("message", wxString(L"Hello"));
    parameters.SetValue("ParameterRequestId", std::uint32_t{7});
    parameters.SetFromStrString("count", ActionSystemTypes::TYPE_int32, " 12 ");
    if (!parameters.Exist("count") || parameters.GetValue<std::int32_t>("count") != 12) return 1;
    if (!(parameters == fromHost)) return 2;
    ActionParameters copy(parameters);
    if (!(copy == parameters)) return 3;
    ActionParameters moved(std::move(copy));
    if (!copy.empty() || !(moved == fromHost)) return 4;
    copy.SetValue("reused", true);
    ActionParameters assigned;
    assigned = copy;
    if (!(assigned == copy) || assigned.size() != 1) return 5;
    assigned = std::move(moved);
    if (!(assigned == fromHost) || !moved.empty()) return 6;
    return 0;
}

int CheckAction(const ActionParameters& fromHost) {
    ModuleAction action(fromHost);
    action.actionCode = 32012;
    action.text = "module";
    if (action.actionId != 0 || action.function) return 10;
    ModuleAction copy(action);
    if (!(copy == action)) return 11;
    copy.function = [] {
        ActionResponse response;
        response.executed = true;
        return response;
    };
    if (!(copy == action)) return 12;
    ModuleAction assigned(ActionParameters{});
    assigned = copy;
    if (!assigned.function || !assigned.function().executed) return 13;
    assigned.text = "other";
    if (assigned == action) return 14;
    return 0;
}

int CheckDependencies(const ModuleDependencies& fromHost) {
    AgentConfigurationInfo configuration(fromHost.configuration);
    if (!(configuration == fromHost.configuration)) return 20;
    configuration.communications.serverAddresses.push_back("https://module");
    if (configuration == fromHost.configuration) return 21;
    ModuleDependencies copy(fromHost);
    if (!(copy.configuration == fromHost.configuration) || copy.mode != fromHost.mode) return 22;
    if (copy.actionSystem.expired() != fromHost.actionSystem.expired()) return 23;
    ModuleDependencies moved(std::move(copy));
    if (!(moved.configuration == fromHost.configuration)) return 24;
    copy = moved;
    copy.configuration = configuration;
    if (!(copy.configuration == configuration)) return 25;
    return 0;
}

}  // namespace

extern "C" {

// 0 when every record behaved, else the number of the first failed check.
__attribute__((visibility("default"))) int RecordsModuleCheck(const ActionParameters* parameters,
                                                              const ModuleDependencies* dependencies) {
    if (int failed = CheckParameters(*parameters)) return failed;
    if (int failed = CheckAction(*parameters)) return failed;
    return CheckDependencies(*dependencies);
}

// An action made in the module and destroyed by the host.
__attribute__((visibility("default"))) ModuleAction* RecordsModuleMakeAction(std::uint32_t actionCode) {
    ActionParameters parameters;
    parameters.SetValue("message", wxString(L"from the module"));
    auto* action = new ModuleAction(parameters);
    action->actionCode = actionCode;
    action->function = [actionCode] {
        ActionResponse response;
        response.results.push_back({ActionParameterValue(actionCode)});
        return response;
    };
    return action;
}

// Copies the host's watcher into `into` through a copy of its own; 0 when both copies held
// every field.
__attribute__((visibility("default"))) int RecordsModuleCopyWatcher(const FileWatcher* from, FileWatcher* into) {
    const FileWatcher copy(*from);
    if (copy.WatchedPath() != from->WatchedPath() || copy.Value3() != from->Value3() || !copy.GetCallback()) return 30;
    *into = copy;
    return into->WatchedPath() == from->WatchedPath() ? 0 : 31;
}

// Takes the host's connection over and lets it go, which closes its socket; 0 when the move
// left the host's object empty.
__attribute__((visibility("default"))) int RecordsModuleMoveConnection(Orvena::Common::IO::HTTP::HttpConnection* connection) {
    Orvena::Common::IO::HTTP::HttpConnection moved(std::move(*connection));
    if (moved.GetState() == nullptr) return 40;
    return connection->GetState() == nullptr ? 0 : 41;
}
}
