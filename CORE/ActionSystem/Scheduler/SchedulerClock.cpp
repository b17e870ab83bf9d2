/*
 * Runs one thread that sleeps until the scheduler's earliest schedule is due and then has the
 * scheduler fire. ArmClock starts the thread, DisArm stops and joins it, and the scheduler's
 * callback cuts a sleep short when an earlier schedule arrives. Both wake-up flags change under
 * the wait mutex and are tested under it before the thread sleeps, so a signal sent while it is
 * busy is not lost.
 */
#include "CORE/ActionSystem/Scheduler/SchedulerClock.h"

#include <future>

#include <boost/format.hpp>

#include "CORE/ActionSystem/ActionSystemConstants.h"
#include "CORE/ActionSystem/ActionSystemLog.h"
#include "Platform/AgentCommon/Threading.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE {

namespace {

// Local date and time to the second, "T" between them.
std::string DateText(std::int64_t ticks) {
    // Integer division drops the fraction: 19,999,999 ticks of 100 ns give second 1.
    const std::time_t seconds = static_cast<std::time_t>(ticks / ActionSystemConstants::kTicksPerSecond);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

}  // namespace

SchedulerClock::SchedulerClock(std::weak_ptr<IScheduler> scheduler) : _scheduler(std::move(scheduler)) {
    AS_INF("Creating SchedulerClock");
    auto locked = _scheduler.lock();
    if (!locked) throw std::bad_weak_ptr();
    // The callback holds a bare `this`, so it must be cleared before this object is gone; the
    // destructor does that.
    locked->SetNewScheduleCallback([this] { OnNewSchedule(); });
    AS_INF("Created SchedulerClock");
}

SchedulerClock::~SchedulerClock() {
    AS_DBG(">>");
    try {
        DisArm();
        if (auto scheduler = _scheduler.lock()) scheduler->ClearNewScheduleCallback();
    } catch (...) {
        AS_ERR("SchedulerClock destructor error");
    }
    AS_DBG("<<");
}

void SchedulerClock::ArmClock() {
    std::lock_guard<std::mutex> arm(_armMutex);
    if (_running) return;
    AS_INF("SchedulerClock Arming Clock");
    // Assigning to a std::thread that is still joinable calls std::terminate.
    if (_thread.joinable()) _thread.join();  // a thread that ended on its own
    {
        std::lock_guard<std::mutex> guard(_waitMutex);
        _keepRunning = true;
    }
    std::promise<void> started;
    std::future<void> startedSignal = started.get_future();
    // Set before the thread starts: set afterwards, it could overwrite the false of a thread that
    // ended at once, and later ArmClock calls would return without starting one.
    _running = true;
    _thread = std::thread([this, started = std::move(started)]() mutable {
        Common::SetThreadUnhandleCallback();
        Common::SetThreadName("SchedulerClock:RunnerRefresSchedulerThread");
        if (auto* logger = Common::Logger::GetInstance()) logger->RegisterThreadName(std::this_thread::get_id(), "SchClock");
        started.set_value();
        RunnerRefresSchedulerThread();
        _running = false;
    });
    startedSignal.wait();
    AS_INF("SchedulerClock Clock armed");
}

void SchedulerClock::DisArm() {
    // Held through the join, so arming and disarming cannot overlap. The clock thread must not
    // call this, as it cannot join itself.
    std::lock_guard<std::mutex> arm(_armMutex);
    {
        std::lock_guard<std::mutex> guard(_waitMutex);
        _keepRunning = false;
    }
    m_ExitSignal.notify_all();
    if (_thread.joinable()) {
        AS_SYS("SchedulerClock Disarming Clock");
        _thread.join();
        AS_SYS("SchedulerClock Disarmed Clock");
    }
}

// Runs on the adding thread under the scheduler's lock, so calling the scheduler from here would
// deadlock.
void SchedulerClock::OnNewSchedule() {
    {
        std::lock_guard<std::mutex> guard(_waitMutex);
        _newSchedule = true;
    }
    if (_running) {
        AS_SYS("SchedulerClock OnNewSchedule sending signal");
        m_ExitSignal.notify_all();
    } else {
        AS_SYS("SchedulerClock OnNewSchedule ERROR");
    }
}

void SchedulerClock::RunnerRefresSchedulerThread() {
    std::unique_lock<std::mutex> lock(_waitMutex);
    while (_keepRunning) {
        // Cleared before the scheduler is read: a schedule added from here on is seen either by
        // that read or by the test before the wait.
        _newSchedule = false;
        // AddSchedule holds the scheduler's lock while its callback takes the wait mutex. Calling
        // the scheduler with the wait mutex held would take the two in the opposite order and
        // could deadlock.
        lock.unlock();

        std::int64_t next = 0;
        std::int64_t now = 0;
        Platform::Clock::SteadyTime steadyNow;
        {
            // The strong pointer lives only in this block, so a sleeping clock does not keep the
            // scheduler alive.
            auto scheduler = _scheduler.lock();
            if (!scheduler) {
                AS_ERR("SchedulerClock: the scheduler is gone, the clock stops");
                lock.lock();
                break;
            }
            next = scheduler->GetNextExecutionTime();
            now = Common::Now().time_since_epoch().count();
            // The wait's deadline counts from this reading, not from when the wait begins: time
            // that passes in between must not push the wake-up later.
            steadyNow = Platform::GetClock().SteadyNow();
            AS_SYS(boost::format("SchedulerClock RunnerRefresSchedulerThread next %s  now %s") % DateText(next) %
                   DateText(now));
            // Refresh gets the same `now` and also counts a schedule due exactly then as due, so
            // the pass takes it out and the loop does not spin on it.
            if (next <= now) {
                AS_SYS("SchedulerClock RunnerRefresSchedulerThread call RefreshScheduler");
                AS_SYS("SchedulerClock::RefreshScheduler");
                // A failing pass is logged and the clock keeps running: the other schedules
                // still have to fire.
                try {
                    scheduler->Refresh(now);
                } catch (const std::exception& e) {
                    AS_ERR(boost::format("SchedulerClock refresh failed: %1%") % e.what());
                } catch (...) {
                    AS_ERR("SchedulerClock refresh failed: unknown exception");
                }
                lock.lock();
                continue;
            }
        }

        // A wait shortened by the cap ends as a timeout and the loop reads the scheduler again.
        // With nothing scheduled, `next` is one second ahead, so the thread wakes about once a
        // second.
        AS_VER(boost::format("SchedulerClock RunnerRefresSchedulerThread wait 'til %1%") % DateText(next));
        // Capped in ticks first: a schedule years ahead would overflow a count of nanoseconds.
        const Common::Ticks remaining = std::min(
            Common::Ticks(next - now), std::chrono::duration_cast<Common::Ticks>(ActionSystemConstants::kMaxClockWait));
        lock.lock();
        if (!_keepRunning || _newSchedule) continue;
        const bool signalled = Platform::GetClock().WaitUntil(
            m_ExitSignal, lock, steadyNow + std::chrono::duration_cast<Platform::Clock::Duration>(remaining),
            [this] { return !_keepRunning || _newSchedule; });
        if (signalled) {
            AS_SYS("SchedulerClock RunnerRefresSchedulerThread m_ExitSignal.wait_until recieve signal");
        } else {
            AS_SYS("SchedulerClock RunnerRefresSchedulerThread m_ExitSignal.wait_until timeout");
        }
    }
}

}  // namespace Orvena::CORE
