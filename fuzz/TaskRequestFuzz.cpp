// Tasks as the server pushes them: JSON whose "data" holds the task, read by the agent's shared
// reader (which refuses a nesting too deep for the parser). Reading must end in a task or in
// std::invalid_argument (or the JSON reader's error); a task that reads must read again,
// equal, from its own tree. The text forms of action parameters and task times get the same
// bytes: the first byte picks the parameter's type tag.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "Base/Common/ActionSystem/ActionParameters.h"
#include "Base/Common/ActionSystem/TaskRequest.h"
#include "Platform/AgentCommon/JsonLimits.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/MessageSerializer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        Orvena::Common::Logger::SetTraceSink([](std::string_view) {});
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);

    boost::property_tree::ptree message;
    bool parsed = false;
    try {
        message = Orvena::Common::IO::MessageSerializer::JsonStrToPtree(text, Orvena::Common::JsonLimits::kTask);
        parsed = true;
    } catch (const boost::property_tree::ptree_error&) {
    }
    if (parsed) {
        try {
            const Orvena::Common::TaskRequest task(message);
            boost::property_tree::ptree again;
            again.add_child("data", static_cast<boost::property_tree::ptree>(task));
            if (!(Orvena::Common::TaskRequest(again) == task)) std::abort();
            std::ostringstream json;
            json << task;
        } catch (const std::invalid_argument&) {
        }
    }

    if (size > 0) {
        Orvena::Common::ActionParameters parameters;
        const auto tag = static_cast<Orvena::Common::ActionSystemTypes::VariantPropertyEnum>(data[0] % 11);
        parameters.SetFromStrString("fuzz", tag, text.substr(1));
    }
    (void)Orvena::Common::ParseTaskTime(text);
    return 0;
}
