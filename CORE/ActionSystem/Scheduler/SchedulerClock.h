#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "CORE/ActionSystem/Scheduler/IScheduler.h"

namespace Orvena::CORE {

// The thread that drives the scheduler: it sleeps until the earliest next execution, runs a
// pass, and is woken early when a schedule is added. All its waits go through the process
// clock, so tests drive it.
class SchedulerClock {
public:
    // Hooks itself into the scheduler; std::bad_weak_ptr when the scheduler is gone.
    explicit SchedulerClock(std::weak_ptr<IScheduler> scheduler);
    // Stops the thread, then unhooks from the scheduler.
    ~SchedulerClock();
    SchedulerClock(const SchedulerClock&) = delete;
    SchedulerClock& operator=(const SchedulerClock&) = delete;

    // Starts the thread unless it runs; returns once it runs.
    void ArmClock();
    // Stops the thread and waits for it to end.
    void DisArm();
    // The scheduler calls this after every addition.
    void OnNewSchedule();

    bool IsRunning() const { return _running; }

private:
    void RunnerRefresSchedulerThread();

    std::weak_ptr<IScheduler> _scheduler;
    // The thread runs (set before ArmClock returns, cleared when the thread ends).
    std::atomic<bool> _running{false};
    // Both flags below are written under the wait mutex, and the thread tests them under it
    // before every wait, so neither a stop nor a new schedule can be lost.
    bool _keepRunning = true;
    bool _newSchedule = false;
    std::condition_variable m_ExitSignal;
    std::thread _thread;
    std::mutex _waitMutex;
    std::mutex _armMutex;
};

}  // namespace Orvena::CORE
