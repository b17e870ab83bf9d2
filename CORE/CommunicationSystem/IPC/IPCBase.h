#pragma once
// What both ends of the service/user-session channel share: the queues by name, the fixed-size
// records on them, the main reader thread and the message callback.
//
// Queues are kept by the kernel (see MessageQueue.h): the end that creates a queue reads it,
// every end that opens it writes. The service creates the register queue and each session's
// user-to-service queue; a session's process creates its service-to-user queue.
// - the register queue is open to every local account, since every user's process announces
//   itself there; what arrives on it is outside input to the service, and the kernel names
//   the process that wrote each record;
// - a session's queues lie in a folder given to the session's user alone (mode 0700) when the
//   service names one; the service reaches it through its own privilege. A service that is
//   not root cannot give the folder to another account and fails instead.
// Threads: any thread of an end may use the queue operations at the same time. A queue handle
// that CreateQueue or OpenQueue replaces stays open until the last operation that uses it has
// returned.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Base/Common/Communication/IPCMessage.h"
#include "CORE/CommunicationSystem/IPC/IPCRecords.h"
#include "CORE/CommunicationSystem/IPC/LogLimiter.h"

namespace Orvena::CORE {

namespace IpcQueues {
struct Queue;
struct Sender;
}

// Receives every application message that arrives at an end.
using IPCMessageCallback = std::function<void(Common::IPCMessage)>;

class IPCBase {
public:
    IPCBase();
    IPCBase(const IPCBase&) = delete;
    IPCBase& operator=(const IPCBase&) = delete;

    // The end's main thread. It fulfils `started` first, sets _running, loops while
    // _keepRunning holds and clears _running before it returns.
    virtual void ThreadEntry(std::promise<void> started) = 0;
    // Stops the main thread. An end whose ThreadEntry uses its own members stops the thread in
    // its own destructor: by the time this one runs, the end's part of the object is gone.
    virtual ~IPCBase();
    // Starts ThreadEntry on a thread of its own and returns once it runs; does nothing while
    // the main thread runs.
    virtual void StartMainReaderThread();
    // Asks the main thread to end and waits for it (up to about one read time-out).
    void StopMainReaderThread();

    // Opens an existing queue for writing and keeps its handle under `name` (beside this end's
    // reader when it created the queue).
    bool OpenQueue(const std::string& name);
    // Creates the queue, which this end then reads and writes; keeps the handle under `name`.
    // A queue that another live end reads is opened unchanged, for writing only. The register
    // queue is open to every local account.
    bool CreateQueue(const std::string& name, const RegisterData& recordType);
    // The same for a session queue. `sessionUser` (a user id): the session's folder is made
    // and given to that user alone; none: the folder must exist and be reachable.
    bool CreateQueue(const std::string& name, const IPCMessageRecord& recordType,
                     std::optional<std::uint32_t> sessionUser = std::nullopt);
    // True when the queue exists (its socket file), as far as this end's account can see.
    bool QueueExists(const std::string& name) const;

    // One receive, waiting until the current second plus `timeoutMilliseconds` (with the
    // 2,000 ms the ends pass, between one and two seconds). Nothing on a time-out, a failure
    // or a message of another size; LastQueueError tells the failures from the time-out.
    // Exists for RegisterData and IPCMessageRecord.
    // `sender`, when given, receives the writer of the record as the kernel saw it.
    template <typename Record>
    std::unique_ptr<Record> ReadQueue(const std::string& name, std::int64_t timeoutMilliseconds,
                                      IpcQueues::Sender* sender = nullptr);
    // True when this thread's last ReadQueue on this end failed for a reason other than a
    // time-out. Each thread sees the outcome of its own read only.
    bool LastQueueError() const;

    // One send of the whole record, waiting for room until the current second plus two; false
    // when the queue stayed full or the send failed.
    bool WriteQueue(const std::string& name, RegisterData record);
    bool WriteQueue(const std::string& name, IPCMessageRecord record);

    // Removes the queue's socket file; handles already open stay usable until closed.
    bool TryDeleteQueue(const std::string& name);

    // Hands the record's message to the callback; false without a callback or when building
    // or handling the message threw.
    bool PostNewMessage(const IPCMessageRecord& record);

    // The names in the queue table.
    std::vector<std::string> QueueNames() const;
    // Drops the queue's handle from the table (its socket closes with the last operation
    // using it).
    void ForgetQueue(const std::string& name);
    // True when the table holds a handle that writes the queue.
    bool CanWrite(const std::string& name) const;

protected:
    // The future of the main thread; the mutex serialises starting and stopping it.
    std::future<void> _mainThread;
    std::mutex _mainThreadMutex;
    std::atomic<bool> _keepRunning{true};
    std::atomic<bool> _running{false};

    const std::string _registerQueueName = "ORVENA_IPC_Q_REGISTER";
    // Followed by the session id in decimal.
    const std::string _serviceToUserPrefix = "ORVENA_IPC_Q_SERVICE_TO_USER_";
    const std::string _userToServicePrefix = "ORVENA_IPC_Q_USER_TO_SERVICE_";

    // Records a queue is meant to hold; the kernel's own limit on a socket's queue may be
    // lower (see MessageQueue.h), and a write then waits for room as it would at 16.
    const std::uint32_t _maxMessages = 16;
    // Read time-out of both ends' loops, and the longest a write waits for room; short enough
    // that the ends see their stop flags within a few seconds.
    const std::uint64_t _timeoutSeconds = 2;

    // Set by the end's constructor.
    IPCMessageCallback _callback;
    // Log lines about records this end refuses, once a minute per cause.
    LogLimiter _refusals;

private:
    // The handle under `name`: nothing when the name is unknown, a null handle when it is
    // known without one.
    std::optional<std::shared_ptr<IpcQueues::Queue>> FindQueue(const std::string& name) const;
    void StoreQueue(const std::string& name, std::shared_ptr<IpcQueues::Queue> queue);
    void SetLastQueueError(bool failed) const;
    template <typename Record>
    bool Write(const std::string& name, const Record& record);
    bool Create(const std::string& name, unsigned mode, std::optional<std::uint32_t> sessionUser);

    mutable std::mutex _queuesMutex;
    std::map<std::string, std::shared_ptr<IpcQueues::Queue>> _queues;
    // Tells this end's read outcomes from those of other ends on the same thread.
    const std::uint64_t _instance;
};

}  // namespace Orvena::CORE
