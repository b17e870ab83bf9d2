/*
 * Drives the queue operations of IPCBase directly: creating, opening, reading, writing and
 * deleting queues, plus posting to the callback and starting the main thread. The usual path is
 * that one end creates a queue and reads it, an end writes to it, and the test checks the returned
 * record, LastQueueError and the log together, because a null read alone does not tell a time-out
 * from a failure. The fixture holds a platform root and resets the logger around each test, so log
 * lines can be counted exactly. Two tests need root, and two run the ORV_IPC_PEER program as a
 * second process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "CORE/CommunicationSystem/IPC/IPCBase.h"
#include "CORE/CommunicationSystem/IPC/MessageQueue.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::CORE::Testing {
namespace {

using namespace std::chrono_literals;
using Common::Logger;

// An end whose main thread only keeps its flags; the tests drive the queue operations.
class TestEnd : public IPCBase {
public:
    TestEnd() = default;
    explicit TestEnd(IPCMessageCallback callback) { _callback = std::move(callback); }
    // The thread runs this class's ThreadEntry and touches threadsStarted, so it has to be stopped
    // here, while the derived part still exists; by the time the base destructor runs, both are
    // gone.
    ~TestEnd() override { StopMainReaderThread(); }

    // Counts itself before fulfilling the promise, so whoever waits on that promise already sees
    // the new count. The loop polls _keepRunning every 10 ms, which bounds how long a stop waits
    // for the thread to notice.
    void ThreadEntry(std::promise<void> started) override {
        ++threadsStarted;
        started.set_value();
        _running = true;
        while (_keepRunning) std::this_thread::sleep_for(10ms);
        _running = false;
    }

    std::string Register() const { return _registerQueueName; }
    // Appends the session number to the base's prefix: session 1 gives
    // ORVENA_IPC_Q_SERVICE_TO_USER_1, the same name that some tests spell out literally.
    std::string ServiceToUser(std::uint64_t session) const { return _serviceToUserPrefix + std::to_string(session); }
    std::string UserToService(std::uint64_t session) const { return _userToServicePrefix + std::to_string(session); }
    bool Running() const { return _running; }

    std::atomic<int> threadsStarted{0};
};

class IPCBaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        _logger = Logger::ResetInstance();
        _logger->SetLogNameAndLevel();
        _logger->SetLogLevel(Logger::Detail);
    }
    void TearDown() override { Logger::ResetInstance(); }

    static std::filesystem::path QueueFile(const std::string& name) { return IpcQueues::QueuePath(name); }
    // Reads the whole log file again on each call. A line counts only if the tag stands between
    // one space and two spaces and the text, after a colon and a space, ends the line, so a longer
    // message that merely contains the text is not counted.
    std::size_t LogCount(const std::string& tag, const std::string& text) const {
        std::istringstream lines(Orvena::Testing::ReadFile(_logger->LogFilePath()));
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" " + tag + "  ") != std::string::npos && line.ends_with(": " + text)) ++count;
        }
        return count;
    }
public:
    // Public because Fill, a free function outside the fixture, builds its records with it. The
    // process id stays 0 until a test sets it.
    static IPCMessageRecord Record(std::int32_t action, const std::string& payload) {
        return IPCMessageRecord(Common::IPCMessage(0, action, "name", payload));
    }

protected:
    // As a member it is built before SetUp and destroyed after TearDown, so both logger resets
    // happen while the root is still in place.
    Orvena::Testing::ScopedPlatformRoot _root;
    Logger* _logger = nullptr;
};

// The register queue must be open to every account, since any session's user process may announce
// itself there, while a session queue and its folder belong to one account alone.
TEST_F(IPCBaseTest, QueuesAreSocketsInTheDataFolderWithTheirAccess) {
    TestEnd end;
    ASSERT_TRUE(end.CreateQueue(end.Register(), RegisterData{}));
    ASSERT_TRUE(end.CreateQueue(end.ServiceToUser(1), IPCMessageRecord{}));
    const std::filesystem::path data = Common::Paths(Common::Paths::Data, false).AppData();
    EXPECT_EQ(QueueFile(end.Register()), data / "ipc" / "ORVENA_IPC_Q_REGISTER");
    EXPECT_EQ(QueueFile(end.ServiceToUser(1)), data / "ipc" / "1" / "ORVENA_IPC_Q_SERVICE_TO_USER_1");
    struct stat info {};
    ASSERT_EQ(::stat(QueueFile(end.Register()).c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask drops the file type bits that st_mode also carries, leaving just the permissions to
    // compare.
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    ASSERT_EQ(::stat(QueueFile(end.ServiceToUser(1)).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    ASSERT_EQ(::stat(QueueFile(end.ServiceToUser(1)).parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(end.QueueExists(end.ServiceToUser(1)));
    EXPECT_FALSE(end.QueueExists(end.UserToService(1)));
}

// Both record types make the trip, each through a queue created for its own size.
TEST_F(IPCBaseTest, RecordsTravelWholeThroughAQueue) {
    TestEnd writer;
    TestEnd reader;
    // The end that creates a queue reads it; the end that opens it writes.
    ASSERT_TRUE(reader.CreateQueue(reader.UserToService(7), IPCMessageRecord{}));
    ASSERT_TRUE(writer.OpenQueue(writer.UserToService(7)));
    // The payload fills its field to the last byte, leaving no room for a terminating zero, so a
    // transfer that treated the field as a C string would show up in the comparison.
    IPCMessageRecord sent = Record(514, std::string(kIpcPayloadSize, 'x'));
    sent.processId = 4242;
    ASSERT_TRUE(writer.WriteQueue(writer.UserToService(7), sent));
    const auto received = reader.ReadQueue<IPCMessageRecord>(reader.UserToService(7), 2000);
    ASSERT_NE(received, nullptr);
    EXPECT_FALSE(reader.LastQueueError());
    // Compares the raw bytes of the whole record, so the process id and the unused tail of the
    // name field are covered as well.
    EXPECT_EQ(std::memcmp(received.get(), &sent, sizeof sent), 0);

    ASSERT_TRUE(reader.CreateQueue(reader.Register(), RegisterData{}));
    ASSERT_TRUE(writer.OpenQueue(writer.Register()));
    RegisterData data;
    data.SessionId = 7;
    data.SetUserName("ann");
    ASSERT_TRUE(writer.WriteQueue(writer.Register(), data));
    const auto registered = reader.ReadQueue<RegisterData>(reader.Register(), 2000);
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(registered->SessionId, 7u);
    EXPECT_EQ(registered->GetUserName(), "ann");
}

// A null result has two meanings, and LastQueueError separates them: true after a missing queue,
// false after a queue that was merely empty.
TEST_F(IPCBaseTest, UnknownQueueIsAFailedReadAndAFailedWrite) {
    TestEnd end;
    const auto started = std::chrono::steady_clock::now();
    // A queue that is not there fails the read at once instead of waiting out its time.
    EXPECT_EQ(end.ReadQueue<IPCMessageRecord>("ORVENA_IPC_Q_SERVICE_TO_USER_9", 20000), nullptr);
    // Half of the 20000 ms time-out: a read that waited for the missing queue to appear could not
    // finish below this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(end.LastQueueError());
    EXPECT_EQ(LogCount("ERR", "NO QUEUE ORVENA_IPC_Q_SERVICE_TO_USER_9"), 1u);

    ASSERT_TRUE(end.CreateQueue(end.ServiceToUser(1), IPCMessageRecord{}));
    EXPECT_EQ(end.ReadQueue<IPCMessageRecord>(end.ServiceToUser(1), 0), nullptr);
    EXPECT_FALSE(end.LastQueueError());
    // A write reports by its result and leaves the read outcome alone.
    EXPECT_FALSE(end.WriteQueue("ORVENA_IPC_Q_USER_TO_SERVICE_9", Record(1, "x")));
    // Still false from the empty read above. Had the failed write recorded its own outcome there,
    // this would now be true.
    EXPECT_FALSE(end.LastQueueError());
}

TEST_F(IPCBaseTest, TimedOutReadIsNoFailure) {
    TestEnd end;
    ASSERT_TRUE(end.CreateQueue(end.ServiceToUser(1), IPCMessageRecord{}));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(end.ReadQueue<IPCMessageRecord>(end.ServiceToUser(1), 2000), nullptr);
    // With a time-out of 2000 ms the wait depends on where in the current second the read began.
    // The lower bound of 900 ms allows a little timer slack below the shortest wait of one second.
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(end.LastQueueError());
    // The deadline is the next whole second after the time-out: between one and two seconds.
    EXPECT_GE(waited, 900ms);
    EXPECT_EQ(LogCount("DET", "Timeout reading ORVENA_IPC_Q_SERVICE_TO_USER_1"), 1u);
}

// Fills the queue: the number of records it took before a write waited out its deadline.
int Fill(TestEnd& end, const std::string& name) {
    // Action codes start at 1, so a record's code equals its place in the queue. The cap of 64
    // ends the loop even if no write is ever refused.
    int taken = 0;
    while (taken < 64 && end.WriteQueue(name, IPCBaseTest::Record(taken + 1, "m"))) ++taken;
    return taken;
}

TEST_F(IPCBaseTest, FullQueueRefusesAWriteAfterItsDeadline) {
    TestEnd end;
    ASSERT_TRUE(end.CreateQueue(end.ServiceToUser(2), IPCMessageRecord{}));
    // The kernel's limit on a socket's queue (10 waiting beyond the one at the head by
    // default) may be below the 16 records asked for.
    const int taken = Fill(end, end.ServiceToUser(2));
    // Accepts a range because the kernel's setting decides the exact number, while the requested
    // 16 stays the upper limit.
    EXPECT_GE(taken, 10);
    EXPECT_LE(taken, 16);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(end.WriteQueue(end.ServiceToUser(2), Record(99, "m")));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 5s);
    // One line comes from the refused write that ended Fill and one from the write just above. The
    // number logged is the requested 16, whatever the kernel really let in.
    EXPECT_EQ(LogCount("WRN", "queue is full 16"), 2u);
    // The first record is still the first out.
    const auto first = end.ReadQueue<IPCMessageRecord>(end.ServiceToUser(2), 0);
    ASSERT_NE(first, nullptr);
    // Fill numbered its records from 1, so code 1 at the head shows that neither refused write
    // displaced or overtook a waiting record.
    EXPECT_EQ(first->actionCode, 1);
}

TEST_F(IPCBaseTest, FullQueueTakesTheWriteWhenTheReaderMakesRoom) {
    TestEnd end;
    ASSERT_TRUE(end.CreateQueue(end.ServiceToUser(2), IPCMessageRecord{}));
    ASSERT_GE(Fill(end, end.ServiceToUser(2)), 10);
    // Needs a real thread: a deferred task would not run before get(), after the write had already
    // given up. The 200 ms pause lets the write start waiting on the full queue, yet stays well
    // inside the 900 ms or more that a refused write takes.
    auto reader = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(200ms);
        return end.ReadQueue<IPCMessageRecord>(end.ServiceToUser(2), 2000) != nullptr;
    });
    EXPECT_TRUE(end.WriteQueue(end.ServiceToUser(2), Record(99, "m")));
    EXPECT_TRUE(reader.get());
}

// A queue carries the size of the record it was created for, and reading it as the other type has
// to fail as an error, not pass as a time-out or a partly filled record. Both directions are
// tried: a message too short for the record and one too long.
TEST_F(IPCBaseTest, MessageOfAnotherSizeIsAFailedRead) {
    TestEnd end;
    // Session-sized messages read as register records: shorter than the record.
    ASSERT_TRUE(end.CreateQueue(end.ServiceToUser(3), IPCMessageRecord{}));
    ASSERT_TRUE(end.WriteQueue(end.ServiceToUser(3), Record(5, "p")));
    EXPECT_EQ(end.ReadQueue<RegisterData>(end.ServiceToUser(3), 2000), nullptr);
    EXPECT_TRUE(end.LastQueueError());
    EXPECT_EQ(LogCount("ERR", "ERROR IN MESSAGE SIZE"), 1u);

    // Register-sized messages do not fit a session record at all.
    ASSERT_TRUE(end.CreateQueue(end.Register(), RegisterData{}));
    ASSERT_TRUE(end.WriteQueue(end.Register(), RegisterData{}));
    EXPECT_EQ(end.ReadQueue<IPCMessageRecord>(end.Register(), 2000), nullptr);
    EXPECT_TRUE(end.LastQueueError());
}

// Creating a queue that a live end already reads succeeds but yields only a writing handle, even
// when a different record type is passed. That is why the second end's read fails as an error
// while its write goes through.
TEST_F(IPCBaseTest, ExistingQueueIsOpenedUnchanged) {
    TestEnd first;
    TestEnd second;
    ASSERT_TRUE(first.CreateQueue("ORVENA_IPC_Q_SERVICE_TO_USER_4", RegisterData{}));
    ASSERT_TRUE(first.WriteQueue("ORVENA_IPC_Q_SERVICE_TO_USER_4", RegisterData{}));
    // A queue another live end reads is opened for writing; its waiting record stays.
    ASSERT_TRUE(second.CreateQueue("ORVENA_IPC_Q_SERVICE_TO_USER_4", IPCMessageRecord{}));
    EXPECT_EQ(second.ReadQueue<RegisterData>("ORVENA_IPC_Q_SERVICE_TO_USER_4", 0), nullptr);
    EXPECT_TRUE(second.LastQueueError());
    ASSERT_TRUE(second.WriteQueue("ORVENA_IPC_Q_SERVICE_TO_USER_4", RegisterData{}));
    // Two reads, one for the record written before the second end arrived and one for the record
    // it wrote. If the second create had replaced the socket, the first record would be lost.
    EXPECT_NE(first.ReadQueue<RegisterData>("ORVENA_IPC_Q_SERVICE_TO_USER_4", 0), nullptr);
    EXPECT_NE(first.ReadQueue<RegisterData>("ORVENA_IPC_Q_SERVICE_TO_USER_4", 0), nullptr);
}

TEST_F(IPCBaseTest, QueueOfAnEndedReaderIsMadeAgain) {
    {
        // The inner scope destroys the reader before the next end is built. With both alive at
        // once, the second create would only open the queue for writing, as in the test before
        // this one.
        TestEnd gone;
        ASSERT_TRUE(gone.CreateQueue(gone.Register(), RegisterData{}));
    }
    // The file is left, nobody reads it: creating it again gives a queue this end reads.
    TestEnd next;
    ASSERT_TRUE(next.CreateQueue(next.Register(), RegisterData{}));
    ASSERT_TRUE(next.WriteQueue(next.Register(), RegisterData{}));
    // A successful read proves that this end owns the reading side; a handle opened only for
    // writing would return null here.
    EXPECT_NE(next.ReadQueue<RegisterData>(next.Register(), 0), nullptr);
}

// Deleting removes the name from the file system, not the socket behind it. An end that already
// holds handles can go on writing and reading, while an end that has to look the name up finds
// nothing.
TEST_F(IPCBaseTest, DeletedQueueStaysUsableThroughOpenHandles) {
    TestEnd end;
    ASSERT_TRUE(end.CreateQueue(end.UserToService(5), IPCMessageRecord{}));
    ASSERT_TRUE(end.TryDeleteQueue(end.UserToService(5)));
    EXPECT_FALSE(std::filesystem::exists(QueueFile(end.UserToService(5))));
    ASSERT_TRUE(end.WriteQueue(end.UserToService(5), Record(9, "after")));
    const auto received = end.ReadQueue<IPCMessageRecord>(end.UserToService(5), 0);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->ToIPCMessage().payload, "after");
    TestEnd other;
    EXPECT_FALSE(other.OpenQueue(end.UserToService(5)));
    // The name is already gone, so a second delete reports false even though this end still holds
    // open handles.
    EXPECT_FALSE(end.TryDeleteQueue(end.UserToService(5)));
}

TEST_F(IPCBaseTest, NamesThatCouldLeaveTheDataFolderAreRefused) {
    TestEnd end;
    // Each name is tried against every operation that takes one, and creation with both record
    // types, since a name accepted by any single operation would be enough to leave the folder.
    for (const std::string name : {"../ORVENA_IPC_Q_REGISTER", "a/b", "..", ".", ""}) {
        EXPECT_FALSE(end.CreateQueue(name, IPCMessageRecord{})) << name;
        EXPECT_FALSE(end.CreateQueue(name, RegisterData{})) << name;
        EXPECT_FALSE(end.OpenQueue(name)) << name;
        EXPECT_FALSE(end.TryDeleteQueue(name)) << name;
    }
    // Checks the disk as well as the results: a create that returned false after making the file
    // would still be caught.
    EXPECT_FALSE(std::filesystem::exists(QueueFile("..") / "ORVENA_IPC_Q_REGISTER"));
    EXPECT_FALSE(end.QueueExists(".."));
}

TEST_F(IPCBaseTest, ReplacedHandleStaysOpenWhileAReadWaitsOnIt) {
    TestEnd end;
    ASSERT_TRUE(end.CreateQueue(end.UserToService(6), IPCMessageRecord{}));
    // The 3000 ms time-out leaves at least about two seconds after rounding to a whole second, so
    // the read is still waiting when the record is written some 200 ms later.
    auto reader = std::async(std::launch::async, [&] {
        return end.ReadQueue<IPCMessageRecord>(end.UserToService(6), 3000);
    });
    std::this_thread::sleep_for(200ms);
    // The waiting read keeps its handle; the table gets a new one to the same queue.
    ASSERT_TRUE(end.CreateQueue(end.UserToService(6), IPCMessageRecord{}));
    // Opening after creating replaces the handles once more, so the write below certainly does not
    // use the one the waiting read started with.
    ASSERT_TRUE(end.OpenQueue(end.UserToService(6)));
    ASSERT_TRUE(end.WriteQueue(end.UserToService(6), Record(11, "through the new handle")));
    const auto received = reader.get();
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->ToIPCMessage().payload, "through the new handle");
}

// The outcome of a read is kept per thread and per end. The two promises force the order: the
// other thread fails its read, this thread then times out on its own, and only then does either
// look at its result. With one shared flag, the later time-out would have cleared the failure.
TEST_F(IPCBaseTest, EachThreadSeesTheOutcomeOfItsOwnRead) {
    TestEnd end;
    ASSERT_TRUE(end.CreateQueue(end.ServiceToUser(1), IPCMessageRecord{}));
    std::promise<void> failedRead;
    std::promise<void> timedOutRead;
    auto failing = std::async(std::launch::async, [&] {
        end.ReadQueue<IPCMessageRecord>("ORVENA_IPC_Q_SERVICE_TO_USER_404", 0);
        failedRead.set_value();
        timedOutRead.get_future().wait();
        return end.LastQueueError();
    });
    failedRead.get_future().wait();
    end.ReadQueue<IPCMessageRecord>(end.ServiceToUser(1), 0);
    timedOutRead.set_value();
    EXPECT_FALSE(end.LastQueueError());
    EXPECT_TRUE(failing.get());
    // Another end's outcome is not this one's.
    TestEnd other;
    // Same thread, different end: this failure must not reach the outcome that this thread holds
    // for the first end.
    other.ReadQueue<IPCMessageRecord>("ORVENA_IPC_Q_SERVICE_TO_USER_404", 0);
    EXPECT_TRUE(other.LastQueueError());
    EXPECT_FALSE(end.LastQueueError());
}

TEST_F(IPCBaseTest, PostNewMessageHandsTheMessageToTheCallback) {
    // Declared before the end because the callback keeps a reference to it, so it outlives the
    // end. It is read without a lock because PostNewMessage runs the callback before returning.
    std::vector<Common::IPCMessage> received;
    TestEnd end([&](Common::IPCMessage message) { received.push_back(std::move(message)); });
    IPCMessageRecord record = Record(32028, "tray");
    record.processId = 77;
    EXPECT_TRUE(end.PostNewMessage(record));
    ASSERT_EQ(received.size(), 1u);
    // The expected message has no place for the process id 77, so equality also shows that the id
    // stays behind in the record.
    EXPECT_EQ(received[0], Common::IPCMessage(0, 32028, "name", "tray"));
}

TEST_F(IPCBaseTest, PostNewMessageWithoutCallbackOrWithAFailingOneIsFalse) {
    TestEnd none;
    EXPECT_FALSE(none.PostNewMessage(Record(1, "x")));
    EXPECT_EQ(LogCount("ERR", "IPCBase Invalid callback"), 1u);

    // The percent sign is deliberate test data: in a printf format, "% d" is a conversion, so the
    // text survives only if it is logged as an argument and not as the format.
    TestEnd throwing([](Common::IPCMessage) { throw std::runtime_error("50% done"); });
    EXPECT_FALSE(throwing.PostNewMessage(Record(1, "x")));
    EXPECT_EQ(LogCount("ERR", "Exception on post IPC message: 50% done"), 1u);

    // An int is not a std::exception, so this reaches the handler for unknown types, which has no
    // message text to log.
    TestEnd odd([](Common::IPCMessage) { throw 5; });
    EXPECT_FALSE(odd.PostNewMessage(Record(1, "x")));
    EXPECT_EQ(LogCount("ERR", "Unkown exception on post IPC message"), 1u);
}

TEST_F(IPCBaseTest, MainThreadStartsOnceAndStops) {
    TestEnd end;
    end.StartMainReaderThread();
    // A start while the thread is running must be ignored, so the count stays at 1. Only after a
    // stop does another start run ThreadEntry again.
    end.StartMainReaderThread();
    EXPECT_EQ(end.threadsStarted, 1);
    end.StopMainReaderThread();
    EXPECT_FALSE(end.Running());
    end.StartMainReaderThread();
    EXPECT_EQ(end.threadsStarted, 2);
    end.StopMainReaderThread();
}

TEST_F(IPCBaseTest, SessionQueueForAnotherUserIsThatUsersOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
    constexpr std::uint32_t kSessionUser = 65534;
    constexpr std::uint32_t kStranger = 65533;
    // Let other accounts reach the data folder, as they reach the agent's real one.
    std::filesystem::permissions(_root.Path(), std::filesystem::perms(0755));
    TestEnd service;
    ASSERT_TRUE(service.CreateQueue(service.Register(), RegisterData{}));
    ASSERT_TRUE(service.CreateQueue(service.ServiceToUser(8), IPCMessageRecord{}, kSessionUser));
    struct stat info {};
    ASSERT_EQ(::stat(QueueFile(service.ServiceToUser(8)).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kSessionUser);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Runs the helper program, which tries to open the queue under the given user id. Exit status
    // 0 means it opened and 1 that it was refused, so the access rules are checked by the kernel
    // against a real second account.
    auto open = [](const std::string& name, std::uint32_t uid) {
        return Orvena::Testing::RunProcess(ORV_IPC_PEER, {"open", name, std::to_string(uid)}).exitStatus;
    };
    EXPECT_EQ(open(service.ServiceToUser(8), kSessionUser), 0);
    EXPECT_EQ(open(service.ServiceToUser(8), kStranger), 1);
    // The same stranger may open the register queue, which shows that the refusal above comes from
    // the session queue's own access and not from an unreachable data folder.
    EXPECT_EQ(open(service.Register(), kStranger), 0);
}

// The session's user owns the session's folder and may swap its entries for links at any
// moment; the service, with its rights, must never act on what a link leads to.
TEST_F(IPCBaseTest, TheServiceFollowsNoLinkInASessionsFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
    constexpr std::uint32_t kSessionUser = 65534;
    TestEnd service;
    ASSERT_TRUE(service.CreateQueue(service.Register(), RegisterData{}));
    ASSERT_TRUE(service.CreateQueue(service.UserToService(8), IPCMessageRecord{}, kSessionUser));
    const std::filesystem::path folder = QueueFile(service.UserToService(8)).parent_path();
    const std::filesystem::path target = _root.Path() / "machine-file";
    Orvena::Testing::WriteFile(target, "x");
    ::chmod(target.c_str(), 0644);

    // A link put where the user's own queue should be leads nowhere.
    const std::filesystem::path link = folder / service.ServiceToUser(8);
    // The link points at a live queue that could otherwise be opened, so the two refusals below
    // can only come from its being a link.
    ASSERT_EQ(::symlink(QueueFile(service.Register()).c_str(), link.c_str()), 0);
    EXPECT_FALSE(service.QueueExists(service.ServiceToUser(8)));
    EXPECT_FALSE(service.OpenQueue(service.ServiceToUser(8)));
    ::unlink(link.c_str());

    // The user swaps the queue's name for a link to the file while the service makes the queue
    // again and again.
    const std::filesystem::path queue = QueueFile(service.UserToService(8));
    std::atomic<bool> stop{false};
    // Both calls ignore their results, because the service may put the name back between them and
    // make the symlink fail; the next turn tries again. No fatal assertion may stand between here
    // and the join: it would return from the test and destroy a running std::thread, which ends
    // the process.
    std::thread swapper([&] {
        while (!stop) {
            ::unlink(queue.c_str());
            ::symlink(target.c_str(), queue.c_str());
        }
    });
    int made = 0;
    // Losing a round to the swapper is allowed, so failures are not asserted. At least one success
    // is required afterwards, since otherwise the target would stay untouched simply because the
    // service never got anywhere.
    for (int round = 0; round < 2000; ++round) {
        if (service.CreateQueue(service.UserToService(8), IPCMessageRecord{}, kSessionUser)) ++made;
    }
    stop = true;
    swapper.join();
    EXPECT_GT(made, 0);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The wider mask includes the set-id and sticky bits. Mode, owner and content together show
    // that no chmod, chown or write went through the link.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(Orvena::Testing::ReadFile(target), "x");
    // Nothing is left half-made in the service's own folder.
    EXPECT_TRUE(std::filesystem::is_empty(IpcQueues::SharedFolder() / ".staging"));
}

TEST_F(IPCBaseTest, TwoProcessesRegisterAndExchangeMessages) {
    TestEnd service;
    ASSERT_TRUE(service.CreateQueue(service.Register(), RegisterData{}));
    auto peer = std::async(std::launch::async, [] {
        return Orvena::Testing::RunProcess(ORV_IPC_PEER, {"user", "12"}, {}, 60);
    });

    std::unique_ptr<RegisterData> registered;
    // Up to 15 reads of at most 2 seconds each give the helper about 30 seconds to start and
    // register.
    for (int i = 0; i < 15 && !registered; ++i) registered = service.ReadQueue<RegisterData>(service.Register(), 2000);
    // A future can be read only once. The streamed part is evaluated only when the assertion
    // fails, and the test then returns, so peer.get() is still unused when the normal path reaches
    // it at the end.
    ASSERT_NE(registered, nullptr) << peer.get().output;
    EXPECT_EQ(registered->SessionId, 12u);
    EXPECT_EQ(registered->GetUserName(), "peer-user");
    EXPECT_EQ(registered->GetUserProcessPath(), "/opt/orvena/Orvena.Agent.OCOREService");
    EXPECT_EQ(registered->UserId, 12u);
    EXPECT_NE(registered->UserProcessPid, 0u);

    ASSERT_TRUE(service.CreateQueue(service.UserToService(12), IPCMessageRecord{}, ::geteuid()));
    // The user process makes the queue it reads.
    bool opened = false;
    // Polls for up to about 10 seconds, because the helper creates this queue at a time the
    // service cannot know.
    for (int i = 0; i < 100 && !opened; ++i) {
        opened = service.QueueExists(service.ServiceToUser(12)) && service.OpenQueue(service.ServiceToUser(12));
        if (!opened) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(opened) << peer.get().output;
    const std::string payload(kIpcPayloadSize, 'q');
    ASSERT_TRUE(service.WriteQueue(service.ServiceToUser(12), Record(518, payload)));

    std::unique_ptr<IPCMessageRecord> answer;
    for (int i = 0; i < 15 && !answer; ++i) answer = service.ReadQueue<IPCMessageRecord>(service.UserToService(12), 2000);
    // Waits for the helper to end and reports its output before the answer is checked for null, so
    // a crash there is explained and not just seen as a missing reply.
    const auto result = peer.get();
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    ASSERT_NE(answer, nullptr);
    const Common::IPCMessage message = answer->ToIPCMessage();
    EXPECT_EQ(message.actionCode, 518);
    EXPECT_EQ(message.name, "reply");
    // "echo:" and the payload, cut to the field.
    EXPECT_EQ(message.payload, ("echo:" + payload).substr(0, kIpcPayloadSize));
    // The id inside the record matches the one given at registration, which ties the reply to the
    // process that registered.
    EXPECT_EQ(answer->processId, registered->UserProcessPid);
}

}  // namespace
}  // namespace Orvena::CORE::Testing
