#pragma once
// Runs one task received over the WebSocket channel and gives the answer as a property tree.
// The steps are those of the local REST task service, with this channel's differences (runtime
// check, unsigned request id, its log texts).
#include <memory>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>

#include "CORE/CommunicationSystem/Service/TaskExecutor.h"

namespace Orvena::CORE {

class Administration {
public:
    // Reads the agent GUID; an expired identification system throws std::bad_weak_ptr.
    Administration(std::weak_ptr<Common::IActionSystem> actionSystem, std::weak_ptr<IModuleValidator> moduleValidator,
                   std::weak_ptr<Common::IModule> coreModule,
                   std::weak_ptr<Common::IIdentificationSystem> identificationSystem);

    // `task` null: no task (nothing but the log line is done). `announce`: as the executor's.
    boost::property_tree::ptree PerformTask(const Common::TaskRequest* task, Common::TaskResponse& response,
                                            const std::function<void()>& announce = {}) const;

    const TaskExecutor& Executor() const { return _executor; }

private:
    std::weak_ptr<Common::IIdentificationSystem> _identificationSystem;
    TaskExecutor _executor;
};

}  // namespace Orvena::CORE
