/*
 * Takes one COM reference for the calling thread and gives it back on destruction, but only when
 * the constructor got one.
 */
#include "NativeFramework/KVCore/KVWin32/ComInitGuard.h"

#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/System/ComApartment.h"

namespace KVWin32 {

CComInitGuard::CComInitGuard(bool failOnChangedMode) {
    const Platform::HRESULT hr = Platform::CoInitializeEx(nullptr, Platform::COINIT_MULTITHREADED);
    if (hr >= 0) {  // S_OK, or S_FALSE when the thread was initialised already
        // S_FALSE also adds a reference, so it too needs a CoUninitialize.
        m_initialized = true;
        return;
    }
    if (hr == Platform::RPC_E_CHANGED_MODE && !failOnChangedMode) return;
    KV_THROW(CComException, hr, nullptr);
}

CComInitGuard::~CComInitGuard() {
    if (m_initialized) Platform::CoUninitialize();
}

}  // namespace KVWin32
