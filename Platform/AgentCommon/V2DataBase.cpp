/*
 * Keeps one SQLite connection in a process-wide Layer, used only while a DataBase object holds the
 * layer's mutex. Each static operation makes such an object, directly or through a helper, and
 * then works on the connection: whole statements go through Run, which logs failures, and settings
 * are looked up through SingleValue, whose text the getters turn into a number, a flag or a
 * record. OpenDataBase must come first; until then the connection is null and the operations give
 * their fallback answers. CreateTables then adds the layer's own table.
 */
#include "Platform/AgentCommon/V2DataBase.h"

#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>

#include "Platform/AgentCommon/Logger.h"
#include "Platform/Windows/System/OwnerOnly.h"

namespace Orvena::Common::V2 {
namespace {

// A statement that meets the file locked by the agent's own connection (or another process)
// waits this long before it fails, as the agent's connection does.
constexpr int kBusyTimeoutMs = 2000;

// The layer's own tables. Each statement leaves an existing table as it is.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS V2_SETTINGS ( Name TEXT NOT NULL PRIMARY KEY, Value TEXT NOT NULL );",
};

// `connection` is read and written only with `mutex` held; null means the layer is not open.
struct Layer {
    std::mutex mutex;
    sqlite3* connection = nullptr;
};

Layer& TheLayer() {
    static Layer layer;
    return layer;
}

void Log(Logger::Level level, const std::string& text, int line, const char* function) {
    if (Logger* logger = Logger::GetInstance()) {
        logger->Log(level, text, __FILE__, line, function);
    } else {
        Logger::Trace(text);
    }
}

// Runs `sql` on the layer's connection; each row's first column goes to `firstColumn` when
// given. Returns the engine's result code.
int Run(sqlite3* connection, const char* sql, std::vector<std::string>* firstColumn = nullptr) {
    // The caller already holds the lock. A missing connection is answered here without a log
    // entry; this code is also what makes CheckIntegrity answer true when nothing is open.
    if (connection == nullptr) return SQLITE_MISUSE;
    char* error = nullptr;
    const auto handler = [](void* context, int columns, char** values, char**) -> int {
        // An SQL NULL becomes an empty text, so the number of rows is kept. Returning 0 lets
        // sqlite3_exec go on; another value would abort the statement.
        if (context != nullptr && columns > 0)
            static_cast<std::vector<std::string>*>(context)->emplace_back(values[0] != nullptr ? values[0] : "");
        return 0;
    };
    const int result = sqlite3_exec(connection, sql, handler, firstColumn, &error);
    if (result != SQLITE_OK) {
        Log(Logger::Error,
            std::string("Error ") + (error != nullptr ? error : "") + " in sentence = " + sql + ":" + sqlite3_errstr(result),
            __LINE__, "Orvena::Common::V2::Run");
    }
    sqlite3_free(error);
    return result;
}

// For callers that already hold the lock: the mutex is not recursive, so OpenDataBase could not
// call Close here. SQLite refuses to close while a statement is unfinalized; the pointer is then
// kept, and OpenDataBase fails too.
bool CloseLocked(Layer& layer) {
    if (layer.connection == nullptr) return true;
    const int result = sqlite3_close(layer.connection);
    if (result != SQLITE_OK) {
        Log(Logger::Error, std::string("Unable to close database V2: ") + sqlite3_errstr(result), __LINE__,
            "Orvena::Common::V2::DataBase::Close");
        return false;
    }
    layer.connection = nullptr;
    return true;
}

}  // namespace

DataBase::DataBase() : _lock(TheLayer().mutex) {}

DataBase::~DataBase() = default;

sqlite3* DataBase::Session() const { return TheLayer().connection; }

bool DataBase::OpenDataBase(const std::string& path) {
    DataBase access;
    Layer& layer = TheLayer();
    if (!CloseLocked(layer)) return false;
    // The agent's identity and configuration are in the file: it is the service account's
    // alone, whoever creates it first. This layer makes no folder: a missing one fails the open.
    std::error_code error;
    if (std::filesystem::is_directory(std::filesystem::path(path).parent_path(), error)) Platform::OwnerOnlyDatabase(path);
    sqlite3* handle = nullptr;
    const int result =
        sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (result != SQLITE_OK) {
        Log(Logger::Error, "Unable to open database V2 " + path + ": " + sqlite3_errstr(result), __LINE__,
            "Orvena::Common::V2::DataBase::OpenDataBase");
        // The failed attempt's handle is released, so that a later open can succeed.
        sqlite3_close(handle);
        return false;
    }
    layer.connection = handle;
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    // SQLite keeps this setting per connection, not in the file, so it is made at each open.
    Run(handle, "PRAGMA foreign_keys = ON;");
    return true;
}

bool DataBase::Close() {
    DataBase access;
    return CloseLocked(TheLayer());
}

bool DataBase::CheckIntegrity() {
    DataBase access;
    std::vector<std::string> rows;
    const int result = Run(access.Session(), "PRAGMA integrity_check;", &rows);
    if (result == SQLITE_CORRUPT || result == SQLITE_NOTADB) return false;
    if (result != SQLITE_OK) return true;
    return rows.size() == 1 && rows.front() == "ok";
}

bool DataBase::ChangeJournalMode() {
    DataBase access;
    std::vector<std::string> rows;
    Run(access.Session(), "PRAGMA journal_mode=WAL;", &rows);
    return !rows.empty() && rows.front() == "wal";
}

bool DataBase::CheckSchedulesActions(const std::vector<std::uint32_t>& actionCodes) {
    DataBase access;
    sqlite3* connection = access.Session();
    if (connection == nullptr) return false;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection, "SELECT COUNT(*) FROM ACTION_SYSTEM_SCHEDULES WHERE action_code = ?;", -1,
                           &statement, nullptr) != SQLITE_OK) {
        Log(Logger::Error, std::string("Unable to read the schedules: ") + sqlite3_errmsg(connection), __LINE__,
            "Orvena::Common::V2::DataBase::CheckSchedulesActions");
        sqlite3_finalize(statement);
        return false;
    }
    bool allPresent = true;
    for (std::uint32_t code : actionCodes) {
        // Bound as 64 bits, because a code above 2147483647 would turn negative as a 32-bit
        // integer.
        sqlite3_bind_int64(statement, 1, code);
        const bool present = sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_int64(statement, 0) > 0;
        // The statement is prepared once and used for each code; SQLite accepts a new binding only
        // after the reset.
        sqlite3_reset(statement);
        if (!present) {
            allPresent = false;
            break;
        }
    }
    sqlite3_finalize(statement);
    return allPresent;
}

namespace {

// The first column of the first row that `query` gives for `key`; nothing when there is none or
// the table or the layer's connection is missing.
std::optional<std::string> SingleValue(const char* query, const char* key) {
    DataBase access;
    sqlite3* connection = access.Session();
    if (connection == nullptr) return std::nullopt;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection, query, -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return std::nullopt;
    }
    // SQLITE_STATIC makes SQLite use `key` without copying it, so the text must stay unchanged
    // until the statement is finalized.
    sqlite3_bind_text(statement, 1, key, -1, SQLITE_STATIC);
    std::optional<std::string> value;
    if (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        // SQLite owns `text` and frees it with the statement, hence the copy here. A stored NULL
        // gives an empty string, which stays distinct from no row.
        value = text != nullptr ? std::string(text) : std::string();
    }
    sqlite3_finalize(statement);
    return value;
}

std::optional<std::string> ConfigurationValue(const char* key) {
    return SingleValue("SELECT Value FROM CONFIGURATION_MANAGER WHERE Key = ?;", key);
}

}  // namespace

bool DataBase::IsEnableNotificationServer() {
    const auto status = ConfigurationValue("NOTIFICATION_SERVER_STATUS");
    if (!status) return false;
    try {
        std::size_t used = 0;
        const long long value = std::stoll(*status, &used);
        // The whole text must be the number: `1` and `-1` enable, `0` and `1x` do not, and an
        // empty text makes std::stoll throw.
        return used == status->size() && value != 0;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> DataBase::NotificationServerUrl() { return ConfigurationValue("NOTIFICATION_SERVER_VALUE"); }

std::int32_t DataBase::GetProfileId() {
    const auto stored = ConfigurationValue("CORE_CURRENT_PROFILE_ID");
    if (!stored) return 0;
    try {
        std::size_t used = 0;
        const long long value = std::stoll(*stored, &used);
        // Checked before narrowing: 2147483648 does not fit in 32 bits and gives 0, as does `12a`,
        // where `used` is 2 of 3.
        if (used != stored->size() || value < std::numeric_limits<std::int32_t>::min() ||
            value > std::numeric_limits<std::int32_t>::max())
            return 0;
        return static_cast<std::int32_t>(value);
    } catch (const std::exception&) {
        return 0;
    }
}

// The key's presence alone decides, whatever its value. No answer from the store, as with a closed
// layer, also counts as updated.
bool DataBase::IsProfileUpdated() { return !ConfigurationValue("CORE_PROFILE_ID_BEFORE_UPDATE").has_value(); }

std::optional<OgxConfigurationInfo> DataBase::GetOgxInfo() {
    auto url = SingleValue("SELECT Value FROM V2_SETTINGS WHERE Name = ?;", kOgxUrlSetting);
    if (!url) return std::nullopt;
    return OgxConfigurationInfo{std::move(*url)};
}

bool DataBaseSchema::CreateTables() {
    DataBase access;
    sqlite3* connection = access.Session();
    if (Run(connection, "BEGIN;") != SQLITE_OK) return false;
    for (const char* statement : kSchema) {
        if (Run(connection, statement) != SQLITE_OK) {
            // SQLite undoes table creation with the transaction, so a later failure takes back the
            // tables made before it.
            Run(connection, "ROLLBACK;");
            return false;
        }
    }
    if (Run(connection, "COMMIT;") == SQLITE_OK) return true;
    // A failed COMMIT can leave the transaction open, for example when the file is busy; without
    // the rollback the next BEGIN would fail.
    Run(connection, "ROLLBACK;");
    return false;
}

}  // namespace Orvena::Common::V2
