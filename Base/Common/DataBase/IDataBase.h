#pragma once
// The local database's interface. The operation order is shared with the module libraries and
// never changes. Operations report failure by their result (false, nothing or 0), never by an
// exception. Optional arguments are pointers that may be null; a limit of 0 means none.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Base/Common/DataBase/DataBaseTypes.h"

namespace Orvena::Common {

class IDataBase {
public:
    IDataBase();
    IDataBase(const IDataBase&);
    virtual ~IDataBase();
    IDataBase& operator=(const IDataBase&);

    virtual bool CreateTable(const TableDefinition& table) = 0;
    virtual bool CreateView(const std::string& name, const std::string& query) = 0;
    // Deletes every item's rows in one transaction.
    virtual bool Delete(const std::vector<RowOperation>& operations) = 0;
    virtual bool Delete(const std::string& table, const WhereCondition* condition) = 0;
    // Nothing when the read failed or found no row.
    virtual std::unique_ptr<ResultSet> Get(const std::string& table, std::vector<WhereCondition> conditions,
                                           LogicalOperator logicalOperator, const std::vector<OrderTerm>* order,
                                           std::uint64_t limit) = 0;
    virtual std::unique_ptr<ResultSet> Get(const std::string& table, const WhereCondition* condition,
                                           const std::vector<OrderTerm>* order, std::uint64_t limit) = 0;
    // Writes every item in one transaction, resolving LastInsertReference cells and skipping
    // rows that already exist unchanged.
    virtual bool Set(const std::vector<RowOperation>& operations) = 0;
    // Insert-or-replace without a condition, update-or-replace with one; `rowId`, when given,
    // receives the written row's rowid (the inserted row, or the updated one), on success only.
    virtual bool Set(const std::string& table, const RowValues& values, const WhereCondition* condition,
                     std::int64_t* rowId) = 0;
    // Inserts every item in one transaction; the new rowids in item order, nothing after a
    // rollback.
    virtual std::unique_ptr<std::vector<std::int64_t>> InsertOnly(const std::vector<RowOperation>& operations) = 0;
    virtual std::uint64_t Count(const std::string& table, const WhereCondition* condition,
                                const std::vector<OrderTerm>* order, std::uint64_t limit) = 0;
    virtual bool VerifyIfExistsTable(const std::string& table) = 0;
    virtual bool TruncateTable(const std::string& table) = 0;
};

}  // namespace Orvena::Common
