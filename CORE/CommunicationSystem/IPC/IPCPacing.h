#pragma once
// Pauses of the channel's loops: taken from the platform clock, and cut short as soon as the
// loop is told to end, so that a stop never waits out a pause.
#include <algorithm>
#include <chrono>

#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE {

// Waits `duration` while `keepGoing()` holds, looking at it every 50 ms.
template <typename KeepGoing>
void Pace(std::chrono::milliseconds duration, KeepGoing keepGoing) {
    constexpr std::chrono::milliseconds kSlice{50};
    auto& clock = Platform::GetClock();
    const auto until = clock.SteadyNow() + duration;
    while (keepGoing()) {
        const auto now = clock.SteadyNow();
        if (now >= until) return;
        clock.SleepFor(std::min<Platform::Clock::Duration>(until - now, kSlice));
    }
}

}  // namespace Orvena::CORE
