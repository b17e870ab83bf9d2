#include "Clock.h"

#include "PlatformRoot.h"

#include <atomic>
#include <fstream>
#include <thread>

namespace Platform {
namespace {

// Both statics are never destroyed: exit handlers and detached threads still take time after
// static destruction has begun.
std::shared_ptr<Clock> SystemInstance() {
    static const auto* instance = new std::shared_ptr<Clock>([] {
        std::shared_ptr<Clock> machine = MachineClock(Root());
        return machine ? machine : std::make_shared<SystemClock>();
    }());
    return *instance;
}

constexpr unsigned kMaxClockSpeed = 10000;

// The installed clock. Readers copy the pointer under the atomic so a clock that a test puts
// back while another thread still sleeps on it stays alive until that sleep ends.
std::atomic<std::shared_ptr<Clock>>& Current() {
    static auto* current = new std::atomic<std::shared_ptr<Clock>>(SystemInstance());
    return *current;
}

// Real time a manual-clock waiter blocks between two looks at the clock.
constexpr std::chrono::milliseconds kManualPollInterval{1};

}  // namespace

bool Clock::SleepFor(Duration duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable cv;
    std::stop_callback wake(stop, [&] {
        std::lock_guard<std::mutex> guard(mutex);
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    WaitFor(cv, lock, duration, [&] { return stop.stop_requested(); });
    return !stop.stop_requested();
}

bool SystemClock::SleepFor(Duration duration, std::stop_token stop) {
    if (!stop.stop_possible()) {
        std::this_thread::sleep_for(duration);
        return true;
    }
    return Clock::SleepFor(duration, std::move(stop));
}

ManualClock::ManualClock(SystemTime start) : _system(start), _steady(std::chrono::steady_clock::now()) {}

Clock::SystemTime ManualClock::Now() const {
    std::lock_guard<std::mutex> guard(_mutex);
    return _system;
}

Clock::SteadyTime ManualClock::SteadyNow() const {
    std::lock_guard<std::mutex> guard(_mutex);
    return _steady;
}

bool ManualClock::SleepFor(Duration duration, std::stop_token stop) {
    SteadyTime deadline;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        if (_autoAdvance) {
            _system += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
            _steady += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
            return !stop.stop_requested();
        }
        // The wake-up time is fixed before the sleeper counts as asleep: an Advance that a
        // test makes once it sees the sleeper always moves time past this deadline.
        deadline = _steady + std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
        ++_sleepers;
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::stop_callback wake(stop, [&] {
        std::lock_guard<std::mutex> guard(mutex);
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        WaitUntil(cv, lock, deadline, [&] { return stop.stop_requested(); });
    }
    {
        std::lock_guard<std::mutex> guard(_mutex);
        --_sleepers;
    }
    return !stop.stop_requested();
}

bool ManualClock::WaitForSleepers(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard<std::mutex> guard(_mutex);
            if (_sleepers >= count) return true;
        }
        std::this_thread::sleep_for(kManualPollInterval);
    }
    return false;
}

void ManualClock::Advance(Duration duration) {
    std::lock_guard<std::mutex> guard(_mutex);
    _system += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    _steady += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
}

void ManualClock::SetAutoAdvance(bool on) {
    std::lock_guard<std::mutex> guard(_mutex);
    _autoAdvance = on;
}

Clock::Duration ManualClock::RealWaitSlice(Duration) const { return kManualPollInterval; }

FastClock::FastClock(unsigned speed, SystemTime anchor)
    : _speed(speed),
      _systemAnchor(anchor),
      // The steady anchor is the moment that lies as far back as the wall-clock anchor does.
      _steadyAnchor(std::chrono::steady_clock::now() -
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::system_clock::now() -
                                                                                    anchor)) {}

Clock::SystemTime FastClock::Now() const {
    return _systemAnchor + (std::chrono::system_clock::now() - _systemAnchor) * _speed;
}

Clock::SteadyTime FastClock::SteadyNow() const {
    return _steadyAnchor + (std::chrono::steady_clock::now() - _steadyAnchor) * _speed;
}

Clock::Duration FastClock::RealWaitSlice(Duration remaining) const {
    return std::max(Duration(std::chrono::microseconds(1)), remaining / _speed);
}

std::filesystem::path ClockSpeedSettingPath() { return Root() / "machine" / "clockspeed"; }

std::shared_ptr<Clock> MachineClock(const std::filesystem::path& root) {
    const auto path = root / "machine" / "clockspeed";
    std::ifstream in(path);
    long long speed = 0;
    if (!(in >> speed) || speed < 2 || speed > kMaxClockSpeed) return nullptr;
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(path, ec);
    if (ec) return nullptr;
    // Every program of the machine reads the same anchor, so they agree on the time. An anchor
    // older than a day would let the scaled nanosecond count overflow within days of running:
    // such a program takes its own start as the anchor instead.
    auto anchor = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::file_clock::to_sys(written));
    const auto now = std::chrono::system_clock::now();
    if (now - anchor > std::chrono::hours(24)) anchor = now;
    return std::make_shared<FastClock>(static_cast<unsigned>(speed), anchor);
}

Clock& GetClock() {
    // The shared pointer keeps the clock alive for this call's caller only as long as the
    // installed one stays installed; tests swap clocks between cases, not during them.
    return *Current().load();
}

std::shared_ptr<Clock> SetClock(std::shared_ptr<Clock> clock) {
    if (!clock) clock = SystemInstance();
    return Current().exchange(std::move(clock));
}

}  // namespace Platform
