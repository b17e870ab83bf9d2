#pragma once
// The thread-safe first-in first-out queue that moves actions and responses between the
// action runtime's threads. Elements are copied in and taken out whole, so a caller never
// shares an element with the queue.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "Platform/Windows/System/Clock.h"

namespace Orvena::Common {

template <typename T>
class ISafeQueue {
public:
    virtual ~ISafeQueue() = default;

    // Blocks until an element is there; `out` receives the oldest, which leaves the queue.
    virtual void WaitAndPop(T& out) = 0;
    // Waits at most `timeoutMilliseconds` for an element; true when one was taken into `out`.
    virtual bool TryPop(T& out, std::int64_t timeoutMilliseconds) = 0;
    // Blocks until an element is there and takes the oldest.
    virtual T Pop() = 0;
    // Blocks until an element is there and returns a copy of the oldest, leaving it queued.
    virtual T Front() = 0;
    virtual void Push(T value) = 0;
    virtual std::uint32_t Size() = 0;
    virtual void Clear() = 0;
};

// One mutex guards the elements and serves the waits: a consumer tests for an element and
// starts waiting under the same lock a producer appends under, and every push wakes one
// consumer, so no wake-up is lost however many consumers block.
template <typename T>
class SafeQueue : public ISafeQueue<T> {
public:
    SafeQueue() = default;
    SafeQueue(const SafeQueue&) = delete;
    SafeQueue& operator=(const SafeQueue&) = delete;
    ~SafeQueue() override = default;

    void WaitAndPop(T& out) override {
        std::unique_lock<std::mutex> lock(_mutex);
        _condition.wait(lock, [this] { return !_elements.empty(); });
        out = std::move(_elements.front());
        _elements.pop_front();
    }

    bool TryPop(T& out, std::int64_t timeoutMilliseconds) override {
        std::unique_lock<std::mutex> lock(_mutex);
        if (_elements.empty() && timeoutMilliseconds > 0) {
            Platform::GetClock().WaitFor(_condition, lock, std::chrono::milliseconds(timeoutMilliseconds),
                                         [this] { return !_elements.empty(); });
        }
        if (_elements.empty()) return false;
        out = std::move(_elements.front());
        _elements.pop_front();
        return true;
    }

    T Pop() override {
        std::unique_lock<std::mutex> lock(_mutex);
        _condition.wait(lock, [this] { return !_elements.empty(); });
        T value(std::move(_elements.front()));
        _elements.pop_front();
        return value;
    }

    T Front() override {
        std::unique_lock<std::mutex> lock(_mutex);
        _condition.wait(lock, [this] { return !_elements.empty(); });
        T value(_elements.front());
        lock.unlock();
        // This wake-up may have been meant for a consumer: the element is still there, so
        // pass it on.
        _condition.notify_one();
        return value;
    }

    void Push(T value) override {
        {
            std::lock_guard<std::mutex> guard(_mutex);
            _elements.push_back(std::move(value));
        }
        _condition.notify_one();
    }

    std::uint32_t Size() override {
        std::lock_guard<std::mutex> guard(_mutex);
        return static_cast<std::uint32_t>(_elements.size());
    }

    void Clear() override {
        std::deque<T> dropped;
        {
            std::lock_guard<std::mutex> guard(_mutex);
            dropped.swap(_elements);
        }
    }

private:
    std::mutex _mutex;
    std::deque<T> _elements;
    std::condition_variable _condition;
};

}  // namespace Orvena::Common
