#pragma once
// Points in time that the agent stores, compares and sends as a count of 100-ns units since
// 1970-01-01 00:00 UTC. They keep that unit whatever the platform clock counts in, so a stored
// or exchanged count means the same on every build.
#include <chrono>
#include <cstdint>
#include <ratio>

namespace Orvena::Common {

using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Ticks>;

// The current time of the process's clock (Platform::GetClock), in 100-ns units.
TimePoint Now();

}  // namespace Orvena::Common
