#pragma once
// What the collectors' tests share: an SMBIOS reader over a fixture table, and the query texts
// a fixture machine's WMI answered.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/AgentCommon/SmBios.h"
#include "Platform/TestSupport/SmbiosFixture.h"
#include "Platform/Windows/Wmi/WmiProvider.h"

namespace Orvena::CORE::Testing {

inline std::shared_ptr<Common::SmBios> SmbiosReader(const Orvena::Testing::SmbiosMachine& machine) {
    const std::string raw = Orvena::Testing::BuildRawSmbiosData(machine);
    return std::make_shared<Common::SmBios>(std::vector<std::uint8_t>(raw.begin(), raw.end()));
}

// Namespace and text of every query, in order.
inline std::vector<std::pair<std::string, std::string>> RecordedQueriesWithNamespaces() {
    std::ifstream in(Platform::Wmi::QueryRecordPath());
    std::vector<std::pair<std::string, std::string>> queries;
    for (std::string line; std::getline(in, line);) {
        const auto entry = nlohmann::json::parse(line);
        queries.emplace_back(entry.at("namespace"), entry.at("query"));
    }
    return queries;
}

inline std::vector<std::string> RecordedQueries() {
    std::vector<std::string> texts;
    for (auto& [nameSpace, query] : RecordedQueriesWithNamespaces()) texts.push_back(std::move(query));
    return texts;
}

}  // namespace Orvena::CORE::Testing
