#pragma once
// What the agent tells the server about a task it was given: the status of one run, sent as a
// process message through the persistent output queue.
#include <cstdint>
#include <optional>
#include <string>

namespace Orvena::Common {

struct TaskResponseInfo {
    // Values the server knows; never renumbered.
    enum ResponseStatusTypes : std::int32_t {
        Completed = 2,   // the task ran to its end
        InProgress = 7,  // the task started (or waits for a retry)
        Failed = 8,      // the task could not be done; the message says why
    };

    // The process message a status travels in carries this action code: the code of the task
    // notification it answers. Its product code is the task's.
    static constexpr std::int32_t kStatusActionCode = 32027;

    std::uint32_t requestId = 0;
    std::int32_t productCode = 0;
    ResponseStatusTypes status = Completed;
    std::optional<std::string> message;

    // The message text of the status: compact JSON {"requestId", "productCode", "status"} and
    // "message" when there is one.
    std::string ToJson() const;
};

}  // namespace Orvena::Common
