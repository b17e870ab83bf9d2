#include "CORE/Business/CoreBase.h"

namespace Orvena::CORE {

std::atomic<bool> CoreBase::_started{false};

bool CoreBase::IsStarted() { return _started.load(); }

void CoreBase::SetStarted() { _started.store(true); }

}  // namespace Orvena::CORE
