/*
 * Captures where, when and on which thread an event was raised, and renders it as one log line.
 * The constructor runs on the tracing thread and fixes the thread id and UTC time there, so
 * listeners that format the same event print the same values. Format adds the kind's letter and
 * the message; the formatter has no state of its own to guard between threads.
 */
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceEvent.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/WinTypes.h"

namespace KVCore::Diagnostics {

wchar_t GetEventKindLetter(TraceEventKind kind) {
    switch (kind) {
        case TraceEventKind::Critical: return L'C';
        case TraceEventKind::Error: return L'E';
        case TraceEventKind::Warning: return L'W';
        case TraceEventKind::Information: return L'I';
        case TraceEventKind::Verbose: return L'V';
        case TraceEventKind::Start:
        case TraceEventKind::Stop:
        case TraceEventKind::Suspend: return L'S';
        case TraceEventKind::Resume: return L'R';
        case TraceEventKind::Transfer: return L'T';
    }
    // Reached by a value that is no single enumerator, such as 3 (Critical and Error combined).
    return L'U';
}

std::uint32_t GetCurrentThreadId() {
    // The system call runs once per thread; later calls return the cached id.
    thread_local const auto id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    return id;
}

CTraceEventInfo::CTraceEventInfo(const wchar_t* function_, const wchar_t* sourceFile_, std::int32_t line_)
    : function(function_ != nullptr ? std::wstring_view(function_) : std::wstring_view()),
      sourceFile(sourceFile_ != nullptr ? std::wstring_view(sourceFile_) : std::wstring_view()),
      line(line_),
      threadId(GetCurrentThreadId()),
      time(CDateTime::UtcNow()) {}

std::wstring CTraceFormatter::Format(const CTraceEventInfo& event, std::wstring_view /*sourceName*/,
                                     TraceEventKind kind, std::int32_t /*id*/, std::wstring_view message) const {
    // Whichever separator comes last wins: "src/net\a.cpp" gives "a.cpp", and a path ending in a
    // separator gives an empty name.
    const std::size_t separator = event.sourceFile.find_last_of(L"\\/:");
    const std::wstring_view fileName =
        separator == std::wstring_view::npos ? event.sourceFile : event.sourceFile.substr(separator + 1);
    // An empty view may have no characters at all behind it, which the formatter would print
    // as "(null)".
    static constexpr std::wstring_view kEmpty = L"";
    // Thread id 0x2f prints as "002f", while 0x1a2b3 keeps its five digits.
    return CString::Format(L"%s %04lx %c %s:%d %s", event.time.ToString(L"o", KVWin32::LOCALE_INVARIANT),
                           event.threadId, GetEventKindLetter(kind), fileName.empty() ? kEmpty : fileName, event.line,
                           message.empty() ? kEmpty : message);
}

}  // namespace KVCore::Diagnostics
