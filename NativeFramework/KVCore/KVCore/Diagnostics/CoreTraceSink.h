#pragma once
// Where the framework's own components trace their events (on the trace sources "KVN.Core"
// and the like) until the trace sources bind them to the program's listeners: one process-wide
// sink. Without a sink installed, Critical and Error events go to standard error and the others
// are dropped; tests install a sink that captures the events.
#include <cstdint>
#include <functional>
#include <string>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"

namespace KVCore::Diagnostics {

namespace TraceKind {
inline constexpr std::uint32_t Critical = 1;
inline constexpr std::uint32_t Error = 2;
inline constexpr std::uint32_t Warning = 4;
inline constexpr std::uint32_t Information = 8;
inline constexpr std::uint32_t Verbose = 16;
}  // namespace TraceKind

struct CoreTraceEvent {
    std::wstring source;  // "KVN.Core"
    std::uint32_t kind = 0;
    std::wstring function;
    std::wstring file;
    std::int32_t line = 0;
    std::wstring message;
};

using CoreTraceSink = std::function<void(const CoreTraceEvent&)>;

// Installs `sink` (an empty one restores the default) and returns the one it replaces.
CoreTraceSink SetCoreTraceSink(CoreTraceSink sink);
void TraceCoreEvent(CoreTraceEvent event);

}  // namespace KVCore::Diagnostics

// Traces one event with printf-style text on a named source.
#define KV_TRACE_EVENT(source, kind, ...)                                                                  \
    ::KVCore::Diagnostics::TraceCoreEvent(::KVCore::Diagnostics::CoreTraceEvent{                          \
        source, kind, KV_FUNCTION_NAME(), KV_WIDEN(__FILE__), __LINE__, ::KVCore::CString::Format(__VA_ARGS__)})
