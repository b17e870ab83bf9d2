/*
 * Two kinds of thread do the work here. The main thread loops over the register queue, checks each
 * registration against what the kernel and the session table say, and gives an accepted one a
 * context and a channel thread. That thread makes the session's inbound queue, reads it, pings,
 * and passes messages on through PostNewMessage, while outside callers write straight to the
 * session's outbound queue. _channelsMutex guards the two channel containers, and the atomics in a
 * context carry signals between threads without it. A channel thread that ends stays listed until
 * the main thread reclaims it.
 */
#include "CORE/CommunicationSystem/IPC/IPCCore.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "CORE/CommunicationSystem/IPC/IPCPacing.h"
#include "CORE/CommunicationSystem/IPC/MessageQueue.h"
#include "Platform/AgentCommon/Threading.h"
#include "Platform/AgentCommon/UserSessions.h"
#include "Platform/Windows/Sessions/SessionTable.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE {

using Common::Logger;

namespace {

// Product code 0 with these action codes belongs to the channel itself.
constexpr std::int32_t kPingAction = 518;

std::string Printed(const RegisterData& data) {
    std::ostringstream text;
    text << data;
    return text.str();
}

// A failed lookup gives an empty path instead of an exception, so callers must treat empty as
// unknown and not as a value to compare.
std::filesystem::path ExecutableOf(pid_t pid) {
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error ? std::filesystem::path() : path;
}

}  // namespace

// Shared by the channel map, the channel's own thread and any sender in the middle of a write. The
// plain fields are filled before the thread starts and are not changed afterwards, which is why
// they are read without a lock; what changes later is atomic.
struct IPCCore::UserToServiceChannelContext {
    // The pid in here stays the one that registered, and FromRegisteredProcess relies on that. The
    // separate userProcessPid may move on to another process.
    RegisterData registerData;
    // The user process the channel talks to: refreshed by UpdateProcessIDs while the channel
    // thread reads it.
    std::atomic<std::uint64_t> userProcessPid{0};
    std::uint32_t sessionUser = 0;
    // Cleared from outside to end the thread. A thread that gives up by itself leaves it true, so
    // whether a channel has ended is told by its future and not by this flag.
    std::atomic<bool> active{false};
    // Cleared when a new registration takes the session over. Both channels use the same queue
    // names, so the old thread would otherwise delete its successor's queues on its way out.
    std::atomic<bool> ownsQueues{false};
    // Whether the service-to-user queue is open for writing.
    std::atomic<bool> userQueueOpen{false};
    std::promise<void> started;
    // Comes from std::async, so destroying it blocks until the thread has ended. Contexts are
    // therefore dropped after their thread is known to be finished.
    std::future<void> thread;
};

IPCCore::IPCCore(IPCMessageCallback callback, IpcTimes times) : _times(times) {
    LOG_INF("Starting IPCCore");
    _callback = std::move(callback);
    // Before the register queue is made: what other accounts left in the queues' folder while
    // it was open to them (a register queue of theirs among it) must be gone first. In a folder
    // another account can still change, a registration could be read by someone else, or a
    // queue swapped: nothing is made there, and the service goes on without the channel.
    try {
        IpcQueues::RestrictSharedFolder();
    } catch (const std::exception& error) {
        LOG_ERR(boost::format("Unable to make the queues' folder the service's alone: %1%. The register queue is not "
                              "created there: the user sessions have no channel to the service") %
                error.what());
        return;
    }
    // A register queue left by an earlier run goes first, so the main thread starts with one it
    // made itself.
    TryDeleteQueue(_registerQueueName);
    StartMainReaderThread();
    LOG_INF("Started IPCCore");
}

IPCCore::~IPCCore() {
    LOG_INF("Stoping IPCCore");
    try {
        // No new channel starts once the main thread has ended; then every channel thread is
        // told to end and waited for, before the queues they use go.
        StopMainReaderThread();
        std::vector<ChannelPointer> channels;
        {
            // The contexts are copied out and waited for after the lock is released. A channel
            // thread can be about to take this mutex in UpdateProcessIDs, and waiting for it with
            // the mutex held would deadlock.
            std::lock_guard lock(_channelsMutex);
            for (auto& [session, context] : _channels) {
                context->active = false;
                channels.push_back(context);
            }
            channels.insert(channels.end(), _replaced.begin(), _replaced.end());
        }
        for (const auto& context : channels) {
            if (context->thread.valid()) context->thread.wait();
        }
        for (const auto& name : QueueNames()) TryDeleteQueue(name);
        // The threads waited for above have ended, so dropping their futures under the lock does
        // not block.
        std::lock_guard lock(_channelsMutex);
        _channels.clear();
        _replaced.clear();
    } catch (...) {
        LOG_ERR("Error in IPCBase destructor");
    }
    LOG_INF("IPCCore is now off");
}

bool IPCCore::IPCSendMessage(Common::IPCMessage& message, std::uint64_t sessionId) {
    return SendMessageToUser(message, sessionId);
}

// Returns false when the session has no channel, when its queue cannot be opened yet, or when the
// write fails. Nothing is kept for a later attempt.
bool IPCCore::SendMessageToUser(const Common::IPCMessage& message, std::uint64_t sessionId) {
    LOG_ENTER(Logger::Detail);
    LOG_DBG(boost::format("session owner id = %1%") % sessionId);
    ChannelPointer context;
    {
        std::lock_guard lock(_channelsMutex);
        const auto found = _channels.find(sessionId);
        if (found == _channels.end()) {
            LOG_ERR(boost::format("There is no session id %1% ") % sessionId);
            return false;
        }
        // The copied pointer keeps the context alive if the channel is replaced or reclaimed
        // during the write.
        context = found->second;
    }
    // The write waits up to its deadline when the user process does not read: outside the
    // lock, so that one session's process cannot hold up the sends to the others and the
    // registrations.
    IPCMessageRecord record(message);
    record.processId = context->userProcessPid;
    LOG_DBG("Message to send ");
    const bool written = WriteToUser(*context, record);
    LOG_EXIT(Logger::Detail);
    return written;
}

// The user name, path and user id are what the process announced in its registration, while the
// process id is the refreshed one. A channel whose thread has just ended still appears until the
// next reclaim.
std::map<std::uint64_t, Common::UserProcessInfo> IPCCore::GetUsersList() {
    std::map<std::uint64_t, Common::UserProcessInfo> users;
    std::lock_guard lock(_channelsMutex);
    LOG_DET(boost::format("InputChannels size %1%") % _channels.size());
    for (const auto& [session, context] : _channels) {
        Common::UserProcessInfo info;
        info.userName = context->registerData.GetUserName();
        info.processId = context->userProcessPid;
        info.processPath = std::filesystem::path(context->registerData.GetUserProcessPath());
        info.userId = context->registerData.UserId;
        LOG_DET(boost::format("user:%1% ProcessPath:%2% ProcesPid:%3% UserId:%4%") % info.userName %
                info.processPath.string() % info.processId % info.userId);
        users.emplace(context->registerData.SessionId, std::move(info));
    }
    return users;
}

// A queue that was created but could not be opened is deleted again, so the next attempt starts
// from nothing.
bool IPCCore::MakeRegisterQueue() {
    if (CreateQueue(_registerQueueName, RegisterData{}) && OpenQueue(_registerQueueName)) return true;
    TryDeleteQueue(_registerQueueName);
    return false;
}

void IPCCore::ThreadEntry(std::promise<void> started) {
    const std::string name = "IPCCore:MainThread";
    Common::SetThreadName(name);
    Common::SetThreadUnhandleCallback();
    started.set_value();
    _running = true;
    if (auto* logger = Logger::GetInstance()) logger->RegisterThreadName(std::this_thread::get_id(), name);

    bool open = false;
    while (_keepRunning) {
        try {
            // Also covers a queue that disappeared while in use: the old one is let go and a new
            // one made within the same pass.
            if (!open || !QueueExists(_registerQueueName)) {
                if (open) TryDeleteQueue(_registerQueueName);
                open = MakeRegisterQueue();
            }
            // Done on each pass, so with the default read timeout an idle service drops ended
            // channels within about two seconds.
            ReclaimClosedChannels();
            IpcQueues::Sender sender;
            const auto record = ReadQueue<RegisterData>(_registerQueueName, _times.readTimeout.count(), &sender);
            if (record) {
                ProcessQueueMessage(*record, sender);
            } else {
                LOG_DET(boost::format("Nothing to read in %1% queue") % _registerQueueName);
                // A queue that could not be made is tried again after a pause, not at once.
                if (!open) Pace(_times.registerRetryPause, [this] { return _keepRunning.load(); });
            }
        } catch (const std::exception& error) {
            LOG_ERR(boost::format("Error IPC System: %1%") % error.what());
            LOG_WRN("About to create new IPC Queue");
            open = MakeRegisterQueue();
        } catch (...) {
            LOG_ERR("Ex in IPC System");
            open = MakeRegisterQueue();
        }
    }
    // Takes just the channels that have already ended; the destructor stops and waits for the
    // rest.
    ReclaimClosedChannels();
    _running = false;
}

// Each reason is both log text and part of the key that limits repeated logging. Keep the texts
// constant: a pid or session number inside one would make a new key each time and defeat the
// limit.
std::optional<std::string> IPCCore::RefusalOf(const RegisterData& data, const IpcQueues::Sender& sender) const {
    // The kernel names the writer: nobody registers another process.
    if (sender.pid <= 0 || static_cast<std::uint64_t>(sender.pid) != data.UserProcessPid) {
        return "written by another process than the one it names";
    }
    const auto session = Platform::Sessions::SessionOfProcess(sender.pid);
    if (!session || *session != data.SessionId) return "the process does not run in the session it names";
    const auto entry = Platform::Sessions::FindSession(*session);
    if (!entry) return "the session has no user";
    if (sender.uid != entry->userId) return "the process does not run as the session's user";
    const std::filesystem::path own = ExecutableOf(::getpid());
    // Without the empty test, two failed lookups would compare as equal paths and pass.
    if (own.empty() || ExecutableOf(sender.pid) != own) return "the process does not run the agent";
    if (!Platform::Sessions::OnThisMachine(sender.pid)) return "the process belongs to another machine";
    const std::string session10 = std::to_string(data.SessionId);
    if (QueueExists(_userToServicePrefix + session10) || QueueExists(_serviceToUserPrefix + session10)) {
        return "the session's queues still exist";
    }
    return std::nullopt;
}

// Compares with the pid in registerData, not with userProcessPid, which UpdateProcessIDs may point
// at another process. The user is checked too, since the system can give a finished process's pid
// to a process of another user.
bool IPCCore::FromRegisteredProcess(const UserToServiceChannelContext& context, const IpcQueues::Sender& sender) {
    // Every process of the session's user can write the session's queue; only the process
    // whose registration opened the channel speaks on it.
    return sender.pid > 0 && static_cast<std::uint64_t>(sender.pid) == context.registerData.UserProcessPid &&
           sender.uid == context.sessionUser;
}

void IPCCore::ProcessQueueMessage(const RegisterData& data, const IpcQueues::Sender& sender) {
    if (const auto refusal = RefusalOf(data, sender)) {
        if (_refusals.Allow("register:" + *refusal)) {
            LOG_WRN(boost::format("Refused a registration for session %1% from process %2% (user %3%): %4%") %
                    data.SessionId % sender.pid % sender.uid % *refusal);
        }
        return;
    }
    LOG_INF(boost::format("New message in %1% queue, usid=%2%, pid=%3%") % _registerQueueName % data.SessionId %
            data.UserProcessPid);
    // The session can end between the check and this second lookup. The sender's uid then stands
    // in, which RefusalOf has just matched to the session's user.
    const auto session = Platform::Sessions::FindSession(static_cast<std::uint32_t>(data.SessionId));
    // Held through StartUserInputReader, so that no sender or listing sees the session between the
    // removal of its old channel and the arrival of the new one.
    std::lock_guard lock(_channelsMutex);
    if (const auto found = _channels.find(data.SessionId); found != _channels.end()) {
        // The old thread ends by itself within one pass and leaves the queues to the new one.
        found->second->active = false;
        found->second->ownsQueues = false;
        _replaced.push_back(std::move(found->second));
        _channels.erase(found);
    }
    StartUserInputReader(data, session ? session->userId : sender.uid);
}

// The caller must hold _channelsMutex, because the new context is entered in _channels here.
void IPCCore::StartUserInputReader(const RegisterData& data, std::uint32_t sessionUser) {
    auto context = std::make_shared<UserToServiceChannelContext>();
    context->registerData = data;
    context->userProcessPid = data.UserProcessPid;
    context->sessionUser = sessionUser;
    context->active = true;
    context->ownsQueues = true;
    auto started = context->started.get_future();
    // The async policy matters: a deferred task would not run until its future was waited on, and
    // the wait for `started` below would hang. The thread receives its own reference to the
    // context.
    context->thread = std::async(std::launch::async, &IPCCore::ThreadIPCChannel, this, context);
    started.wait();
    _channels[data.SessionId] = std::move(context);
}

// Called by the channel thread for pings and by senders for messages. It returns false without
// writing while the user process has not made its queue yet.
bool IPCCore::WriteToUser(UserToServiceChannelContext& context, const IPCMessageRecord& record) {
    const std::string name = _serviceToUserPrefix + std::to_string(context.registerData.SessionId);
    if (!context.userQueueOpen || !CanWrite(name)) context.userQueueOpen = QueueExists(name) && OpenQueue(name);
    if (!context.userQueueOpen) return false;
    const bool written = WriteQueue(name, record);
    // The user process may have made its queue again: open it afresh next time.
    if (!written) context.userQueueOpen = false;
    return written;
}

void IPCCore::ThreadIPCChannel(ChannelPointer context) {
    const std::string session = std::to_string(context->registerData.SessionId);
    const std::string userToService = _userToServicePrefix + session;
    const std::string serviceToUser = _serviceToUserPrefix + session;
    const std::string threadName = "IPCCore:ServerThread:" + session;
    LOG_DBG(boost::format("Opening channel in thread %1%, RegisterData = %2%") % threadName %
            Printed(context->registerData));
    Common::SetThreadName(threadName);
    Common::SetThreadUnhandleCallback();
    // Must come before anything that takes _channelsMutex, because the starter holds that mutex
    // while it waits for this signal.
    context->started.set_value();
    const auto active = [&] { return context->active.load(); };

    // The service makes the queue it reads; the user process makes the one it reads.
    bool made = false;
    while (active() && !made) {
        LOG_DBG(boost::format("Trying to open IPC queues for session ID %1%") % session);
        // Repeated on each attempt, so a leftover queue of the same name does not stand in the way
        // of the new one.
        TryDeleteQueue(userToService);
        made = CreateQueue(userToService, IPCMessageRecord{}, context->sessionUser);
        if (!made) Pace(_times.queueRetryPause, active);
    }

    auto& clock = Platform::GetClock();
    // The deadlines count from here, after the queue exists, so time spent on retries does not use
    // them up. The steady clock keeps them unaffected by changes to the system time.
    auto pingDeadline = clock.SteadyNow() + _times.pingInterval;
    auto silenceDeadline = clock.SteadyNow() + _times.silenceLimit;
    auto errorDeadline = clock.SteadyNow() + _times.errorLimit;
    while (active()) {
        IpcQueues::Sender sender;
        auto record = ReadQueue<IPCMessageRecord>(userToService, _times.readTimeout.count(), &sender);
        // Tells a failed read from a quiet queue, since both come back without a record. It is
        // taken before the ping, whose own result is added to it below.
        bool failed = LastQueueError();
        if (record && !FromRegisteredProcess(*context, sender)) {
            if (_refusals.Allow("record:" + session)) {
                LOG_WRN(boost::format("Refused a record on %1% from process %2% (user %3%): it is not the "
                                      "session's registered process %4%") %
                        userToService % sender.pid % sender.uid % context->registerData.UserProcessPid);
            }
            // From here on the refused record counts as nothing read: it does not extend the
            // silence deadline, so records from other processes cannot keep a channel open.
            record.reset();
        }
        if (active() && clock.SteadyNow() >= pingDeadline) {
            // Counted from now and not from the missed deadline, so a pass that ran late sends one
            // ping and not several in a row.
            pingDeadline = clock.SteadyNow() + _times.pingInterval;
            IPCMessageRecord ping(Common::IPCMessage(0, kPingAction, "", ""));
            ping.processId = context->userProcessPid;
            if (!WriteToUser(*context, ping)) failed = true;
        }
        // Closing takes an unbroken run of failing passes, since a good pass moves the deadline
        // on. With the 10 s default, a last good pass at 20 s sets it to 30 s; one failed ping at
        // 21 s followed by a good read at 23 s moves it to 33 s.
        if (failed && clock.SteadyNow() >= errorDeadline) {
            LOG_INF("Max time on writing or reading queues errors");
            break;
        }
        if (!failed) errorDeadline = clock.SteadyNow() + _times.errorLimit;
        if (!record) {
            LOG_DET(boost::format("Nothing to read in %1% queue") % userToService);
            if (clock.SteadyNow() >= silenceDeadline) {
                LOG_WRN(boost::format("The %1% queue will be close do inactivity") % userToService);
                LOG_WRN(boost::format("The %1% queue will be close do inactivity") % serviceToUser);
                break;
            }
        } else {
            // Any accepted record counts as a sign of life, a ping answer as much as a message.
            silenceDeadline = clock.SteadyNow() + _times.silenceLimit;
            LOG_DET(boost::format("New message in %1% queue, usid=%2% pid=%3%, actionCode= %4%") % userToService %
                    session % record->processId % record->actionCode);
            // The pid in the record is just a hint that something changed. The new value is taken
            // from the list of running processes, not from the record.
            if (active() && record->processId != context->userProcessPid) {
                LOG_DBG(boost::format("Update de process for new message in %1% queue, usid=%2% usepid=%3%, pid=%4% "
                                      ",actionCode= %5%") %
                        userToService % session % context->userProcessPid % record->processId % record->actionCode);
                UpdateProcessIDs();
            }
            // Ping answers have done their work by extending the deadline and are not posted.
            // Other records with product code 0 do go on.
            if (record->productCode == 0 && record->actionCode == kPingAction) {
                LOG_DBG("New IPC Ping response message");
            } else if (active()) {
                PostNewMessage(*record);
            }
        }
        Pace(_times.passPause, active);
    }
    // Removing both names also lets the session register again, since RefusalOf turns a
    // registration down while either queue exists.
    if (context->ownsQueues) {
        TryDeleteQueue(serviceToUser);
        TryDeleteQueue(userToService);
        ForgetQueue(serviceToUser);
        ForgetQueue(userToService);
    }
}

void IPCCore::ReclaimClosedChannels() {
    std::lock_guard lock(_channelsMutex);
    const auto ended = [](const ChannelPointer& context) {
        // A wait of zero seconds polls without blocking. The valid() test comes first because
        // waiting on a future without a shared state is undefined.
        return !context->thread.valid() || context->thread.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    std::erase_if(_replaced, ended);
    // The keys are gathered first, because erasing inside the loop would invalidate the iterator
    // it stands on.
    std::vector<std::uint64_t> closed;
    for (const auto& [session, context] : _channels) {
        LOG_DET(boost::format("Watting for %1%") % session);
        if (ended(context)) {
            LOG_INF(boost::format("%1% needs to be closed") % session);
            closed.push_back(session);
        }
    }
    if (closed.empty()) return;
    LOG_INF(boost::format("deleting %1% channels") % closed.size());
    for (const auto session : closed) {
        LOG_INF(boost::format("deleting %1%") % session);
        _channels.erase(session);
    }
}

// Refreshes all channels, not just the caller's. The process list is fetched before the lock is
// taken, to keep the lock short. If a session is listed more than once the last entry wins, and a
// session not listed keeps its old pid.
void IPCCore::UpdateProcessIDs() {
    const auto processes = Common::ProcessInformation::GetRunningUserProcesses();
    std::lock_guard lock(_channelsMutex);
    for (const auto& process : processes) {
        const auto found = _channels.find(process.sessionId);
        if (found != _channels.end()) found->second->userProcessPid = static_cast<std::uint64_t>(process.processId);
    }
}

}  // namespace Orvena::CORE
