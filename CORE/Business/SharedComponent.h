#pragma once
// A shared reference that one thread may replace while others read it. The core's start-up
// thread creates its components one by one while the registration, action and communication
// threads already reach for them; every read takes its own reference, so a component never goes
// away under a caller that is still using it.
#include <atomic>
#include <memory>

namespace Orvena::CORE {

template <class T>
class SharedComponent {
public:
    SharedComponent() = default;
    SharedComponent(const SharedComponent&) = delete;
    SharedComponent& operator=(const SharedComponent&) = delete;

    SharedComponent& operator=(std::shared_ptr<T> component) {
        _component.store(std::move(component));
        return *this;
    }

    std::shared_ptr<T> Get() const { return _component.load(); }
    std::weak_ptr<T> Weak() const { return _component.load(); }
    // The reference returned lives until the end of the caller's expression.
    std::shared_ptr<T> operator->() const { return _component.load(); }
    explicit operator bool() const { return static_cast<bool>(_component.load()); }
    // The owners besides the copy this call takes; 0 for an empty reference.
    long use_count() const {
        const std::shared_ptr<T> component = _component.load();
        return component ? component.use_count() - 1 : 0;
    }
    void reset() { _component.store(nullptr); }

private:
    std::atomic<std::shared_ptr<T>> _component;
};

}  // namespace Orvena::CORE
