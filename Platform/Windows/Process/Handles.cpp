#include "Platform/Windows/Process/Handles.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "Platform/Windows/System/LastError.h"

namespace Platform {
namespace {

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<HandleObject>> objects;
    // Handle values grow by 4 like Windows' and are never reused, so a closed handle used again
    // fails instead of reaching another object.
    std::uintptr_t next = 0x104;
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable();  // outlives objects closed during exit
    return *table;
}

}  // namespace

void SetInvalidHandleError() { SetLastError(ERROR_INVALID_HANDLE); }

HANDLE RegisterHandle(std::shared_ptr<HandleObject> object) {
    auto& table = Table();
    std::lock_guard lock(table.mutex);
    std::uintptr_t value = table.next;
    table.next += 4;
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE handle) {
    auto& table = Table();
    std::lock_guard lock(table.mutex);
    auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == table.objects.end() ? nullptr : it->second;
}

std::shared_ptr<HandleObject> UnregisterHandle(HANDLE handle) {
    auto& table = Table();
    std::lock_guard lock(table.mutex);
    auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == table.objects.end()) return nullptr;
    auto object = std::move(it->second);
    table.objects.erase(it);
    return object;
}

BOOL CloseHandle(HANDLE handle) {
    std::shared_ptr<HandleObject> object;
    {
        auto& table = Table();
        std::lock_guard lock(table.mutex);
        auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == table.objects.end() || !it->second->ClosedByCloseHandle()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        object = std::move(it->second);
        table.objects.erase(it);
    }
    // The object is released outside the table's lock: closing a file may unlink it or wait
    // for the file system.
    object.reset();
    return 1;
}

}  // namespace Platform
