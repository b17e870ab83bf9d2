/*
 * Builds the property tree of a task's answer, nesting the rows of cells as lists within a list,
 * and defines the special members the header declares.
 */
#include "Base/Common/Communication/TaskResponse.h"

#include <boost/property_tree/ptree.hpp>

namespace Orvena::Common {

using boost::property_tree::ptree;

TaskResponse::TaskResponse() = default;
TaskResponse::TaskResponse(const TaskResponse&) = default;
TaskResponse::TaskResponse(TaskResponse&&) = default;
TaskResponse::~TaskResponse() = default;
TaskResponse& TaskResponse::operator=(const TaskResponse&) = default;
TaskResponse& TaskResponse::operator=(TaskResponse&&) = default;

namespace {

// Boost's JSON writer prints children with empty keys as array elements, so two texts become two
// unnamed nodes. An empty list leaves a node without children, which a ptree cannot tell from an
// empty text.
ptree Array(const std::vector<std::string>& texts) {
    ptree list;
    for (const auto& text : texts) list.push_back({"", ptree(text)});
    return list;
}

}  // namespace

TaskResponse::operator ptree() const {
    ptree tree;
    tree.put("taskId", taskId);
    tree.put("productCode", productCode);
    if (message) tree.put("message", *message);
    tree.put("agentGuid", agentGuid);
    if (names) tree.add_child("names", Array(*names));
    tree.put("status", status);
    if (values) {
        ptree rows;
        for (const auto& row : *values) rows.push_back({"", Array(row)});
        tree.add_child("values", rows);
    }
    return tree;
}

}  // namespace Orvena::Common
