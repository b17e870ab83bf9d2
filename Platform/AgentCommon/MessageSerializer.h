#pragma once
// The JSON of the WebSocket channel: conversions between property trees and JSON, and the reply
// message that carries one part of an answer back to the hub.
//
// A request (the first argument of an "OnMessage" invocation):
//   {"request": "<task JSON text>", "requestKind": 0,
//    "sender": {"connectionId": "", "userId": "", "userName": ""},
//    "receiver": {"connectionId": "", "userId": "", "userName": ""}}
// A reply: {"type": 1, "target": "SendMessageWeb", "arguments": [
//    {"data": "<Base64 part>", "request": <the request, as read>,
//     "chunk": {"part": 1, "parts": 1, "requestKind": 0, "actionCode": ""}, "tooLong": false}]}
#include <string>
#include <string_view>

#include <boost/property_tree/ptree_fwd.hpp>
#include <nlohmann/json_fwd.hpp>

#include "Base/Common/Communication/CommunicationRecords.h"
#include "Platform/AgentCommon/JsonDepth.h"

namespace Orvena::Common::IO {

class MessageSerializer {
public:
    // Throws boost::property_tree::json_parser_error when the text is not JSON, nests deeper
    // than the JSON depth limit or passes the bound of its source (JsonDepth.h, JsonLimits.h),
    // or is not UTF-8 (saying which byte, where).
    static boost::property_tree::ptree JsonStrToPtree(std::string_view text, const JsonBound& bound);
    // A node with children whose keys are all empty becomes an array, one with children an
    // object, a leaf its text.
    static nlohmann::json PtreetoNlohmannJson(const boost::property_tree::ptree& tree);
    // The tree the property-tree JSON reader makes of the same text: members in document order,
    // array elements under empty keys, every value as text ("true", "null", a number's digits).
    static boost::property_tree::ptree NlohmannJsonToPtree(const nlohmann::ordered_json& value);
};

struct ResponseInfo {
    static nlohmann::json WriteResponseJson(const std::string& data, const RequestInfo& request, const ChunkInfo& chunk,
                                            bool tooLong);
};

// The hub protocol's framing: every message ends with this character.
constexpr char kRecordSeparator = '\x1e';

}  // namespace Orvena::Common::IO
