#pragma once
// The service's end of the channel to the user-session processes: keeps the register queue,
// turns each accepted registration into a channel with a thread of its own, pings every user
// process, closes channels that fall silent or keep failing and removes their queues.
//
// Anyone on the machine can write the register queue, so a registration is checked before a
// channel opens: the kernel must name its writer as the registered process, which must run
// the agent's own executable on this machine, in the session registered (as the platform
// recorded it, never as claimed), as that session's user; and the session's queues must be
// gone (a real user process removes them before it registers; only that user and the service
// can). Refused registrations are dropped; each cause is logged once a minute. On a session's
// queue, which every process of the session's user can write, only records that the kernel
// names as written by the registered process are taken; others are dropped the same way.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Base/Common/Communication/ICommunicationSystem.h"
#include "CORE/CommunicationSystem/IPC/IPCBase.h"
#include "CORE/CommunicationSystem/IPC/IPCTimes.h"

namespace Orvena::CORE {

namespace IpcQueues {
struct Sender;
}

class IPCCore : public Common::ICommunicationIPC, public IPCBase {
public:
    explicit IPCCore(IPCMessageCallback callback, IpcTimes times = {});
    // Ends every channel thread and the main thread, then removes the end's queues.
    ~IPCCore() override;

    bool IPCSendMessage(Common::IPCMessage& message, std::uint64_t sessionId) override;
    // True when the record was written to the session's service-to-user queue.
    bool SendMessageToUser(const Common::IPCMessage& message, std::uint64_t sessionId);
    std::map<std::uint64_t, Common::UserProcessInfo> GetUsersList() override;

    void ThreadEntry(std::promise<void> started) override;

private:
    struct UserToServiceChannelContext;
    using ChannelPointer = std::shared_ptr<UserToServiceChannelContext>;

    void ProcessQueueMessage(const RegisterData& data, const IpcQueues::Sender& sender);
    // Why the registration is refused; nothing when it is accepted.
    std::optional<std::string> RefusalOf(const RegisterData& data, const IpcQueues::Sender& sender) const;
    void StartUserInputReader(const RegisterData& data, std::uint32_t sessionUser);
    // True when the kernel names the channel's registered process, as the session's user, as
    // the writer of a record.
    static bool FromRegisteredProcess(const UserToServiceChannelContext& context, const IpcQueues::Sender& sender);
    void ThreadIPCChannel(ChannelPointer context);
    void ReclaimClosedChannels();
    void UpdateProcessIDs();
    bool MakeRegisterQueue();
    // Writes to the session's service-to-user queue, which the user process makes: opened
    // on first use and again after a failed write.
    bool WriteToUser(UserToServiceChannelContext& context, const IPCMessageRecord& record);
    // Waits `duration`, or less when the end stops.
    void Pause(std::chrono::milliseconds duration) const;

    const IpcTimes _times;
    std::mutex _channelsMutex;
    std::map<std::uint64_t, ChannelPointer> _channels;
    // Channels replaced by a new registration whose threads have not ended yet: kept here, so
    // that a thread never holds the last reference to its own context (its future would then
    // wait for the thread itself).
    std::vector<ChannelPointer> _replaced;
};

}  // namespace Orvena::CORE
