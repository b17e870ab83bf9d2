/*
 * Converts text to property trees and trees to and from nlohmann JSON, and reads a hub request
 * into a record and writes the reply around it. Incoming text passes the bound check, then the
 * UTF-8 check, and only then the parser, so a refused text never becomes a tree. The request side
 * works on already parsed JSON: small helpers read and write the connection fields, and the reply
 * is rebuilt from the record that was read. No state is kept between calls.
 */
#include "Platform/AgentCommon/MessageSerializer.h"

#include <sstream>
#include <stdexcept>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include "Platform/AgentCommon/JsonDepth.h"
#include "Platform/AgentCommon/WxTextConversions.h"

namespace Orvena::Common::IO {

using boost::property_tree::ptree;

ptree MessageSerializer::JsonStrToPtree(std::string_view text, const JsonBound& bound) {
    // Refused as a parse error, so callers that tell malformed JSON apart see it as one.
    try {
        CheckJsonBound(text, bound);
    } catch (const std::runtime_error& refusal) {
        throw boost::property_tree::json_parser_error(refusal.what(), "", 0);
    }
    // JSON is UTF-8. The parser checks only the shape of each sequence, and lets overlong forms,
    // encoded surrogates and code points past U+10FFFF through into the tree, where they would
    // reach an action changed: the whole text is refused, saying where, before it is parsed.
    if (const auto why = Utf8Refusal(text)) {
        throw boost::property_tree::json_parser_error("the text is not UTF-8: " + *why, "", 0);
    }
    // The copy the stream reads is made only of a text within its bound.
    std::istringstream stream{std::string(text)};
    ptree tree;
    boost::property_tree::read_json(stream, tree);
    return tree;
}

// Recurses from the node down. Leaves stay text, so a tree read from {"a":[1,true]} comes back as
// {"a":["1","true"]}. A node without children gives its text, which means that an empty array or
// object, once in a tree, returns as "".
nlohmann::json MessageSerializer::PtreetoNlohmannJson(const ptree& tree) {
    if (tree.empty()) return tree.data();
    bool array = true;
    // One named child is enough to make the node an object.
    for (const auto& [key, child] : tree) array = array && key.empty();
    nlohmann::json value = array ? nlohmann::json::array() : nlohmann::json::object();
    for (const auto& [key, child] : tree) {
        // With a repeated key the last child wins, since an object holds each key once; the tree
        // itself may hold several.
        if (array) value.push_back(PtreetoNlohmannJson(child));
        else value[key] = PtreetoNlohmannJson(child);
    }
    return value;
}

// Takes ordered_json because the plain json type sorts its members, which would lose the document
// order. An empty object or array adds no children and gives the same empty node as an empty
// string.
ptree MessageSerializer::NlohmannJsonToPtree(const nlohmann::ordered_json& value) {
    ptree tree;
    switch (value.type()) {
        case nlohmann::json::value_t::object:
            for (auto member = value.begin(); member != value.end(); ++member)
                tree.push_back({member.key(), NlohmannJsonToPtree(member.value())});
            break;
        case nlohmann::json::value_t::array:
            for (const auto& child : value) tree.push_back({"", NlohmannJsonToPtree(child)});
            break;
        case nlohmann::json::value_t::string:
            // The raw string is taken here; dump() would add quotes and escapes to it.
            tree.data() = value.get_ref<const std::string&>();
            break;
        default:
            // Booleans, null and numbers as the JSON text writes them.
            tree.data() = value.dump();
            break;
    }
    return tree;
}

namespace {

// A missing field and a null both read as empty text; a value of another type throws, so a number
// is never silently taken as text.
std::string Text(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return {};
    if (!found->is_string()) throw std::invalid_argument(std::string("request field \"") + key + "\" is not a text");
    return found->get<std::string>();
}

ConnectionInfo ReadConnection(const nlohmann::json& object, const char* key) {
    ConnectionInfo connection;
    const auto found = object.find(key);
    // Without an object under the key the connection keeps its defaults; inside an object, a field
    // of the wrong type still throws through Text.
    if (found == object.end() || !found->is_object()) return connection;
    connection.text1 = Text(*found, "connectionId");
    connection.text2 = Text(*found, "userId");
    connection.text3 = Text(*found, "userName");
    return connection;
}

nlohmann::json WriteConnection(const ConnectionInfo& connection) {
    return {{"connectionId", connection.text1}, {"userId", connection.text2}, {"userName", connection.text3}};
}

}  // namespace

}  // namespace Orvena::Common::IO

namespace Orvena::Common::IO {

RequestInfo RequestInfo::DeserializeRequest(const nlohmann::json& argument) {
    // find() on a non-object simply finds nothing, so without this check an array or a string
    // would pass as an empty request.
    if (!argument.is_object()) throw std::invalid_argument("the request is not an object");
    RequestInfo request;
    request.request = Text(argument, "request");
    request.connection1 = ReadConnection(argument, "sender");
    request.connection2 = ReadConnection(argument, "receiver");
    // An absent kind leaves the record's default. Unlike the text fields, a null is refused here,
    // as it is not an integer.
    if (const auto kind = argument.find("requestKind"); kind != argument.end()) {
        if (!kind->is_number_integer()) throw std::invalid_argument("request field \"requestKind\" is not an integer");
        request.requestKind = kind->get<std::int32_t>();
    }
    return request;
}

nlohmann::json ResponseInfo::WriteResponseJson(const std::string& data, const RequestInfo& request,
                                               const ChunkInfo& chunk, bool tooLong) {
    // Built from the record, so members of the incoming request that DeserializeRequest does not
    // read are not sent back.
    const nlohmann::json requestJson{{"request", request.request},
                                     {"requestKind", request.requestKind},
                                     {"sender", WriteConnection(request.connection1)},
                                     {"receiver", WriteConnection(request.connection2)}};
    const nlohmann::json chunkJson{{"part", chunk.part},
                                   {"parts", chunk.parts},
                                   {"requestKind", chunk.requestKind},
                                   {"actionCode", chunk.actionCode}};
    // The nested braces give array() a single element made of four key-value pairs, which becomes
    // an object: "arguments" is a list of exactly one object. The record separator is not part of
    // this value.
    return {{"type", 1},
            {"target", "SendMessageWeb"},
            {"arguments", nlohmann::json::array({{{"data", data}, {"request", requestJson}, {"chunk", chunkJson}, {"tooLong", tooLong}}})}};
}

}  // namespace Orvena::Common::IO
