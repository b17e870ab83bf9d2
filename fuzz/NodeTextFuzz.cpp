// Texts that reach the agent from a communication node or its settings: node URLs and answer
// bodies on their way to the log. The URL parser and the URL handler must never crash, a valid
// URL's host must be non-empty, and masking must never grow a text beyond its masks nor leave a
// secret value of a simple JSON pair in place. Node answers are read by the shared JSON reader,
// which must end in a tree or its parse error, however deep the text nests, and by the REST
// client's one reading, which also refuses a key given twice; so must a configuration's JSON form.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "Base/Common/Communication/CommunicationRecords.h"
#include "Base/Common/Configuration/AgentConfigurationInfo.h"
#include "CORE/CommunicationSystem/Client/HTTP/UrlHandler.h"
#include "Platform/AgentCommon/BoundedJson.h"
#include "Platform/AgentCommon/JsonLimits.h"
#include "Platform/AgentCommon/LogSanitizer.h"
#include "Platform/AgentCommon/MessageSerializer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const Orvena::Common::URIHandler uri(input);
    if (uri.IsValidUri() && uri.GetHost().empty()) std::abort();
    const Orvena::CORE::UrlHandler url(input);
    if (url.IsValid() && !url.Path().empty() && (url.Path().front() != '/' || url.Path().back() == '/')) std::abort();

    try {
        (void)Orvena::Common::IO::MessageSerializer::JsonStrToPtree(input, Orvena::Common::JsonLimits::kNodeAnswer);
    } catch (const boost::property_tree::json_parser_error&) {
    }
    // The REST client's one reading of an answer: a tree, its parse error or a key given twice;
    // and the record's tree made of it holds the members the reading checked, in order, with the
    // same texts.
    try {
        const auto answer = Orvena::Common::ParseBoundedJsonOnce<nlohmann::ordered_json>(
            input, Orvena::Common::JsonLimits::kNodeAnswer);
        const auto tree = Orvena::Common::IO::MessageSerializer::NlohmannJsonToPtree(answer);
        if (answer.is_object()) {
            if (tree.size() != answer.size()) std::abort();
            auto child = tree.begin();
            for (auto member = answer.begin(); member != answer.end(); ++member, ++child) {
                if (child->first != member.key()) std::abort();
                if (member->is_string() && child->second.data() != member->get_ref<const std::string&>()) std::abort();
            }
        }
    } catch (const nlohmann::json::exception&) {
    } catch (const std::runtime_error&) {
    }
    try {
        Orvena::Common::AgentConfigurationInfo configuration;
        configuration = input;
    } catch (const std::exception&) {
    }

    const std::string masked = Orvena::Common::LogSanitizer::Sanitize(input);
    if (masked.size() > input.size() * 3 + 8) std::abort();
    const std::string pair = "{\"token\":\"" + std::to_string(size) + "s3cr3t\"," + input.substr(0, 16) + "}";
    if (Orvena::Common::LogSanitizer::Sanitize(pair).find("s3cr3t") != std::string::npos) std::abort();
    return 0;
}
