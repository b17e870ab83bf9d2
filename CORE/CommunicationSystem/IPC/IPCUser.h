#pragma once
// The user-session process's end of the channel to the service: registers on the service's
// register queue, opens the user-to-service queue and makes the service-to-user queue of its
// session, writes a keep-alive in every pass, answers the service's pings, hands every other
// message to the callback, and registers again whenever its queues disappear or stay broken.
#include <cstdint>
#include <map>
#include <string>

#include "Base/Common/Communication/ICommunicationSystem.h"
#include "CORE/CommunicationSystem/IPC/IPCBase.h"
#include "CORE/CommunicationSystem/IPC/IPCTimes.h"

namespace Orvena::CORE {

class IPCUser : public Common::ICommunicationIPC, public IPCBase {
public:
    explicit IPCUser(IPCMessageCallback callback, IpcTimes times = {});
    ~IPCUser() override;

    // Always sends to the service; a session id other than all ones is logged as a misuse.
    bool IPCSendMessage(Common::IPCMessage& message, std::uint64_t sessionId) override;
    // Not available on the user end: throws std::logic_error.
    std::map<std::uint64_t, Common::UserProcessInfo> GetUsersList() override;

    // Writes the message to the service. An exception escaping the building or writing of the
    // record ends the process with kExitChannelBroken.
    bool SendMessageToCore(const Common::IPCMessage& message);
    // Reads and handles one record of the service-to-user queue.
    void ProcessQueueMessage();
    // Writes the registration to the register queue.
    bool RegisterToService();

    void ThreadEntry(std::promise<void> started) override;

    const RegisterData& Registration() const { return _registerData; }

    // The process's exit code when the channel broke under it (never 0: that reads as success).
    static constexpr int kExitChannelBroken = 3;

private:
    enum State { Register = 0, OpenQueues = 1, Connected = 2 };

    void Pause(std::chrono::milliseconds duration) const;

    const IpcTimes _times;
    RegisterData _registerData;
    std::string _serviceToUserQueueName;
    std::string _userToServiceQueueName;
};

}  // namespace Orvena::CORE
