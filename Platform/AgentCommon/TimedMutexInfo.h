#pragma once
// A mutex that also spaces its holders: the next holder starts no earlier than an interval
// after the previous one let go. The process-wide HTTP mutex is one, so that the agent never
// talks to its communication nodes more often than every 15 s, whichever part asks.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

namespace Orvena::Common {

struct TimedMutexInfo {
    // On the platform clock's steady time, so tests drive the spacing.
    std::chrono::steady_clock::time_point nextStart;
    std::int64_t intervalMs = 0;
    std::mutex mutex;

    explicit TimedMutexInfo(std::chrono::milliseconds interval);

    // Locks, then sleeps until the earliest next start (no sleep when it has passed).
    void lock();
    // Sets the earliest next start to now plus the interval, then unlocks.
    void unlock();

    // While the agent stops, holders no longer wait out the spacing (a waiting holder goes at
    // once): a stop must not sit behind queued node exchanges until the service is killed.
    void SkipSpacing();
    // The spacing applies again (a core that starts).
    void KeepSpacing();
    // Requested from SkipSpacing until KeepSpacing: the agent stops, so its exchanges with the
    // node and its downloads under way end, and any that starts then ends at once.
    std::stop_token StopToken();

    // The one of the process: 15 s, the first holder does not wait.
    static std::shared_ptr<TimedMutexInfo> GetHttpMutex();

private:
    std::mutex _skipMutex;
    std::stop_source _skip;
};

}  // namespace Orvena::Common
