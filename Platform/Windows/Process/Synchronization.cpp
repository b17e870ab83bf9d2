/*
 * Turns handles into objects and waits on them. WaitForSingleObject goes through the virtual Wait,
 * so it serves other kinds of waitable object too, while SetEvent and ResetEvent look for an
 * Event. An event is one flag under a mutex, with a condition variable to wake its waiters.
 */
#include "Platform/Windows/Process/Synchronization.h"

#include "Platform/Windows/System/LastError.h"

namespace Platform {
namespace {

class Event final : public WaitableObject {
public:
    Event(bool manualReset, bool signalled) : m_manualReset(manualReset), m_signalled(signalled) {}

    DWORD Wait(DWORD milliseconds) override {
        std::unique_lock lock(m_mutex);
        // The flag is tested before sleeping and after each wake-up, so an earlier Set is not
        // missed and a stray wake-up does not count. A timeout of 0 just polls.
        auto ready = [this] { return m_signalled; };
        if (milliseconds == INFINITE) {
            m_changed.wait(lock, ready);
        } else if (!m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) {
            return WAIT_TIMEOUT;
        }
        // Taken back under the same lock, so one Set releases one waiter; two Sets before a wait
        // count once.
        if (!m_manualReset) m_signalled = false;
        return WAIT_OBJECT_0;
    }

    void Set() {
        {
            std::lock_guard lock(m_mutex);
            m_signalled = true;
        }
        if (m_manualReset) {
            m_changed.notify_all();
        } else {
            // Only one waiter could take the signal, so waking more would be wasted.
            m_changed.notify_one();
        }
    }

    void Reset() {
        std::lock_guard lock(m_mutex);
        m_signalled = false;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    const bool m_manualReset;
    bool m_signalled;
};

}  // namespace

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    auto object = LookupHandleAs<WaitableObject>(hHandle);
    if (!object) return WAIT_FAILED;
    return object->Wait(dwMilliseconds);
}

HANDLE CreateEventW(const SECURITY_ATTRIBUTES* /*lpEventAttributes*/, BOOL bManualReset, BOOL bInitialState,
                    const wchar_t* lpName) {
    if (lpName != nullptr && *lpName != L'\0') {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return RegisterHandle(std::make_shared<Event>(bManualReset != 0, bInitialState != 0));
}

BOOL SetEvent(HANDLE hEvent) {
    auto event = LookupHandleAs<Event>(hEvent);
    if (!event) return 0;
    event->Set();
    return 1;
}

BOOL ResetEvent(HANDLE hEvent) {
    auto event = LookupHandleAs<Event>(hEvent);
    if (!event) return 0;
    event->Reset();
    return 1;
}

}  // namespace Platform
