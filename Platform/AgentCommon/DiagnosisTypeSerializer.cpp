/*
 * Finds a folder kind by comparing the text with each row of a small table; text without a match,
 * empty included, gives Invalid.
 */
#include "Platform/AgentCommon/DiagnosisTypeSerializer.h"

#include <boost/algorithm/string/predicate.hpp>

namespace Orvena::Common {

DiagnosisType DiagnosisTypeSerializer::StringToDiagnosisType(const std::string& text) {
    static constexpr std::pair<const char*, DiagnosisType> kNames[] = {
        {"Logs", DiagnosisType::Logs}, {"Diagnosis", DiagnosisType::Diagnosis}, {"Data", DiagnosisType::Data}};
    for (const auto& [name, type] : kNames) {
        // The whole text must match: "logs" is Logs, "Log" is Invalid.
        if (boost::algorithm::iequals(text, name)) return type;
    }
    return DiagnosisType::Invalid;
}

}  // namespace Orvena::Common
