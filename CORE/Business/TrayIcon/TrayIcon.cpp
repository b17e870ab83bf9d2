/*
 * Runs one tray icon on a thread of its own and hands start and stop between that thread and the
 * caller. StartAsync makes a fresh stop promise, launches MainThreadEntry and returns once the
 * Tray is built and stored. The thread then loops in TrayLoop until the stop promise is set or the
 * loop says it is done. Stop sets the promise, wakes the loop and waits for the thread until a
 * deadline.
 */
#include "CORE/Business/TrayIcon/TrayIcon.h"

#include <chrono>
#include <thread>
#include <utility>

#include "Base/Common/LogMessage.h"
#include "CORE/Business/TrayIcon/Tray.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/Threading.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE {

using Common::Logger;

namespace {
constexpr auto kStopWait = std::chrono::seconds(10);
}

TrayIcon::TrayIcon(std::string path, std::string toolTipMessage, std::string type, std::function<void()> action)
    : _path(std::move(path)),
      _toolTipMessage(std::move(toolTipMessage)),
      _type(std::move(type)),
      _action(std::move(action)) {}

TrayIcon::~TrayIcon() {
    // Sends no stop request, so a running icon needs Stop first. The wait must come here: _tray,
    // the mutex and the stop signal are declared after _thread and would be destroyed before it.
    if (_thread.valid()) _thread.wait();
}

bool TrayIcon::StartAsync() {
    if (_running.load()) return false;
    LOG_INF("About to start async");
    // A thread that ended on its own is gone: wait for its task before starting the next one.
    if (_thread.valid()) _thread.wait();
    _stopSignal = std::promise<void>();
    _stopped = _stopSignal.get_future().share();
    std::promise<void> started;
    std::future<void> running = started.get_future();
    _thread = std::async(std::launch::async, &TrayIcon::MainThreadEntry, this, std::move(started));
    running.wait();
    LOG_INF("Tray icon function started");
    _running = true;
    return true;
}

void TrayIcon::MainThreadEntry(std::promise<void> started) {
    Common::SetThreadUnhandleCallback();
    Common::SetThreadName("TrayIcon");
    if (Logger* logger = Logger::GetInstance()) logger->RegisterThreadName(std::this_thread::get_id(), "TrayIconLoop");

    auto item = std::make_unique<TrayMenuItem>();
    item->text = _toolTipMessage;
    item->action = _action;
    {
        auto tray = std::make_unique<Tray>(std::move(item), _path, _type);
        std::lock_guard lock(_trayMutex);
        _tray = std::move(tray);
    }
    // Set after _tray is stored, so Stop finds the tray once StartAsync has returned.
    started.set_value();

    Tray* tray = _tray.get();
    for (;;) {
        const bool goOn = tray->TrayLoop(true);
        if (_stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready || !goOn) break;
    }
    tray->Stop();
    // Cleared last: the icon has been taken away by then.
    _running = false;
}

void TrayIcon::Stop() {
    LOG_DBG("Sending request to stop");
    if (!_running.load()) {
        LOG_ERR("TrayIcon is not running, don't need to stop");
        return;
    }
    try {
        // Set before the loop is woken, so its check after TrayLoop finds the request.
        _stopSignal.set_value();
    } catch (const std::future_error&) {
        // Asked twice: the first request stands.
    }
    {
        std::lock_guard lock(_trayMutex);
        if (_tray) _tray->SendExitSignal();
    }
    Platform::Clock& clock = Platform::GetClock();
    const auto deadline = clock.SteadyNow() + kStopWait;
    while (_thread.valid()) {
        const auto now = clock.SteadyNow();
        if (now >= deadline) break;
        if (_thread.wait_for(clock.RealWaitSlice(deadline - now)) == std::future_status::ready) break;
    }
}

}  // namespace Orvena::CORE
