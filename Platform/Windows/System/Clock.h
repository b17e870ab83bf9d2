#pragma once
// The one clock each program takes time from and sleeps through. Production code uses the
// system clock; a test installs a ManualClock and moves time itself, so a 30 s retry or a
// 16-day age is tested in milliseconds.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>

namespace Platform {

class Clock {
public:
    using SystemTime = std::chrono::system_clock::time_point;
    using SteadyTime = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::nanoseconds;

    virtual ~Clock() = default;

    // Wall-clock time (dates, time stamps, schedules).
    virtual SystemTime Now() const = 0;
    // Monotonic time (time-outs, intervals).
    virtual SteadyTime SteadyNow() const = 0;

    // Sleeps for `duration` of this clock's time. Returns false when `stop` was requested
    // before the time had passed; a stop never has to wait out the sleep.
    virtual bool SleepFor(Duration duration, std::stop_token stop = {});

    // Waits on `cv` until `pred` holds or `timeout` of this clock's time has passed; returns
    // what `pred` says at the end, like std::condition_variable::wait_for with a predicate.
    template <class Predicate>
    bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration timeout, Predicate pred) {
        return WaitUntil(cv, lock, SteadyNow() + timeout, std::move(pred));
    }

    template <class Predicate>
    bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                   Predicate pred) {
        while (!pred()) {
            const SteadyTime now = SteadyNow();
            if (now >= deadline) return pred();
            cv.wait_for(lock, RealWaitSlice(deadline - now));
        }
        return true;
    }

    // How long, in real time, one wait step may block when `remaining` of this clock's time is
    // left. The system clock blocks for all of it; a manual clock only briefly, so that a
    // waiter notices when the test moves time. Loops that wait in poll() use it too.
    virtual Duration RealWaitSlice(Duration remaining) const = 0;
};

class SystemClock final : public Clock {
public:
    SystemTime Now() const override { return std::chrono::system_clock::now(); }
    SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
    bool SleepFor(Duration duration, std::stop_token stop = {}) override;
    Duration RealWaitSlice(Duration remaining) const override { return remaining; }
};

// The system clock running `speed` times faster: time passes `speed` times as fast as real
// time from `anchor` on. Processes that share an anchor agree on the wall-clock time.
class FastClock final : public Clock {
public:
    FastClock(unsigned speed, SystemTime anchor);

    SystemTime Now() const override;
    SteadyTime SteadyNow() const override;
    Duration RealWaitSlice(Duration remaining) const override;

private:
    unsigned _speed;
    SystemTime _systemAnchor;
    SteadyTime _steadyAnchor;
};

// The machine's clock setting: <root>/machine/clockspeed holding a whole number N from 2 to
// 10000 makes every program of the machine run on a FastClock N times faster, anchored at the
// file's modification time. It is read once, when a program first takes time; tests of one
// process install their own clock instead.
std::filesystem::path ClockSpeedSettingPath();
// The clock the setting at `root` asks for: a FastClock, or null for the system clock (no
// file, or a value outside the range).
std::shared_ptr<Clock> MachineClock(const std::filesystem::path& root);

// A clock that moves only when told to. With auto-advance on, every SleepFor moves the clock
// by its duration at once, so code that sleeps runs through without waiting.
class ManualClock final : public Clock {
public:
    explicit ManualClock(SystemTime start = std::chrono::system_clock::now());

    SystemTime Now() const override;
    SteadyTime SteadyNow() const override;
    bool SleepFor(Duration duration, std::stop_token stop = {}) override;

    void Advance(Duration duration);
    void SetAutoAdvance(bool on);

    // Tests: waits (in real time, at most `timeout`) until at least `count` threads sleep in
    // SleepFor with their wake-up time fixed, so that a following Advance reaches them.
    bool WaitForSleepers(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    Duration RealWaitSlice(Duration remaining) const override;

private:
    mutable std::mutex _mutex;
    SystemTime _system;
    SteadyTime _steady;
    bool _autoAdvance = false;
    std::size_t _sleepers = 0;
};

// The process's clock: the machine's (a SystemClock, or a FastClock by the setting above)
// unless a test installed another.
Clock& GetClock();
// Installs `clock` (null puts the system clock back); returns the previous one.
std::shared_ptr<Clock> SetClock(std::shared_ptr<Clock> clock);

// Installs a clock for the lifetime of a scope.
class ScopedClock {
public:
    explicit ScopedClock(std::shared_ptr<Clock> clock) : _previous(SetClock(std::move(clock))) {}
    ~ScopedClock() { SetClock(std::move(_previous)); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    std::shared_ptr<Clock> _previous;
};

}  // namespace Platform
