#pragma once
// The result of one action run.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional/optional.hpp>

#include "Base/Common/ActionSystem/ActionParameters.h"

namespace Orvena::Common {

struct ActionResponse {
    using Row = std::vector<ActionParameterValue>;

    // The id of the action that ran; waiters find their response by it.
    std::uint32_t actionId = 0;
    // A handler appends its values to the last row, creating the first row when there is none.
    std::vector<Row> results;
    // Set when the first row holds column names; carried for the module libraries.
    std::uint8_t hasColumnNames = 0;
    // When present, a task answered with this response fails with this text.
    boost::optional<std::string> message;
    std::int64_t value = 0;
    // Set when the action's function ran.
    bool executed = false;

    ActionResponse();
    ActionResponse(const ActionResponse&);
    virtual ~ActionResponse();
    ActionResponse& operator=(const ActionResponse&);
    bool operator==(const ActionResponse&) const;
};

}  // namespace Orvena::Common
