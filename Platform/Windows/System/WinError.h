/*
 * Defines Windows error numbers as LONG constants in three groups, each sorted by value.
 */
#pragma once
// Windows error codes, with their Windows values, as the platform calls return them (the
// registry calls) or leave them as the last error (the others).
#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

// Zero is success and the errors are positive, so compare with this constant; a sign test such as
// FAILED, meant for HRESULT, would miss them.
inline constexpr LONG ERROR_SUCCESS = 0;
inline constexpr LONG ERROR_INVALID_FUNCTION = 1;
inline constexpr LONG ERROR_FILE_NOT_FOUND = 2;
inline constexpr LONG ERROR_PATH_NOT_FOUND = 3;
inline constexpr LONG ERROR_ACCESS_DENIED = 5;
inline constexpr LONG ERROR_INVALID_HANDLE = 6;
inline constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr LONG ERROR_INVALID_DATA = 13;
inline constexpr LONG ERROR_BAD_NETPATH = 53;
// 87 is 0x57, the low word of E_INVALIDARG (0x80070057) in Variant.h, but the two values do not
// compare equal.
inline constexpr LONG ERROR_INVALID_PARAMETER = 87;
inline constexpr LONG ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr LONG ERROR_BAD_PATHNAME = 161;
// Windows registry queries report a short buffer with this code, where many other calls use
// ERROR_INSUFFICIENT_BUFFER.
inline constexpr LONG ERROR_MORE_DATA = 234;
// The normal end of a registry enumeration rather than a failure.
inline constexpr LONG ERROR_NO_MORE_ITEMS = 259;
inline constexpr LONG ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr LONG ERROR_REGISTRY_IO_FAILED = 1016;
inline constexpr LONG ERROR_KEY_DELETED = 1018;
inline constexpr LONG ERROR_NOT_FOUND = 1168;
inline constexpr LONG RPC_S_SERVER_UNAVAILABLE = 1722;
inline constexpr LONG RPC_S_SERVER_TOO_BUSY = 1723;
inline constexpr LONG RPC_S_CALL_FAILED = 1726;
// The remote call did not run, so repeating it cannot do the work twice; after RPC_S_CALL_FAILED
// it may have run.
inline constexpr LONG RPC_S_CALL_FAILED_DNE = 1727;

// --- File system errors ---
inline constexpr LONG ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr LONG ERROR_NOT_SAME_DEVICE = 17;
// Ends a directory listing, as ERROR_NO_MORE_ITEMS ends a registry enumeration.
inline constexpr LONG ERROR_NO_MORE_FILES = 18;
inline constexpr LONG ERROR_WRITE_PROTECT = 19;
inline constexpr LONG ERROR_NOT_READY = 21;
inline constexpr LONG ERROR_GEN_FAILURE = 31;
inline constexpr LONG ERROR_SHARING_VIOLATION = 32;
// Concerns a locked byte range within a file, while ERROR_SHARING_VIOLATION concerns opening the
// file at all.
inline constexpr LONG ERROR_LOCK_VIOLATION = 33;
inline constexpr LONG ERROR_HANDLE_EOF = 38;
inline constexpr LONG ERROR_BAD_NET_NAME = 67;
inline constexpr LONG ERROR_FILE_EXISTS = 80;
inline constexpr LONG ERROR_DISK_FULL = 112;
inline constexpr LONG ERROR_INVALID_NAME = 123;
inline constexpr LONG ERROR_MOD_NOT_FOUND = 126;
inline constexpr LONG ERROR_NEGATIVE_SEEK = 131;
inline constexpr LONG ERROR_DIR_NOT_EMPTY = 145;
inline constexpr LONG ERROR_NOT_LOCKED = 158;
// Windows gives this for an existing directory in CreateDirectory, but ERROR_FILE_EXISTS for
// CreateFile with CREATE_NEW.
inline constexpr LONG ERROR_ALREADY_EXISTS = 183;
inline constexpr LONG ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr LONG ERROR_DIRECTORY = 267;
inline constexpr LONG ERROR_REQUEST_ABORTED = 1235;
inline constexpr LONG ERROR_CANT_RESOLVE_FILENAME = 1921;

// --- Crypto, process, module, mailslot and account errors ---
inline constexpr LONG ERROR_NOT_SUPPORTED = 50;
inline constexpr LONG ERROR_BROKEN_PIPE = 109;
inline constexpr LONG ERROR_SEM_TIMEOUT = 121;
inline constexpr LONG ERROR_PROC_NOT_FOUND = 127;
inline constexpr LONG ERROR_BAD_EXE_FORMAT = 193;
inline constexpr LONG ERROR_OPERATION_ABORTED = 995;
inline constexpr LONG ERROR_IO_INCOMPLETE = 996;
// An overlapped operation has started and will finish later; callers must not treat it as a
// failure.
inline constexpr LONG ERROR_IO_PENDING = 997;
inline constexpr LONG ERROR_INVALID_FLAGS = 1004;
inline constexpr LONG ERROR_NO_TOKEN = 1008;
inline constexpr LONG ERROR_LOGON_FAILURE = 1326;
inline constexpr LONG ERROR_NONE_MAPPED = 1332;
inline constexpr LONG ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr LONG ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

}  // namespace Platform
