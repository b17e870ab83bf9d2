#pragma once
// What the database tests share: a fresh machine with the agent's log at the finest level, and
// a plain engine connection of the test's own to look at (or lock) the same files.
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::CORE::Testing {

// A fresh platform root whose logger writes every level to its file.
class LoggedMachine {
public:
    LoggedMachine() {
        Common::Logger* logger = Common::Logger::ResetInstance();
        logger->SetLogNameAndLevel();
        logger->SetLogLevel(Common::Logger::System);
    }
    ~LoggedMachine() { Common::Logger::ResetInstance(); }

    // The whole log so far.
    std::string Log() const {
        return Orvena::Testing::ReadFile(Common::Logger::GetInstance()->LogFilePath());
    }
    // How many lines logged `text` from `function`.
    int Count(const std::string& function, const std::string& text) const {
        const std::string log = Log();
        const std::string needle = " " + function + ": " + text + "\n";
        int count = 0;
        for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++count;
        return count;
    }
    bool Logged(const std::string& function, const std::string& text) const { return Count(function, text) > 0; }

    // The agent's database folder and the current database file in it.
    static std::filesystem::path DataBaseFolder() { return Common::Paths(Common::Paths::Database, true).AppData(); }
    static std::filesystem::path DataBaseFile() { return DataBaseFolder() / "Agent.9.25.1.0.sqlite3"; }

private:
    Orvena::Testing::ScopedPlatformRoot _root;
};

// A connection of the test's own.
class RawDataBase {
public:
    explicit RawDataBase(const std::filesystem::path& path) {
        if (sqlite3_open_v2(path.c_str(), &_handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path.string());
        sqlite3_busy_timeout(_handle, 5000);
    }
    ~RawDataBase() { sqlite3_close(_handle); }
    RawDataBase(const RawDataBase&) = delete;
    RawDataBase& operator=(const RawDataBase&) = delete;

    // Runs `sql`; the engine's error text, empty on success.
    std::string Run(const std::string& sql) {
        char* error = nullptr;
        const int result = sqlite3_exec(_handle, sql.c_str(), nullptr, nullptr, &error);
        std::string text = result == SQLITE_OK ? "" : (error != nullptr ? error : sqlite3_errstr(result));
        sqlite3_free(error);
        return text;
    }
    void Must(const std::string& sql) {
        const std::string error = Run(sql);
        if (!error.empty()) throw std::runtime_error(error + " in " + sql);
    }
    // Every row of `sql`, each as its columns joined by "|" (NULL as "NULL").
    std::vector<std::string> Rows(const std::string& sql) {
        std::vector<std::string> rows;
        char* error = nullptr;
        const int result = sqlite3_exec(
            _handle, sql.c_str(),
            [](void* context, int columns, char** values, char**) {
                std::string row;
                for (int i = 0; i < columns; ++i) {
                    if (i > 0) row += "|";
                    row += values[i] != nullptr ? values[i] : "NULL";
                }
                static_cast<std::vector<std::string>*>(context)->push_back(row);
                return 0;
            },
            &rows, &error);
        const std::string text = error != nullptr ? error : "";
        sqlite3_free(error);
        if (result != SQLITE_OK) throw std::runtime_error(text + " in " + sql);
        return rows;
    }
    sqlite3* Handle() const { return _handle; }

private:
    sqlite3* _handle = nullptr;
};

}  // namespace Orvena::CORE::Testing
