#pragma once
// The times of the service/user-session channel, in one table. Production uses the defaults;
// tests shorten them.
#include <chrono>

namespace Orvena::CORE {

struct IpcTimes {
    using Milliseconds = std::chrono::milliseconds;
    // One read of a queue; the deadline is cut to the whole second, so a read waits between
    // one and two seconds: short enough that both ends see their stop flags quickly.
    Milliseconds readTimeout{2000};
    // The service pings each user process this often...
    Milliseconds pingInterval{10000};
    // ...and drops a channel that has been silent for this long: more than three pings
    // unanswered and three keep-alives missed.
    Milliseconds silenceLimit{35000};
    // Reads or writes that keep failing close the channel (service) or lead to a new
    // registration (user process) after this long.
    Milliseconds errorLimit{10000};
    // The user process's deadline for each state: registering, opening its queues, and
    // staying connected without a good read.
    Milliseconds stateDeadline{10000};
    // After every pass of a channel (service) or of the connected state (user process).
    Milliseconds passPause{100};
    // Between attempts to make (service) or open (user process) a session's queues.
    Milliseconds queueRetryPause{1000};
    // After a registration that could not be written, or while the service is not there.
    Milliseconds registerRetryPause{2000};
    // Once per process, after its first registration: the service makes the session's queues.
    Milliseconds firstRegisterPause{5000};
};

}  // namespace Orvena::CORE
