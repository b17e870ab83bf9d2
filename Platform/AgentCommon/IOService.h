#pragma once
// A worker thread of its own: runs posted tasks in posting order and delayed tasks once their
// time has come, on an Asio I/O context that callers also use for their own asynchronous work
// (sockets, waits). Delayed tasks wait through the platform clock, so a test moves a 30 s retry
// forward without waiting for it.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace Orvena::Common::IO {

class IOService {
public:
    // `threadName` names the worker thread for the system's tools and the log.
    explicit IOService(std::string threadName = "IOService");
    // Stops the service (see Stop).
    ~IOService();
    IOService(const IOService&) = delete;
    IOService& operator=(const IOService&) = delete;

    // Starts the worker thread. A running service stays as it is; a stopped one starts again
    // with the tasks posted meanwhile.
    void Start();

    // Tasks posted before the call still run, delayed tasks that are not due yet are dropped,
    // then the thread ends and the call waits for it. Asked from the service's own thread, the
    // thread ends once the running task returns and nobody waits for it: a thread never joins
    // itself.
    void Stop();

    // Runs `task` on the worker thread after the tasks posted before it. An exception that
    // leaves a task is logged and the thread goes on.
    void Post(std::function<void()> task);

    // Runs `task` once on the worker thread when `delay` of the platform clock has passed.
    void Schedule(std::function<void()> task, std::chrono::milliseconds delay);

    // The service's I/O context: handlers run on the worker thread.
    boost::asio::io_context& GetService();

    bool IsRunning() const;
    bool RunsInThisThread() const;

private:
    struct Impl;
    // Shared with the worker thread, which keeps the context alive until it has returned from
    // it, also when the service is destroyed from one of its own tasks.
    std::shared_ptr<Impl> _impl;
};

}  // namespace Orvena::Common::IO
