#include "CORE/CommunicationSystem/IPC/IPCBase.h"

// First: it configures Boost.Interprocess for every later include.
#include "CORE/CommunicationSystem/IPC/MessageQueue.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/Threading.h"

namespace Orvena::CORE {

namespace ipc = boost::interprocess;
using Common::Logger;

namespace IpcQueues {

// One open queue. Shared by the queue table and the operations using it, so that replacing a
// table entry never closes a handle another thread is sending or receiving through.
class Queue {
public:
    template <typename... Arguments>
    explicit Queue(Arguments&&... arguments) : queue(std::forward<Arguments>(arguments)...) {}
    ipc::message_queue queue;
};

}  // namespace IpcQueues

namespace {

using IpcQueues::Queue;

// The outcome of the calling thread's last read, with the end that made it.
struct ReadOutcome {
    std::uint64_t instance = 0;
    bool failed = false;
};
thread_local ReadOutcome t_lastRead;
std::atomic<std::uint64_t> g_nextInstance{1};

// Queue names become file names in the data folder: anything that could name another file
// is refused.
bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The current wall-clock time plus `milliseconds`, cut to the whole second.
boost::posix_time::ptime DeadlineAfter(std::int64_t milliseconds) {
    const auto until = std::chrono::system_clock::now() + std::chrono::milliseconds(milliseconds);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(until.time_since_epoch()).count();
    return boost::posix_time::from_time_t(static_cast<std::time_t>(seconds));
}

// Gives a session queue's file to the service's account and the session's user only.
bool RestrictToSessionUser(const std::string& name, std::optional<std::uint32_t> sessionUser) {
    const std::string path = IpcQueues::SharedFolder() + "/" + name;
    if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
        LOG_ERR(boost::format("Unable to restrict queue %1%: %2%") % name % std::strerror(errno));
        return false;
    }
    if (!sessionUser || *sessionUser == ::geteuid()) return true;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    gid_t group = static_cast<gid_t>(-1);  // keeps the file's group when the user has no entry
    if (::getpwuid_r(*sessionUser, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        group = found->pw_gid;
    }
    if (::chown(path.c_str(), *sessionUser, group) != 0) {
        LOG_ERR(boost::format("Unable to give queue %1% to user %2%: %3%") % name % *sessionUser %
                std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

IPCBase::IPCBase() : _instance(g_nextInstance++) {}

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
    return found->second;
}

void IPCBase::StoreQueue(const std::string& name, std::shared_ptr<Queue> queue) {
    std::shared_ptr<Queue> previous;
    {
        std::lock_guard lock(_queuesMutex);
        previous = std::exchange(_queues[name], std::move(queue));
    }
    // `previous` closes here unless a send or receive still holds it.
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
            StoreQueue(name, std::make_shared<Queue>(ipc::open_only, name.c_str()));
            result = true;
        } catch (const std::exception& error) {
            LOG_ERR(boost::format("Error opening queue %1%: %2%") % name % error.what());
        }
    }
    LOG_EXIT(Logger::Detail);
    return result;
}

bool IPCBase::CreateQueue(const std::string& name, const RegisterData&) {
    LOG_ENTER(Logger::Detail);
    bool result = false;
    LOG_DBG(boost::format("about to create queue %1%") % name);
    if (!IsPlainName(name)) {
        LOG_ERR(boost::format("Invalid queue name %1%") % name);
    } else {
        try {
            ipc::permissions everyone;
            everyone.set_unrestricted();
            StoreQueue(name, std::make_shared<Queue>(ipc::open_or_create, name.c_str(), _maxMessages,
                                                     sizeof(RegisterData), everyone));
            result = true;
        } catch (const std::exception& error) {
            LOG_ERR(boost::format("Error creting queue %1%") % error.what());
        }
    }
    LOG_EXIT(Logger::Detail);
    return result;
}

bool IPCBase::CreateQueue(const std::string& name, const IPCMessageRecord&,
                          std::optional<std::uint32_t> sessionUser) {
    LOG_ENTER(Logger::Detail);
    bool result = false;
    LOG_DBG(boost::format("about to create queue %1%") % name);
    if (!IsPlainName(name)) {
        LOG_ERR(boost::format("Invalid queue name %1%") % name);
    } else {
        try {
            ipc::permissions owner(S_IRUSR | S_IWUSR);
            auto queue = std::make_shared<Queue>(ipc::open_or_create, name.c_str(), _maxMessages,
                                                 sizeof(IPCMessageRecord), owner);
            // An existing file was opened as it was: it gets the same access as a new one.
            if (RestrictToSessionUser(name, sessionUser)) {
                StoreQueue(name, std::move(queue));
                result = true;
            }
        } catch (const std::exception& error) {
            LOG_ERR(boost::format("Error creting queue %1%") % error.what());
        }
    }
    LOG_EXIT(Logger::Detail);
    return result;
}

template <typename Record>
std::unique_ptr<Record> IPCBase::ReadQueue(const std::string& name, std::int64_t timeoutMilliseconds) {
    LOG_ENTER(Logger::Detail);
    SetLastQueueError(false);
    std::unique_ptr<Record> result;
    const auto queue = FindQueue(name);
    if (!queue) {
        LOG_ERR(boost::format("NO QUEUE %s") % name);
        SetLastQueueError(true);
    } else if (!*queue) {
        LOG_WRN("boostipc::message_queue is nullptr");
        SetLastQueueError(true);
    } else {
        LOG_DBG(boost::format("about to read from queue %s") % name);
        try {
            auto record = std::make_unique<Record>();
            ipc::message_queue::size_type received = 0;
            unsigned int priority = 0;
            if (!(*queue)->queue.timed_receive(record.get(), sizeof(Record), received, priority,
                                               DeadlineAfter(timeoutMilliseconds))) {
                LOG_DET(boost::format("Timeout reading %1%") % name);
            } else if (received != sizeof(Record)) {
                LOG_ERR("ERROR IN MESSAGE SIZE");
                SetLastQueueError(true);
            } else {
                result = std::move(record);
            }
        } catch (const ipc::interprocess_exception& error) {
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

template std::unique_ptr<RegisterData> IPCBase::ReadQueue<RegisterData>(const std::string&, std::int64_t);
template std::unique_ptr<IPCMessageRecord> IPCBase::ReadQueue<IPCMessageRecord>(const std::string&, std::int64_t);

template <typename Record>
bool IPCBase::Write(const std::string& name, const Record& record) {
    const auto queue = FindQueue(name);
    if (!queue) {
        LOG_ERR(boost::format("NO QUEUE %1%") % name);
        return false;
    }
    if (!*queue) {
        LOG_WRN("boostipc::message_queue is nullptr");
        return false;
    }
    LOG_DBG(boost::format("about to write in queue %1%") % name);
    try {
        const boost::posix_time::ptime deadline =
            DeadlineAfter(static_cast<std::int64_t>(_timeoutSeconds) * 1000);
        LOG_DET(boost::format("about to waitUntil %1%") % boost::posix_time::to_simple_string(deadline));
        const auto waiting = (*queue)->queue.get_num_msg();
        if (waiting >= _maxMessages) LOG_WRN(boost::format("queue is full %1%") % waiting);
        return (*queue)->queue.timed_send(&record, sizeof(Record), 0, deadline);
    } catch (const ipc::interprocess_exception& error) {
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

bool IPCBase::TryDeleteQueue(const std::string& name) {
    LOG_ENTER(Logger::Detail);
    LOG_DET(boost::format("Removing queue %s") % name);
    bool result = false;
    if (!IsPlainName(name)) {
        LOG_ERR(boost::format("Invalid queue name %1%") % name);
    } else {
        try {
            result = ipc::message_queue::remove(name.c_str());
        } catch (const std::exception& error) {
            LOG_ERR(boost::format("Error removing queue %1%: %2%") % name % error.what());
        }
    }
    LOG_EXIT(Logger::Detail);
    return result;
}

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
        _keepRunning = true;
        std::promise<void> started;
        std::future<void> running = started.get_future();
        _mainThread = std::async(std::launch::async, &IPCBase::ThreadEntry, this, std::move(started));
        running.wait();
    }
    LOG_EXIT(Logger::Detail);
}

void IPCBase::StopMainReaderThread() {
    LOG_ENTER(Logger::Detail);
    LOG_INF("Stoping IPCBase");
    Common::SetThreadUnhandleCallback();
    try {
        std::lock_guard lock(_mainThreadMutex);
        if (_running || _mainThread.valid()) {
            LOG_INF("Stopping ipc main thread");
            _keepRunning = false;
            if (_mainThread.valid()) _mainThread.get();
        }
    } catch (...) {
        LOG_ERR("Error in IPCBase destructor");
    }
    LOG_EXIT(Logger::Detail);
}

}  // namespace Orvena::CORE
