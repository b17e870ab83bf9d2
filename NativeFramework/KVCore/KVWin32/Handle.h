#pragma once
// The framework's holder of one Win32 handle: it owns the handle it is given and closes it
// when released or destroyed. Null means "no handle".
#include <utility>

#include "Platform/Windows/Process/Handles.h"

namespace KVWin32 {

class CHandle {
public:
    CHandle() = default;
    // Takes ownership; INVALID_HANDLE_VALUE is kept as no handle.
    explicit CHandle(Platform::HANDLE handle) { Attach(handle); }
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;
    CHandle(CHandle&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    CHandle& operator=(CHandle&& other) noexcept {
        if (this != &other) {
            CloseOwnedHandle();
            m_handle = std::exchange(other.m_handle, nullptr);
        }
        return *this;
    }
    ~CHandle() { CloseOwnedHandle(); }

    void Attach(Platform::HANDLE handle) {
        CloseOwnedHandle();
        m_handle = handle == Platform::INVALID_HANDLE_VALUE ? nullptr : handle;
    }
    Platform::HANDLE Detach() { return std::exchange(m_handle, nullptr); }
    // Closes the handle when one is held and clears it; a second call does nothing.
    void CloseOwnedHandle() {
        if (Platform::HANDLE handle = std::exchange(m_handle, nullptr)) Platform::CloseHandle(handle);
    }

    Platform::HANDLE Get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

private:
    Platform::HANDLE m_handle = nullptr;
};

}  // namespace KVWin32
