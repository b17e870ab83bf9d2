/*
 * Keeps a table of named queues under a mutex and moves fixed-size records through them, and
 * starts and stops the thread that the derived end runs in ThreadEntry. Opening or creating a
 * queue builds a fresh handle and swaps it into the table. Reads and writes take a shared copy of
 * the handle and do their waiting outside the table lock, so a slow queue holds up no other.
 * Failures are logged and returned as false or an empty pointer, and a reader separates a failed
 * read from a time-out with LastQueueError on the same thread. ThreadEntry must fulfil its promise
 * early, because StartMainReaderThread blocks on it.
 */
#include "CORE/CommunicationSystem/IPC/IPCBase.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "CORE/CommunicationSystem/IPC/MessageQueue.h"
#include "Platform/AgentCommon/Threading.h"

namespace Orvena::CORE {

using Common::Logger;

namespace {

using IpcQueues::Queue;

// The outcome of the calling thread's last read, with the end that made it.
struct ReadOutcome {
    // Zero matches no end, since instance numbers start at 1; a thread that has not read yet
    // therefore reports no error.
    std::uint64_t instance = 0;
    bool failed = false;
};
// One slot per thread, shared by all ends. If a thread reads on end A and then on end B, A's
// outcome is gone and A reports no error, so ask LastQueueError before reading elsewhere.
thread_local ReadOutcome t_lastRead;
std::atomic<std::uint64_t> g_nextInstance{1};

// Queue names become file names in the data folder: anything that could name another file
// is refused.
bool IsPlainName(const std::string& name) {
    // For example "a/b" and ".." are refused. An embedded zero byte is refused because a C string
    // would end there and name a different file than the one checked.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The monotonic time plus `milliseconds`, cut to the whole second. Never the wall clock: a
// clock set back while a reader waits would hold the reader, and the stop that joins it, for as
// long as it was set back.
std::chrono::steady_clock::time_point DeadlineAfter(std::int64_t milliseconds) {
    // With the clock at 10.7 s and 2,000 ms, the sum 12.7 s is cut to 12 s, which leaves a wait of
    // 1.3 s. With 200 ms the sum 10.9 s becomes 10 s, already past, so waits below one second may
    // not wait at all.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    return std::chrono::time_point_cast<std::chrono::seconds>(until);
}

// Seconds on the monotonic clock's own scale, for the log only; they do not convert to a time of
// day.
std::string TimeText(std::chrono::steady_clock::time_point time) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
}

}  // namespace

IPCBase::IPCBase() : _instance(g_nextInstance++) {}

// The thread is stopped before the callback and the table are cleared, because it may still be
// using both.
IPCBase::~IPCBase() {
    StopMainReaderThread();
    _callback = nullptr;
    std::lock_guard lock(_queuesMutex);
    _queues.clear();
}

std::optional<std::shared_ptr<Queue>> IPCBase::FindQueue(const std::string& name) const {
    std::lock_guard lock(_queuesMutex);
    const auto found = _queues.find(name);
    if (found == _queues.end()) return std::nullopt;
    // The copied pointer keeps the queue open for the caller after the lock is released, even if
    // another thread replaces or forgets the entry meanwhile.
    return found->second;
}

void IPCBase::StoreQueue(const std::string& name, std::shared_ptr<Queue> queue) {
    std::shared_ptr<Queue> previous;
    {
        std::lock_guard lock(_queuesMutex);
        // For a new name the index operator first inserts a null pointer, so `previous` is then
        // empty. The inner block ends the lock before `previous` is released, so no socket is
        // closed under the table lock.
        previous = std::exchange(_queues[name], std::move(queue));
    }
    // `previous` closes here unless a send or receive still holds it.
}

std::vector<std::string> IPCBase::QueueNames() const {
    std::lock_guard lock(_queuesMutex);
    std::vector<std::string> names;
    // The names are copied, so a caller may walk the list while calling ForgetQueue or OpenQueue.
    for (const auto& entry : _queues) names.push_back(entry.first);
    return names;
}

void IPCBase::ForgetQueue(const std::string& name) {
    // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
    // released first and the handle after it.
    std::shared_ptr<Queue> previous;
    std::lock_guard lock(_queuesMutex);
    const auto found = _queues.find(name);
    if (found == _queues.end()) return;
    previous = std::move(found->second);
    _queues.erase(found);
}

bool IPCBase::CanWrite(const std::string& name) const {
    const auto queue = FindQueue(name);
    return queue && *queue && (*queue)->writer;
}

void IPCBase::SetLastQueueError(bool failed) const { t_lastRead = {_instance, failed}; }

bool IPCBase::LastQueueError() const { return t_lastRead.instance == _instance && t_lastRead.failed; }

bool IPCBase::OpenQueue(const std::string& name) {
    LOG_ENTER(Logger::Detail);
    bool result = false;
    if (!IsPlainName(name)) {
        LOG_ERR(boost::format("Invalid queue name %1%") % name);
    } else {
        try {
            // A new object is filled instead of changing the one in the table, which other threads
            // may be using. If opening throws, the table keeps its earlier entry.
            auto queue = std::make_shared<Queue>();
            queue->writer = IpcQueues::OpenWriter(name);
            // This end keeps reading a queue it created.
            if (const auto current = FindQueue(name); current && *current) queue->reader = (*current)->reader;
            StoreQueue(name, std::move(queue));
            result = true;
        } catch (const std::exception& error) {
            LOG_ERR(boost::format("Error opening queue %1%: %2%") % name % error.what());
        }
    }
    LOG_EXIT(Logger::Detail);
    return result;
}

bool IPCBase::Create(const std::string& name, unsigned mode, std::optional<std::uint32_t> sessionUser) {
    LOG_DBG(boost::format("about to create queue %1%") % name);
    if (!IsPlainName(name)) {
        LOG_ERR(boost::format("Invalid queue name %1%") % name);
        return false;
    }
    try {
        auto queue = std::make_shared<Queue>(IpcQueues::CreateQueue(name, mode, sessionUser));
        // A queue this end reads already stays read by it.
        if (const auto current = FindQueue(name); !queue->reader && current && *current) {
            queue->reader = (*current)->reader;
        }
        StoreQueue(name, std::move(queue));
        return true;
    } catch (const std::exception& error) {
        LOG_ERR(boost::format("Error creting queue %1%") % error.what());
    }
    return false;
}

// The record argument only selects the overload, and with it the access mode: 0666 here, 0600 for
// session queues.
bool IPCBase::CreateQueue(const std::string& name, const RegisterData&) {
    LOG_ENTER(Logger::Detail);
    const bool result = Create(name, 0666, std::nullopt);
    LOG_EXIT(Logger::Detail);
    return result;
}

bool IPCBase::CreateQueue(const std::string& name, const IPCMessageRecord&, std::optional<std::uint32_t> sessionUser) {
    LOG_ENTER(Logger::Detail);
    const bool result = Create(name, 0600, sessionUser);
    LOG_EXIT(Logger::Detail);
    return result;
}

// The name is checked first, so a refused name reads as absent and is never looked up.
bool IPCBase::QueueExists(const std::string& name) const {
    return IsPlainName(name) && IpcQueues::QueueExists(name);
}

// Works on a copy of the handle and returns a record only when one of exactly the expected size
// arrived. Time-outs and failures both give an empty pointer; only failures set this thread's
// error outcome.
template <typename Record>
std::unique_ptr<Record> IPCBase::ReadQueue(const std::string& name, std::int64_t timeoutMilliseconds,
                                           IpcQueues::Sender* sender) {
    LOG_ENTER(Logger::Detail);
    // Clears the outcome of the previous read, so a time-out, which sets nothing, reports no
    // error.
    SetLastQueueError(false);
    std::unique_ptr<Record> result;
    const auto queue = FindQueue(name);
    if (!queue) {
        LOG_ERR(boost::format("NO QUEUE %s") % name);
        SetLastQueueError(true);
    } else if (!*queue || !(*queue)->reader) {
        LOG_WRN(boost::format("Queue %1% is not read by this end") % name);
        SetLastQueueError(true);
    } else {
        LOG_DBG(boost::format("about to read from queue %s") % name);
        try {
            auto record = std::make_unique<Record>();
            switch (IpcQueues::Receive(*(*queue)->reader, record.get(), sizeof(Record),
                                       DeadlineAfter(timeoutMilliseconds), sender)) {
            case IpcQueues::ReceiveResult::TimedOut:
                LOG_DET(boost::format("Timeout reading %1%") % name);
                break;
            case IpcQueues::ReceiveResult::WrongSize:
                // Anyone may write the register queue: a burst of these must not flood the log.
                if (_refusals.Allow("size:" + name)) LOG_ERR("ERROR IN MESSAGE SIZE");
                SetLastQueueError(true);
                break;
            case IpcQueues::ReceiveResult::Received:
                result = std::move(record);
                break;
            }
        } catch (const std::system_error& error) {
            LOG_ERR(boost::format("IPC RQ ERROR %1%") % error.what());
            SetLastQueueError(true);
        } catch (const std::exception& error) {
            LOG_ERR(boost::format("ERROR in IPC RQ %1%") % error.what());
            SetLastQueueError(true);
        } catch (...) {
            LOG_ERR("ERROR IN IPC RQ ??");
            SetLastQueueError(true);
        }
    }
    LOG_EXIT(Logger::Detail);
    return result;
}

// The template's body is in this source file, so each record type that other sources read must be
// instantiated here. A new type needs its own line or it will not link.
template std::unique_ptr<RegisterData> IPCBase::ReadQueue<RegisterData>(const std::string&, std::int64_t,
                                                                         IpcQueues::Sender*);
template std::unique_ptr<IPCMessageRecord> IPCBase::ReadQueue<IPCMessageRecord>(const std::string&, std::int64_t,
                                                                                 IpcQueues::Sender*);

template <typename Record>
bool IPCBase::Write(const std::string& name, const Record& record) {
    const auto queue = FindQueue(name);
    if (!queue) {
        LOG_ERR(boost::format("NO QUEUE %1%") % name);
        return false;
    }
    if (!*queue || !(*queue)->writer) {
        LOG_WRN("boostipc::message_queue is nullptr");
        return false;
    }
    LOG_DBG(boost::format("about to write in queue %1%") % name);
    try {
        // The limit is converted to milliseconds, 2 * 1000 = 2,000, and then cut to the whole
        // second as for reads.
        const auto deadline = DeadlineAfter(static_cast<std::int64_t>(_timeoutSeconds) * 1000);
        LOG_DET(boost::format("about to waitUntil %1%") % TimeText(deadline));
        return IpcQueues::Send(*(*queue)->writer, &record, sizeof(Record), deadline, [&] {
                   LOG_WRN(boost::format("queue is full %1%") % _maxMessages);
               }) == IpcQueues::SendResult::Sent;
    } catch (const std::system_error& error) {
        LOG_ERR(boost::format("IPC WQ ERROR %s") % error.what());
    } catch (const std::exception& error) {
        LOG_ERR(boost::format("ERROR in IPC WQ %s") % error.what());
    } catch (...) {
        LOG_ERR("ERROR IN IPC WQ ??");
    }
    return false;
}

bool IPCBase::WriteQueue(const std::string& name, RegisterData record) {
    LOG_ENTER(Logger::Detail);
    const bool result = Write(name, record);
    LOG_EXIT(Logger::Detail);
    return result;
}

bool IPCBase::WriteQueue(const std::string& name, IPCMessageRecord record) {
    LOG_ENTER(Logger::Detail);
    const bool result = Write(name, record);
    LOG_EXIT(Logger::Detail);
    return result;
}

// Leaves the queue table alone: an entry under this name stays until ForgetQueue or a replacement.
bool IPCBase::TryDeleteQueue(const std::string& name) {
    LOG_ENTER(Logger::Detail);
    LOG_DET(boost::format("Removing queue %s") % name);
    bool result = false;
    if (!IsPlainName(name)) {
        LOG_ERR(boost::format("Invalid queue name %1%") % name);
    } else {
        try {
            result = IpcQueues::RemoveQueue(name);
        } catch (const std::exception& error) {
            LOG_ERR(boost::format("Error removing queue %1%: %2%") % name % error.what());
        }
    }
    LOG_EXIT(Logger::Detail);
    return result;
}

// The callback runs on the calling thread, with no lock of this class taken here. Exceptions from
// building the message or from the callback end here, so one bad record cannot end the caller's
// read loop.
bool IPCBase::PostNewMessage(const IPCMessageRecord& record) {
    LOG_ENTER(Logger::Detail);
    bool result = false;
    if (!_callback) {
        LOG_ERR("IPCBase Invalid callback");
    } else {
        try {
            _callback(record.ToIPCMessage());
            result = true;
        } catch (const std::exception& error) {
            // The text goes in as an argument: a "%" in it is printed, never interpreted.
            LOG_ERR(boost::format("Exception on post IPC message: %1%") % error.what());
        } catch (...) {
            LOG_ERR("Unkown exception on post IPC message");
        }
    }
    LOG_EXIT(Logger::Detail);
    return result;
}

void IPCBase::StartMainReaderThread() {
    LOG_ENTER(Logger::Detail);
    LOG_INF("Starting IPCBase");
    std::lock_guard lock(_mainThreadMutex);
    // A thread that was launched but has not yet set _running counts as running too.
    const bool launched =
        _mainThread.valid() && _mainThread.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    if (!_running && !launched) {
        // Set before the launch, since an earlier stop left it false and the new loop would end at
        // once.
        _keepRunning = true;
        std::promise<void> started;
        std::future<void> running = started.get_future();
        // Assigning over an unfinished async future would block until that thread ended; the check
        // above leaves only an empty or finished one to replace.
        _mainThread = std::async(std::launch::async, &IPCBase::ThreadEntry, this, std::move(started));
        // Waits with _mainThreadMutex held, so ThreadEntry must not start or stop the thread
        // before it fulfils the promise. The wait also ends if the promise is destroyed
        // unfulfilled.
        running.wait();
    }
    LOG_EXIT(Logger::Detail);
}

// May be called repeatedly, as when a derived destructor and then this class's both stop the
// thread. It must not be called from the main thread itself, for instance inside the message
// callback, because it would wait for its own end.
void IPCBase::StopMainReaderThread() {
    LOG_ENTER(Logger::Detail);
    LOG_INF("Stoping IPCBase");
    Common::SetThreadUnhandleCallback();
    try {
        std::lock_guard lock(_mainThreadMutex);
        if (_running || _mainThread.valid()) {
            LOG_INF("Stopping ipc main thread");
            _keepRunning = false;
            // Waits for ThreadEntry to return and rethrows what it threw, which the handler below
            // keeps from leaving a destructor. Afterwards the future is empty, so a later stop
            // finds nothing to wait for.
            if (_mainThread.valid()) _mainThread.get();
        }
    } catch (...) {
        LOG_ERR("Error in IPCBase destructor");
    }
    LOG_EXIT(Logger::Detail);
}

}  // namespace Orvena::CORE
