/*
 * Keeps process messages as rows of a database table and hands them out oldest first. OutputQueue
 * holds its own mutex around each call and adds the error lines, while OutputQueueData turns
 * messages into rows and back. A consumer either takes a message with Pop, or reads it with Front
 * and later passes the entry's id to Remove, so that the row stays stored in between. The database
 * is held only weakly and is locked anew for each operation.
 */
#include "CORE/CommunicationSystem/Client/OutputQueue.h"

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/WxTextConversions.h"

namespace Orvena::CORE {

using Common::ColumnType;
using Common::DbCellValue;

namespace {

// These names are shared by the table's definition, the inserted rows and the query conditions. An
// existing table is not created anew, so a changed name would no longer match rows stored earlier.
constexpr const char* kId = "id";
constexpr const char* kProductId = "product_id";
constexpr const char* kActionCode = "action_code";
constexpr const char* kValue = "value";

// Codes are unsigned 32-bit on the wire: stored without sign extension, read back as the low
// 32 bits.
std::int64_t StoredCode(std::int32_t code) { return static_cast<std::int64_t>(static_cast<std::uint32_t>(code)); }
// Reverses StoredCode: a code of -1 is stored as 4294967295, and its low 32 bits read back as -1.
// A cell that holds no integer makes std::get throw.
std::int32_t ReadCode(const DbCellValue& cell) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::get<std::int64_t>(cell)));
}

}  // namespace

// Throws std::bad_weak_ptr when the database is already gone, so an OutputQueue cannot be built
// without a live one.
OutputQueueData::OutputQueueData(std::weak_ptr<Common::IDataBase> dataBase) : _dataBase(std::move(dataBase)) {
    Lock()->CreateTable(Definition());
}

OutputQueueData::~OutputQueueData() = default;

Common::TableDefinition OutputQueueData::Definition() {
    Common::TableDefinition table;
    table.name = kTable;
    // GetFirst reads the cells by position, so the order of these columns and its indexes must
    // change together.
    table.columns = {{kId, ColumnType::Integer, false},
                     {kProductId, ColumnType::Integer, false},
                     {kActionCode, ColumnType::Integer, false},
                     {kValue, ColumnType::Text, false}};
    Common::ConstraintDefinition key;
    key.name = kId;
    key.kind = Common::ConstraintKind::PrimaryKey;
    key.columns = {kId};
    // Only the id is unique: equal messages may wait in several rows.
    table.constraints = {key};
    return table;
}

// The returned pointer keeps the database alive until the calling operation ends, even if its
// owner lets go meanwhile.
std::shared_ptr<Common::IDataBase> OutputQueueData::Lock() const {
    // An expired reference throws std::bad_weak_ptr, as the callers expect.
    return std::shared_ptr<Common::IDataBase>(_dataBase);
}

std::int32_t OutputQueueData::Count() {
    const auto dataBase = Lock();
    std::lock_guard lock(_mutex);
    return static_cast<std::int32_t>(dataBase->Count(kTable, nullptr, nullptr, 0));
}

bool OutputQueueData::Insert(const Common::ProcessMessageRequest& request) {
    const auto dataBase = Lock();
    std::lock_guard lock(_mutex);
    // The row names no id, which is left to the database, and the ids decide the order of the
    // queue. Only these three parts of a request are kept.
    const Common::RowValues row{{kActionCode, StoredCode(request.actionCode)},
                                {kProductId, StoredCode(request.productCode)},
                                {kValue, Common::ToUtf8(request.value)}};
    return dataBase->Set(kTable, row, nullptr, nullptr);
}

std::optional<OutputQueueData::Row> OutputQueueData::GetFirst() {
    const auto dataBase = Lock();
    std::lock_guard lock(_mutex);
    // Sorted by id with a limit of one row, so the query yields just the oldest message.
    const std::vector<Common::OrderTerm> order{{kId, true}};
    const auto result = dataBase->Get(kTable, nullptr, &order, 1);
    // A query without a result and an empty table look the same to the caller.
    if (!result || result->rows.empty()) return std::nullopt;
    const auto& cells = result->rows.front();
    Row row;
    row.id = std::get<std::int64_t>(cells.at(0));
    row.request.productCode = ReadCode(cells.at(1));
    row.request.actionCode = ReadCode(cells.at(2));
    row.request.value = Common::WxStringFromStdString(std::get<std::string>(cells.at(3)));
    return row;
}

bool OutputQueueData::Delete(std::int64_t id) {
    const auto dataBase = Lock();
    const Common::WhereCondition condition{kId, Common::ComparisonOperator::Equal, id};
    return dataBase->Delete(kTable, &condition);
}

bool OutputQueueData::Holds(const Common::ProcessMessageRequest& request) {
    const auto dataBase = Lock();
    std::lock_guard lock(_mutex);
    // The values need the same conversions as in Insert: a code of -1 compared without StoredCode
    // would never equal the stored 4294967295.
    std::vector<Common::WhereCondition> conditions{
        {kActionCode, Common::ComparisonOperator::Equal, StoredCode(request.actionCode)},
        {kProductId, Common::ComparisonOperator::Equal, StoredCode(request.productCode)},
        {kValue, Common::ComparisonOperator::Equal, Common::ToUtf8(request.value)}};
    // One row is enough, as only its existence matters.
    const auto rows = dataBase->Get(kTable, std::move(conditions), Common::LogicalOperator::And, nullptr, 1);
    return rows && !rows->rows.empty();
}

OutputQueue::OutputQueue(std::weak_ptr<Common::IDataBase> dataBase) : _data(std::move(dataBase)) {}

OutputQueue::~OutputQueue() = default;

std::int32_t OutputQueue::Size() {
    std::lock_guard lock(_mutex);
    return _data.Count();
}

bool OutputQueue::Push(const Common::ProcessMessageRequest& request) {
    std::lock_guard lock(_mutex);
    if (_data.Insert(request)) return true;
    LOG_ERR(boost::format("Unable to queue the process message of product %1%, action %2%") % request.productCode %
            request.actionCode);
    return false;
}

// A failed delete is logged but the message is still returned, so the same row comes out again at
// the next call.
std::unique_ptr<Common::ProcessMessageRequest> OutputQueue::Pop(bool remove) {
    std::lock_guard lock(_mutex);
    auto row = _data.GetFirst();
    if (!row) return nullptr;
    // By the id just read: a row pushed meanwhile is never the one removed.
    if (remove && !_data.Delete(row->id))
        LOG_ERR(boost::format("Unable to remove queued process message %1%") % row->id);
    return std::make_unique<Common::ProcessMessageRequest>(std::move(row->request));
}

// The mutex is released on return, so a second call before Remove yields the same row again.
std::optional<OutputQueue::Entry> OutputQueue::Front() {
    std::lock_guard lock(_mutex);
    auto row = _data.GetFirst();
    if (!row) return std::nullopt;
    return Entry{row->id, std::move(row->request)};
}

bool OutputQueue::Remove(std::int64_t id) {
    std::lock_guard lock(_mutex);
    if (_data.Delete(id)) return true;
    LOG_ERR(boost::format("Unable to remove queued process message %1%") % id);
    return false;
}

}  // namespace Orvena::CORE
