#pragma once
// What both ends of the service/user-session channel share: the queues by name, the fixed-size
// records on them, the main reader thread and the message callback.
//
// Queues are files in the agent's data folder named like the queue (see MessageQueue.h), of
// at most 16 records each. Who may open a queue is what its file allows:
// - the register queue is open to every local account (mode 0666), since every user's process
//   announces itself there; what arrives on it is outside input to the service;
// - a session's queues are mode 0600: owned by the session's user when the service names one
//   (the service reaches the file through its own privilege, as root does), else by the
//   account that created them. A service that is not root cannot give a file to another
//   account; creating a session queue for another user then fails rather than opening the
//   file to everyone.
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

#include "Base/Common/Communication/IPCMessage.h"
#include "CORE/CommunicationSystem/IPC/IPCRecords.h"

namespace Orvena::CORE {

namespace IpcQueues {
class Queue;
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

    // Opens an existing queue and keeps its handle under `name`.
    bool OpenQueue(const std::string& name);
    // Opens the queue, or creates it when absent with room for _maxMessages records of the
    // record's size; keeps the handle under `name`. An existing queue keeps its capacity and
    // message size. The register queue is open to every local account.
    bool CreateQueue(const std::string& name, const RegisterData& recordType);
    // The same for a session queue, given only to the service's account and `sessionUser`
    // (a user id; none: the creating account alone). An existing file is given the same access.
    bool CreateQueue(const std::string& name, const IPCMessageRecord& recordType,
                     std::optional<std::uint32_t> sessionUser = std::nullopt);

    // One receive, waiting until the current second plus `timeoutMilliseconds` (with the
    // 2,000 ms the ends pass, between one and two seconds). Nothing on a time-out, a failure
    // or a message of another size; LastQueueError tells the failures from the time-out.
    // Exists for RegisterData and IPCMessageRecord.
    template <typename Record>
    std::unique_ptr<Record> ReadQueue(const std::string& name, std::int64_t timeoutMilliseconds);
    // True when this thread's last ReadQueue on this end failed for a reason other than a
    // time-out. Each thread sees the outcome of its own read only.
    bool LastQueueError() const;

    // One send of the whole record, waiting for room until the current second plus two; false
    // when the queue stayed full or the send failed.
    bool WriteQueue(const std::string& name, RegisterData record);
    bool WriteQueue(const std::string& name, IPCMessageRecord record);

    // Removes the queue's file; handles already open stay usable until closed.
    bool TryDeleteQueue(const std::string& name);

    // Hands the record's message to the callback; false without a callback or when building
    // or handling the message threw.
    bool PostNewMessage(const IPCMessageRecord& record);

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

    // Records a created queue holds: about 1 MiB of mapped file per queue.
    const std::uint32_t _maxMessages = 16;
    // Read time-out of both ends' loops, and the longest a write waits for room; short enough
    // that the ends see their stop flags within a few seconds.
    const std::uint64_t _timeoutSeconds = 2;

    // Set by the end's constructor.
    IPCMessageCallback _callback;

private:
    // The handle under `name`: nothing when the name is unknown, a null handle when it is
    // known without one.
    std::optional<std::shared_ptr<IpcQueues::Queue>> FindQueue(const std::string& name) const;
    void StoreQueue(const std::string& name, std::shared_ptr<IpcQueues::Queue> queue);
    void SetLastQueueError(bool failed) const;
    template <typename Record>
    bool Write(const std::string& name, const Record& record);

    mutable std::mutex _queuesMutex;
    std::map<std::string, std::shared_ptr<IpcQueues::Queue>> _queues;
    // Tells this end's read outcomes from those of other ends on the same thread.
    const std::uint64_t _instance;
};

}  // namespace Orvena::CORE
