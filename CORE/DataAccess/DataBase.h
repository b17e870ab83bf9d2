#pragma once
// The agent's one connection to its SQLite database file, behind IDataBase.
//
// Two locks order the agent's own work on the connection: the statement lock (every statement
// and every transaction) and the table-information lock (the column cache). When both are
// needed they are taken in that order, never the reverse. While the statement lock is held the
// common library's own database lock is taken too (a V2::DataBase object), so its access to the
// same file stays out while this connection works.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Base/Common/DataBase/IDataBase.h"

struct sqlite3;

namespace Orvena::CORE {

using Common::ColumnDefinition;
using Common::LogicalOperator;
using Common::OrderTerm;
using Common::ResultSet;
using Common::RowOperation;
using Common::RowValues;
using Common::TableDefinition;
using Common::WhereCondition;

// The engine's row handler: context, column count, column values as texts (null for NULL),
// column names. 0 goes on; anything else stops the statement, which then reports an abort.
using RowHandler = int (*)(void* context, int columnCount, char** values, char** columnNames);

// Types one row of a selection into the ResultSet given as context, after its column list.
int GetCallback(void* context, int columnCount, char** values, char** columnNames);

// Replaces every LastInsertReference cell by the rowid recorded for its table in `lastInserts`;
// nothing when a referenced table has no recorded rowid.
std::unique_ptr<RowValues> ResolveLastInsertOnTransaction(const RowValues& values,
                                                          const std::map<std::string, std::int64_t>& lastInserts);

class DataBase : public Common::IDataBase {
public:
    // Keeps the path; opens nothing. An empty path opens a private temporary database.
    explicit DataBase(const std::filesystem::path& dataBasePath);
    ~DataBase() override;
    DataBase(const DataBase&) = delete;
    DataBase& operator=(const DataBase&) = delete;

    // Creates the parent folder when missing, opens (creating) the file with a 2 s busy
    // timeout and foreign keys on. False when already open or when the engine fails; a failed
    // open leaves the connection closed.
    bool Open();
    // True when an open connection was closed.
    bool Close();
    // True when the engine reports the journal mode "wal".
    bool ChangeJournalMode();
    // Runs a text of statements; takes no lock of its own. Failures are logged with the text.
    bool ExecuteSentence(const std::string& sentence, RowHandler handler, void* context);
    // True when the table's columns are known (cached, or read from the engine now).
    bool ValidateTable(const std::string& table);
    // The table's name with the columns the engine reports (none for a missing table), or
    // nothing when the engine could not be asked.
    std::unique_ptr<TableDefinition> GetTableInfo(const std::string& table);
    // Closes both connections to the file and deletes it with its "-wal" and "-shm" companions.
    bool ResetDbFile();

    // Legacy files of earlier agent versions in the database folder: the newest one of a
    // version that migrates has its tables copied here, then the legacy files are removed.
    void MigrateLegacyData();
    // Every entry of the database folder whose name holds ".sqlite3", but for the current
    // database file and its companions; sorted.
    static std::vector<std::string> GetLegacyDatabases();
    // True when the file's version is 9.5 or later, comparing versions as numbers.
    bool NeedsMigration(const std::string& path);
    static std::string GetAttachmentSentence(const std::string& path);
    // These three run under the caller's statement lock, which MigrateLegacyData holds from
    // the attach to the detach.
    bool AttachLegacyDatabase(const std::string& path);
    // True when every legacy table that had to be copied was copied.
    bool RecreateLegacyDDL();
    bool MigrateTableData(const std::string& table);
    void DeleteLegacyDatabases(const std::vector<std::string>& paths);

    // The rowid of a row whose columns equal all `values` (and that `condition`, when given,
    // selects), or nothing. Runs under the caller's statement lock.
    std::unique_ptr<std::int64_t> FindRowId(const std::string& table, const RowValues& values,
                                            const WhereCondition* condition = nullptr);

    bool CreateTable(const TableDefinition& table) override;
    bool CreateView(const std::string& name, const std::string& query) override;
    bool Delete(const std::vector<RowOperation>& operations) override;
    bool Delete(const std::string& table, const WhereCondition* condition) override;
    std::unique_ptr<ResultSet> Get(const std::string& table, std::vector<WhereCondition> conditions,
                                   LogicalOperator logicalOperator, const std::vector<OrderTerm>* order,
                                   std::uint64_t limit) override;
    std::unique_ptr<ResultSet> Get(const std::string& table, const WhereCondition* condition,
                                   const std::vector<OrderTerm>* order, std::uint64_t limit) override;
    bool Set(const std::vector<RowOperation>& operations) override;
    bool Set(const std::string& table, const RowValues& values, const WhereCondition* condition,
             std::int64_t* rowId) override;
    std::unique_ptr<std::vector<std::int64_t>> InsertOnly(const std::vector<RowOperation>& operations) override;
    std::uint64_t Count(const std::string& table, const WhereCondition* condition,
                        const std::vector<OrderTerm>* order, std::uint64_t limit) override;
    bool VerifyIfExistsTable(const std::string& table) override;
    bool TruncateTable(const std::string& table) override;

private:
    std::unique_ptr<ResultSet> Select(const std::string& table, const std::string* sentence);
    // Runs one written sentence and finds the rowid of the row it wrote: the new row of an
    // insert, the updated row of an update. False when the sentence failed; `rowId` stays
    // unset when an update matched no row.
    bool WriteRow(const std::string& table, const RowValues& values, const WhereCondition* condition,
                  std::optional<std::int64_t>& rowId);
    // Runs "COMMIT"; when it fails the transaction is rolled back and false returned.
    bool Commit();
    bool MigrateLegacyTable(const std::string& table);
    // VerifyIfExistsTable under the caller's statement lock.
    bool TableExists(const std::string& table);
    // ValidateTable inside a transaction, whose statement lock the caller holds.
    bool ValidateTable(const std::string& table, bool statementLockHeld);
    // The table description; the caller holds the statement lock.
    std::unique_ptr<TableDefinition> ReadTableInfo(const std::string& table);

    // Every use of the connection, table descriptions included, holds the statement lock, the
    // lock under which a reset closes it. Atomic for Open, which runs before it is handed out.
    std::atomic<sqlite3*> _connection = nullptr;
    std::filesystem::path _dataBasePath;
    std::mutex _tableInfoMutex;
    std::mutex _statementMutex;
    std::map<std::string, std::vector<ColumnDefinition>> _tablesInfo;
};

}  // namespace Orvena::CORE
