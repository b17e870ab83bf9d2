#pragma once
// Process snapshots, with the shape of the Windows calls: the processes of this machine as
// /proc shows them when the snapshot is taken. A process's parent is its parent process id
// (zero for a process whose parent is outside this machine's view); its exe file is the name
// of its program file ("comm" when the program file cannot be read). Only TH32CS_SNAPPROCESS
// is supported.
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

inline constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;

struct PROCESSENTRY32W {
    DWORD dwSize;  // set by the caller to sizeof(PROCESSENTRY32W)
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    wchar_t szExeFile[260];
};

// INVALID_HANDLE_VALUE with ERROR_INVALID_PARAMETER for other flags; the handle is closed with
// CloseHandle.
HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID);
// The first and next process of the snapshot; FALSE with ERROR_NO_MORE_FILES at the end, with
// ERROR_BAD_LENGTH when dwSize is not the entry's size.
BOOL Process32FirstW(HANDLE hSnapshot, PROCESSENTRY32W* lppe);
BOOL Process32NextW(HANDLE hSnapshot, PROCESSENTRY32W* lppe);

}  // namespace Platform
