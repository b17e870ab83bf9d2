#pragma once
// The process's handle table. Every facility that hands out a HANDLE (files, find searches,
// and whatever else keeps the Windows handle shape) registers its object here, so that
// CloseHandle works on all of them and a stale or foreign value fails as on Windows.
#include <memory>

#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

// What a handle refers to. The object lives as long as its handle or a call still using it.
class HandleObject {
public:
    virtual ~HandleObject() = default;
    // False for objects that have a close call of their own (a find search is closed by
    // FindClose), which CloseHandle then refuses with ERROR_INVALID_HANDLE.
    virtual bool ClosedByCloseHandle() const { return true; }
};

// Registers `object` and returns its new handle value: never null, never INVALID_HANDLE_VALUE,
// never a value handed out before in this process.
HANDLE RegisterHandle(std::shared_ptr<HandleObject> object);

// The object behind `handle`, or null for an unknown or closed handle.
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle);

// The object behind `handle` when it has type T; null (and ERROR_INVALID_HANDLE as the last
// error) otherwise.
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle);

// Removes `handle` from the table and returns its object, or null for an unknown handle.
std::shared_ptr<HandleObject> UnregisterHandle(HANDLE handle);

// Closes a handle of any facility. Unknown handles give ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE handle);

// --- implementation ---
void SetInvalidHandleError();

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    auto object = std::dynamic_pointer_cast<T>(LookupHandle(handle));
    if (!object) SetInvalidHandleError();
    return object;
}

}  // namespace Platform
