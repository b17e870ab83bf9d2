#include "NativeFramework/KVCore/KVCore/IO/MailSlot/MailSlotListener.h"

#include <atomic>
#include <string>

#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/IO/MailSlot/MailSlotServer.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Ipc/Mailslot.h"

namespace KVCore::IO::MailSlot {
namespace {

using Diagnostics::TraceEventKind;

// Traces on "KVN.Core". The listener runs on thread-pool threads, where nothing may escape: a
// trace listener that fails to write loses the line.
#define KV_MAILSLOT_TRACE(kind, ...) KV_TRACE_NOTHROW(::KVCore::Diagnostics::TraceSources::Core(), (kind), __VA_ARGS__)
constexpr Platform::DWORD kHandleEof = 38;
constexpr Platform::DWORD kOperationAborted = 995;
// Reads that fail one after the other, without a message read between them, before the
// listener gives up: a mailslot that keeps failing would otherwise keep a pool thread busy.
constexpr int kMaxConsecutiveFailures = 100;

}  // namespace

class CMailSlotListener::Impl final : public CAsyncCallback {
public:
    Impl(const wchar_t* serverEndPoint, IMailSlotEventSink* receiver) : m_receiver(receiver), m_name(serverEndPoint) {}

    void Start(const void* securityDescriptor) {
        Platform::SECURITY_ATTRIBUTES attributes{};
        attributes.nLength = sizeof(attributes);
        attributes.lpSecurityDescriptor = const_cast<void*>(securityDescriptor);
        attributes.bInheritHandle = 0;
        const std::wstring fullName = L"\\\\.\\mailslot\\" + m_name;
        m_server = std::make_unique<CMailSlotServer>(fullName.c_str(), 0, Platform::MAILSLOT_WAIT_FOREVER,
                                                     securityDescriptor != nullptr ? &attributes : nullptr);
        m_reader = m_server.get();
        m_server->BeginGetNextMessage(this);
    }

    void Stop() {
        m_stop.exchange(1);
        // Callbacks still running while the server is destroyed reach it through m_reader,
        // which stays valid until the destructor has waited for them.
        m_server.reset();
    }

    void Invoke(IAsyncResult* asyncResult) override {
        if (Receive(asyncResult) && m_stop.load() == 0) {
            try {
                m_reader->BeginGetNextMessage(this);
            } catch (const CException& e) {
                KV_MAILSLOT_TRACE(TraceEventKind::Error, L"'%s' failed to get message.", m_name);
                KV_MAILSLOT_TRACE(TraceEventKind::Error, L"Error occurred: %s", GetReason(e));
            }
        }
    }

private:
    // Ends the read and hands its message on. False when the loop is to end.
    bool Receive(IAsyncResult* asyncResult) {
        std::vector<std::uint8_t> message;
        try {
            message = m_reader->EndGetNextMessage(asyncResult);
        } catch (const KVWin32::CWin32Exception& e) {
            const auto code = static_cast<Platform::DWORD>(e.GetCode());
            if (code == kHandleEof || code == kOperationAborted) {
                KV_MAILSLOT_TRACE(TraceEventKind::Information, L"'%s' is no longer listening: %lu.", m_name,
                               code);
                return false;
            }
            // An empty or unreadable message: reported, and the next one is awaited.
            KV_MAILSLOT_TRACE(TraceEventKind::Error, L"'%s' failed to get message.", m_name);
            KV_MAILSLOT_TRACE(TraceEventKind::Error, L"Error occurred: %s", GetReason(e));
            return CountFailure();
        } catch (const CException& e) {
            KV_MAILSLOT_TRACE(TraceEventKind::Error, L"'%s' failed to get message.", m_name);
            KV_MAILSLOT_TRACE(TraceEventKind::Error, L"Error occurred: %s", GetReason(e));
            return CountFailure();
        }
        m_failures = 0;
        try {
            m_receiver->MessageReceived(message);
        } catch (const CException& e) {
            KV_MAILSLOT_TRACE(TraceEventKind::Error, L"Error occurred: %s", GetReason(e));
        } catch (const KVWin32::CComError& e) {
            KV_MAILSLOT_TRACE(TraceEventKind::Error, L"Error occurred: %s", e.ErrorMessage());
        } catch (const std::exception& e) {
            KV_MAILSLOT_TRACE(TraceEventKind::Error, L"Error occurred: %S", e.what());
        } catch (...) {
            KV_MAILSLOT_TRACE(TraceEventKind::Error, L"Error occurred: %s", L"unknown exception");
        }
        return true;
    }

    bool CountFailure() {
        if (++m_failures < kMaxConsecutiveFailures) return true;
        KV_MAILSLOT_TRACE(TraceEventKind::Information, L"'%s' is no longer listening: %lu.", m_name,
                       static_cast<Platform::DWORD>(kOperationAborted));
        return false;
    }

    std::atomic<std::uint32_t> m_stop{0};
    IMailSlotEventSink* m_receiver;
    const std::wstring m_name;
    std::unique_ptr<CMailSlotServer> m_server;
    CMailSlotServer* m_reader = nullptr;
    int m_failures = 0;  // touched by one callback at a time
};

CMailSlotListener::CMailSlotListener(const wchar_t* serverEndPoint, IMailSlotEventSink* receiver,
                                     const void* securityDescriptor) {
    if (serverEndPoint == nullptr) KV_THROW(CArgumentNullException, L"serverEndPoint", nullptr);
    if (*serverEndPoint == L'\0') KV_THROW(CArgumentException, L"serverEndPoint", nullptr);
    if (receiver == nullptr) KV_THROW(CArgumentNullException, L"receiver", nullptr);
    m_impl = std::make_unique<Impl>(serverEndPoint, receiver);
    m_impl->Start(securityDescriptor);  // a failure destroys the server and passes on
}

CMailSlotListener::~CMailSlotListener() {
    if (m_impl) m_impl->Stop();
}

}  // namespace KVCore::IO::MailSlot
