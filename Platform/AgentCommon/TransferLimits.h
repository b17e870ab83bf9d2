#pragma once
// How long the agent lets one transfer with a node or a download server run, whole, and how much
// it takes of it. The stall rules (nothing moves for a while) end a dead link; these end a link
// that moves, but so slowly that the transfer would never end: a node sending 2 bytes a second
// holds a 16 MiB answer for 97 days. Each deadline is what the transfer's size limit takes at the
// floor rate, capped, and is measured on the agent's clock (Platform::GetClock), so that a test
// on a sped-up clock sees it pass (never sooner than kLeastReal of real time): a Deadline.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "Platform/Windows/System/Clock.h"

namespace Orvena::Common::TransferLimits {

// A content download (a configuration, a gateway list) is held whole in memory: no profile or
// gateway list comes near it.
inline constexpr std::uint64_t kContentBytes = 16 * 1024 * 1024;

// The largest file (a package, an installer) the agent expects to fetch: what a file sent without
// its size is given, at the floor rate, before its deadline ends it (FileDeadline, about six days).
inline constexpr std::uint64_t kLargestFileBytes = 8ull * 1024 * 1024 * 1024;

// 16 KiB a second (128 kbit/s) still moves where an agent is usable at all: a poor mobile link
// carries more. A transfer slower than this over its whole size is given up.
inline constexpr std::uint64_t kFloorBytesPerSecond = 16 * 1024;

// However large the limit, a transfer of a bounded answer is given up after this: the caller
// tries again on its own schedule, which beats waiting on one slow answer for an hour.
inline constexpr std::chrono::seconds kLongestBounded = std::chrono::minutes(5);

// A small limit still allows for a connection and a TLS handshake over a slow link.
inline constexpr std::chrono::seconds kShortest{60};

// The deadline of a transfer of at most `bytes`: what they take at the floor rate, within
// [kShortest, kLongestBounded].
constexpr std::chrono::seconds BoundedDeadline(std::uint64_t bytes) {
    const auto atFloorRate = static_cast<std::int64_t>(std::min<std::uint64_t>(
        bytes / kFloorBytesPerSecond, static_cast<std::uint64_t>(kLongestBounded.count())));
    return std::clamp(std::chrono::seconds(atFloorRate), kShortest, kLongestBounded);
}

// The deadline of a download into a file of `bytes` (as announced): files (packages, installers)
// have no size limit, so their deadline is what their size takes at the floor rate, never less
// than a bounded transfer's. A file whose size nobody announced is given the deadline of
// kLargestFileBytes.
constexpr std::chrono::seconds FileDeadline(std::uint64_t bytes) {
    // Capped well below what a count of seconds can hold: a size near 2^64 must not overflow.
    constexpr std::uint64_t kLongestSeconds = 30ull * 24 * 3600;
    const std::uint64_t seconds = std::min(bytes / kFloorBytesPerSecond, kLongestSeconds);
    return std::max(std::chrono::seconds(static_cast<std::int64_t>(seconds)), BoundedDeadline(kContentBytes));
}

// An exchange with a node (register, messages, file information): its answer is at most 4 MiB
// (JsonLimits::kNodeAnswer), 256 s at the floor rate.
inline constexpr std::uint64_t kNodeAnswerBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kNodeExchange = BoundedDeadline(kNodeAnswerBytes);
// A content download: 16 MiB at the floor rate, capped: 5 minutes.
inline constexpr std::chrono::seconds kContentDownload = BoundedDeadline(kContentBytes);

// The agent's clock may run fast (the machine's clock setting, which tests use to pass hours in
// seconds): however fast, a transfer has at least this much real time before its deadline can
// end it, what a connection, a TLS handshake and a small answer take on a loaded machine.
inline constexpr std::chrono::seconds kLeastReal{5};

// How often a transfer under way looks at its deadline and at the agent's stop: a stop must end
// it within a second or two.
inline constexpr std::chrono::milliseconds kCheckInterval{200};

// A download that moves, but slower than this over the whole of it, is given up, however far its
// deadline: a server that announces a large file and sends a byte a minute would otherwise hold
// the download (and its task) for weeks, and the stall rule (nothing moves) never sees it. 1 KiB a
// second is far below any link a download is worth trying over; the deadline's floor rate stays
// the measure of a whole transfer.
inline constexpr std::uint64_t kMinimumBytesPerSecond = 1024;
// The first stretch of a transfer is not judged: a connection, a handshake and a server's first
// answer have it. From its end on, the transfer's average since its start is.
inline constexpr std::chrono::seconds kRateWindow{60};

// One transfer's deadline: `length` on the agent's clock from when it is made, and never before
// kLeastReal of real time.
class Deadline {
public:
    explicit Deadline(std::chrono::nanoseconds length)
        : _length(length), _start(Platform::GetClock().SteadyNow()), _realStart(std::chrono::steady_clock::now()) {}

    std::chrono::nanoseconds Length() const { return _length; }
    // A file's deadline follows the size it announces, once it does.
    void SetLength(std::chrono::nanoseconds length) { _length = length; }

    bool Passed() const {
        return Platform::GetClock().SteadyNow() - _start >= _length &&
               std::chrono::steady_clock::now() - _realStart >= kLeastReal;
    }
    // The real time until it may have passed: the longest a wait that must see it may last.
    std::chrono::nanoseconds RealTimeLeft() const {
        const auto& clock = Platform::GetClock();
        const auto left = _start + _length - clock.SteadyNow();
        if (left > std::chrono::nanoseconds::zero()) return clock.RealWaitSlice(left);
        return std::max(std::chrono::nanoseconds::zero(),
                        std::chrono::nanoseconds(_realStart + kLeastReal - std::chrono::steady_clock::now()));
    }

private:
    std::chrono::nanoseconds _length;
    Platform::Clock::SteadyTime _start;
    std::chrono::steady_clock::time_point _realStart;
};

// One transfer's pace, averaged over the whole of it: once kRateWindow has passed on the agent's
// clock (and never before kLeastReal of real time, however fast that clock runs), what it has
// moved since its start must be at least kMinimumBytesPerSecond for each second since its start.
// A server that sends in bursts, with pauses between them, goes on as long as the bursts keep the
// average above the minimum (however a fixed window would cut them); a steady trickle below it is
// ended when the first window closes.
class MinimumRate {
public:
    MinimumRate() : _start(Platform::GetClock().SteadyNow()), _realStart(std::chrono::steady_clock::now()) {}

    // Given the bytes received so far: true when the transfer's average since its start is below
    // the minimum (Moved and Seconds then say how much in how long). False within the first
    // window.
    bool Below(std::uint64_t received) {
        const auto length = std::chrono::duration_cast<std::chrono::seconds>(Platform::GetClock().SteadyNow() - _start);
        if (length < kRateWindow || std::chrono::steady_clock::now() - _realStart < kLeastReal) return false;
        _moved = received;
        _seconds = static_cast<std::uint64_t>(length.count());
        // moved < minimum * seconds, without the product: a clock that jumps by years would
        // overflow it.
        return _moved / kMinimumBytesPerSecond < _seconds;
    }
    std::uint64_t Moved() const { return _moved; }
    std::uint64_t Seconds() const { return _seconds; }

private:
    Platform::Clock::SteadyTime _start;
    std::chrono::steady_clock::time_point _realStart;
    std::uint64_t _moved = 0;
    std::uint64_t _seconds = 0;
};

}  // namespace Orvena::Common::TransferLimits
