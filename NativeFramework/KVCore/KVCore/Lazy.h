#pragma once
// A value computed once, on first use, by a factory, under a spin lock; later reads return the
// same value without locking.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace KVCore {

// Takes a 32-bit lock word (0 free, 1 taken) for its lifetime. It spins with the processor's
// pause instruction first, then yields, then sleeps 1 ms per round, without a time limit.
class CSpinLockGuard {
public:
    explicit CSpinLockGuard(std::atomic<std::uint32_t>& lock);
    ~CSpinLockGuard();
    CSpinLockGuard(const CSpinLockGuard&) = delete;
    CSpinLockGuard& operator=(const CSpinLockGuard&) = delete;

private:
    bool m_held = false;
    std::atomic<std::uint32_t>* m_lock;
};

class CLazy {
public:
    virtual ~CLazy() = default;
};

template <class T>
class CLazyT : public CLazy {
public:
    using Factory = std::function<T*()>;
    using Destroyer = std::function<void(T*)>;

    explicit CLazyT(Factory factory, Destroyer destroyer = [](T* value) { delete value; })
        : m_state(std::make_unique<State>()) {
        m_state->factory = std::move(factory);
        m_state->destroyer = std::move(destroyer);
    }
    ~CLazyT() override {
        if (m_state->ready.load(std::memory_order_acquire)) m_state->destroyer(m_state->value);
    }
    CLazyT(const CLazyT&) = delete;
    CLazyT& operator=(const CLazyT&) = delete;

    // The value, computed by the factory on the first read. A factory that throws leaves the
    // value uncomputed, so the next read tries again.
    const T& Get() {
        if (!m_state->ready.load(std::memory_order_acquire)) {
            CSpinLockGuard guard(m_state->lock);
            if (!m_state->ready.load(std::memory_order_relaxed)) {
                m_state->value = m_state->factory();
                m_state->ready.store(true, std::memory_order_release);
            }
        }
        return *m_state->value;
    }
    const T& operator*() { return Get(); }

private:
    struct State {
        Factory factory;
        Destroyer destroyer;
        std::atomic<std::uint32_t> lock{0};
        std::atomic<bool> ready{false};
        T* value = nullptr;
    };
    std::unique_ptr<State> m_state;
};

}  // namespace KVCore
