/*
 * Hands each event to the installed sink, or to the default one if none is set, with one mutex
 * guarding the shared sink.
 */
#include "NativeFramework/KVCore/KVCore/Diagnostics/CoreTraceSink.h"

#include <cstdio>
#include <mutex>

namespace KVCore::Diagnostics {
namespace {

struct SinkState {
    std::mutex mutex;
    CoreTraceSink sink;
};

SinkState& State() {
    static SinkState* state = new SinkState();  // usable by whatever runs at exit
    return *state;
}

void DefaultSink(const CoreTraceEvent& event) {
    if (event.kind != TraceKind::Critical && event.kind != TraceKind::Error) return;
    const std::string text = CString::ToMultiByte(event.source + L": " + event.message);
    std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace

CoreTraceSink SetCoreTraceSink(CoreTraceSink sink) {
    auto& state = State();
    std::lock_guard lock(state.mutex);
    std::swap(state.sink, sink);
    return sink;
}

void TraceCoreEvent(CoreTraceEvent event) {
    CoreTraceSink sink;
    {
        auto& state = State();
        std::lock_guard lock(state.mutex);
        // Copied so that the sink runs after the lock is released. The mutex is not recursive, so
        // a sink that traces or replaces the sink itself would otherwise deadlock.
        sink = state.sink;
    }
    if (sink) {
        sink(event);
    } else {
        DefaultSink(event);
    }
}

}  // namespace KVCore::Diagnostics
