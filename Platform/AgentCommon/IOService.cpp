#include "Platform/AgentCommon/IOService.h"

// Boost 1.74's Asio needs <utility> before it under C++20 and later.
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/format.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/Threading.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::Common::IO {

namespace {

// How long, in real time, the worker waits between two looks at a clock that a test moves by
// hand; the system clock is waited on for the whole remaining time.
constexpr std::chrono::milliseconds kManualClockPoll{1};

bool PlatformClockIsReal() { return dynamic_cast<const Platform::SystemClock*>(&Platform::GetClock()) != nullptr; }

void RunLogged(const std::function<void()>& task, const std::string& service) {
    try {
        task();
    } catch (const std::exception& e) {
        LOG_ERR(boost::format("A task of %1% failed: %2%") % service % e.what());
    } catch (...) {
        LOG_ERR(boost::format("A task of %1% failed with an unknown exception") % service);
    }
}

}  // namespace

struct IOService::Impl {
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    explicit Impl(std::string threadName) : name(std::move(threadName)) {}

    // Worker thread only.
    void Run() {
        SetThreadUnhandleCallback();
        SetThreadName(name);
        if (Logger* logger = Logger::GetInstance()) logger->RegisterThreadName(std::this_thread::get_id(), name);
        for (;;) {
            try {
                context.run();
                return;
            } catch (const std::exception& e) {
                LOG_ERR(boost::format("A handler of %1% failed: %2%") % name % e.what());
            } catch (...) {
                LOG_ERR(boost::format("A handler of %1% failed with an unknown exception") % name);
            }
        }
    }

    // Worker thread only: runs what is due and waits for the next deadline.
    void RunDue() {
        const auto now = Platform::GetClock().SteadyNow();
        while (!delayed.empty() && delayed.begin()->first <= now) {
            auto task = std::move(delayed.begin()->second);
            delayed.erase(delayed.begin());
            RunLogged(task, name);
        }
        Arm();
    }

    void Arm() {
        if (delayed.empty()) {
            timer.cancel();
            return;
        }
        const auto remaining = delayed.begin()->first - Platform::GetClock().SteadyNow();
        auto wait = std::max(remaining, Platform::Clock::SteadyTime::duration::zero());
        if (!PlatformClockIsReal()) wait = std::min<decltype(wait)>(wait, kManualClockPoll);
        timer.expires_after(wait);
        timer.async_wait([this](const boost::system::error_code& error) {
            if (!error) RunDue();
        });
    }

    const std::string name;
    boost::asio::io_context context;
    boost::asio::steady_timer timer{context};
    // Worker thread only; the deadline is taken when the task is scheduled.
    std::multimap<Platform::Clock::SteadyTime, std::function<void()>> delayed;

    // Guards the thread and the work guard against concurrent Start and Stop.
    std::mutex lifecycle;
    std::thread thread;
    std::optional<WorkGuard> work;
    std::atomic<std::thread::id> workerId{};
};

IOService::IOService(std::string threadName) : _impl(std::make_shared<Impl>(std::move(threadName))) {}

IOService::~IOService() {
    Stop();
    std::thread worker;
    {
        std::lock_guard<std::mutex> guard(_impl->lifecycle);
        worker = std::move(_impl->thread);
    }
    if (!worker.joinable()) return;
    // Destroyed by one of its own tasks: the thread holds the context until it has left it.
    if (worker.get_id() == std::this_thread::get_id()) {
        worker.detach();
    } else {
        worker.join();
    }
}

void IOService::Start() {
    std::thread previous;
    {
        std::lock_guard<std::mutex> guard(_impl->lifecycle);
        if (_impl->work) return;
        if (_impl->thread.joinable() && _impl->thread.get_id() == std::this_thread::get_id()) {
            // The context is still running this very task: it cannot be restarted under it.
            LOG_ERR(boost::format("%1% cannot start again from its own thread after a stop") % _impl->name);
            return;
        }
        previous = std::move(_impl->thread);
    }
    // A thread asked to stop from inside has ended or is about to.
    if (previous.joinable()) previous.join();
    std::lock_guard<std::mutex> guard(_impl->lifecycle);
    if (_impl->work || _impl->thread.joinable()) return;
    _impl->context.restart();
    _impl->work.emplace(_impl->context.get_executor());
    _impl->thread = std::thread([impl = _impl] {
        impl->workerId = std::this_thread::get_id();
        impl->Run();
    });
}

void IOService::Stop() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> guard(_impl->lifecycle);
        if (!_impl->work) return;
        _impl->work.reset();
        // After every task posted so far: what is still waiting for its time is dropped.
        boost::asio::post(_impl->context, [impl = _impl.get()] {
            impl->delayed.clear();
            impl->timer.cancel();
            impl->context.stop();
        });
        // From its own thread the thread stays where it is: a later Start or the destructor on
        // another thread waits for it.
        if (_impl->thread.get_id() == std::this_thread::get_id()) return;
        worker = std::move(_impl->thread);
    }
    if (worker.joinable()) worker.join();
}

void IOService::Post(std::function<void()> task) {
    boost::asio::post(_impl->context,
                      [task = std::move(task), impl = _impl.get()] { RunLogged(task, impl->name); });
}

void IOService::Schedule(std::function<void()> task, std::chrono::milliseconds delay) {
    const auto deadline = Platform::GetClock().SteadyNow() + delay;
    boost::asio::post(_impl->context, [task = std::move(task), deadline, impl = _impl.get()]() mutable {
        impl->delayed.emplace(deadline, std::move(task));
        impl->Arm();
    });
}

boost::asio::io_context& IOService::GetService() { return _impl->context; }

bool IOService::IsRunning() const {
    std::lock_guard<std::mutex> guard(_impl->lifecycle);
    return _impl->work.has_value();
}

bool IOService::RunsInThisThread() const { return _impl->workerId.load() == std::this_thread::get_id(); }

}  // namespace Orvena::Common::IO
