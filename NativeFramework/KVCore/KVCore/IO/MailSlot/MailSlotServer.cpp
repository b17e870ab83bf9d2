/*
 * Reads a mailslot asynchronously, one message at a time, through a thread-pool I/O object.
 * BeginGetNextMessage creates the pending result and starts a read; the completion fills that
 * result with the message or an exception and signals it, and EndGetNextMessage hands the outcome
 * over and frees the slot for the next read. A message too large for the buffer is read again with
 * a buffer of its exact size. The buffer, the OVERLAPPED and the result are shared by these steps,
 * so only one read may be outstanding.
 */
#include "NativeFramework/KVCore/KVCore/IO/MailSlot/MailSlotServer.h"

#include <cstdio>

#include "NativeFramework/KVCore/KVCore/Resources.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Ipc/Mailslot.h"
#include "Platform/Windows/Process/Synchronization.h"

namespace KVCore::IO::MailSlot {
namespace {

// A read goes from idle to starting to pending and back to idle; a completion that is ended early
// can skip pending.
constexpr std::uint32_t kIdle = 0;
constexpr std::uint32_t kStarting = 1;
constexpr std::uint32_t kPending = 2;
// Size of the first attempt only; larger messages cost a second read.
constexpr Platform::DWORD kInitialBuffer = 4096;

using MessageResult = CAsyncResultT<std::vector<std::uint8_t>>;

// An exception to keep in a result, with the position of the code that made it.
#define KV_MAKE_EXCEPTION(ExceptionClass, ...)                                                      \
    ExceptionClass(__VA_ARGS__ __VA_OPT__(, )::KVCore::Diagnostics::CStackTrace(),                   \
                   ::KVCore::CTextRef(KV_FUNCTION_NAME()), KV_WIDEN(__FILE__), __LINE__)

}  // namespace

// Lives on the heap at a fixed address, because the thread pool keeps a pointer to it as context
// and the system writes into its buffer and OVERLAPPED during a read.
struct CMailSlotServer::Impl {
    std::wstring name;
    std::atomic<std::uint32_t> readState{kIdle};
    // Owned here; callers get a plain pointer that is good until the read is ended.
    std::unique_ptr<MessageResult> pending;
    std::vector<std::uint8_t> buffer;
    Platform::OVERLAPPED overlapped{};
    Platform::HANDLE mailslot = nullptr;
    Platform::PTP_IO io = nullptr;

    // Undoes a begun read. The state turns idle only after the result is gone.
    void DropPending() {
        pending.reset();
        readState.store(kIdle);
    }

    // Starts one read of the whole buffer: true when it is under way.
    bool StartRead() {
        // Must precede each overlapped read. When the read does not start, the caller has to
        // balance it with CancelThreadpoolIo, after saving the last error.
        Platform::StartThreadpoolIo(io);
        overlapped = Platform::OVERLAPPED{};
        if (Platform::ReadMailslot(mailslot, buffer.data(), static_cast<Platform::DWORD>(buffer.size()), nullptr,
                                   &overlapped)) {
            // A read that succeeds at once still queues its completion, so the message is picked
            // up there and not here.
            return true;
        }
        // Pending counts as under way. On false the last error is still in place for the caller.
        return Platform::GetLastError() == static_cast<std::uint32_t>(Platform::ERROR_IO_PENDING);
    }

    static void CALLBACK_IoCompletion(Platform::PTP_CALLBACK_INSTANCE, void* context, void*, Platform::ULONG ioResult,
                                      Platform::ULONG_PTR bytes, Platform::PTP_IO);
    void OnCompletion(Platform::ULONG ioResult, Platform::ULONG_PTR bytes);
};

void CMailSlotServer::Impl::CALLBACK_IoCompletion(Platform::PTP_CALLBACK_INSTANCE, void* context, void*,
                                                  Platform::ULONG ioResult, Platform::ULONG_PTR bytes,
                                                  Platform::PTP_IO) {
    static_cast<Impl*>(context)->OnCompletion(ioResult, bytes);
}

void CMailSlotServer::Impl::OnCompletion(Platform::ULONG ioResult, Platform::ULONG_PTR bytes) {
    MessageResult* result = pending.get();
    // With no read outstanding there is no result to complete.
    if (result == nullptr) return;
    try {
        if (ioResult == Platform::ERROR_SUCCESS && bytes > 0) {
            // Trims the buffer to the message: 10 bytes received in a 4096-byte buffer leave 10.
            buffer.resize(static_cast<std::size_t>(bytes));
            result->Result() = buffer;
        } else if (ioResult == static_cast<Platform::ULONG>(Platform::ERROR_INSUFFICIENT_BUFFER)) {
            // The message stays in the mailslot when the buffer is too small. For one of 10000
            // bytes the 4096-byte read fails, this reports 10000, and the next read takes it
            // whole.
            Platform::DWORD next = 0;
            if (!Platform::GetMailslotInfo(mailslot, nullptr, &next, nullptr, nullptr)) {
                result->SetException(KV_MAKE_EXCEPTION(KVWin32::CWin32Exception, Platform::GetLastError(), nullptr));
            } else if (next == Platform::MAILSLOT_NO_MESSAGE) {
                result->SetException(KV_MAKE_EXCEPTION(CInvalidOperationException, L"No message waiting on mailslot."));
            } else {
                buffer.resize(next);
                // Returns without completing the result; the new read brings its own completion,
                // which comes through this method again.
                if (StartRead()) return;  // the larger read completes later
                const std::uint32_t error = Platform::GetLastError();
                Platform::CancelThreadpoolIo(io);
                result->SetException(KV_MAKE_EXCEPTION(KVWin32::CWin32Exception, error, nullptr));
            }
        } else {
            // Any other result, and an empty message (result 0 with no bytes).
            result->SetException(KV_MAKE_EXCEPTION(KVWin32::CWin32Exception, ioResult, nullptr));
        }
        // May run the callback, which may end the read and delete the result: nothing of it is
        // touched afterwards.
        result->SetAsCompleted();
    } catch (const CException& e) {
        // A CException is written to stderr here and does not travel on into the thread pool.
        const std::string text = CString::ToMultiByte(e.ToString());
        std::fprintf(stderr, "mailslot completion failed: %s\n", text.c_str());
    }
}

CMailSlotServer::CMailSlotServer(const wchar_t* mailSlotName, Platform::DWORD maxMessageSize,
                                 Platform::DWORD readTimeout, const Platform::SECURITY_ATTRIBUTES* securityAttributes)
    : m_impl(std::make_unique<Impl>()) {
    if (mailSlotName == nullptr) KV_THROW(CArgumentNullException, L"mailSlotName", nullptr);
    if (*mailSlotName == L'\0') KV_THROW(CArgumentException, L"mailSlotName", nullptr);
    m_impl->name = mailSlotName;
    Platform::HANDLE mailslot = Platform::CreateMailslotW(mailSlotName, maxMessageSize, readTimeout, securityAttributes);
    if (mailslot == Platform::INVALID_HANDLE_VALUE) KV_THROW_LAST_ERROR();
    m_impl->mailslot = mailslot;
    // Binds the mailslot to the pool, so completions of reads on it arrive at the callback with
    // this Impl as context.
    m_impl->io = Platform::CreateThreadpoolIo(mailslot, &Impl::CALLBACK_IoCompletion, m_impl.get(), nullptr);
    if (m_impl->io == nullptr) {
        // The destructor does not run when a constructor throws, so the mailslot is closed by
        // hand, with the error saved first.
        const std::uint32_t error = Platform::GetLastError();
        Platform::CloseHandle(mailslot);
        KV_THROW(KVWin32::CWin32Exception, error, nullptr);
    }
}

CMailSlotServer::~CMailSlotServer() {
    Impl& impl = *m_impl;
    // ERROR_NOT_FOUND means that no read was in flight, so there is nothing to wait for.
    if (Platform::CancelIoEx(impl.mailslot, &impl.overlapped) ||
        Platform::GetLastError() != static_cast<std::uint32_t>(Platform::ERROR_NOT_FOUND)) {
        Platform::DWORD transferred = 0;
        // Waits for the cancelled read to finish; until then the system may still write to the
        // buffer and the OVERLAPPED.
        Platform::GetOverlappedResult(impl.mailslot, &impl.overlapped, &transferred, 1);
    }
    // The 1 drops callbacks that have not started and waits for those running, which still use the
    // Impl. For that reason the server must not be destroyed from its own callback.
    Platform::WaitForThreadpoolIoCallbacks(impl.io, 1);
    Platform::CloseThreadpoolIo(impl.io);
    // A callback that was running may have started one more read; closing the mailslot ends
    // it, and the closed thread-pool object no longer delivers it.
    Platform::CloseHandle(impl.mailslot);
    impl.buffer.clear();
    impl.pending.reset();
}

const std::wstring& CMailSlotServer::GetName() const { return m_impl->name; }

// Starts one read and returns its result, which the server owns. The callback can run on a pool
// thread before this method returns.
IAsyncResult* CMailSlotServer::BeginGetNextMessage(CAsyncCallback* callback) {
    Impl& impl = *m_impl;
    std::uint32_t idle = kIdle;
    // A finished read still counts as in progress until EndGetNextMessage has collected it.
    if (impl.pending || !impl.readState.compare_exchange_strong(idle, kStarting)) {
        KV_THROW(CInvalidOperationException, CResources::GetString(ResourceId::AsyncInProgress));
    }
    // Result and buffer must be in place before the read starts, because the completion may use
    // them at once on another thread.
    impl.pending = std::make_unique<MessageResult>(callback, nullptr);
    IAsyncResult* result = impl.pending.get();
    impl.buffer.assign(kInitialBuffer, 0);

    if (!impl.StartRead()) {
        const std::uint32_t error = Platform::GetLastError();
        Platform::CancelThreadpoolIo(impl.io);
        // Only a buffer that is too small is worth a second try. Other errors free the slot, so
        // that a later call can begin again, and are thrown.
        if (error != static_cast<std::uint32_t>(Platform::ERROR_INSUFFICIENT_BUFFER)) {
            impl.DropPending();
            KV_THROW(KVWin32::CWin32Exception, error, nullptr);
        }
        // The next message is larger than the buffer: read it with a buffer of its size.
        Platform::DWORD next = 0;
        if (!Platform::GetMailslotInfo(impl.mailslot, nullptr, &next, nullptr, nullptr)) {
            const std::uint32_t infoError = Platform::GetLastError();
            impl.DropPending();
            KV_THROW(KVWin32::CWin32Exception, infoError, nullptr);
        }
        // Tested before the resize: MAILSLOT_NO_MESSAGE is the largest DWORD and would otherwise
        // be taken as a size of almost 4 GiB.
        if (next == Platform::MAILSLOT_NO_MESSAGE) {
            impl.DropPending();
            KV_THROW(CInvalidOperationException, L"No message waiting on mailslot");
        }
        impl.buffer.resize(next);
        // There is no third attempt; a failure here ends the read whatever the error.
        if (!impl.StartRead()) {
            const std::uint32_t readError = Platform::GetLastError();
            Platform::CancelThreadpoolIo(impl.io);
            impl.DropPending();
            KV_THROW(KVWin32::CWin32Exception, readError, nullptr);
        }
    }
    // The completion may already have run (and ended this read); then the state is no longer
    // "starting" and stays as it is.
    std::uint32_t starting = kStarting;
    impl.readState.compare_exchange_strong(starting, kPending);
    return result;
}

std::vector<std::uint8_t> CMailSlotServer::EndGetNextMessage(IAsyncResult* asyncResult) {
    Impl& impl = *m_impl;
    // Without this test a null argument would equal the empty pending pointer when no read is
    // outstanding, and would be dereferenced below.
    if (asyncResult == nullptr) KV_THROW(CArgumentNullException, L"asyncResult", nullptr);
    if (asyncResult != impl.pending.get()) {
        KV_THROW(CArgumentException, L"asyncResult", CResources::GetString(ResourceId::AsyncResultMismatch));
    }
    MessageResult* result = impl.pending.get();
    // Blocks until the completion has signalled. A wait event that exists is waited on and closed
    // even if the read is already complete; without one, a completed read skips this step.
    if (!result->IsCompleted() || result->HasWaitEvent()) {
        Platform::WaitForSingleObject(result->GetWaitHandle(), Platform::INFINITE);
        result->CloseWaitHandle();
    }
    if (const CException* failure = result->GetException()) {
        // The exception belongs to the result that DropPending deletes, so a copy is thrown. The
        // slot is free by then, and the caller may begin the next read after a failure.
        const std::unique_ptr<CException> copy(failure->Clone());
        impl.buffer.clear();
        impl.DropPending();
        copy->Throw();
    }
    // Moved out before the result that holds it is deleted.
    std::vector<std::uint8_t> message = std::move(result->Result());
    impl.buffer.clear();
    impl.pending.reset();
    // Comes last, so that an idle state means the old result is gone.
    impl.readState.exchange(kIdle);
    return message;
}

}  // namespace KVCore::IO::MailSlot
