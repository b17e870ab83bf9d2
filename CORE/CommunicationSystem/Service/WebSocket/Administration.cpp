/*
 * Ties the shared task executor to the WebSocket policy: the agent GUID is read once at
 * construction, and each response the executor fills is handed back as a property tree.
 */
#include "CORE/CommunicationSystem/Service/WebSocket/Administration.h"

#include <boost/property_tree/ptree.hpp>

namespace Orvena::CORE {

// `identificationSystem` is copied into the member, not moved, since ReadAgentGuid reads the
// parameter afterwards; a moved-from pointer would throw std::bad_weak_ptr.
Administration::Administration(std::weak_ptr<Common::IActionSystem> actionSystem,
                               std::weak_ptr<IModuleValidator> moduleValidator, std::weak_ptr<Common::IModule> coreModule,
                               std::weak_ptr<Common::IIdentificationSystem> identificationSystem)
    : _identificationSystem(identificationSystem),
      _executor(kWebSocketExecutorPolicy, std::move(actionSystem), std::move(moduleValidator), std::move(coreModule),
                ReadAgentGuid(identificationSystem)) {}

boost::property_tree::ptree Administration::PerformTask(const Common::TaskRequest* task, Common::TaskResponse& response,
                                                        const std::function<void()>& announce) const {
    _executor.PerformTask(task, response, announce);
    return static_cast<boost::property_tree::ptree>(response);
}

}  // namespace Orvena::CORE
