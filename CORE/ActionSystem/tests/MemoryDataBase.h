#pragma once
// An IDataBase held in memory, for tests that need a database to fail on demand. Rows are
// written insert-or-replace by the table's primary key; an integer primary key left out gets
// the next number, as SQLite gives the next row id.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

#include "Base/Common/DataBase/IDataBase.h"

namespace Orvena::CORE::Testing {

class MemoryDataBase : public Common::IDataBase {
public:
    // Writes and deletes report failure; reads still work.
    std::atomic<bool> failWrites{false};
    // Every operation throws, as a broken layer below would.
    std::atomic<bool> throwAll{false};

    bool CreateTable(const Common::TableDefinition& table) override {
        Enter();
        std::lock_guard<std::mutex> guard(_mutex);
        _tables.emplace(table.name, Table{table, {}});
        return true;
    }
    bool CreateView(const std::string&, const std::string&) override { return false; }

    bool Delete(const std::vector<Common::RowOperation>& operations) override {
        Enter();
        std::lock_guard<std::mutex> guard(_mutex);
        if (failWrites) return false;
        for (const auto& operation : operations) {
            auto& rows = _tables.at(operation.tableName).rows;
            std::erase_if(rows, [&](const Row& row) { return Matches(row, operation.condition ? &*operation.condition : nullptr); });
        }
        return true;
    }
    bool Delete(const std::string& table, const Common::WhereCondition* condition) override {
        std::vector<Common::RowOperation> one{{table, std::nullopt, condition ? std::optional(*condition) : std::nullopt}};
        return Delete(one);
    }

    std::unique_ptr<Common::ResultSet> Get(const std::string&, std::vector<Common::WhereCondition>, Common::LogicalOperator,
                                           const std::vector<Common::OrderTerm>*, std::uint64_t) override {
        return nullptr;
    }
    std::unique_ptr<Common::ResultSet> Get(const std::string& table, const Common::WhereCondition* condition,
                                           const std::vector<Common::OrderTerm>*, std::uint64_t) override {
        Enter();
        std::lock_guard<std::mutex> guard(_mutex);
        const auto& stored = _tables.at(table);
        auto result = std::make_unique<Common::ResultSet>();
        result->columns = stored.definition.columns;
        for (const auto& row : stored.rows) {
            if (!Matches(row, condition)) continue;
            std::vector<Common::DbCellValue> cells;
            for (const auto& column : stored.definition.columns) {
                auto cell = row.find(column.name);
                cells.push_back(cell != row.end() ? cell->second : Common::DbCellValue(Common::DbNull{}));
            }
            result->rows.push_back(std::move(cells));
        }
        if (result->rows.empty()) return nullptr;
        return result;
    }

    bool Set(const std::vector<Common::RowOperation>& operations) override {
        Enter();
        std::lock_guard<std::mutex> guard(_mutex);
        if (failWrites) return false;
        for (const auto& operation : operations) Write(_tables.at(operation.tableName), *operation.values);
        return true;
    }
    bool Set(const std::string& table, const Common::RowValues& values, const Common::WhereCondition*,
             std::int64_t*) override {
        return Set(std::vector<Common::RowOperation>{{table, values, std::nullopt}});
    }
    // Rowids are not kept: every written row reports 0.
    std::unique_ptr<std::vector<std::int64_t>> InsertOnly(const std::vector<Common::RowOperation>& operations) override {
        if (!Set(operations)) return nullptr;
        return std::make_unique<std::vector<std::int64_t>>(operations.size(), 0);
    }
    std::uint64_t Count(const std::string& table, const Common::WhereCondition* condition,
                        const std::vector<Common::OrderTerm>*, std::uint64_t) override {
        Enter();
        std::lock_guard<std::mutex> guard(_mutex);
        const auto& rows = _tables.at(table).rows;
        return static_cast<std::uint64_t>(std::count_if(rows.begin(), rows.end(), [&](const Row& row) { return Matches(row, condition); }));
    }
    bool VerifyIfExistsTable(const std::string& table) override { return _tables.count(table) != 0; }
    bool TruncateTable(const std::string& table) override {
        std::lock_guard<std::mutex> guard(_mutex);
        _tables.at(table).rows.clear();
        return true;
    }

private:
    using Row = Common::RowValues;
    struct Table {
        Common::TableDefinition definition;
        std::vector<Row> rows;
    };

    void Enter() const {
        if (throwAll) throw std::runtime_error("database layer failed");
    }
    static bool Matches(const Row& row, const Common::WhereCondition* condition) {
        if (!condition) return true;
        auto cell = row.find(condition->columnName);
        return cell != row.end() && cell->second == condition->value;
    }
    static void Write(Table& table, Row values) {
        std::string key;
        for (const auto& constraint : table.definition.constraints) {
            if (constraint.kind == Common::ConstraintKind::PrimaryKey) key = constraint.columns.at(0);
        }
        if (!key.empty() && values.count(key) == 0) {
            std::int64_t largest = 0;
            for (const auto& row : table.rows) largest = std::max(largest, std::get<std::int64_t>(row.at(key)));
            values[key] = largest + 1;
        }
        if (!key.empty()) {
            std::erase_if(table.rows, [&](const Row& row) { return row.at(key) == values.at(key); });
        }
        table.rows.push_back(std::move(values));
    }

    std::mutex _mutex;
    std::map<std::string, Table> _tables;
};

}  // namespace Orvena::CORE::Testing
