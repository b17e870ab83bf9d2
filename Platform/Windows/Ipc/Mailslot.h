#pragma once
// Mailslots and thread-pool I/O on them, with the shape of the Windows calls.
//
// How this machine stands in for Windows:
// - A mailslot "\\.\mailslot\<name>" is a Unix datagram socket below the platform root,
//   <root>/mailslots/<name> (the name lower-cased, as mailslot names ignore case, and escaped
//   to one file name; very long names are shortened with a hash). The folder is mode 0700 and
//   the socket 0600, so only processes of the same user reach it. Datagrams keep message
//   boundaries; a zero-byte message is a message like any other.
// - Writers send one datagram per message with WriteMailslotW (the stand-in of opening the
//   mailslot as a file and writing to it). A mailslot that no process has created gives
//   ERROR_FILE_NOT_FOUND; a writer waits at most 10 s for room in a full mailslot
//   (ERROR_SEM_TIMEOUT).
// - Reads: ReadMailslot is ReadFile on a mailslot handle. With an OVERLAPPED it starts an
//   asynchronous read (one at a time per mailslot) and fails with ERROR_IO_PENDING; when the
//   next message waiting is larger than the buffer it fails at once with
//   ERROR_INSUFFICIENT_BUFFER and the message stays. A read pending when a message larger than
//   its buffer arrives completes with ERROR_INSUFFICIENT_BUFFER (the message stays, its size
//   comes from GetMailslotInfo). A cancelled read completes with ERROR_OPERATION_ABORTED.
//   The completion status lives in the OVERLAPPED (Internal and InternalHigh, in this layer's
//   own encoding); GetOverlappedResult reads it.
// - Thread-pool I/O: one I/O thread watches every pending read, and completions run on a small
//   pool of worker threads, each through the callback of the mailslot's thread-pool I/O object
//   when StartThreadpoolIo announced it. An exception that escapes a callback is written to
//   standard error and the worker goes on.
// - GetMailslotInfo reports the size of the next message (MAILSLOT_NO_MESSAGE for none) and a
//   message count of 1 while any message waits.
#include <cstddef>
#include <cstdint>

#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

using ULONG = std::uint32_t;

// A mailslot's socket path, "<root>/mailslots/<name>", must stay under the 108 bytes a Unix socket
// path may have; a name is at most kLongestMailslotFileName bytes (a longer one is shortened with
// a hash), so every mailslot has room below a root of at most kLongestMailslotRoot bytes. A longer
// root fails CreateMailslotW and WriteMailslotW with ERROR_FILENAME_EXCED_RANGE.
inline constexpr std::size_t kLongestSocketPath = 107;
inline constexpr std::size_t kLongestMailslotFileName = 48;
inline constexpr std::size_t kLongestMailslotRoot = kLongestSocketPath - sizeof("/mailslots/") + 1 - kLongestMailslotFileName;

inline constexpr DWORD MAILSLOT_WAIT_FOREVER = 0xFFFFFFFF;
inline constexpr DWORD MAILSLOT_NO_MESSAGE = 0xFFFFFFFF;

// INVALID_HANDLE_VALUE on failure: ERROR_INVALID_NAME for a name outside "\\.\mailslot\",
// ERROR_ALREADY_EXISTS when a process already serves that mailslot. Security attributes are
// accepted; the mailslot is always private to this user.
HANDLE CreateMailslotW(const wchar_t* lpName, DWORD nMaxMessageSize, DWORD lReadTimeout,
                       const SECURITY_ATTRIBUTES* lpSecurityAttributes);
BOOL GetMailslotInfo(HANDLE hMailslot, DWORD* lpMaxMessageSize, DWORD* lpNextSize, DWORD* lpMessageCount,
                     DWORD* lpReadTimeout);
BOOL ReadMailslot(HANDLE hMailslot, void* lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
                  OVERLAPPED* lpOverlapped);
// Sends one message to the mailslot of this machine named `lpName` ("\\.\mailslot\...").
BOOL WriteMailslotW(const wchar_t* lpName, const void* lpBuffer, DWORD nNumberOfBytesToWrite);

// Cancels the pending read of the handle that uses lpOverlapped (any, for null); FALSE with
// ERROR_NOT_FOUND when there is none.
BOOL CancelIoEx(HANDLE hFile, OVERLAPPED* lpOverlapped);
// FALSE with ERROR_IO_INCOMPLETE while the read is pending and bWait is FALSE; FALSE with the
// read's error when it failed.
BOOL GetOverlappedResult(HANDLE hFile, OVERLAPPED* lpOverlapped, DWORD* lpNumberOfBytesTransferred, BOOL bWait);

struct TP_IO;
using PTP_IO = TP_IO*;
struct TP_CALLBACK_INSTANCE;
using PTP_CALLBACK_INSTANCE = TP_CALLBACK_INSTANCE*;
using PTP_WIN32_IO_CALLBACK = void (*)(PTP_CALLBACK_INSTANCE Instance, void* Context, void* Overlapped, ULONG IoResult,
                                       ULONG_PTR NumberOfBytesTransferred, PTP_IO Io);

// Binds a mailslot handle to a callback. Null with ERROR_INVALID_HANDLE for another handle.
PTP_IO CreateThreadpoolIo(HANDLE fl, PTP_WIN32_IO_CALLBACK pfnio, void* pv, void* pcbe);
// Announces one asynchronous operation whose completion the callback is to receive.
void StartThreadpoolIo(PTP_IO pio);
// Takes the announcement back, for an operation that failed at once.
void CancelThreadpoolIo(PTP_IO pio);
// Waits for callbacks already running; with fCancelPendingCallbacks, callbacks queued and not
// started are dropped, else waited for too. Must not be called from the object's own callback.
void WaitForThreadpoolIoCallbacks(PTP_IO pio, BOOL fCancelPendingCallbacks);
// Drops the object: completions still to come are not delivered.
void CloseThreadpoolIo(PTP_IO pio);

}  // namespace Platform
