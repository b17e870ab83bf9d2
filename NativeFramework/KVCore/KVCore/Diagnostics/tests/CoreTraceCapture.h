/*
 * Records traced events in memory so that a test can assert on them. The constructor saves the
 * switch's level, opens the switch and adds a listener; the tracing threads then append events
 * under the listener's mutex, while Events and Contains work on a copy. The switch may be shared,
 * so other sources bound to it are opened for the same time.
 */
#pragma once
// Captures what the framework traces on "KVN.Core" (or another source) for the scope's lifetime:
// the source lets every kind through to a listener that keeps the events, and is put back
// afterwards.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"

namespace KVCore::Testing {

class CoreTraceCapture {
public:
    struct Event {
        Diagnostics::TraceEventKind kind;
        std::wstring source;
        std::wstring function;
        std::wstring message;
    };

    explicit CoreTraceCapture(Diagnostics::CTraceSource& source = Diagnostics::TraceSources::Core())
        : m_source(source), m_listener(std::make_shared<Listener>()) {
        // Read before the level is changed, otherwise the destructor would restore All.
        m_level = m_source.GetSwitch()->GetLevel();
        m_source.GetSwitch()->SetLevel(Diagnostics::SourceLevels::All);
        m_source.AddListener(m_listener);
    }
    ~CoreTraceCapture() {
        // Detaching comes first and waits for other threads still writing through the list, so
        // their last events are recorded before the level drops back.
        m_source.ClearListeners();
        m_source.GetSwitch()->SetLevel(m_level);
    }
    CoreTraceCapture(const CoreTraceCapture&) = delete;
    CoreTraceCapture& operator=(const CoreTraceCapture&) = delete;

    std::vector<Event> Events() const {
        std::lock_guard lock(m_listener->mutex);
        return m_listener->events;
    }
    bool Contains(Diagnostics::TraceEventKind kind, const std::wstring& text) const {
        for (const Event& event : Events()) {
            if (event.kind == kind && event.message.find(text) != std::wstring::npos) return true;
        }
        return false;
    }

private:
    struct Listener final : Diagnostics::CTraceListener {
        Listener() : CTraceListener(L"capture") {}
        void Close() override {}
        // The source name and the message arrive as views, so they are copied to outlive the call.
        void WriteEvent(const Diagnostics::CTraceEventInfo& event, std::wstring_view sourceName,
                        Diagnostics::TraceEventKind kind, std::int32_t, std::wstring_view message) override {
            std::lock_guard lock(mutex);
            events.push_back(
                Event{kind, std::wstring(sourceName), std::wstring(event.function), std::wstring(message)});
        }
        mutable std::mutex mutex;
        std::vector<Event> events;
    };

    Diagnostics::CTraceSource& m_source;
    std::shared_ptr<Listener> m_listener;
    Diagnostics::SourceLevels m_level{};
};

}  // namespace KVCore::Testing
