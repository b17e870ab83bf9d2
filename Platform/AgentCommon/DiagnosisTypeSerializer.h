#pragma once
// The kinds of folder the server can ask the agent to send, by the names the server uses.
#include <cstdint>
#include <string>

namespace Orvena::Common {

enum class DiagnosisType : std::int32_t { Invalid = -1, Logs = 0, Diagnosis = 1, Data = 2 };

class DiagnosisTypeSerializer {
public:
    // "Logs", "Diagnosis" or "Data", letter case ignored; anything else is Invalid.
    static DiagnosisType StringToDiagnosisType(const std::string& text);
};

}  // namespace Orvena::Common
