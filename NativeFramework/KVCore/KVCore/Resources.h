#pragma once
// The framework's message table. Ids are fixed; texts are printf formats in the wide dialect
// of CString::Format ("%s" wide text, "%S" narrow text).
#include <cstdint>
#include <string>

namespace KVCore {

namespace ResourceId {
inline constexpr std::uint32_t ExceptionToString = 60001;         // "%S at %s:%d: %s%s"
inline constexpr std::uint32_t NotImplemented = 60002;            // "'%s': the method '%s' is not implemented"
inline constexpr std::uint32_t ParameterName = 60003;             // "'%s': parameter name: '%s'"
inline constexpr std::uint32_t ArgumentNull = 60004;              // "Argument cannot be null"
inline constexpr std::uint32_t ArgumentOutOfRange = 60005;        // "%s: argument is out of range, actual value was %s"
inline constexpr std::uint32_t InvalidHandle = 60006;             // "The handle is invalid"
inline constexpr std::uint32_t CannotBeEmpty = 60007;             // "Cannot be empty"
inline constexpr std::uint32_t AsyncResultMismatch = 60008;
inline constexpr std::uint32_t MessageJoin = 60009;               // "%s: %s"
inline constexpr std::uint32_t ErrorText = 60010;                 // "Error %lu: %s"
inline constexpr std::uint32_t UnknownError = 60011;              // "Unknown error: %lu"
inline constexpr std::uint32_t FailedWithCode = 60012;
inline constexpr std::uint32_t AsyncInProgress = 60013;
inline constexpr std::uint32_t AsyncResultSetOnce = 60014;
inline constexpr std::uint32_t WaitHandleWithCallback = 60015;
inline constexpr std::uint32_t SourceSwitchNotFound = 60016;
inline constexpr std::uint32_t SharedListenerNotFound = 60017;
inline constexpr std::uint32_t NoPrivateKey = 60018;
inline constexpr std::uint32_t InvalidSubjectName = 60019;
inline constexpr std::uint32_t NoSubjectKeyIdentifier = 60020;
inline constexpr std::uint32_t DecodeNullData = 60021;
inline constexpr std::uint32_t InvalidBase64 = 60022;             // "Invalid base 64 string"
inline constexpr std::uint32_t MailslotWrongMode = 60023;
inline constexpr std::uint32_t MailslotRemoteTooLarge = 60024;
inline constexpr std::uint32_t CannotCreateFileStream = 60025;
inline constexpr std::uint32_t InvalidInteger = 60026;            // "Invalid integer number string '%s'"
inline constexpr std::uint32_t InvalidFloat = 60027;
inline constexpr std::uint32_t PrefixLength = 60028;
inline constexpr std::uint32_t PrivilegeRequired = 60029;
inline constexpr std::uint32_t PrivilegeTwice = 60030;
inline constexpr std::uint32_t MalformedUncPath = 60031;
inline constexpr std::uint32_t CannotCreateDirectoryPart = 60032;
inline constexpr std::uint32_t InvalidBase16 = 60033;             // "Invalid base 16 string"
inline constexpr std::uint32_t DateTimeMustBeUtc = 60034;
// A file operation that failed names its file: a sharing violation alone does not say which.
inline constexpr std::uint32_t CannotDeleteFile = 60035;          // "Could not delete '%s'"
inline constexpr std::uint32_t CannotCopyFile = 60036;            // "Could not copy '%s' to '%s'"
inline constexpr std::uint32_t CannotMoveFile = 60037;            // "Could not move '%s' to '%s'"
inline constexpr std::uint32_t CannotReadAttributes = 60038;      // "Could not read the attributes of '%s'"
inline constexpr std::uint32_t CannotUseFile = 60039;             // "Could not use the file '%s'"
inline constexpr std::uint32_t CannotListFiles = 60040;           // "Could not list '%s'"
}  // namespace ResourceId

class CResources {
public:
    // The text of a string-table entry; empty when the id is not in the table.
    static std::wstring GetString(std::uint32_t id);
};

}  // namespace KVCore
