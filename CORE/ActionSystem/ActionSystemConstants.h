#pragma once
// Limits and fixed values of the action runtime, in one place.
#include <chrono>
#include <cstdint>
#include <limits>

namespace Orvena::CORE::ActionSystemConstants {

// Schedule times are 100-ns ticks; expirations and periods are whole seconds.
constexpr std::int64_t kTicksPerSecond = 10'000'000;

// A period or expiration beyond this many seconds would overflow the tick arithmetic of the
// period grid; such a schedule is refused rather than fired at a wrapped-around time.
constexpr std::int64_t kMaxScheduleSeconds = std::numeric_limits<std::int64_t>::max() / kTicksPerSecond;

// Pool threads when the platform reports fewer hardware threads than this: a synchronous
// action that runs another one synchronously needs a second thread to make progress.
constexpr std::uint32_t kMinimumPoolThreads = 2;
// Hardware thread counts below this get kMinimumPoolThreads.
constexpr std::uint32_t kPoolThreadsFromHardware = 3;

// With nothing scheduled, the clock looks at the scheduler again after this long.
constexpr std::chrono::seconds kIdleSchedulerLookAhead{1};
// The clock never waits longer than this in one go, so that a wall clock set forward (a time
// sync after a long sleep of the machine) is noticed within this much time.
constexpr std::chrono::seconds kMaxClockWait{60};

// Action code that the start-up sequence runs before the stored schedules are loaded.
constexpr std::uint32_t kFirstConfigurationActionCode = 512;

}  // namespace Orvena::CORE::ActionSystemConstants
