// The process-wide started flag stays apart from the rest of the core: the communication
// system reads it and must not pull in the components the core is made of.
#include "CORE/Business/CoreBase.h"

namespace Orvena::CORE {

std::atomic<bool> CoreBase::_started{false};

bool CoreBase::IsStarted() { return _started.load(); }

void CoreBase::SetStarted() { _started.store(true); }

}  // namespace Orvena::CORE
