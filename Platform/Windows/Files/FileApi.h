#pragma once
// The Win32 file calls, with their Windows shape: wide paths, BOOL results and the reason of
// a failure in GetLastError. Only the calls and flags the system uses are here.
//
// How this machine stands in for a Windows one:
// - Paths. "C:\x" lives at <root>/drive_c/x, "\\host\share\x" at <root>/unc/host/share/x,
//   "\\?\" and "\\?\UNC\" prefixes are understood, a path starting with "/" is a path of
//   this machine taken as it is (see PlatformRoot.h). Both separators are accepted. Existing
//   names are found ignoring case; new names are created as spelled. Components lose their
//   trailing dots and blanks, as Windows does (here also after "\\?\"), except in paths of
//   this machine. Names with < > : " | ? * or control characters are refused
//   (ERROR_INVALID_NAME), so are device paths ("\\.\..."); reserved names such as "CON" are
//   ordinary names here.
// - Volumes. Every drive letter and every share is its own volume. Drive C: always exists
//   (its folder is made on first use); another drive exists when its folder does, and is "not
//   ready" (ERROR_NOT_READY) while SetDriveReady(letter, false) holds. A missing host folder
//   gives ERROR_BAD_NETPATH, a missing share folder ERROR_BAD_NET_NAME.
// - Current directory. One per process, held as Windows text and applied to the process
//   itself (chdir) so that child processes start in it. Until SetCurrentDirectoryW is called it
//   is the process's own working directory, in Windows form when it lies below the root.
// - Temporary folder. GetTempPathW answers "C:\Windows\Temp\" and makes that folder when it is
//   missing, as every Windows machine has it.
// - Attributes. FILE_ATTRIBUTE_DIRECTORY, and FILE_ATTRIBUTE_READONLY kept as the file's
//   owner-write permission bit; a file without either reads as FILE_ATTRIBUTE_NORMAL. A
//   read-only file refuses writing, deleting and replacing with ERROR_ACCESS_DENIED, also for
//   root. Other attributes are accepted and not kept.
// - Times. The creation time is the file system's birth time where it records one (statx),
//   else the status change time. Last access and last write are atime and mtime.
// - Sharing. The access and share mode of every open handle are recorded as open-file-
//   description locks on reserved offsets of the file (beyond 0x7FFFFFFF00000000), so the
//   Windows sharing rules hold between handles of one process and between processes that use
//   this layer: a conflicting open, delete or rename fails with ERROR_SHARING_VIOLATION.
// - Byte-range locks (LockFileEx) are open-file-description locks too; ReadFile and WriteFile
//   check them, so another handle's lock refuses the I/O with ERROR_LOCK_VIOLATION as on
//   Windows.
// - Delete-on-close unlinks the name when the handle is closed.
// - Delayed moves (MOVEFILE_DELAY_UNTIL_REBOOT) are recorded under the root and carried out by
//   ProcessPendingFileRenameOperations (PendingFileRenames.h), which stands for the next boot.
#include <string>

#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

inline constexpr DWORD MAX_PATH = 260;

// Access rights.
inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
inline constexpr DWORD FILE_READ_DATA = 0x0001;
inline constexpr DWORD FILE_WRITE_DATA = 0x0002;
inline constexpr DWORD FILE_APPEND_DATA = 0x0004;
inline constexpr DWORD FILE_EXECUTE = 0x0020;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;

// Share modes.
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

// Creation dispositions.
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

// Attributes.
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// Flags of CreateFileW.
inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;  // accepted; every handle is synchronous
inline constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
inline constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;

// Move methods of SetFilePointerEx.
inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;

// LockFileEx.
inline constexpr DWORD LOCKFILE_FAIL_IMMEDIATELY = 0x1;
inline constexpr DWORD LOCKFILE_EXCLUSIVE_LOCK = 0x2;

// MoveFileExW.
inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

// CopyFileExW.
inline constexpr DWORD COPY_FILE_FAIL_IF_EXISTS = 0x1;
inline constexpr DWORD COPY_FILE_RESTARTABLE = 0x2;  // accepted, no effect
inline constexpr DWORD PROGRESS_CONTINUE = 0;
inline constexpr DWORD PROGRESS_CANCEL = 1;
inline constexpr DWORD PROGRESS_STOP = 2;
inline constexpr DWORD PROGRESS_QUIET = 3;
inline constexpr DWORD CALLBACK_CHUNK_FINISHED = 0;
inline constexpr DWORD CALLBACK_STREAM_SWITCH = 1;

// The progress routine of CopyFileExW: called once with CALLBACK_STREAM_SWITCH before the first
// byte and with CALLBACK_CHUNK_FINISHED after every chunk (at most 1 MiB) written, also once for
// an empty file. PROGRESS_CANCEL and PROGRESS_STOP end the copy with ERROR_REQUEST_ABORTED and
// remove the partial destination; PROGRESS_QUIET copies on without further calls.
using LPPROGRESS_ROUTINE = DWORD (*)(LARGE_INTEGER TotalFileSize, LARGE_INTEGER TotalBytesTransferred,
                                     LARGE_INTEGER StreamSize, LARGE_INTEGER StreamBytesTransferred,
                                     DWORD dwStreamNumber, DWORD dwCallbackReason, HANDLE hSourceFile,
                                     HANDLE hDestinationFile, void* lpData);

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 };

struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
};

// What GetFileInformationByHandle tells of an open file. Here the volume serial number is the
// file system's device number and the file index its inode: two handles with the same pair
// have one file open, however the paths that opened them were spelled.
struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    wchar_t cFileName[MAX_PATH];
    wchar_t cAlternateFileName[14];  // always empty: this machine has no short names
};

enum FINDEX_INFO_LEVELS { FindExInfoStandard = 0, FindExInfoBasic = 1 };
enum FINDEX_SEARCH_OPS { FindExSearchNameMatch = 0, FindExSearchLimitToDirectories = 1, FindExSearchLimitToDevices = 2 };
inline constexpr DWORD FIND_FIRST_EX_CASE_SENSITIVE = 0x1;
inline constexpr DWORD FIND_FIRST_EX_LARGE_FETCH = 0x2;

// --- Handles and I/O ---
// A folder cannot be opened as a file (ERROR_ACCESS_DENIED), with or without
// FILE_FLAG_BACKUP_SEMANTICS. Security attributes and the template handle are ignored; handles
// are never inherited by child processes.

HANDLE CreateFileW(const wchar_t* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   SECURITY_ATTRIBUTES* lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// With an OVERLAPPED, the I/O starts at its offset and the file pointer ends after it.
BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
              OVERLAPPED* lpOverlapped);
BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten,
               OVERLAPPED* lpOverlapped);
BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, LARGE_INTEGER* lpNewFilePointer,
                      DWORD dwMoveMethod);
BOOL GetFileSizeEx(HANDLE hFile, LARGE_INTEGER* lpFileSize);
BOOL GetFileInformationByHandle(HANDLE hFile, BY_HANDLE_FILE_INFORMATION* lpFileInformation);
BOOL FlushFileBuffers(HANDLE hFile);
BOOL SetEndOfFile(HANDLE hFile);
// A lock overlapping another lock of the same handle fails at once with ERROR_LOCK_VIOLATION
// (Windows would wait for itself forever). Offsets at or beyond 0x7FFFFFFF00000000 are
// reserved for the sharing records and refused with ERROR_INVALID_PARAMETER.
BOOL LockFileEx(HANDLE hFile, DWORD dwFlags, DWORD dwReserved, DWORD nNumberOfBytesToLockLow,
                DWORD nNumberOfBytesToLockHigh, OVERLAPPED* lpOverlapped);
BOOL UnlockFileEx(HANDLE hFile, DWORD dwReserved, DWORD nNumberOfBytesToUnlockLow, DWORD nNumberOfBytesToUnlockHigh,
                  OVERLAPPED* lpOverlapped);
// CloseHandle is declared in Handles.h.

// --- Files and directories by name ---

BOOL DeleteFileW(const wchar_t* lpFileName);
// Copies open the source for reading with read and delete sharing, so a source that another
// handle is writing is refused (ERROR_SHARING_VIOLATION). The copy gets the source's attributes
// and last write time. Opening a file that is in use without delete sharing fails with
// ERROR_SHARING_VIOLATION in DeleteFileW and MoveFileExW; replacing a target that is open at all
// fails with ERROR_ACCESS_DENIED.
BOOL CopyFileW(const wchar_t* lpExistingFileName, const wchar_t* lpNewFileName, BOOL bFailIfExists);
BOOL CopyFileExW(const wchar_t* lpExistingFileName, const wchar_t* lpNewFileName, LPPROGRESS_ROUTINE lpProgressRoutine,
                 void* lpData, BOOL* pbCancel, DWORD dwCopyFlags);
BOOL MoveFileExW(const wchar_t* lpExistingFileName, const wchar_t* lpNewFileName, DWORD dwFlags);
DWORD GetFileAttributesW(const wchar_t* lpFileName);
BOOL GetFileAttributesExW(const wchar_t* lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, void* lpFileInformation);
BOOL SetFileAttributesW(const wchar_t* lpFileName, DWORD dwFileAttributes);
BOOL CreateDirectoryW(const wchar_t* lpPathName, SECURITY_ATTRIBUTES* lpSecurityAttributes);
BOOL RemoveDirectoryW(const wchar_t* lpPathName);

// --- Directory searches ---
// Wildcards follow Windows: '*' and '?' ignoring case, "*.*" matches every name, "*." names
// without a dot, '?' matches no character at a dot or the end of the name. A folder other than
// a drive or share root reports "." and ".." first; the other names follow in the order of
// their upper-case forms.

HANDLE FindFirstFileW(const wchar_t* lpFileName, WIN32_FIND_DATAW* lpFindFileData);
HANDLE FindFirstFileExW(const wchar_t* lpFileName, FINDEX_INFO_LEVELS fInfoLevelId, void* lpFindFileData,
                        FINDEX_SEARCH_OPS fSearchOp, void* lpSearchFilter, DWORD dwAdditionalFlags);
BOOL FindNextFileW(HANDLE hFindFile, WIN32_FIND_DATAW* lpFindFileData);
BOOL FindClose(HANDLE hFindFile);

// --- Path texts ---
// Each fills `lpBuffer` and returns the length without the terminating null; when the buffer
// is too small it returns the size needed including the null and leaves the buffer alone.

DWORD GetFullPathNameW(const wchar_t* lpFileName, DWORD nBufferLength, wchar_t* lpBuffer, wchar_t** lpFilePart);
// The path must exist. Without short names every name already is its long name, so the text
// comes back as given.
DWORD GetLongPathNameW(const wchar_t* lpszShortPath, wchar_t* lpszLongPath, DWORD cchBuffer);
DWORD GetTempPathW(DWORD nBufferLength, wchar_t* lpBuffer);
DWORD GetCurrentDirectoryW(DWORD nBufferLength, wchar_t* lpBuffer);
BOOL SetCurrentDirectoryW(const wchar_t* lpPathName);
// The executable's path (null module) or that of a library opened with dlopen, in Windows form
// when it lies below the root. A buffer too small receives the truncated, null-terminated text;
// the call then returns nSize and sets ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(void* hModule, wchar_t* lpFilename, DWORD nSize);

// --- Helpers of this machine (no Windows counterpart) ---

// 100-ns ticks between 1601-01-01 and 1970-01-01.
inline constexpr ULONGLONG kFileTimeUnixEpoch = 116444736000000000ULL;
inline ULONGLONG FileTimeToTicks(const FILETIME& time) {
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}
inline FILETIME TicksToFileTime(ULONGLONG ticks) {
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

// Takes drive `letter` out of service (ERROR_NOT_READY for every path on it, like a drive
// without its medium) or back in. The state is kept under the root.
void SetDriveReady(wchar_t letter, bool ready);

}  // namespace Platform
