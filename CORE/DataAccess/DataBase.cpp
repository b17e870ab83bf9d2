#include "CORE/DataAccess/DataBase.h"

#include <sqlite3.h>

#include <algorithm>
#include <boost/format.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <system_error>

#include "Base/Common/GlobalConstants.h"
#include "Base/Common/LogMessage.h"
#include "CORE/DataAccess/Private/Functions.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/AgentCommon/V2DataBase.h"
#include "Platform/Windows/System/OwnerOnly.h"

// Free functions of this file log under their bare names.
#define ORV_FREE_LOG_ERR(function, message) \
    ::Orvena::Common::LogMessage(::Orvena::Common::Logger::Error, (message), __FILE__, __LINE__, function)

namespace Orvena::CORE {
namespace {

using Common::ColumnType;
using Common::ComparisonOperator;
using Common::DbCellValue;
using Common::DbNull;
using Common::LastInsertReference;

// A statement that meets the file locked by another connection (the common library's own, or
// another process) waits this long, then fails instead of hanging.
constexpr int kBusyTimeoutMs = 2000;
// Read-write, create, serialized threading mode (0x10006): any thread may use the connection.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
static_assert(kOpenFlags == 0x10006);

// Legacy files of versions before this one hold nothing worth copying.
const std::vector<std::uint64_t> kMinimumLegacyVersion{9, 5};
// Copied from the newest legacy file, in this order.
const char* const kLegacyTables[] = {"OYR_DATA", "OYR_USER", "OYR_PROCESS", "OYR_USAGE", "REGISTERMANAGER"};
constexpr std::string_view kDataBaseExtension = ".sqlite3";
// Companions the engine keeps beside a database file.
const char* const kCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

// Every statement and transaction runs inside one of these: the statement lock first, then the
// common library's database lock, released in reverse order.
class StatementScope {
public:
    explicit StatementScope(std::mutex& statementMutex) : _lock(statementMutex) {}

private:
    std::lock_guard<std::mutex> _lock;
    Common::V2::DataBase _commonLibraryLock;
};

// The prepared inserts of one transaction, one per sentence (a table and its column list), so
// that a list of thousands of rows is parsed once per table rather than once per row, and its
// values are bound rather than written into the sentence. Finalized when the transaction ends.
class PreparedInserts {
public:
    explicit PreparedInserts(sqlite3* connection) : _connection(connection) {}
    PreparedInserts(const PreparedInserts&) = delete;
    PreparedInserts& operator=(const PreparedInserts&) = delete;
    ~PreparedInserts() {
        for (auto& entry : _statements) sqlite3_finalize(entry.second);
    }

    // Inserts the row; its rowid, or nothing (logged) when the engine refused it.
    std::optional<std::int64_t> Insert(const std::string& table, const RowValues& values) {
        const auto sentence = GetInsertStatementSentence(table, values);
        if (!sentence) return std::nullopt;
        sqlite3_stmt* statement = Prepared(*sentence);
        if (statement == nullptr) return std::nullopt;
        int position = 1;
        int result = SQLITE_OK;
        for (const auto& entry : values) {
            const DbCellValue& cell = entry.second;
            if (const auto* number = std::get_if<std::int64_t>(&cell)) {
                result = sqlite3_bind_int64(statement, position, *number);
            } else if (const auto* text = std::get_if<std::string>(&cell)) {
                // A text is read back up to its first NUL: one holding a NUL is refused, as a
                // written sentence holding it is.
                if (text->find('\0') != std::string::npos) {
                    LOG_ERR("A text holding a NUL cannot be written, in table " + table);
                    result = SQLITE_MISUSE;
                    break;
                }
                // The text outlives the step: the engine need not copy it.
                result = sqlite3_bind_text64(statement, position, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
            } else if (std::holds_alternative<DbNull>(cell)) {
                result = sqlite3_bind_null(statement, position);
            } else {
                LOG_ERR("A reference to a last insert cannot be written by an insert-only list, in table " + table);
                result = SQLITE_MISUSE;
            }
            if (result != SQLITE_OK) break;
            ++position;
        }
        if (result == SQLITE_OK) result = sqlite3_step(statement);
        std::optional<std::int64_t> rowId;
        if (result == SQLITE_DONE) {
            rowId = sqlite3_last_insert_rowid(_connection);
        } else {
            // The values may be configuration or user data: the sentence holds none.
            LOG_ERR("Error " + std::string(sqlite3_errmsg(_connection)) + " in sentence = " + *sentence + ":" +
                    sqlite3_errstr(result));
        }
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        return rowId;
    }

private:
    sqlite3_stmt* Prepared(const std::string& sentence) {
        if (const auto found = _statements.find(sentence); found != _statements.end()) return found->second;
        sqlite3_stmt* statement = nullptr;
        const int result = sqlite3_prepare_v3(_connection, sentence.c_str(), static_cast<int>(sentence.size()),
                                              SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        if (result != SQLITE_OK || statement == nullptr) {
            LOG_ERR("Error " + std::string(sqlite3_errmsg(_connection)) + " in sentence = " + sentence + ":" +
                    sqlite3_errstr(result));
            sqlite3_finalize(statement);
            return nullptr;
        }
        _statements.emplace(sentence, statement);
        return statement;
    }

    sqlite3* _connection;
    std::map<std::string, sqlite3_stmt*> _statements;
};

int JournalModeHandler(void* context, int columnCount, char** values, char**) {
    if (columnCount > 0 && values[0] != nullptr && std::strcmp(values[0], "wal") == 0)
        *static_cast<bool*>(context) = true;
    return 0;
}

int TableInfoHandler(void* context, int columnCount, char** values, char**) {
    if (columnCount < 6) return 1;
    const auto isText = [](const char* value, const char* expected) {
        return value != nullptr && std::strcmp(value, expected) == 0;
    };
    static_cast<std::vector<ColumnDefinition>*>(context)->push_back(
        ColumnDefinition{values[1] != nullptr ? values[1] : "",
                         isText(values[2], "INTEGER") ? ColumnType::Integer : ColumnType::Text,
                         !isText(values[3], "1")});
    return 0;
}

int CountHandler(void* context, int columnCount, char** values, char**) {
    if (columnCount < 1) return 1;
    std::uint64_t count = 0;
    if (values[0] != nullptr) std::from_chars(values[0], values[0] + std::strlen(values[0]), count);
    *static_cast<std::uint64_t*>(context) = count;
    return 0;
}

int ExistsHandler(void* context, int, char**, char**) {
    *static_cast<bool*>(context) = true;
    return 0;
}

int RowIdHandler(void* context, int columnCount, char** values, char**) {
    if (columnCount != 1) return 1;
    std::int64_t rowId = 0;
    if (values[0] != nullptr) std::from_chars(values[0], values[0] + std::strlen(values[0]), rowId);
    *static_cast<std::int64_t*>(context) = rowId;
    return 0;
}

int DefinitionHandler(void* context, int columnCount, char** values, char**) {
    *static_cast<std::string*>(context) = columnCount > 0 && values[0] != nullptr ? values[0] : "";
    return 0;
}

// A signed decimal as the engine writes it: an optional "-" and digits only.
std::optional<std::int64_t> ParseInteger(const char* text) {
    const std::string_view view(text);
    const std::string_view digits = view.starts_with('-') ? view.substr(1) : view;
    if (!Common::IsNumber(std::string(digits))) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc() || end != view.data() + view.size()) return std::nullopt;
    return value;
}

// The version in a legacy file name ("Agent.9.24.1.0.sqlite3" gives 9, 24, 1, 0): the numbers
// at the end of the name before its extension. Nothing when the name carries no version.
std::optional<std::vector<std::uint64_t>> LegacyVersion(const std::string& path) {
    std::string stem = std::filesystem::path(path).filename().string();
    if (stem.ends_with(kDataBaseExtension)) stem.resize(stem.size() - kDataBaseExtension.size());
    std::vector<std::uint64_t> version;
    std::size_t end = stem.size();
    while (end > 0) {
        const std::size_t dot = stem.rfind('.', end - 1);
        const std::size_t begin = dot == std::string::npos ? 0 : dot + 1;
        const std::string_view part(stem.data() + begin, end - begin);
        std::uint64_t number = 0;
        const auto [last, error] = std::from_chars(part.data(), part.data() + part.size(), number);
        if (part.empty() || error != std::errc() || last != part.data() + part.size()) break;
        version.insert(version.begin(), number);
        if (dot == std::string::npos) break;
        end = dot;
    }
    if (version.empty()) return std::nullopt;
    return version;
}

// Only a database file itself can be migrated, never its "-wal" or "-shm" companion.
bool IsLegacyCandidate(const std::string& path) {
    std::error_code error;
    return path.ends_with(kDataBaseExtension) && std::filesystem::is_regular_file(path, error);
}

// Newer version first; the same version by path.
bool OlderLegacyFile(const std::string& left, const std::string& right) {
    const auto leftVersion = LegacyVersion(left).value_or(std::vector<std::uint64_t>{});
    const auto rightVersion = LegacyVersion(right).value_or(std::vector<std::uint64_t>{});
    if (leftVersion != rightVersion) return leftVersion < rightVersion;
    return left < right;
}

}  // namespace

int GetCallback(void* context, int columnCount, char** values, char**) {
    auto* result = static_cast<ResultSet*>(context);
    std::vector<DbCellValue> row;
    row.reserve(static_cast<std::size_t>(columnCount));
    for (int i = 0; i < columnCount; ++i) {
        DbCellValue cell{std::int64_t{0}};
        const auto column = static_cast<std::size_t>(i);
        if (values[i] == nullptr) {
            cell = DbNull{};
        } else if (column >= result->columns.size()) {
            ORV_FREE_LOG_ERR("GetCallback", "Invalid column");
        } else if (result->columns[column].type == ColumnType::Text) {
            cell = std::string(values[i]);
        } else if (const auto value = ParseInteger(values[i])) {
            cell = *value;
        } else {
            ORV_FREE_LOG_ERR("GetCallback",
                             std::string("Error unable to cast string in db, using default 0, string value = ") + values[i]);
        }
        row.push_back(std::move(cell));
    }
    result->rows.push_back(std::move(row));
    return 0;
}

std::unique_ptr<RowValues> ResolveLastInsertOnTransaction(const RowValues& values,
                                                          const std::map<std::string, std::int64_t>& lastInserts) {
    auto resolved = std::make_unique<RowValues>();
    for (const auto& [column, cell] : values) {
        if (const auto* reference = std::get_if<LastInsertReference>(&cell)) {
            const auto found = lastInserts.find(reference->tableName);
            if (found == lastInserts.end()) {
                ORV_FREE_LOG_ERR("ResolveLastInsertOnTransaction",
                                 boost::format("This transaction has not inserted on table %1%") % reference->tableName);
                return nullptr;
            }
            resolved->emplace(column, DbCellValue(found->second));
        } else {
            resolved->emplace(column, cell);
        }
    }
    return resolved;
}

DataBase::DataBase(const std::filesystem::path& dataBasePath) : _dataBasePath(dataBasePath) {}

DataBase::~DataBase() {
    LOG_DET(">>");
    Close();
    LOG_DET("<<");
}

bool DataBase::Open() {
    if (_connection != nullptr) {
        LOG_ERR("SQLite open: The connection is already open");
        return false;
    }
    // The file holds the agent's identity and configuration: it and its folder are the
    // service account's alone, also where an earlier run left them open.
    const std::filesystem::path folder = _dataBasePath.parent_path();
    if (!folder.empty() && !Platform::OwnerOnlyFolder(folder, false)) {
        LOG_ERR(boost::format("Unable to create data folder: %1%") % std::strerror(errno));
    } else if (!Platform::OwnerOnlyDatabase(_dataBasePath)) {
        LOG_ERR(boost::format("Unable to make the database %1% owner-only") % _dataBasePath.string());
    }
    const std::string path = _dataBasePath.string();
    sqlite3* handle = nullptr;
    const int result = sqlite3_open_v2(path.c_str(), &handle, kOpenFlags, nullptr);
    LOG_INF(boost::format("Opening database %1% result = %2% :%3%") % path % result % sqlite3_errstr(result));
    if (result != SQLITE_OK) {
        // The failed attempt's handle is released, so that a later Open can succeed.
        sqlite3_close(handle);
        return false;
    }
    _connection = handle;
    const int timeout = sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    LOG_DBG(boost::format("Setting database timeout %1% result = %2% : %3%") % path % timeout % sqlite3_errstr(timeout));
    ExecuteSentence("PRAGMA foreign_keys = ON;", nullptr, nullptr);
    return timeout == SQLITE_OK;
}

bool DataBase::Close() {
    bool closed = false;
    if (sqlite3* handle = _connection) {
        const int result = sqlite3_close(handle);
        if (result == SQLITE_OK) {
            _connection = nullptr;
            closed = true;
        } else {
            LOG_ERR(boost::format("Failed to close database %1% :%2%") % _dataBasePath.string() % sqlite3_errstr(result));
        }
    }
    LOG_INF("closed");
    return closed;
}

bool DataBase::ChangeJournalMode() {
    bool isWal = false;
    StatementScope scope(_statementMutex);
    ExecuteSentence("pragma journal_mode=WAL;", JournalModeHandler, &isWal);
    return isWal;
}

bool DataBase::ExecuteSentence(const std::string& sentence, RowHandler handler, void* context) {
    char* error = nullptr;
    int result = SQLITE_MISUSE;
    sqlite3* handle = _connection;
    // The engine reads the text up to its first NUL: a sentence cut short there is not run.
    if (handle != nullptr && sentence.find('\0') == std::string::npos)
        result = sqlite3_exec(handle, sentence.c_str(), handler, context, &error);
    if (result != SQLITE_OK) {
        // The values may be configuration or user data: the log shows the sentence without them.
        LOG_ERR("Error " + std::string(error != nullptr ? error : "") + "in sentence = " + SentenceWithoutValues(sentence) +
                ":" + sqlite3_errstr(result));
    }
    sqlite3_free(error);
    return result == SQLITE_OK;
}

std::unique_ptr<TableDefinition> DataBase::GetTableInfo(const std::string& table) {
    if (!IsValidIdentifier(table)) {
        LOG_ERR("Invalid identifier in sentence: " + table);
        return nullptr;
    }
    StatementScope scope(_statementMutex);
    return ReadTableInfo(table);
}

std::unique_ptr<TableDefinition> DataBase::ReadTableInfo(const std::string& table) {
    auto info = std::make_unique<TableDefinition>();
    info->name = table;
    if (!ExecuteSentence(" PRAGMA table_info(" + table + ");", TableInfoHandler, &info->columns)) return nullptr;
    return info;
}

bool DataBase::ValidateTable(const std::string& table) { return ValidateTable(table, false); }

bool DataBase::ValidateTable(const std::string& table, bool statementLockHeld) {
    if (table.empty()) {
        LOG_ERR("Error table must have a name");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(_tableInfoMutex);
        if (_tablesInfo.contains(table)) return true;
    }
    // The description is a statement like any other: a reset must not close the connection
    // under it. Inside a transaction the caller already holds the statement lock.
    std::unique_ptr<TableDefinition> info;
    if (!IsValidIdentifier(table)) {
        LOG_ERR("Invalid identifier in sentence: " + table);
    } else if (statementLockHeld) {
        info = ReadTableInfo(table);
    } else {
        StatementScope scope(_statementMutex);
        info = ReadTableInfo(table);
    }
    if (!info) {
        LOG_ERR(boost::format("Error getting information for table %1%") % table);
        return false;
    }
    // A missing table reports no columns. It is not cached, so that once it exists it is
    // described again and its rows are typed by its real columns.
    if (!info->columns.empty()) {
        std::lock_guard<std::mutex> lock(_tableInfoMutex);
        _tablesInfo.emplace(table, std::move(info->columns));
    }
    return true;
}

bool DataBase::ResetDbFile() {
    std::lock_guard<std::mutex> lock(_statementMutex);
    if (!Close() || !Common::V2::DataBase::Close()) {
        LOG_ERR("Unable to close database connection");
        return false;
    }
    std::error_code error;
    if (!std::filesystem::exists(_dataBasePath, error)) {
        LOG_DBG("DataBase File not found ");
        return false;
    }
    LOG_DBG("about to delete database file");
    std::filesystem::remove(_dataBasePath, error);
    // A "-wal" left beside a new file of the same name would be replayed into it.
    for (const char* suffix : kCompanionSuffixes) {
        if (error) break;
        std::filesystem::path companion = _dataBasePath;
        companion += suffix;
        std::filesystem::remove(companion, error);
    }
    if (error) {
        LOG_DBG(boost::format("Error while Restaring Database File: %s") % error.message());
        return false;
    }
    return true;
}

bool DataBase::CreateTable(const TableDefinition& table) {
    const auto sentence = GetTableCreationSentence(table);
    if (!sentence) {
        LOG_ERR("Invalid sentence in table definition");
        return false;
    }
    StatementScope scope(_statementMutex);
    return ExecuteSentence(*sentence, nullptr, nullptr);
}

bool DataBase::CreateView(const std::string& name, const std::string& query) {
    if (name.empty()) {
        LOG_ERR("The view must have a name");
        return false;
    }
    if (query.empty()) {
        LOG_ERR("The view must have a query");
        return false;
    }
    if (!IsValidIdentifier(name)) {
        LOG_ERR("Invalid identifier in sentence: " + name);
        return false;
    }
    StatementScope scope(_statementMutex);
    return ExecuteSentence("CREATE VIEW IF NOT EXISTS " + name + " AS " + query, nullptr, nullptr);
}

bool DataBase::Delete(const std::string& table, const WhereCondition* condition) {
    if (!ValidateTable(table)) return false;
    const auto sentence = GetDeleteSentence(table, condition);
    if (!sentence) return false;
    StatementScope scope(_statementMutex);
    return ExecuteSentence(*sentence, nullptr, nullptr);
}

std::unique_ptr<ResultSet> DataBase::Select(const std::string& table, const std::string* sentence) {
    if (sentence == nullptr) return nullptr;
    auto result = std::make_unique<ResultSet>();
    {
        std::lock_guard<std::mutex> lock(_tableInfoMutex);
        if (const auto found = _tablesInfo.find(table); found != _tablesInfo.end()) result->columns = found->second;
    }
    bool succeeded = false;
    {
        StatementScope scope(_statementMutex);
        succeeded = ExecuteSentence(*sentence, GetCallback, result.get());
    }
    if (!succeeded || result->rows.empty()) return nullptr;
    return result;
}

std::unique_ptr<ResultSet> DataBase::Get(const std::string& table, std::vector<WhereCondition> conditions,
                                         LogicalOperator logicalOperator, const std::vector<OrderTerm>* order,
                                         std::uint64_t limit) {
    if (!ValidateTable(table)) return nullptr;
    const auto sentence = GetSelectSentence(table, conditions, logicalOperator, order, limit);
    return Select(table, sentence.get());
}

std::unique_ptr<ResultSet> DataBase::Get(const std::string& table, const WhereCondition* condition,
                                         const std::vector<OrderTerm>* order, std::uint64_t limit) {
    if (!ValidateTable(table)) return nullptr;
    const auto sentence = GetSelectSentence(table, condition, order, limit);
    return Select(table, sentence.get());
}

bool DataBase::WriteRow(const std::string& table, const RowValues& values, const WhereCondition* condition,
                        std::optional<std::int64_t>& rowId) {
    const auto sentence = GetInsertOrUpdateSentece(table, values, condition);
    if (!sentence || !ExecuteSentence(*sentence, nullptr, nullptr)) return false;
    if (condition == nullptr) {
        rowId = sqlite3_last_insert_rowid(_connection);
        return true;
    }
    // An update inserts nothing, so the last inserted rowid would name some other row: the
    // condition finds the updated one, since every row it selected was updated (unless the
    // update changed the very columns it names; then no rowid is known).
    if (sqlite3_changes(_connection) == 0) return true;
    if (const auto found = FindRowId(table, {}, condition)) rowId = *found;
    return true;
}

bool DataBase::Set(const std::string& table, const RowValues& values, const WhereCondition* condition,
                   std::int64_t* rowId) {
    if (!ValidateTable(table)) return false;
    std::optional<std::int64_t> written;
    bool succeeded = false;
    {
        StatementScope scope(_statementMutex);
        succeeded = WriteRow(table, values, condition, written);
    }
    if (succeeded && rowId != nullptr && written) *rowId = *written;
    return succeeded;
}

std::uint64_t DataBase::Count(const std::string& table, const WhereCondition* condition,
                              const std::vector<OrderTerm>* order, std::uint64_t limit) {
    if (!ValidateTable(table)) return 0;
    const auto sentence = GetSelectCountSentence(table, condition, order, limit);
    if (!sentence) return 0;
    std::uint64_t count = 0;
    StatementScope scope(_statementMutex);
    ExecuteSentence(*sentence, CountHandler, &count);
    return count;
}

bool DataBase::VerifyIfExistsTable(const std::string& table) {
    if (table.empty()) {
        LOG_ERR("The table must have a name");
        return false;
    }
    StatementScope scope(_statementMutex);
    return TableExists(table);
}

bool DataBase::TableExists(const std::string& table) {
    bool exists = false;
    const bool succeeded = ExecuteSentence(
        "SELECT name FROM sqlite_master WHERE type='table' AND name=" + QuoteLiteral(table), ExistsHandler, &exists);
    return succeeded && exists;
}

bool DataBase::TruncateTable(const std::string& table) {
    if (!ValidateTable(table)) return false;
    const auto sentence = GetTruncateSentence(table);
    if (!sentence) return false;
    StatementScope scope(_statementMutex);
    return ExecuteSentence(*sentence, nullptr, nullptr);
}

// ---- Transactional row lists ----------------------------------------------------------------

bool DataBase::Commit() {
    if (ExecuteSentence("COMMIT", nullptr, nullptr)) return true;
    // A failed COMMIT (a deferred constraint, a busy file) leaves the transaction open and
    // nothing written: undo it and report the failure.
    LOG_ERR("Error in transaction");
    ExecuteSentence("ROLLBACK", nullptr, nullptr);
    return false;
}

std::unique_ptr<std::int64_t> DataBase::FindRowId(const std::string& table, const RowValues& values,
                                                  const WhereCondition* condition) {
    // No value and no condition identifies no row.
    if (values.empty() && condition == nullptr) return nullptr;
    std::vector<WhereCondition> conditions;
    conditions.reserve(values.size() + 1);
    for (const auto& [column, cell] : values) conditions.push_back(WhereCondition{column, ComparisonOperator::Equal, cell});
    if (condition != nullptr) conditions.push_back(*condition);
    const auto sentence = GetSelectRowIdSentence(table, conditions, LogicalOperator::And);
    if (!sentence) return nullptr;
    std::int64_t rowId = 0;
    if (!ExecuteSentence(*sentence, RowIdHandler, &rowId) || rowId == 0) return nullptr;
    return std::make_unique<std::int64_t>(rowId);
}

bool DataBase::Delete(const std::vector<RowOperation>& operations) {
    StatementScope scope(_statementMutex);
    // Without a transaction the items would not be undone together.
    if (!ExecuteSentence("BEGIN", nullptr, nullptr)) {
        LOG_ERR("Error in transaction");
        return false;
    }
    bool outcome = true;
    for (const auto& operation : operations) {
        if (!ValidateTable(operation.tableName, true)) {
            LOG_ERR("Error in DataBase Delete transactional");
            outcome = false;
            continue;
        }
        const auto sentence =
            GetDeleteSentence(operation.tableName, operation.condition ? &*operation.condition : nullptr);
        const bool deleted = sentence && ExecuteSentence(*sentence, nullptr, nullptr);
        outcome = deleted && outcome;
    }
    if (outcome) return Commit();
    LOG_ERR("Error in transaction");
    ExecuteSentence("ROLLBACK", nullptr, nullptr);
    return false;
}

bool DataBase::Set(const std::vector<RowOperation>& operations) {
    StatementScope scope(_statementMutex);
    if (!ExecuteSentence("BEGIN", nullptr, nullptr)) {
        LOG_ERR("Error in transaction");
        return false;
    }
    std::map<std::string, std::int64_t> lastInserts;
    bool succeeded = true;
    for (const auto& operation : operations) {
        if (!ValidateTable(operation.tableName, true) || !operation.values) {
            LOG_ERR("Error in DataBase Set transactional");
            succeeded = false;
            break;
        }
        const auto resolved = ResolveLastInsertOnTransaction(*operation.values, lastInserts);
        if (!resolved) {
            LOG_ERR(" unable to resolve last Updates In Tables");
            succeeded = false;
            break;
        }
        const WhereCondition* condition = operation.condition ? &*operation.condition : nullptr;
        // A row that already holds these values is not written again. For an update the row
        // must also be one the condition selects, or the update would be lost.
        if (const auto existing = FindRowId(operation.tableName, *resolved, condition)) {
            lastInserts[operation.tableName] = *existing;
            continue;
        }
        std::optional<std::int64_t> written;
        if (!WriteRow(operation.tableName, *resolved, condition, written)) {
            LOG_ERR("Unable to complete db transaction, last action has failed");
            succeeded = false;
            break;
        }
        if (written) lastInserts[operation.tableName] = *written;
    }
    if (succeeded) return Commit();
    LOG_ERR("Error in transaction");
    ExecuteSentence("ROLLBACK", nullptr, nullptr);
    return false;
}

std::unique_ptr<std::vector<std::int64_t>> DataBase::InsertOnly(const std::vector<RowOperation>& operations) {
    auto rowIds = std::make_unique<std::vector<std::int64_t>>();
    rowIds->reserve(operations.size());
    StatementScope scope(_statementMutex);
    if (!ExecuteSentence("BEGIN", nullptr, nullptr)) {
        LOG_ERR("Error in transaction");
        return nullptr;
    }
    bool succeeded = true;
    PreparedInserts inserts(_connection);
    for (const auto& operation : operations) {
        if (!ValidateTable(operation.tableName, true) || !operation.values) {
            LOG_ERR("Error in DataBase Set transactional");
            succeeded = false;
            break;
        }
        if (!operation.condition) {
            const auto rowId = inserts.Insert(operation.tableName, *operation.values);
            if (!rowId) {
                LOG_ERR("Unable to complete db transaction, last action has failed");
                succeeded = false;
                break;
            }
            rowIds->push_back(*rowId);
            continue;
        }
        std::optional<std::int64_t> written;
        if (!WriteRow(operation.tableName, *operation.values, &*operation.condition, written)) {
            LOG_ERR("Unable to complete db transaction, last action has failed");
            succeeded = false;
            break;
        }
        // An update that matched no row wrote none: 0 names no row.
        rowIds->push_back(written.value_or(0));
    }
    if (succeeded) {
        if (Commit()) return rowIds;
        return nullptr;
    }
    LOG_ERR("Error in transaction");
    ExecuteSentence("ROLLBACK", nullptr, nullptr);
    return nullptr;
}

// ---- Legacy database migration --------------------------------------------------------------

void DataBase::MigrateLegacyData() {
    const auto legacyFiles = GetLegacyDatabases();
    if (legacyFiles.empty()) {
        LOG_INF("There aren't legacy databases");
        return;
    }
    std::vector<std::string> candidates;
    std::copy_if(legacyFiles.begin(), legacyFiles.end(), std::back_inserter(candidates), IsLegacyCandidate);
    const auto newest = std::max_element(candidates.begin(), candidates.end(), OlderLegacyFile);

    // The files go only once their data is here, or when they hold nothing worth copying; a
    // file that could not be attached or copied stays for the next start to try again.
    bool removeFiles = true;
    if (newest != candidates.end() && NeedsMigration(*newest)) {
        bool attached = false;
        {
            // Attach, copy and detach are one unit under the statement lock: no other statement
            // meets the legacy schema attached (its tables would answer unqualified names) or
            // the foreign keys off, none has a transaction open that the attach would fail in,
            // and a reset cannot close the connection between them.
            StatementScope scope(_statementMutex);
            attached = AttachLegacyDatabase(*newest);
            if (attached) {
                LOG_DBG("Data migration is needed. Log Level will be reset");
                removeFiles = RecreateLegacyDDL();
                ExecuteSentence("DETACH DATABASE 'legacy'", nullptr, nullptr);
            }
        }
        if (!attached) {
            removeFiles = false;
        } else if (Common::Logger* logger = Common::Logger::GetInstance()) {
            logger->ResetLogLevelFile();
        }
    }
    if (removeFiles) {
        DeleteLegacyDatabases(legacyFiles);
    } else {
        LOG_ERR("Legacy databases kept until their data can be migrated");
    }
}

std::vector<std::string> DataBase::GetLegacyDatabases() {
    LOG_DET(">>");
    const std::filesystem::path folder = Common::Paths(Common::Paths::Database, true).AppData();
    LOG_DBG("Checking if there are legacy databases which needs to be migrated");
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // The current file and its companions all begin with its name.
        if (name.find(kDataBaseExtension) == std::string::npos || name.starts_with(Common::DataBaseFileName)) continue;
        LOG_DET(boost::format("Found database: %1%") % name);
        found.push_back(entry.path().string());
    }
    std::sort(found.begin(), found.end());
    LOG_DET("<<");
    return found;
}

bool DataBase::NeedsMigration(const std::string& path) {
    LOG_DET(">>");
    // Versions compare as numbers: 9.24 is newer than 9.5.
    const auto version = LegacyVersion(path);
    const bool needed = version && *version >= kMinimumLegacyVersion;
    LOG_DET("<<");
    return needed;
}

std::string DataBase::GetAttachmentSentence(const std::string& path) {
    if (path.empty()) {
        LOG_ERR("Provided legacy database name is empty!!! data not gonna be migrated at all");
        return {};
    }
    return "ATTACH DATABASE " + QuoteLiteral(path) + " AS legacy";
}

bool DataBase::AttachLegacyDatabase(const std::string& path) {
    const std::string sentence = GetAttachmentSentence(path);
    if (!sentence.empty() && ExecuteSentence(sentence, nullptr, nullptr)) {
        LOG_DET("Legacy database attached successfully");
        return true;
    }
    LOG_ERR("Error attaching legacy database, can't migrate data");
    return false;
}

bool DataBase::RecreateLegacyDDL() {
    ExecuteSentence("PRAGMA foreign_keys = OFF", nullptr, nullptr);
    bool allCopied = true;
    for (const char* table : kLegacyTables) {
        try {
            if (TableExists(table)) continue;
            allCopied = MigrateLegacyTable(table) && allCopied;
        } catch (const std::exception& exception) {
            LOG_ERR(boost::format("Error %s caught while migrating table %s") % exception.what() % table);
            allCopied = false;
        } catch (...) {
            LOG_ERR(boost::format("Unknown error caught while migrating table %s") % table);
            allCopied = false;
        }
    }
    ExecuteSentence("PRAGMA foreign_keys = ON", nullptr, nullptr);
    return allCopied;
}

bool DataBase::MigrateLegacyTable(const std::string& table) {
    std::string definition;
    if (!ExecuteSentence("SELECT sql FROM legacy.sqlite_master WHERE type='table' AND name=" + QuoteLiteral(table) + ";",
                         DefinitionHandler, &definition))
        return false;
    if (definition.empty()) {
        // The legacy file never had this table: nothing to copy.
        LOG_DBG(boost::format("Can't migrate data contained in legacy table %1%") % table);
        return true;
    }
    // The definition comes from the legacy file: only its one CREATE TABLE statement runs.
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    int result = sqlite3_prepare_v2(_connection, definition.c_str(), -1, &statement, &tail);
    const bool single = tail != nullptr && std::string_view(tail).find_first_not_of(" \t\r\n;") == std::string_view::npos;
    if (result != SQLITE_OK || statement == nullptr || !single ||
        sqlite3_strnicmp(sqlite3_sql(statement), "CREATE TABLE", 12) != 0) {
        LOG_ERR("Error unusable definition of legacy table " + table + ": " + definition);
        sqlite3_finalize(statement);
        return false;
    }
    if (!ExecuteSentence("BEGIN", nullptr, nullptr)) {
        sqlite3_finalize(statement);
        return false;
    }
    result = sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (result != SQLITE_DONE) {
        LOG_ERR("Error " + std::string(sqlite3_errmsg(_connection)) + " in sentence = " + definition + ":" +
                sqlite3_errstr(result));
    }
    if (result == SQLITE_DONE && MigrateTableData(table)) return Commit();
    ExecuteSentence("ROLLBACK", nullptr, nullptr);
    return false;
}

bool DataBase::MigrateTableData(const std::string& table) {
    const bool copied = IsValidIdentifier(table) &&
                        ExecuteSentence("INSERT INTO " + table + " SELECT * FROM legacy." + table, nullptr, nullptr);
    if (copied) {
        LOG_DBG(boost::format("Legacy table %1% migrated sucessfully") % table);
    } else {
        LOG_DBG(boost::format("Can't migrate data contained in legacy table %1%") % table);
    }
    return copied;
}

void DataBase::DeleteLegacyDatabases(const std::vector<std::string>& paths) {
    if (paths.empty()) LOG_DBG("Nothing to delete");
    for (const auto& path : paths) {
        LOG_DBG(boost::format("Deleting database: %1%") % path);
        std::error_code error;
        std::filesystem::remove_all(path, error);
        if (error) {
            LOG_ERR(boost::format("Error deleting files from database %1%, %2%") % path % error.message());
        } else {
            LOG_DBG(boost::format("File: %1% deleted successfully") % path);
        }
    }
}

}  // namespace Orvena::CORE
