// inventory-record: prints one first-inventory collector's record as JSON, for the machine of
// the current platform root (its WMI and SMBIOS fixtures, else this machine's live facts).
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "CORE/IdentificationSystem/Private/FirstInventory/DomainInventory.h"
#include "CORE/IdentificationSystem/Private/FirstInventory/MemoryInventory.h"
#include "CORE/IdentificationSystem/Private/FirstInventory/NetworkAdaptersInventory.h"
#include "CORE/IdentificationSystem/Private/FirstInventory/OperatingSystemInventory.h"
#include "CORE/IdentificationSystem/Private/FirstInventory/ProcessorsInventory.h"
#include "CORE/IdentificationSystem/Private/FirstInventory/SetupInventory.h"

// The single argument picks the collector, whose result is turned into one JSON value and printed.
// The exit status is 0 after printing and 2 when no collector was picked.
int main(int argc, char** argv) {
    using namespace Orvena;
    // With no argument, or more than one, the name stays empty, matches no branch below and ends
    // in the usage message.
    const std::string collector = argc == 2 ? argv[1] : "";
    nlohmann::json record;
    // One reader serves the setup, memory and processors collectors; the other three take no
    // SMBIOS data from here.
    const auto smbios = std::make_shared<Common::SmBios>();
    if (collector == "os") {
        record = nlohmann::json(CORE::OperatingSystemInventory(std::make_unique<Common::SystemWrapper>()).GetInfo());
    } else if (collector == "domain") {
        record = CORE::DomainInventory().GetInfo();
    } else if (collector == "network") {
        // Made an array before the loop, so that a machine without adapters prints [] and not
        // null, which is what an unfilled record would give.
        record = nlohmann::json::array();
        for (const auto& adapter : CORE::NetworkAdaptersInventory().GetInfo()) record.push_back(nlohmann::json(adapter));
    } else if (collector == "setup") {
        record = nlohmann::json(CORE::SetupInventory(smbios).GetInfo());
    } else if (collector == "memory") {
        record = nlohmann::json(CORE::MemoryInventory(smbios).GetInfo());
    } else if (collector == "processors") {
        record = nlohmann::json::array();
        for (const auto& processor : CORE::ProcessorsInventory(smbios).GetInfo()) {
            record.push_back(nlohmann::json(processor));
        }
    } else {
        // Goes to stderr, so stdout carries nothing but JSON.
        std::fprintf(stderr, "usage: inventory-record os|domain|network|setup|memory|processors\n");
        return 2;
    }
    std::printf("%s\n", record.dump(2).c_str());
    return 0;
}
