#pragma once
// A test program runs many agents' worth of parts one after the other in one process. What the
// agent keeps process-wide is put back here as a new process has it, so that no test sees what
// an earlier one left.
#include "CORE/Business/CoreBase.h"

namespace Orvena::CORE {

// The core's started flag is set once in a real run.
class StartedFlagTestPeer {
public:
    static void Clear() { CoreBase::_started.store(false); }
};

namespace Testing {

// Part of each test machine: no core has started yet; gone, it leaves none started.
class FreshAgentProcess {
public:
    FreshAgentProcess() { StartedFlagTestPeer::Clear(); }
    ~FreshAgentProcess() { StartedFlagTestPeer::Clear(); }
    FreshAgentProcess(const FreshAgentProcess&) = delete;
    FreshAgentProcess& operator=(const FreshAgentProcess&) = delete;
};

}  // namespace Testing
}  // namespace Orvena::CORE
