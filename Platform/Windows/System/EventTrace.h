#pragma once
// Event Tracing for Windows providers, as far as the orchestrator's event-provider trace
// listener uses them: register a provider by its GUID, write string events, unregister.
// Events go to syslog (facility user, the provider's GUID before the text); a test installs a
// capture sink instead and sees every event with its provider, level and keyword.
#include <cstdint>
#include <functional>
#include <string>

#include "Platform/Windows/System/ComBase.h"
#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

using REGHANDLE = std::uint64_t;
using PENABLECALLBACK = void (*)(const GUID* sourceId, ULONG isEnabled, std::uint8_t level,
                                 std::uint64_t matchAnyKeyword, std::uint64_t matchAllKeyword,
                                 void* filterData, void* callbackContext);

// ERROR_SUCCESS and a non-zero handle, or ERROR_INVALID_PARAMETER for a null id or handle.
ULONG EventRegister(const GUID* providerId, PENABLECALLBACK enableCallback, void* callbackContext,
                    REGHANDLE* regHandle);
// ERROR_INVALID_HANDLE for a handle that is not registered.
ULONG EventUnregister(REGHANDLE regHandle);
ULONG EventWriteString(REGHANDLE regHandle, std::uint8_t level, std::uint64_t keyword, const wchar_t* text);

struct EventTraceRecord {
    GUID providerId;
    std::uint8_t level;
    std::uint64_t keyword;
    std::wstring text;
};
using EventTraceSink = std::function<void(const EventTraceRecord&)>;

// Replaces the destination of every event (an empty sink restores syslog) and returns the
// previous sink. The sink is called on the writing thread, outside any lock of this layer.
EventTraceSink SetEventTraceSink(EventTraceSink sink);

}  // namespace Platform
