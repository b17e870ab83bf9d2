#pragma once
// The vocabulary of the orchestrator's tracing: event kinds with the letters a log line shows,
// the level masks a source switch holds, the record of one event and the formatter that turns
// an event into one line.
#include <cstdint>
#include <string>
#include <string_view>

#include "NativeFramework/KVCore/KVCore/DateTime.h"

namespace KVCore::Diagnostics {

// One kind per event.
enum class TraceEventKind : std::uint32_t {
    Critical = 1,
    Error = 2,
    Warning = 4,
    Information = 8,
    Verbose = 16,
    Start = 256,
    Stop = 512,
    Suspend = 1024,
    Resume = 2048,
    Transfer = 4096,
};

// The kinds a switch lets through; an event passes when its kind and the level share a bit.
enum class SourceLevels : std::uint32_t {
    Off = 0,
    Critical = 0x1,
    Error = 0x3,
    Warning = 0x7,
    Information = 0xF,
    Verbose = 0x1F,
    ActivityTracing = 0xFF00,
    All = 0xFFFFFFFF,
};

constexpr SourceLevels operator|(SourceLevels a, SourceLevels b) {
    return static_cast<SourceLevels>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

constexpr bool Passes(SourceLevels level, TraceEventKind kind) {
    return (static_cast<std::uint32_t>(level) & static_cast<std::uint32_t>(kind)) != 0;
}

// The letter of a kind: C, E, W, I, V, S (256, 512, 1024), R (2048), T (4096), else U.
wchar_t GetEventKindLetter(TraceEventKind kind);

// The Win32 id of the calling thread.
std::uint32_t GetCurrentThreadId();

// What a source hands its listeners for one event; built on the stack for the call, so the
// texts are views of the caller's.
struct CTraceEventInfo {
    // Takes the calling thread's id and the current UTC time. A null function or file counts
    // as empty.
    CTraceEventInfo(const wchar_t* function, const wchar_t* sourceFile, std::int32_t line);

    std::wstring_view function;
    std::wstring_view sourceFile;
    std::int32_t line;
    std::uint32_t threadId;
    CDateTime time;
};

class CTraceFormatter {
public:
    // "<time> <thread> <letter> <file>:<line> <message>": the time in the round-trip form, the
    // thread id in at least four lower-case hexadecimal digits, the file name without its
    // folders. Source name and id are not printed. No line terminator.
    std::wstring Format(const CTraceEventInfo& event, std::wstring_view sourceName, TraceEventKind kind,
                        std::int32_t id, std::wstring_view message) const;
};

}  // namespace KVCore::Diagnostics
