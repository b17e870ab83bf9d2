#pragma once
// The persistent queue of process messages waiting to be sent, in the agent database's table
// "OUTPUT_MQ", first in first out by row id. It survives a restart of the service.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "Base/Common/Communication/CommunicationRecords.h"
#include "Base/Common/DataBase/IDataBase.h"

namespace Orvena::CORE {

// The table's access. Every operation throws std::bad_weak_ptr once the database is gone.
class OutputQueueData {
public:
    struct Row {
        std::int64_t id = 0;
        Common::ProcessMessageRequest request;
    };

    // Creates the table when it does not exist yet.
    explicit OutputQueueData(std::weak_ptr<Common::IDataBase> dataBase);
    virtual ~OutputQueueData();

    std::int32_t Count();
    // False when the database refused the row.
    bool Insert(const Common::ProcessMessageRequest& request);
    // The row with the smallest id. Throws std::bad_variant_access or std::out_of_range for a
    // row that does not hold the table's cells.
    std::optional<Row> GetFirst();
    bool Delete(std::int64_t id);
    // Whether a message of the same action, product and value waits in the table.
    bool Holds(const Common::ProcessMessageRequest& request);

    static Common::TableDefinition Definition();
    static constexpr const char* kTable = "OUTPUT_MQ";

private:
    std::shared_ptr<Common::IDataBase> Lock() const;

    std::weak_ptr<Common::IDataBase> _dataBase;
    std::mutex _mutex;
};

class OutputQueue {
public:
    // A queued message with the row that holds it.
    struct Entry {
        std::int64_t id = 0;
        Common::ProcessMessageRequest request;
    };

    explicit OutputQueue(std::weak_ptr<Common::IDataBase> dataBase);
    virtual ~OutputQueue();

    std::int32_t Size();
    // Adds the message at the end. False, with an error line, when it could not be stored.
    bool Push(const Common::ProcessMessageRequest& request);
    // A copy of the oldest message (its GUID is not stored: empty); with `remove` that very row
    // is deleted too. Empty when the queue is empty.
    std::unique_ptr<Common::ProcessMessageRequest> Pop(bool remove);
    // The oldest message and its row, left in the queue (its GUID is not stored: empty).
    std::optional<Entry> Front();
    // Deletes the row of a message taken with Front; false, with an error line, when the
    // database refused. A row pushed since Front is never the one removed.
    bool Remove(std::int64_t id);

private:
    std::mutex _mutex;
    OutputQueueData _data;
};

}  // namespace Orvena::CORE
