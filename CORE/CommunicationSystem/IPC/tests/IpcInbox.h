#pragma once
// Collects what reaches one end of the service/user-session channel, so that a test can wait
// for a message.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "Base/Common/Communication/ICommunicationSystem.h"
#include "CORE/CommunicationSystem/IPC/IPCBase.h"

namespace Orvena::CORE::Testing {

// What reached one end's callback, apart from keep-alives.
class Inbox {
public:
    IPCMessageCallback Callback() {
        return [this](Common::IPCMessage message) {
            std::lock_guard lock(_mutex);
            if (message.productCode == 0 && message.actionCode == 514) {
                ++_keepAlives;
            } else {
                _messages.push_back(std::move(message));
            }
            _changed.notify_all();
        };
    }
    bool WaitFor(const Common::IPCMessage& expected) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::find(_messages.begin(), _messages.end(), expected) != _messages.end();
        });
    }
    bool WaitForKeepAlive() {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(20), [&] { return _keepAlives > 0; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Common::IPCMessage> _messages;
    int _keepAlives = 0;
};

}  // namespace Orvena::CORE::Testing
