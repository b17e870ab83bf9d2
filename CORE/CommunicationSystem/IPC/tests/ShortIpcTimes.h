#pragma once
// The channel's times shortened for tests: pings every second, 3 s of silence close a channel.
#include "CORE/CommunicationSystem/IPC/IPCTimes.h"

namespace Orvena::CORE::Testing {

inline IpcTimes ShortIpcTimes() {
    using namespace std::chrono_literals;
    IpcTimes times;
    times.readTimeout = 1000ms;
    times.pingInterval = 1000ms;
    times.silenceLimit = 3000ms;
    times.errorLimit = 2000ms;
    times.stateDeadline = 3000ms;
    times.passPause = 50ms;
    times.queueRetryPause = 200ms;
    times.registerRetryPause = 300ms;
    times.firstRegisterPause = 1500ms;
    return times;
}

}  // namespace Orvena::CORE::Testing
