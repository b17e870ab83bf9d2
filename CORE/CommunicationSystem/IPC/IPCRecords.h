#pragma once
// The fixed-size records of the service/user-session queues. Both ends may be built apart, so
// every byte's place is fixed: little-endian, packed, no padding.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "Base/Common/Communication/IPCMessage.h"

namespace Orvena::CORE {

static_assert(std::endian::native == std::endian::little, "the queue records are little-endian in place");

// Sizes of the records' text fields.
inline constexpr std::size_t kIpcNameSize = 64;
inline constexpr std::size_t kIpcPayloadSize = 65280;

// Text fields hold the text's bytes and zero bytes after them. A longer text is cut to the
// field; a field without a zero byte holds a text of exactly its size.
void WriteTextField(char* field, std::size_t fieldSize, const std::string& text);
std::string ReadTextField(const char* field, std::size_t fieldSize);

#pragma pack(push, 1)

// What a user-session process announces on the register queue.
struct RegisterData {
    std::uint64_t SessionId = 0;
    char UserName[kIpcNameSize] = {};
    std::uint64_t UserProcessPid = 0;
    char UserProcessPath[kIpcPayloadSize] = {};
    std::uint64_t UserId = 0;

    void SetUserName(const std::string& text) { WriteTextField(UserName, sizeof UserName, text); }
    std::string GetUserName() const { return ReadTextField(UserName, sizeof UserName); }
    void SetUserProcessPath(const std::string& text) {
        WriteTextField(UserProcessPath, sizeof UserProcessPath, text);
    }
    std::string GetUserProcessPath() const { return ReadTextField(UserProcessPath, sizeof UserProcessPath); }
};

// One message on a session's queues.
struct IPCMessageRecord {
    std::int32_t productCode = 0;
    std::int32_t actionCode = 0;
    char name[kIpcNameSize] = {};
    char payload[kIpcPayloadSize] = {};
    // The user process the record concerns; the sender fills it in.
    std::uint64_t processId = 0;

    IPCMessageRecord() = default;
    explicit IPCMessageRecord(const Common::IPCMessage& message);
    Common::IPCMessage ToIPCMessage() const;
};

#pragma pack(pop)

static_assert(sizeof(RegisterData) == 65368);
static_assert(offsetof(RegisterData, SessionId) == 0);
static_assert(offsetof(RegisterData, UserName) == 8);
static_assert(offsetof(RegisterData, UserProcessPid) == 72);
static_assert(offsetof(RegisterData, UserProcessPath) == 80);
static_assert(offsetof(RegisterData, UserId) == 65360);

static_assert(sizeof(IPCMessageRecord) == 65360);
static_assert(offsetof(IPCMessageRecord, productCode) == 0);
static_assert(offsetof(IPCMessageRecord, actionCode) == 4);
static_assert(offsetof(IPCMessageRecord, name) == 8);
static_assert(offsetof(IPCMessageRecord, payload) == 72);
static_assert(offsetof(IPCMessageRecord, processId) == 65352);

// " Registered SessionId 3 UserName ann UserProcessPid 42 UserProcessPath /x UserId 3".
std::ostream& operator<<(std::ostream& stream, const RegisterData& data);

}  // namespace Orvena::CORE
