#pragma once
// Named, process-wide trace sources. A source lets an event through when its kind is in the
// level of the source's switch and hands it to the source's listeners in list order. Switch
// and listeners are bound lazily, on the first use of the source, from the "system.diagnostics"
// section; a source without an element of its own takes its nearest ancestor's ("KVN.Core" for
// "KVN.Core.Security"), and while an ancestor is bound the two share one binding. Without
// configuration a source is silent until code sets its level and adds a listener.
//
// Any thread may trace while another replaces a source's listener list: tracing works on a
// snapshot of the list, and emptying or replacing the list returns only once no other thread
// holds the snapshot it removed, so a removed file listener nobody else holds is closed by
// then. A copy of the list taken with GetListeners keeps its listeners open, but makes no
// change wait.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Diagnostics/StackTrace.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceEvent.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceListener.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"

namespace KVCore::Diagnostics {

class CSourceSwitch {
public:
    CSourceSwitch(std::wstring name, SourceLevels level) : m_name(std::move(name)), m_level(level) {}

    const std::wstring& GetName() const { return m_name; }
    SourceLevels GetLevel() const { return m_level.load(std::memory_order_relaxed); }
    // Takes effect for every source sharing the switch.
    void SetLevel(SourceLevels level) { m_level.store(level, std::memory_order_relaxed); }
    bool ShouldTrace(TraceEventKind kind) const { return Passes(GetLevel(), kind); }

private:
    std::wstring m_name;
    std::atomic<SourceLevels> m_level;
};

using TraceListenerList = std::vector<std::shared_ptr<CTraceListener>>;

// The binding of one or more sources: a switch and a listener list.
class CTraceSourceImpl {
public:
    // Binds from the "system.diagnostics" section: the element of the name or of its nearest
    // ancestor gives the switch (shared by name, or its own from switchValue) and the
    // listeners; without one the switch is Off and the list empty.
    explicit CTraceSourceImpl(std::wstring name);
    CTraceSourceImpl(std::wstring name, std::shared_ptr<CSourceSwitch> sourceSwitch, TraceListenerList listeners);
    ~CTraceSourceImpl();
    CTraceSourceImpl(const CTraceSourceImpl&) = delete;
    CTraceSourceImpl& operator=(const CTraceSourceImpl&) = delete;

    const std::wstring& GetName() const { return m_name; }
    const std::shared_ptr<CSourceSwitch>& GetSwitch() const { return m_switch; }
    // A copy of the list as it is now; later changes do not touch it. Holding it keeps its
    // listeners alive but makes no change wait.
    std::shared_ptr<const TraceListenerList> GetListeners() const {
        return std::make_shared<const TraceListenerList>(*Load());
    }
    // The published list itself, for writing through: a change that removes it waits until
    // every thread has let go of it, so hold it only while tracing.
    std::shared_ptr<const TraceListenerList> Snapshot() const { return Load(); }

    void AddListener(std::shared_ptr<CTraceListener> listener);
    // Installs a new list. Returns once no other thread holds the old one (a thread that calls
    // this from inside a listener does not wait, it holds a snapshot itself).
    void ReplaceListeners(TraceListenerList listeners);
    void ClearListeners() { ReplaceListeners({}); }

private:
    // Installs the list (under m_changeLock, or in a constructor); returns the one it replaces.
    std::shared_ptr<const TraceListenerList> Publish(TraceListenerList listeners);
    std::shared_ptr<const TraceListenerList> Load() const {
        std::shared_lock guard(m_listenersLock);
        return m_listeners;
    }

    std::wstring m_name;
    std::shared_ptr<CSourceSwitch> m_switch;
    // Every traced line takes the list: a reader lock lets tracing threads take it side by side
    // (an atomic shared pointer admits one reader at a time, and eight threads queue on it).
    mutable std::shared_mutex m_listenersLock;
    std::shared_ptr<const TraceListenerList> m_listeners;
    std::mutex m_changeLock;  // orders changes; tracing never takes it
};

class CTraceSource {
public:
    explicit CTraceSource(CTextRef name);
    CTraceSource(const CTraceSource&) = delete;
    CTraceSource& operator=(const CTraceSource&) = delete;

    // Binds the source once. A failure leaves it unbound and reaches the caller; the next
    // operation tries again.
    void EnsureInitialized();
    const std::shared_ptr<CSourceSwitch>& GetSwitch();
    // Whether an event of the kind would pass, so that a call site formats only when it does.
    bool ShouldTrace(TraceEventKind kind) { return GetSwitch()->ShouldTrace(kind); }

    // Formats the message as CString::Format does, then writes it.
    template <class... Args>
    void TraceEvent(const wchar_t* function, const wchar_t* file, std::int32_t line, TraceEventKind kind,
                    const wchar_t* format, const Args&... args) {
        TraceMessage(function, file, line, kind, CString::Format(format, args...));
    }
    template <class Arg>
    void TraceEventOneArgument(const wchar_t* function, const wchar_t* file, std::int32_t line, TraceEventKind kind,
                               const wchar_t* format, const Arg& arg) {
        TraceEvent(function, file, line, kind, format, arg);
    }
    // Writes a formatted message to every listener, in list order, when the kind passes the
    // switch. A listener that raises stops the loop and its exception reaches the caller.
    void TraceMessage(const wchar_t* function, const wchar_t* file, std::int32_t line, TraceEventKind kind,
                      std::wstring_view message);

    void AddListener(std::shared_ptr<CTraceListener> listener);
    void ReplaceListeners(TraceListenerList listeners);
    void ClearListeners();

    const std::wstring& GetName() const { return m_name; }
    // The binding (shared with the sources that share it).
    std::shared_ptr<CTraceSourceImpl> GetImpl();

private:
    std::atomic<bool> m_bound{false};
    std::mutex m_lock;
    std::wstring m_name;
    std::shared_ptr<CTraceSourceImpl> m_impl;
};

class CTraceSourceManager {
public:
    // The live binding of the name or of its nearest bound ancestor, else a new one. A null
    // name raises CArgumentNullException ("sourceName"), an empty one CArgumentException
    // ("sourceName", "Cannot be empty").
    static std::shared_ptr<CTraceSourceImpl> GetTraceSource(CTextRef sourceName);
};

class CSourceSwitchManager {
public:
    // The live switch of the name, else one built from the configuration. A null name raises
    // CArgumentNullException ("switchName").
    static std::shared_ptr<CSourceSwitch> GetSourceSwitch(CTextRef switchName);
    // A new switch from the "switches" collection; a name it lacks raises
    // CConfigurationException "Source switch '%s' cannot be found in switches collection".
    static std::shared_ptr<CSourceSwitch> CreateSourceSwitch(CTextRef switchName);
};

// Writes "Entering %s." (kind Start) when made and "Leaving %s." (kind Stop) when destroyed;
// leaving by an exception writes "Leaving '%s' with %d uncaught exception(s)." instead, also
// when the normal leaving event is suppressed. The destructor never throws: a leaving event
// that cannot be written is dropped.
class CFunctionScopeTracer {
public:
    CFunctionScopeTracer(CTraceSource& source, const wchar_t* function, const wchar_t* file, std::int32_t line,
                         bool suppressLeave = false);
    ~CFunctionScopeTracer();
    CFunctionScopeTracer(const CFunctionScopeTracer&) = delete;
    CFunctionScopeTracer& operator=(const CFunctionScopeTracer&) = delete;

    // Text appended to the exceptional leaving event.
    void SetContext(std::wstring context) { m_context = std::move(context); }

private:
    CTraceSource& m_source;
    const wchar_t* m_function;
    const wchar_t* m_file;
    std::int32_t m_line;
    bool m_suppressLeave;
    std::wstring m_context;
};

// The program's sources.
namespace TraceSources {
CTraceSource& Deploy();          // "KVN.Deploy"
CTraceSource& Core();            // "KVN.Core"
CTraceSource& Registry();        // "KVN.Registry"
CTraceSource& CoreSecurity();    // "KVN.Core.Security"
CTraceSource& Net();             // "KVN.Net"
CTraceSource& DeploymentTool();  // "KVN.DeploymentTool"
CTraceSource& Scheduler();       // "KVN.Scheduler"
}  // namespace TraceSources

}  // namespace KVCore::Diagnostics

// The qualified name of the enclosing function, worked out once per call site.
#define KV_TRACE_FUNCTION_NAME_(variable)                                                             \
    static const std::wstring variable = ::KVCore::Diagnostics::QualifiedFunctionName(__PRETTY_FUNCTION__)

// Traces a printf-style message of a kind through a source, formatting it only when the kind
// passes the source's switch:
//     KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose, L"Loading '%s'.", path);
#define KV_TRACE(source, kind, ...)                                                                    \
    do {                                                                                               \
        ::KVCore::Diagnostics::CTraceSource& kvTraceSource_ = (source);                                \
        if (kvTraceSource_.ShouldTrace(kind)) {                                                        \
            KV_TRACE_FUNCTION_NAME_(kvTraceFunction_);                                                 \
            kvTraceSource_.TraceEvent(kvTraceFunction_.c_str(), KV_WIDEN(__FILE__), __LINE__, (kind),   \
                                      __VA_ARGS__);                                                    \
        }                                                                                              \
    } while (false)

// KV_TRACE for helpers that must answer whatever becomes of the line: a source that cannot be
// set up (a broken ".config") or a listener that fails loses the line, never the helper's result.
#define KV_TRACE_NOTHROW(source, kind, ...)     \
    do {                                        \
        try {                                   \
            KV_TRACE((source), (kind), __VA_ARGS__); \
        } catch (...) {                         \
        }                                       \
    } while (false)

// Traces entering and leaving the enclosing scope.
#define KV_TRACE_SCOPE(source)                  \
    KV_TRACE_FUNCTION_NAME_(kvScopeFunction_); \
    ::KVCore::Diagnostics::CFunctionScopeTracer kvScopeTracer_((source), kvScopeFunction_.c_str(), KV_WIDEN(__FILE__), __LINE__)
