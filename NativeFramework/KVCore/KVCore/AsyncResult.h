#pragma once
// The result of one asynchronous operation in the Begin/End pattern: completed once, observed
// through a wait event or through a callback (never both).
#include <atomic>
#include <cstdint>
#include <memory>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "Platform/Windows/Process/Handles.h"

namespace KVCore {

class IAsyncResult {
public:
    // The user state given to the Begin method.
    virtual void* AsyncState() = 0;
    // A manual-reset event signalled at completion.
    virtual Platform::HANDLE GetWaitHandle() = 0;
    virtual bool IsCompleted() = 0;
    virtual bool CompletedSynchronously() = 0;

protected:
    // Results are deleted through their concrete type.
    ~IAsyncResult() = default;
};

class CAsyncCallback {
public:
    virtual ~CAsyncCallback() = default;
    virtual void Invoke(IAsyncResult* asyncResult) = 0;
};

class CAsyncResult : public IAsyncResult {
public:
    // `callback` is borrowed and may be null.
    CAsyncResult(CAsyncCallback* callback, void* state);
    virtual ~CAsyncResult();
    CAsyncResult(const CAsyncResult&) = delete;
    CAsyncResult& operator=(const CAsyncResult&) = delete;

    void* AsyncState() override { return m_state; }
    // With a callback set: CInvalidOperationException (60015). Otherwise the event, made on
    // the first call (and signalled at once when the result is complete already).
    Platform::HANDLE GetWaitHandle() override;
    bool IsCompleted() override { return m_completion.load() != 0; }
    bool CompletedSynchronously() override { return m_completion.load() == 1; }

    // Completes the result: signals the event, or else calls the callback (which may delete
    // this result: nothing of it is touched afterwards). A second completion throws
    // CInvalidOperationException (60014).
    void SetAsCompleted();
    // Keeps a copy of the failure (replacing an earlier one).
    void SetException(const CException& exception);
    const CException* GetException() const { return m_exception.get(); }
    bool HasWaitEvent() const { return m_event.load() != nullptr; }
    void CloseWaitHandle();

private:
    CAsyncCallback* m_callback;
    void* m_state;
    std::atomic<std::uint32_t> m_completion{0};  // 0 pending, 1 synchronously, 2 asynchronously
    std::atomic<Platform::HANDLE> m_event{nullptr};
    std::atomic<std::uint32_t> m_eventSignalled{0};
    std::unique_ptr<CException> m_exception;
};

template <class T>
class CAsyncResultT final : public CAsyncResult {
public:
    using CAsyncResult::CAsyncResult;
    T& Result() { return m_result; }

private:
    T m_result{};
};

}  // namespace KVCore
