#include "Platform/AgentCommon/TaskResponseInfo.h"

#include <nlohmann/json.hpp>

namespace Orvena::Common {

std::string TaskResponseInfo::ToJson() const {
    nlohmann::ordered_json json;
    json["requestId"] = requestId;
    json["productCode"] = productCode;
    json["status"] = static_cast<std::int32_t>(status);
    if (message) json["message"] = *message;
    // Invalid UTF-8 in a handler's text is replaced, not thrown at the caller.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace Orvena::Common
