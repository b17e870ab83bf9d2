#pragma once
// The agent's real database on a file below the test's machine, opened as the agent opens it.
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "CORE/DataAccess/DataBase.h"

namespace Orvena::CORE::Testing {

inline std::shared_ptr<DataBase> OpenStoreDataBase(const std::filesystem::path& folder) {
    auto dataBase = std::make_shared<DataBase>(folder / "Agent.9.25.1.0.sqlite3");
    if (!dataBase->Open() || !dataBase->ChangeJournalMode()) throw std::runtime_error("cannot open the test database");
    return dataBase;
}

}  // namespace Orvena::CORE::Testing
