#pragma once
// dmidecode's reading of a fixture table, to check the collectors against an independent
// decoder.
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/TestSupport/SmbiosFixture.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::CORE::Testing {

inline bool HaveDmidecode() { return std::filesystem::exists("/usr/sbin/dmidecode"); }

// What dmidecode reads from the same table: the "Name: value" lines of each structure of
// `type`, with its handle.
inline std::vector<std::map<std::string, std::string>> Dmidecode(const Orvena::Testing::SmbiosMachine& machine, int type) {
    Orvena::Testing::TempDir folder;
    Orvena::Testing::WriteFile(folder.Path() / "dump.bin", Orvena::Testing::BuildDmidecodeDump(machine));
    const auto result = Orvena::Testing::RunProcess(
        "/usr/sbin/dmidecode", {"--from-dump", (folder.Path() / "dump.bin").string(), "-t", std::to_string(type)});
    std::vector<std::map<std::string, std::string>> structures;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Handle 0x", 0) == 0) {
            structures.push_back({{"Handle", line.substr(7, 6)}});
        } else if (!structures.empty() && line.size() > 1 && line[0] == '\t' && line.find(": ") != std::string::npos) {
            const auto colon = line.find(": ");
            structures.back()[line.substr(1, colon - 1)] = line.substr(colon + 2);
        }
    }
    return structures;
}

}  // namespace Orvena::CORE::Testing
