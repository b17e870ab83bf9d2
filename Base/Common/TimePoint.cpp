/*
 * Rounds the clock's reading down, never up, to whole ticks.
 */
#include "Base/Common/TimePoint.h"

#include "Platform/Windows/System/Clock.h"

namespace Orvena::Common {

TimePoint Now() { return std::chrono::floor<Ticks>(Platform::GetClock().Now()); }

}  // namespace Orvena::Common
