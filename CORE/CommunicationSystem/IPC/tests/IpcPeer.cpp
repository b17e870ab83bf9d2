// The user-session end of the channel in a process of its own, on the machine named by
// PLATFORM_ROOT.
//   IpcPeer user <session id>   registers on the register queue, opens the session's
//                               user-to-service queue and makes its service-to-user queue,
//                               answers one message with name "reply" and payload "echo:" plus
//                               the payload received, and exits 0
//   IpcPeer open <name> <uid>   becomes user <uid> and opens the queue: exit 0 when it opened
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "CORE/CommunicationSystem/IPC/IPCBase.h"

namespace {

using namespace std::chrono_literals;

class PeerEnd : public Orvena::CORE::IPCBase {
public:
    void ThreadEntry(std::promise<void> started) override { started.set_value(); }

    const std::string& RegisterQueue() const { return _registerQueueName; }
    std::string ServiceToUser(const std::string& session) const { return _serviceToUserPrefix + session; }
    std::string UserToService(const std::string& session) const { return _userToServicePrefix + session; }
};

template <typename Action>
bool RetryFor(std::chrono::seconds limit, Action action) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!action()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

int RunUser(const std::string& session) {
    PeerEnd end;
    if (!RetryFor(10s, [&] { return end.OpenQueue(end.RegisterQueue()); })) return 10;
    Orvena::CORE::RegisterData data;
    data.SessionId = std::stoull(session);
    data.SetUserName("peer-user");
    data.UserProcessPid = static_cast<std::uint64_t>(::getpid());
    data.SetUserProcessPath("/opt/orvena/Orvena.Agent.OCOREService");
    data.UserId = data.SessionId;
    if (!end.WriteQueue(end.RegisterQueue(), data)) return 11;

    if (!RetryFor(10s, [&] {
            return end.OpenQueue(end.UserToService(session)) &&
                   end.CreateQueue(end.ServiceToUser(session), Orvena::CORE::IPCMessageRecord{});
        })) {
        return 12;
    }
    std::unique_ptr<Orvena::CORE::IPCMessageRecord> request;
    if (!RetryFor(15s, [&] {
            request = end.ReadQueue<Orvena::CORE::IPCMessageRecord>(end.ServiceToUser(session), 2000);
            return request != nullptr || end.LastQueueError();
        }) ||
        !request) {
        return 13;
    }
    Orvena::Common::IPCMessage message = request->ToIPCMessage();
    message.name = "reply";
    message.payload = "echo:" + message.payload;
    Orvena::CORE::IPCMessageRecord answer(message);
    answer.processId = static_cast<std::uint64_t>(::getpid());
    return end.WriteQueue(end.UserToService(session), answer) ? 0 : 14;
}

int RunOpen(const std::string& name, const std::string& uid) {
    const auto id = static_cast<uid_t>(std::stoul(uid));
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) return 20;
    PeerEnd end;
    return end.OpenQueue(name) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "user" && argc == 3) return RunUser(argv[2]);
    if (command == "open" && argc == 4) return RunOpen(argv[2], argv[3]);
    std::cerr << "usage: IpcPeer user <session id> | open <name> <uid>\n";
    return 2;
}
