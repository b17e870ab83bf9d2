#pragma once
// Keeps reading a mailslot and hands every message to a receiver, on thread-pool threads, one
// message at a time, until the listener is destroyed.
#include <cstdint>
#include <memory>
#include <vector>

namespace KVCore::IO::MailSlot {

class IMailSlotEventSink {
public:
    virtual ~IMailSlotEventSink() = default;
    virtual void MessageReceived(const std::vector<std::uint8_t>& message) = 0;
};

class CMailSlotListener {
public:
    // Creates the mailslot "\\.\mailslot\<serverEndPoint>" (no size limit, reads without
    // time-out) and starts reading. `securityDescriptor`, when not null, is passed to the
    // platform in the mailslot's security attributes. A null end point throws
    // CArgumentNullException ("serverEndPoint"), an empty one CArgumentException.
    //
    // What the listener does with failures (traced on "KVN.Core"): a read that ends because
    // the mailslot closes ends the loop ("'%s' is no longer listening: %lu."); a message that
    // cannot be read (an empty one, for example) is traced ("'%s' failed to get message.")
    // and reading goes on; an exception out of the receiver is traced ("Error occurred: ...")
    // and reading goes on. Nothing escapes to the thread pool.
    CMailSlotListener(const wchar_t* serverEndPoint, IMailSlotEventSink* receiver, const void* securityDescriptor);
    // Stops reading: the read in flight is cancelled and running callbacks are waited for.
    ~CMailSlotListener();
    CMailSlotListener(const CMailSlotListener&) = delete;
    CMailSlotListener& operator=(const CMailSlotListener&) = delete;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace KVCore::IO::MailSlot
