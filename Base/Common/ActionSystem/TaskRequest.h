#pragma once
// A task the server pushes (MQTT, Azure IoT Hub) or posts to the local task service.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

#include <boost/optional/optional.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include "Base/Common/Modules/ProductCodes.h"
#include "Base/Common/TimePoint.h"

namespace Orvena::Common {

struct TaskRequest {
    struct TaskScheduleType {
        // When the task is to run; absent runs it at once.
        boost::optional<TimePoint> startTime;
        // Minutes.
        std::int32_t period = 0;
        bool operator==(const TaskScheduleType&) const = default;
    };

    std::uint32_t requestId = 0;          // becomes "ParameterRequestId"
    ProductCodes productCode = ProductCodes::Core;  // "ParameterProductCode"
    std::uint32_t actionCode = 0;
    boost::optional<TimePoint> creationDate;  // "ParameterTaskCreationDate"
    boost::optional<TimePoint> timeStamp;     // "ParameterTaskTimeStamp"
    std::string taskName;                     // "ParameterTaskName"
    // Each entry becomes a wide-text parameter of that name.
    std::map<std::string, std::string> parameters;
    TaskScheduleType schedule;

    TaskRequest();
    // Reads the task from the "data" child of a task message. Throws std::invalid_argument
    // when the tree holds no task or a field that does not read as its type.
    explicit TaskRequest(const boost::property_tree::ptree& message);
    TaskRequest(const TaskRequest&);
    virtual ~TaskRequest();
    TaskRequest& operator=(const TaskRequest&);
    bool operator==(const TaskRequest&) const;

    // The task's own tree (what goes under "data" of a task message).
    explicit operator boost::property_tree::ptree() const;
};

// The task's tree as compact JSON.
std::ostream& operator<<(std::ostream& stream, const TaskRequest& task);

// Times in task messages: UTC, "2024-05-01T10:00:00Z", optionally with up to seven
// fractional digits of the second. FormatTaskTime writes all seven.
std::string FormatTaskTime(TimePoint time);
boost::optional<TimePoint> ParseTaskTime(const std::string& text);

}  // namespace Orvena::Common
