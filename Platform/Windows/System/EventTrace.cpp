/*
 * Keeps one process-wide table of registered providers and at most one capture sink, both under a
 * single mutex. Registering hands out a numeric handle; a write uses it to find the provider's
 * GUID, then passes the event to the sink or, without one, to syslog. Delivery happens after the
 * mutex is released, so a sink may itself call back into these functions.
 */
#include "Platform/Windows/System/EventTrace.h"

#include <syslog.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "Platform/Windows/System/WideText.h"
#include "Platform/Windows/System/WinError.h"

namespace Platform {
namespace {

struct Registry {
    std::mutex lock;
    std::map<REGHANDLE, GUID> providers;
    // Starts at 1 and only grows, so 0 is not handed out and an unregistered handle is not soon
    // reused for another provider.
    REGHANDLE next = 1;
    std::shared_ptr<const EventTraceSink> sink;
};

Registry& GetRegistry() {
    static Registry registry;
    return registry;
}

int SyslogPriority(std::uint8_t level) {
    // Levels of event tracing: 1 critical, 2 error, 3 warning, 4 information, 5 verbose;
    // 0 (as string events are written) logs always.
    switch (level) {
        case 1: return LOG_CRIT;
        case 2: return LOG_ERR;
        case 3: return LOG_WARNING;
        case 5: return LOG_DEBUG;
        // Level 4 lands here together with 0 and everything above 5.
        default: return LOG_INFO;
    }
}

std::string GuidText(const GUID& id) {
    // The text takes 38 characters (32 hex digits, 4 hyphens, 2 braces) plus the terminator, so 40
    // bytes suffice.
    char text[40];
    std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", id.Data1, id.Data2,
                  id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6],
                  id.Data4[7]);
    return text;
}

}  // namespace

ULONG EventRegister(const GUID* providerId, PENABLECALLBACK, void*, REGHANDLE* regHandle) {
    if (providerId == nullptr || regHandle == nullptr) return static_cast<ULONG>(ERROR_INVALID_PARAMETER);
    Registry& registry = GetRegistry();
    std::lock_guard guard(registry.lock);
    const REGHANDLE handle = registry.next++;
    registry.providers[handle] = *providerId;
    *regHandle = handle;
    return static_cast<ULONG>(ERROR_SUCCESS);
}

ULONG EventUnregister(REGHANDLE regHandle) {
    Registry& registry = GetRegistry();
    std::lock_guard guard(registry.lock);
    return registry.providers.erase(regHandle) == 1 ? static_cast<ULONG>(ERROR_SUCCESS) : static_cast<ULONG>(ERROR_INVALID_HANDLE);
}

ULONG EventWriteString(REGHANDLE regHandle, std::uint8_t level, std::uint64_t keyword, const wchar_t* text) {
    Registry& registry = GetRegistry();
    GUID provider;
    // This copy keeps the sink alive through the call below even if another thread replaces it
    // meanwhile.
    std::shared_ptr<const EventTraceSink> sink;
    {
        std::lock_guard guard(registry.lock);
        const auto found = registry.providers.find(regHandle);
        if (found == registry.providers.end()) return static_cast<ULONG>(ERROR_INVALID_HANDLE);
        provider = found->second;
        sink = registry.sink;
    }
    const std::wstring message = text != nullptr ? std::wstring(text) : std::wstring();
    if (sink) {
        (*sink)(EventTraceRecord{provider, level, keyword, message});
    } else {
        ::syslog(LOG_USER | SyslogPriority(level), "%s %s", GuidText(provider).c_str(), ToUtf8(message).c_str());
    }
    return static_cast<ULONG>(ERROR_SUCCESS);
}

EventTraceSink SetEventTraceSink(EventTraceSink sink) {
    Registry& registry = GetRegistry();
    std::lock_guard guard(registry.lock);
    // A writer that copied the old sink before this swap may still be calling it after this
    // function returns, so whatever the sink captures must outlive such writes.
    std::shared_ptr<const EventTraceSink> previous = std::move(registry.sink);
    registry.sink = sink ? std::make_shared<const EventTraceSink>(std::move(sink)) : nullptr;
    return previous ? *previous : EventTraceSink();
}

}  // namespace Platform
