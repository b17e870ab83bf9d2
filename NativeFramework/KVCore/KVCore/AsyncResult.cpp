/*
 * Completes an asynchronous result once and tells its observer through a lazily made event or a
 * callback. Completion is recorded before the event is looked up, while GetWaitHandle stores the
 * event before it looks at completion, so at least one side sees the other and signals.
 */
#include "NativeFramework/KVCore/KVCore/AsyncResult.h"

#include "NativeFramework/KVCore/KVCore/Resources.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Process/Synchronization.h"

namespace KVCore {

CAsyncResult::CAsyncResult(CAsyncCallback* callback, void* state) : m_callback(callback), m_state(state) {}

CAsyncResult::~CAsyncResult() { CloseWaitHandle(); }

Platform::HANDLE CAsyncResult::GetWaitHandle() {
    if (m_callback != nullptr) {
        KV_THROW(CInvalidOperationException, CResources::GetString(ResourceId::WaitHandleWithCallback));
    }
    if (m_event.load() == nullptr) {
        // Manual reset and not signalled at first, so once set it releases every waiter.
        Platform::HANDLE created = Platform::CreateEventW(nullptr, 1, 0, nullptr);
        if (created == nullptr) KVWin32::AtlThrow(KVWin32::HRESULT_FROM_WIN32(Platform::GetLastError()));
        Platform::HANDLE expected = nullptr;
        if (!m_event.compare_exchange_strong(expected, created)) Platform::CloseHandle(created);  // lost the race
    }
    Platform::HANDLE event = m_event.load();
    // The exchange lets just one of this method and SetAsCompleted set the event.
    if (IsCompleted() && m_eventSignalled.exchange(1) == 0) Platform::SetEvent(event);
    return event;
}

void CAsyncResult::SetAsCompleted() {
    if (m_completion.exchange(2) != 0) {
        KV_THROW(CInvalidOperationException, CResources::GetString(ResourceId::AsyncResultSetOnce));
    }
    Platform::HANDLE event = m_event.load();
    if (event != nullptr && m_eventSignalled.exchange(1) == 0) {
        Platform::SetEvent(event);
    } else if (m_callback != nullptr) {
        m_callback->Invoke(this);  // may delete this result
    }
}

// Does not complete the result; call it before SetAsCompleted, whose callback may delete this
// object.
void CAsyncResult::SetException(const CException& exception) { m_exception.reset(exception.Clone()); }

void CAsyncResult::CloseWaitHandle() {
    if (Platform::HANDLE event = m_event.exchange(nullptr)) Platform::CloseHandle(event);
}

}  // namespace KVCore
