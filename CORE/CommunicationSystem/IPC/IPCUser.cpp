/*
 * Runs the session end of the channel as a state machine on one thread: Register, OpenQueues,
 * Connected, and back to Register on lasting trouble. The constructor fills the registration and
 * derives both queue names from the session id before the thread starts, and ThreadEntry then
 * works from them. One steady-clock deadline, shared by the states, tells a brief failure from one
 * that needs a new registration. Outgoing messages take a separate path through SendMessageToCore,
 * on the caller's thread.
 */
#include "CORE/CommunicationSystem/IPC/IPCUser.h"

#include <atomic>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "CORE/CommunicationSystem/IPC/IPCPacing.h"
#include "Platform/AgentCommon/Threading.h"
#include "Platform/AgentCommon/UserSessions.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE {

using Common::Logger;

namespace {

constexpr std::int32_t kPingAction = 518;
constexpr std::int32_t kKeepAliveAction = 514;
// What the user action handlers pass as the session id: the service.
constexpr std::uint64_t kToService = std::numeric_limits<std::uint64_t>::max();

// Once per process: the first missing user name is not logged, and only the first
// registration is followed by the long pause.
std::atomic<bool> g_userNameFailedBefore{false};
std::atomic<bool> g_registeredBefore{false};

}  // namespace

IPCUser::IPCUser(IPCMessageCallback callback, IpcTimes times) : _times(times) {
    // The callback belongs to a base class, so it is assigned in the body; it must be in place
    // before the thread starts and can post messages.
    _callback = std::move(callback);
    _registerData.SessionId = Common::GetSID();
    _registerData.UserId = Common::GetSID();
    if (const auto name = Common::GetUserNameFromId(_registerData.UserId)) {
        _registerData.SetUserName(*name);
    } else if (g_userNameFailedBefore.exchange(true)) {
        LOG_ERR("Unable to get User Name in IPC User");
    }
    _registerData.UserProcessPid = Common::GetPID();
    if (const auto path = Common::GetPath(_registerData.UserProcessPid)) _registerData.SetUserProcessPath(*path);
    _serviceToUserQueueName = _serviceToUserPrefix + std::to_string(_registerData.SessionId);
    _userToServiceQueueName = _userToServicePrefix + std::to_string(_registerData.SessionId);
    // Last on purpose: the thread reads the registration and both queue names, so they must be
    // complete by now.
    StartMainReaderThread();
}

// The stop belongs in this destructor: by the time a base destructor runs, the queue names and
// registration the thread uses are already destroyed.
IPCUser::~IPCUser() { StopMainReaderThread(); }

bool IPCUser::IPCSendMessage(Common::IPCMessage& message, std::uint64_t sessionId) {
    try {
        if (sessionId != kToService) {
            LOG_ERR(boost::format("Error user %1%") % "error user-mode cannot perform this operation");
        }
        return SendMessageToCore(message);
    } catch (const std::exception& error) {
        LOG_ERR(boost::format("ERROR message %1%") % error.what());
    } catch (...) {
        LOG_ERR("ERROR message ??");
    }
    return false;
}

std::map<std::uint64_t, Common::UserProcessInfo> IPCUser::GetUsersList() {
    throw std::logic_error("error user-mode cannot perform this operation");
}

bool IPCUser::SendMessageToCore(const Common::IPCMessage& message) {
    try {
        IPCMessageRecord record(message);
        record.processId = _registerData.UserProcessPid;
        // A false result from WriteQueue goes back to the caller as an ordinary failure; only an
        // exception leads to the exit below.
        return WriteQueue(_userToServiceQueueName, record);
    } catch (const std::system_error& error) {
        LOG_ERR(boost::format("IPC USER ERROR %s") % error.what());
    } catch (const std::exception& error) {
        LOG_ERR(boost::format("ERROR USER in IPC %s") % error.what());
    } catch (...) {
        LOG_ERR("ERROR IN IPC USER ??");
    }
    // Reached only from the catch blocks. No return value follows, so this call must not come
    // back.
    Common::ExitCurrentProcess(kExitChannelBroken);
}

bool IPCUser::RegisterToService() { return WriteQueue(_registerQueueName, _registerData); }

void IPCUser::ProcessQueueMessage() {
    // Takes at most one record per call, so three waiting records need three passes of the
    // Connected state.
    const auto record = ReadQueue<IPCMessageRecord>(_serviceToUserQueueName, _times.readTimeout.count());
    if (!record) {
        LOG_DET(boost::format("Nothing to read in %1% queue") % _serviceToUserQueueName);
        return;
    }
    if (record->processId != _registerData.UserProcessPid) {
        LOG_WRN("The message is not for this user. Or this user is not valid");
    }
    // Both fields must match: a record with the ping action but a productCode other than 0 goes to
    // PostNewMessage like any other message.
    if (record->productCode == 0 && record->actionCode == kPingAction) {
        LOG_INF("New IPC Ping message");
        IPCMessageRecord answer(Common::IPCMessage(0, kPingAction, "", ""));
        answer.processId = _registerData.UserProcessPid;
        WriteQueue(_userToServiceQueueName, answer);
        return;
    }
    PostNewMessage(*record);
}

void IPCUser::Pause(std::chrono::milliseconds duration) const {
    Pace(duration, [this] { return _keepRunning.load(); });
}

void IPCUser::ThreadEntry(std::promise<void> started) {
    const std::string name = "IPCUser:MainThread";
    Common::SetThreadName(name);
    // Signalled once the thread has its name and before the state loop, so whoever waits on the
    // promise does not wait for a registration.
    started.set_value();
    _running = true;
    if (auto* logger = Logger::GetInstance()) logger->RegisterThreadName(std::this_thread::get_id(), name);
    LOG_INF("IPC User thread started");

    auto& clock = Platform::GetClock();
    State state = Register;
    auto deadline = clock.SteadyNow() + _times.stateDeadline;
    // A break below leaves only the switch, so a new state takes effect in the next pass, after
    // the run flag has been checked again.
    while (_keepRunning) {
        switch (state) {
        case Register: {
            // The service makes the session's channel afresh; it refuses a registration while
            // the old queues are there.
            TryDeleteQueue(_serviceToUserQueueName);
            TryDeleteQueue(_userToServiceQueueName);
            // Removing a socket file does not disconnect sockets already open on it, so this end
            // must also let go of its own hold on the old queues before it opens new ones.
            ForgetQueue(_serviceToUserQueueName);
            ForgetQueue(_userToServiceQueueName);
            if (!OpenQueue(_registerQueueName)) {
                Pause(_times.registerRetryPause);
                break;
            }
            if (!RegisterToService()) {
                LOG_WRN(boost::format("There is no %1%") % _registerQueueName);
                Pause(_times.registerRetryPause);
                break;
            }
            if (!g_registeredBefore.exchange(true)) {
                Pause(_times.firstRegisterPause);
                LOG_DET(boost::format("First user register to service %1%") % _registerQueueName);
            }
            LOG_INF("Start IPC queues with register successful");
            state = OpenQueues;
            // Started after the long first pause, so that pause does not use up the time allowed
            // for opening the queues.
            deadline = clock.SteadyNow() + _times.stateDeadline;
            break;
        }
        case OpenQueues: {
            // The service makes the queue it reads; this end makes the one it reads.
            const bool opened = (CanWrite(_userToServiceQueueName) || OpenQueue(_userToServiceQueueName)) &&
                                CreateQueue(_serviceToUserQueueName, IPCMessageRecord{});
            if (opened) {
                LOG_INF("Open IPC queues successful");
                state = Connected;
                deadline = clock.SteadyNow() + _times.stateDeadline;
            } else if (clock.SteadyNow() >= deadline) {
                LOG_WRN("Unable to open message queues. Trying to register");
                // The deadline needs no renewal here, because Register does not read it and sets a
                // new one when it succeeds.
                state = Register;
            } else {
                Pause(_times.queueRetryPause);
            }
            break;
        }
        case Connected: {
            // Connected sockets go on working after their files are removed, so a write alone
            // would not reveal the loss. This case skips the deadline and registers again at once.
            if (!QueueExists(_userToServiceQueueName) || !QueueExists(_serviceToUserQueueName)) {
                LOG_WRN("User queues do not exists. Trying to register");
                state = Register;
                deadline = clock.SteadyNow() + _times.stateDeadline;
                break;
            }
            IPCMessageRecord keepAlive(Common::IPCMessage(0, kKeepAliveAction, "", ""));
            keepAlive.processId = _registerData.UserProcessPid;
            if (WriteQueue(_userToServiceQueueName, keepAlive)) {
                ProcessQueueMessage();
                // Only a pass with a successful write and no queue error afterwards renews the
                // deadline. If stateDeadline were 10 s and the last good pass at 0 s, an error at
                // 4 s would be tolerated and one at 10 s would lead to Register.
                if (LastQueueError()) {
                    if (clock.SteadyNow() >= deadline) {
                        LOG_WRN("Unable to read message queues. Trying to register");
                        state = Register;
                        deadline = clock.SteadyNow() + _times.stateDeadline;
                    }
                } else {
                    deadline = clock.SteadyNow() + _times.stateDeadline;
                }
            } else if (clock.SteadyNow() >= deadline) {
                LOG_WRN("Unable to write message queues. Trying to register");
                state = Register;
                deadline = clock.SteadyNow() + _times.stateDeadline;
            }
            Pause(_times.passPause);
            break;
        }
        }
    }
    _running = false;
}

}  // namespace Orvena::CORE
