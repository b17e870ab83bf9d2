#pragma once
// The reading end of a mailslot: messages are read one at a time with thread-pool I/O, in the
// Begin/End pattern.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/AsyncResult.h"
#include "Platform/Windows/System/WinTypes.h"

namespace KVCore::IO::MailSlot {

class CMailSlotServer {
public:
    // Creates the mailslot of the full name `mailSlotName` ("\\.\mailslot\..."). A null name
    // throws CArgumentNullException ("mailSlotName"), an empty one CArgumentException; a
    // platform failure CWin32Exception.
    CMailSlotServer(const wchar_t* mailSlotName, Platform::DWORD maxMessageSize, Platform::DWORD readTimeout,
                    const Platform::SECURITY_ATTRIBUTES* securityAttributes);
    // Cancels the read in flight, waits for callbacks already running (those not started are
    // dropped) and closes the mailslot.
    ~CMailSlotServer();
    CMailSlotServer(const CMailSlotServer&) = delete;
    CMailSlotServer& operator=(const CMailSlotServer&) = delete;

    // Starts reading the next message; its completion is reported on a thread-pool thread
    // through `callback` (or, without one, through the result's wait handle). One read at a
    // time: another throws CInvalidOperationException (60013).
    IAsyncResult* BeginGetNextMessage(CAsyncCallback* callback);
    // The message of a completed read (waiting for it when needed), or the failure of the
    // read thrown with its own class. A null result throws CArgumentNullException
    // ("asyncResult"); a result of another read CArgumentException (60008).
    std::vector<std::uint8_t> EndGetNextMessage(IAsyncResult* asyncResult);

    const std::wstring& GetName() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace KVCore::IO::MailSlot
