/*
 * Holds the out-of-line constructors and destructors of the two queues; the action queue empties
 * itself on destruction to log what is left.
 */
#include "CORE/ActionSystem/Queue/ActionsQueue.h"

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"

namespace Orvena::CORE {

ActionsQueue::ActionsQueue() = default;

ActionsQueue::~ActionsQueue() {
    try {
        Common::ModuleAction action{Common::ActionParameters()};
        // The zero timeout makes TryPop return false at once on an empty queue, which ends the
        // loop.
        while (_queue.TryPop(action, 0)) {
            LOG_WRN(boost::format("Action system stopping: queued action dropped, ActionCode %1% ActionId %2%") %
                    action.actionCode % action.actionId);
        }
    } catch (...) {
        // A destructor never throws; the elements go with the queue anyway.
    }
}

ActionsResponseQueue::ActionsResponseQueue() = default;

ActionsResponseQueue::~ActionsResponseQueue() = default;

}  // namespace Orvena::CORE
