#pragma once
// COM initialised for the calling thread, in the multithreaded apartment, for the guard's
// lifetime. The guard must be destroyed on the thread that made it.
namespace KVWin32 {

class CComInitGuard {
public:
    // A thread already in another apartment: with `failOnChangedMode` CComException
    // (RPC_E_CHANGED_MODE); without it the guard does nothing. Other failures throw
    // CComException.
    explicit CComInitGuard(bool failOnChangedMode);
    ~CComInitGuard();
    CComInitGuard(const CComInitGuard&) = delete;
    CComInitGuard& operator=(const CComInitGuard&) = delete;

    bool Initialized() const { return m_initialized; }

private:
    bool m_initialized = false;
};

}  // namespace KVWin32
