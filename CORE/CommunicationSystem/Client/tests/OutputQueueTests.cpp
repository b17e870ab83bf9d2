// The output queue on a real database file.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CORE/CommunicationSystem/Client/OutputQueue.h"
#include "CORE/DataAccess/DataBase.h"
#include "CORE/DataAccess/Private/Functions.h"
#include "CORE/DataAccess/tests/DataAccessTestSupport.h"
#include "Platform/AgentCommon/WxTextConversions.h"

namespace Orvena::CORE {
namespace {

using Testing::LoggedMachine;
using Testing::RawDataBase;

// Drives a persistent first-in, first-out queue of process messages on a real database file,
// checking it both through its own calls and through raw SQL on the same file. The fixture opens
// the database and builds the queue before each test. The queue holds the database only weakly, so
// the fixture's shared pointer decides how long the queue stays usable. Messages built by the
// helper carry an agent id on purpose: the tests show that it does not come back from storage.
Common::ProcessMessageRequest Message(std::int32_t product, std::int32_t action, const std::string& utf8) {
    Common::ProcessMessageRequest request;
    request.agentId = "guid-not-stored";
    request.productCode = product;
    request.actionCode = action;
    request.value = Common::WxStringFromStdString(utf8);
    return request;
}

class OutputQueueTest : public ::testing::Test {
protected:
    void SetUp() override { Open(); }

    // Also called by the test that closes and reopens, so it replaces both pointers. The database
    // must be open before the queue is built, because the queue's constructor already works on it.
    void Open() {
        _db = std::make_shared<DataBase>(LoggedMachine::DataBaseFile());
        ASSERT_TRUE(_db->Open());
        _queue = std::make_unique<OutputQueue>(_db);
    }

    // Reads through a separate raw access to the file, so it works even after `_db` is released.
    // Each row comes back as its columns joined by "|", in the order id, product, action, value.
    std::vector<std::string> Rows() { return RawDataBase(LoggedMachine::DataBaseFile()).Rows("SELECT * FROM OUTPUT_MQ ORDER BY id"); }

    // Declared first, so it is built before the database and the queue and destroyed after them.
    LoggedMachine _machine;
    std::shared_ptr<DataBase> _db;
    std::unique_ptr<OutputQueue> _queue;
};

TEST_F(OutputQueueTest, TableIsMadeFromTheBuildersSentence) {
    // The engine keeps the sentence from the table name on, without "IF NOT EXISTS" and ";".
    std::string sentence = *GetTableCreationSentence(OutputQueueData::Definition());
    // The replacement below cuts a fixed length from position 0, which is right only if the
    // sentence starts with exactly this prefix.
    ASSERT_EQ(sentence.rfind("CREATE TABLE IF NOT EXISTS OUTPUT_MQ (", 0), 0u) << sentence;
    sentence.replace(0, std::string("CREATE TABLE IF NOT EXISTS ").size(), "CREATE TABLE ");
    // Cuts after the last character that is neither ";" nor a space: a tail of ")  ;" becomes ")".
    sentence.erase(sentence.find_last_not_of("; ") + 1);
    const std::vector<std::string> stored =
        RawDataBase(LoggedMachine::DataBaseFile()).Rows("SELECT sql FROM sqlite_master WHERE name = 'OUTPUT_MQ'");
    EXPECT_EQ(stored, std::vector<std::string>{sentence});
    // The comparison above follows any change in the builder; this literal pins the schema itself,
    // down to the spacing.
    EXPECT_EQ(stored, std::vector<std::string>{"CREATE TABLE OUTPUT_MQ (  id INTEGER  NOT NULL  ,  product_id INTEGER  "
                                              "NOT NULL  ,  action_code INTEGER  NOT NULL  ,  value TEXT  NOT NULL  ,  "
                                              "CONSTRAINT PK_OUTPUT_MQ_id PRIMARY KEY ( id )  )"});
    // A second queue on the same file keeps what is there.
    ASSERT_TRUE(_queue->Push(Message(1, 2, "kept")));
    OutputQueue second(_db);
    EXPECT_EQ(second.Size(), 1);
}

// Each case pushes its messages, then pops in order; `remove` tells each pop whether to delete.
struct QueueCase {
    const char* name;
    std::vector<Common::ProcessMessageRequest> pushed;
    // Runs parallel to `expected`: pop i uses `removes[i]` and is checked against `expected[i]`,
    // so both need the same length.
    std::vector<bool> removes;
    // What each pop gives (nothing for an empty pop).
    std::vector<std::optional<Common::ProcessMessageRequest>> expected;
    // Counted after the listed pops and before the clean-up that ends the case.
    std::int32_t sizeAfter;
};

TEST_F(OutputQueueTest, PushAndPopTable) {
    const std::vector<QueueCase> cases = {
        {"empty table, no removal", {}, {false}, {std::nullopt}, 0},
        {"three pushes leave in push order", {Message(1, 1, "a"), Message(2, 2, "b"), Message(3, 3, "c")},
         {true, true, true, true}, {Message(1, 1, "a"), Message(2, 2, "b"), Message(3, 3, "c"), std::nullopt}, 0},
        {"a pop without removal twice gives the same message", {Message(4, 5, "first"), Message(1, 1, "second")},
         {false, false}, {Message(4, 5, "first"), Message(4, 5, "first")}, 2},
        {"non-ASCII text with product 1 and action 507", {Message(1, 507, "Größe ✓ 日本 'quoted'")}, {true},
         {Message(1, 507, "Größe ✓ 日本 'quoted'")}, 0},
    };
    for (const auto& queueCase : cases) {
        SCOPED_TRACE(queueCase.name);
        for (const auto& message : queueCase.pushed) ASSERT_TRUE(_queue->Push(message));
        for (std::size_t i = 0; i < queueCase.removes.size(); ++i) {
            const auto popped = _queue->Pop(queueCase.removes[i]);
            const auto& expected = queueCase.expected[i];
            if (!expected) {
                EXPECT_EQ(popped, nullptr);
                continue;
            }
            ASSERT_NE(popped, nullptr);
            EXPECT_EQ(Common::ToUtf8(popped->value), Common::ToUtf8(expected->value));
            EXPECT_EQ(popped->productCode, expected->productCode);
            EXPECT_EQ(popped->actionCode, expected->actionCode);
            EXPECT_FALSE(popped->agentId.has_value()) << "the GUID is not stored";
        }
        EXPECT_EQ(_queue->Size(), queueCase.sizeAfter);
        // All cases share one queue, so it is emptied here until a pop returns null. Otherwise
        // "first" and "second", left by the third case, would come out ahead of the fourth case's
        // message.
        while (_queue->Pop(true)) {
        }
    }
}

TEST_F(OutputQueueTest, CodesAboveTheSignedRangeAreStoredWithoutSignExtension) {
    // Codes are stored as their unsigned 32-bit values: -1 becomes 4294967295 and 0x80000000
    // becomes 2147483648, not negative numbers.
    ASSERT_TRUE(_queue->Push(Message(-1, static_cast<std::int32_t>(0x80000000u), "x")));
    EXPECT_EQ(Rows(), (std::vector<std::string>{"1|4294967295|2147483648|x"}));
    const auto popped = _queue->Pop(false);
    ASSERT_NE(popped, nullptr);
    // Reading narrows the stored number back to 32 bits, so 4294967295 is -1 again.
    EXPECT_EQ(popped->productCode, -1);
    EXPECT_EQ(popped->actionCode, static_cast<std::int32_t>(0x80000000u));
}

TEST_F(OutputQueueTest, RowsSurviveClosingAndReopening) {
    ASSERT_TRUE(_queue->Push(Message(1, 507, "one")));
    ASSERT_TRUE(_queue->Push(Message(2, 508, "two")));
    _queue.reset();
    // Drops the owning reference, so what the reopened queue returns must come from the file.
    _db.reset();
    Open();
    EXPECT_EQ(_queue->Size(), 2);
    const auto popped = _queue->Pop(true);
    ASSERT_NE(popped, nullptr);
    EXPECT_EQ(Common::ToUtf8(popped->value), "one");
    EXPECT_EQ(popped->actionCode, 507);
}

// The drain reads the oldest message, sends it without the queue's lock, and removes that row
// only once the node took it; messages queued meanwhile stay, behind it.
TEST_F(OutputQueueTest, TheRowReadFirstIsTheOneRemovedWhateverWasPushedMeanwhile) {
    ASSERT_TRUE(_queue->Push(Message(1, 1, "sent")));
    const auto front = _queue->Front();
    ASSERT_TRUE(front.has_value());
    EXPECT_EQ(Common::ToUtf8(front->request.value), "sent");
    EXPECT_FALSE(front->request.agentId.has_value()) << "the GUID is not stored";
    EXPECT_EQ(_queue->Size(), 1) << "reading the oldest leaves it queued";

    ASSERT_TRUE(_queue->Push(Message(1, 2, "queued meanwhile")));
    // Removal goes by the id that `Front` returned, here 1, and not by position.
    EXPECT_TRUE(_queue->Remove(front->id));
    EXPECT_EQ(Rows(), std::vector<std::string>{"2|1|2|queued meanwhile"});
    // A row already gone (removed by id twice) takes nothing else with it.
    _queue->Remove(front->id);
    EXPECT_EQ(_queue->Size(), 1);
    const auto next = _queue->Front();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(Common::ToUtf8(next->request.value), "queued meanwhile");
    EXPECT_TRUE(_queue->Remove(next->id));
    EXPECT_FALSE(_queue->Front().has_value());
}

// Turning an expired weak pointer into a shared one throws `std::bad_weak_ptr`, so a late call
// fails before it can touch the table.
TEST_F(OutputQueueTest, AfterTheDatabaseIsReleasedPushThrowsAndTheTableIsUnchanged) {
    ASSERT_TRUE(_queue->Push(Message(1, 1, "before")));
    _db.reset();
    EXPECT_THROW(_queue->Push(Message(1, 1, "after")), std::bad_weak_ptr);
    EXPECT_THROW(_queue->Pop(true), std::bad_weak_ptr);
    EXPECT_THROW(_queue->Size(), std::bad_weak_ptr);
    EXPECT_EQ(Rows(), std::vector<std::string>{"1|1|1|before"});
    // The constructor needs a live database too: an empty weak pointer fails at once, not at the
    // first push.
    EXPECT_THROW(OutputQueue{std::weak_ptr<Common::IDataBase>()}, std::bad_weak_ptr);
}

TEST_F(OutputQueueTest, AFailedInsertIsReportedAndLogged) {
    // A table that refuses every write: the queue must say so instead of losing the message.
    RawDataBase raw(LoggedMachine::DataBaseFile());
    // The trigger lives in the database file, so it also applies to the queue's own connection.
    // `RAISE(ABORT)` makes the insert fail and undoes it, which `Push` reports as false instead of
    // throwing.
    raw.Must("CREATE TRIGGER refuse BEFORE INSERT ON OUTPUT_MQ BEGIN SELECT RAISE(ABORT, 'full'); END;");
    EXPECT_FALSE(_queue->Push(Message(3, 507, "lost?")));
    EXPECT_NE(_machine.Log().find("Unable to queue the process message of product 3, action 507"), std::string::npos);
    EXPECT_EQ(_queue->Size(), 0);
}

}  // namespace
}  // namespace Orvena::CORE
