// Saves the configuration file over and over until it is killed, counting finished saves in
// the file named by its argument. The safety tests kill it at an arbitrary moment of a save.
#include <cstdio>
#include <memory>
#include <string>

#include "CORE/Business/ConfigurationManager.h"
#include "CORE/DataAccess/DataBase.h"
#include "Platform/AgentCommon/Paths.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto db = std::make_shared<Orvena::CORE::DataBase>(
        Orvena::Common::Paths(Orvena::Common::Paths::Database, true).LogFile());
    if (!db->Open()) return 3;
    Orvena::CORE::ConfigurationManager manager(db);
    for (unsigned long saves = 1;; ++saves) {
        manager.UpdateConserverUrl("https://saver" + std::to_string(saves % 5) + ".cfgsecret.example");
        manager.UpdateConfigurationHashInDB();
        if (std::FILE* progress = std::fopen(argv[1], "w")) {
            std::fprintf(progress, "%lu", saves);
            std::fclose(progress);
        }
    }
}
