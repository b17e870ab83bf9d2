/*
 * Moves text between strings and the fixed character fields of the queue records, with the two
 * text functions doing the bounds work for the message conversions and the printed form.
 */
#include "CORE/CommunicationSystem/IPC/IPCRecords.h"

#include <algorithm>
#include <cstring>
#include <ostream>

namespace Orvena::CORE {

// With a 64-byte field, "ann" gives 3 copied bytes and 61 zeros, while 70 bytes of text give 64
// copied and none cleared.
void WriteTextField(char* field, std::size_t fieldSize, const std::string& text) {
    const std::size_t count = std::min(text.size(), fieldSize);
    std::memcpy(field, text.data(), count);
    std::memset(field + count, 0, fieldSize - count);
}

std::string ReadTextField(const char* field, std::size_t fieldSize) {
    // The search stops at the field's size, so a completely filled field is not read past its end.
    const char* end = static_cast<const char*>(std::memchr(field, 0, fieldSize));
    return std::string(field, end != nullptr ? static_cast<std::size_t>(end - field) : fieldSize);
}

// processId stays 0 here; the sender sets it afterwards.
IPCMessageRecord::IPCMessageRecord(const Common::IPCMessage& message)
    : productCode(message.productCode), actionCode(message.actionCode) {
    WriteTextField(name, sizeof name, message.name);
    WriteTextField(payload, sizeof payload, message.payload);
}

Common::IPCMessage IPCMessageRecord::ToIPCMessage() const {
    return Common::IPCMessage(productCode, actionCode, ReadTextField(name, sizeof name),
                              ReadTextField(payload, sizeof payload));
}

std::ostream& operator<<(std::ostream& stream, const RegisterData& data) {
    return stream << " Registered SessionId " << data.SessionId << " UserName " << data.GetUserName()
                  << " UserProcessPid " << data.UserProcessPid << " UserProcessPath " << data.GetUserProcessPath()
                  << " UserId " << data.UserId;
}

}  // namespace Orvena::CORE
