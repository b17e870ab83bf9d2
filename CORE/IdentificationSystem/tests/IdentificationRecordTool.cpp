// identification-record: builds the identification system of the current platform root's
// machine (its database under the agent's folders, its SMBIOS, WMI, disk and registry
// fixtures, else this machine's live facts) and prints what the register request carries:
// hash, GUID, token and first inventory, as JSON. Changes found at start are printed on
// stderr; the agent's log goes to its usual file.
#include <cstdio>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "CORE/DataAccess/DataBase.h"
#include "CORE/IdentificationSystem/IdentificationSystem.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/Paths.h"

int main(int argc, char** argv) {
    using namespace Orvena;
    const bool withInventory = !(argc == 2 && std::string(argv[1]) == "--no-inventory");
    if (auto* logger = Common::Logger::GetInstance()) {
        logger->SetLogNameAndLevel();
        logger->SetLogLevel(Common::Logger::Verbose);
    }
    Common::Paths paths(Common::Paths::Database, true);
    const auto db = std::make_shared<CORE::DataBase>(paths.LogFile());
    if (!db->Open()) {
        std::fprintf(stderr, "cannot open the database %s\n", paths.LogFile().c_str());
        return 1;
    }
    try {
        const auto identity = std::make_shared<CORE::IdentificationSystem>(
            db, [](CORE::IdentificationSystem::ChangeType type) {
                std::fprintf(stderr, "changed: %d\n", static_cast<int>(type));
            },
            0);
        boost::property_tree::ptree record;
        record.put("hwHash", identity->GetHwHash());
        record.put("guid", identity->GetGuid());
        record.put("token", identity->GetToken());
        if (withInventory) {
            record.add_child("firstInventory", static_cast<boost::property_tree::ptree>(identity->GetFirstInventory()));
        }
        std::ostringstream text;
        boost::property_tree::write_json(text, record);
        std::printf("%s", text.str().c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
