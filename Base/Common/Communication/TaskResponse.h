#pragma once
// The answer to one task run through the local task service or the WebSocket channel.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional/optional.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

namespace Orvena::Common {

struct TaskResponse {
    // What became of the task.
    enum Status : std::int32_t {
        Ran = 2,             // the action ran; its response carried no text
        InProgress = 7,      // the task was accepted and runs; its result is not awaited
        Failed = 8,          // the action ran and answered with a text, or could not be run
        Refused = 9,         // a scheduled task, or a tree that is no task
        NotSupported = 10,   // no valid module owns the product code
    };

    std::int32_t taskId = 0;
    std::int32_t productCode = 100;
    boost::optional<std::string> message;
    std::string agentGuid;
    boost::optional<std::vector<std::string>> names;
    // Every answered path sets it; 0 marks one that did not.
    std::int32_t status = 0;
    // Each cell is the Base64 form of a UTF-8 text.
    boost::optional<std::vector<std::vector<std::string>>> values;

    TaskResponse();
    TaskResponse(const TaskResponse&);
    TaskResponse(TaskResponse&&);
    ~TaskResponse();
    TaskResponse& operator=(const TaskResponse&);
    TaskResponse& operator=(TaskResponse&&);

    // Absent members are left out of the tree; lists are arrays.
    explicit operator boost::property_tree::ptree() const;
};

}  // namespace Orvena::Common
