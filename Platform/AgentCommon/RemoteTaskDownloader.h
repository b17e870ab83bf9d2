#pragma once
// Fetches the tasks the server holds for this agent (its pending tasks) and turns each into a
// one-shot schedule of the action that runs it. The question goes to the communication node as
// process message 32027; the answer's text is a JSON array of task messages in the form the push
// channels deliver ({"type": 32027, "value": <product>, "data": {<task>}}).
#include <memory>
#include <string>
#include <vector>

#include "Base/Common/ActionSystem/ActionParameters.h"
#include "Base/Common/ActionSystem/ModuleAction.h"
#include "Base/Common/Modules/ProductCodes.h"
#include "Platform/AgentCommon/ActionPerformerBase.h"

namespace Orvena::Common {

class ICommunicationSystem;

class RemoteTaskDownloader {
public:
    // The process message that asks for the pending tasks.
    static constexpr std::uint32_t kPendingTasksAction = 32027;

    // `actionGetter` gives the action of a task's code; `parameters` (may be null) are added to
    // every task's own parameters, which win on a shared name.
    RemoteTaskDownloader(std::shared_ptr<ICommunicationSystem> communicationSystem, ProductCodes productCode,
                         ActionGetter actionGetter, std::string guid, const ActionParameters* parameters);
    RemoteTaskDownloader(const RemoteTaskDownloader&);
    // Module libraries copy and destroy downloaders: both live in the agent executable.
    RemoteTaskDownloader& operator=(const RemoteTaskDownloader&);
    virtual ~RemoteTaskDownloader();

    // One schedule per readable task of the answer, in its order: next execution the task's start
    // time, or now when it has none; expiration its minutes x 60 s (0 never expires); run once.
    // An entry that is no product task is skipped and logged; an unanswered or refused question
    // gives none.
    std::vector<Schedule> GetSchedules();

private:
    std::shared_ptr<ICommunicationSystem> _communicationSystem;
    ProductCodes _productCode;
    ActionGetter _actionGetter;
    std::string _guid;
    ActionParameters _parameters;
};

}  // namespace Orvena::Common
