#pragma once
// Waiting on handles, with the shape of the Windows calls: WaitForSingleObject on any handle
// whose object can be waited for (events here, processes in Process.h), and manual- or
// auto-reset events. Waits take real time: what they wait for (another process, another
// thread's I/O) runs in real time too.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// A handle object that WaitForSingleObject can wait for.
class WaitableObject : public HandleObject {
public:
    // Waits until the object is signalled or `milliseconds` have passed (INFINITE: no limit).
    // Returns WAIT_OBJECT_0 or WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
    virtual DWORD Wait(DWORD milliseconds) = 0;
};

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

// Unnamed events only: a name gives ERROR_NOT_SUPPORTED. Security attributes are accepted and
// not kept.
HANDLE CreateEventW(const SECURITY_ATTRIBUTES* lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    const wchar_t* lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

}  // namespace Platform
