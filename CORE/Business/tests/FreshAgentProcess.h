#pragma once
// A test program runs many agents' worth of parts one after the other in one process. What the
// agent keeps process-wide is put back here as a new process has it, so that no test sees what
// an earlier one left.
#include <mutex>

#include "CORE/Business/CoreBase.h"
#include "Platform/AgentCommon/TimedMutexInfo.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE {

// The core's started flag is set once in a real run.
class StartedFlagTestPeer {
public:
    static void Clear() { CoreBase::_started.store(false); }
};

namespace Testing {

// The HTTP mutex's next start was set on an earlier test's clock (a driven one may have run
// hours ahead), its spacing perhaps skipped by a core that stopped. Puts it back on the clock
// installed now: the first holder goes at once, the next one waits out the spacing.
inline void FreshHttpMutex() {
    const auto mutex = Common::TimedMutexInfo::GetHttpMutex();
    std::lock_guard lock(mutex->mutex);
    mutex->nextStart = Platform::GetClock().SteadyNow();
    mutex->KeepSpacing();
}

// Part of each test machine: no core has started yet and the HTTP mutex is as new; gone, it
// leaves no core started. A driven clock made after it starts no earlier than its reset.
class FreshAgentProcess {
public:
    FreshAgentProcess() {
        StartedFlagTestPeer::Clear();
        FreshHttpMutex();
    }
    ~FreshAgentProcess() { StartedFlagTestPeer::Clear(); }
    FreshAgentProcess(const FreshAgentProcess&) = delete;
    FreshAgentProcess& operator=(const FreshAgentProcess&) = delete;
};

}  // namespace Testing
}  // namespace Orvena::CORE
