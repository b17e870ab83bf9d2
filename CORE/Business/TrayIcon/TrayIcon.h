#pragma once
// One icon in the notification area of the user's session, kept there by a thread of its own
// from StartAsync until Stop. Its menu has one entry showing the given text that runs the given
// action when chosen.
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace Orvena::CORE {

class Tray;

class TrayIcon {
public:
    TrayIcon(std::string path, std::string toolTipMessage, std::string type, std::function<void()> action);
    // Waits until the icon thread has ended.
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // False when the icon runs already; otherwise starts the icon thread and returns true once
    // it runs.
    bool StartAsync();
    // Asks the icon thread to end and waits for it up to 10 s.
    void Stop();

    bool IsRunning() const { return _running.load(); }

private:
    void MainThreadEntry(std::promise<void> started);

    std::string _path;
    std::string _toolTipMessage;
    std::string _type;
    std::function<void()> _action;
    std::atomic<bool> _running{false};
    std::future<void> _thread;
    std::promise<void> _stopSignal;
    std::shared_future<void> _stopped;
    // Guards _tray between the icon thread and Stop.
    std::mutex _trayMutex;
    std::unique_ptr<Tray> _tray;
};

}  // namespace Orvena::CORE
