/*
 * Routes a trace call from a named source through a switch to a list of listeners. A CTraceSource
 * starts with just its name and binds on first use to a shared CTraceSourceImpl, which takes its
 * switch and listeners from the configuration entry of its name or of the nearest dotted parent. A
 * call that passes the switch writes through a snapshot of an immutable list, so a change
 * publishes a new list instead of altering one in use. The registries hold weak references, so
 * they keep neither bindings nor switches alive.
 */
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"

#include <exception>
#include <map>
#include <thread>

#include "NativeFramework/KVCore/KVCore/Configuration/ConfigurationException.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/Configuration/DiagnosticsSections.h"
#include "NativeFramework/KVCore/KVCore/Resources.h"

namespace KVCore::Diagnostics {
namespace {

// How many listener lists the calling thread is writing through; a thread changing a list from
// inside a listener must not wait for its own snapshot to be let go.
thread_local int t_tracingDepth = 0;

// Counts in the destructor too, so the depth is restored even when a listener throws.
class TracingScope {
public:
    TracingScope() { ++t_tracingDepth; }
    ~TracingScope() { --t_tracingDepth; }
    TracingScope(const TracingScope&) = delete;
    TracingScope& operator=(const TracingScope&) = delete;
};

// The name without its last ".part"; false when no "." is left.
bool CutAtLastDot(std::wstring& name) {
    // "KVN.Core.Security" becomes "KVN.Core", then "KVN", then the result is false and the name
    // stays "KVN".
    const std::size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos) return false;
    name.resize(dot);
    return true;
}

// An expired entry keeps its key, so a lookup must tell "never registered" from "registered but no
// longer alive" by locking the pointer.
template <class Value>
struct WeakRegistry {
    std::mutex lock;
    std::map<std::wstring, std::weak_ptr<Value>> entries;
};

WeakRegistry<CTraceSourceImpl>& Sources() {
    static WeakRegistry<CTraceSourceImpl> registry;
    return registry;
}

WeakRegistry<CSourceSwitch>& Switches() {
    static WeakRegistry<CSourceSwitch> registry;
    return registry;
}

}  // namespace

// Bindings.

CTraceSourceImpl::CTraceSourceImpl(std::wstring name) : m_name(std::move(name)) {
    const auto& section = Configuration::GetSystemDiagnosticsSection();
    std::shared_ptr<Configuration::CTraceSourceElement> element;
    std::wstring lookup = m_name;
    // The full name is tried first, so the most specific entry wins and entries are not merged: a
    // source with its own element takes nothing from its parent's.
    do {
        element = section.GetSources().Find(lookup);
    } while (!element && CutAtLastDot(lookup));

    TraceListenerList listeners;
    if (!element) {
        // Without an entry the source is silent: the switch is off and the list is empty, but not
        // null, so tracing needs no special case.
        m_switch = std::make_shared<CSourceSwitch>(m_name, SourceLevels::Off);
    } else {
        // A switch given by value belongs to this binding alone; a named one is shared with the
        // other sources that name it.
        m_switch = element->GetSwitchName().empty()
                       ? std::make_shared<CSourceSwitch>(std::wstring(), element->GetSwitchValue())
                       : CSourceSwitchManager::GetSourceSwitch(element->GetSwitchName());
        for (const auto& [key, entry] : element->GetListeners().GetElements()) {
            listeners.push_back(CTraceListenerManager::GetTraceListener(ListenerName{key}));
        }
    }
    Publish(std::move(listeners));
}

CTraceSourceImpl::CTraceSourceImpl(std::wstring name, std::shared_ptr<CSourceSwitch> sourceSwitch,
                                   TraceListenerList listeners)
    : m_name(std::move(name)), m_switch(std::move(sourceSwitch)) {
    Publish(std::move(listeners));
}

// Installs the new list and returns the one it replaced. The old list leaves the function with the
// caller, so its listeners are not destroyed while m_listenersLock is held, where closing a file
// would hold up threads taking a snapshot.
std::shared_ptr<const TraceListenerList> CTraceSourceImpl::Publish(TraceListenerList listeners) {
    std::shared_ptr<const TraceListenerList> list = std::make_shared<const TraceListenerList>(std::move(listeners));
    std::lock_guard guard(m_listenersLock);
    m_listeners.swap(list);
    return list;
}

CTraceSourceImpl::~CTraceSourceImpl() = default;

void CTraceSourceImpl::AddListener(std::shared_ptr<CTraceListener> listener) {
    // Covers the copy, the addition and the exchange together. Without it two threads could extend
    // the same old list, and the later exchange would lose the other's listener.
    std::lock_guard guard(m_changeLock);
    TraceListenerList extended = *Load();
    extended.push_back(std::move(listener));
    Publish(std::move(extended));
}

void CTraceSourceImpl::ReplaceListeners(TraceListenerList listeners) {
    std::shared_ptr<const TraceListenerList> previous;
    {
        // Released before the wait below. A thread still writing through the old list may call
        // AddListener from a listener and need this lock; waiting for that thread while holding it
        // would never end.
        std::lock_guard guard(m_changeLock);
        previous = Publish(std::move(listeners));
    }
    // Threads that took the old list before the exchange may still write through it. Once the
    // last of them lets go, dropping it releases the listeners nobody else holds (a file
    // listener closes its file), so the caller may move or reopen their files. Only tracing
    // holds the published list; copies handed out by GetListeners are lists of their own.
    if (t_tracingDepth == 0) {
        while (previous.use_count() > 1) std::this_thread::yield();
        // Pairs with the other holders' release of their reference: what they did through the
        // listeners happens before the listeners are destroyed here.
        std::atomic_thread_fence(std::memory_order_acquire);
    }
}

// Sources.

CTraceSource::CTraceSource(CTextRef name) : m_name(name.String()) {}

void CTraceSource::EnsureInitialized() {
    // The acquire pairs with the release store below: a thread that sees true also sees m_impl,
    // and may read it without the lock.
    if (m_bound.load(std::memory_order_acquire)) return;
    std::lock_guard guard(m_lock);
    // Another thread may have bound the source while this one waited. The lock already orders the
    // two, so relaxed is enough.
    if (m_bound.load(std::memory_order_relaxed)) return;
    m_impl = CTraceSourceManager::GetTraceSource(m_name);
    // Set last: if the lookup throws, for example on a missing switch, the source stays unbound
    // and the next call tries again.
    m_bound.store(true, std::memory_order_release);
}

const std::shared_ptr<CSourceSwitch>& CTraceSource::GetSwitch() {
    EnsureInitialized();
    return m_impl->GetSwitch();
}

std::shared_ptr<CTraceSourceImpl> CTraceSource::GetImpl() {
    EnsureInitialized();
    return m_impl;
}

void CTraceSource::TraceMessage(const wchar_t* function, const wchar_t* file, std::int32_t line, TraceEventKind kind,
                                std::wstring_view message) {
    EnsureInitialized();
    // Checked before the event is built, so a filtered message costs no clock reading and no
    // snapshot.
    if (!m_impl->GetSwitch()->ShouldTrace(kind)) return;
    const CTraceEventInfo event(function, file, line);
    // Keeps the list and its listeners alive for the whole loop, even if another thread replaces
    // them meanwhile.
    const std::shared_ptr<const TraceListenerList> snapshot = m_impl->Snapshot();
    const TracingScope scope;
    for (const std::shared_ptr<CTraceListener>& listener : *snapshot) {
        // Listeners get this source's own name, which may be longer than that of the binding it
        // shares. An exception from one listener skips the rest and reaches the caller.
        listener->TraceEvent(event, m_name, kind, 0, message);
    }
}

void CTraceSource::AddListener(std::shared_ptr<CTraceListener> listener) {
    EnsureInitialized();
    m_impl->AddListener(std::move(listener));
}

void CTraceSource::ReplaceListeners(TraceListenerList listeners) {
    EnsureInitialized();
    m_impl->ReplaceListeners(std::move(listeners));
}

void CTraceSource::ClearListeners() {
    EnsureInitialized();
    m_impl->ClearListeners();
}

// Registries.

std::shared_ptr<CTraceSourceImpl> CTraceSourceManager::GetTraceSource(CTextRef sourceName) {
    if (sourceName.IsNull()) KV_THROW(CArgumentNullException, L"sourceName", nullptr);
    if (sourceName.IsEmpty()) {
        KV_THROW(CArgumentException, L"sourceName", CResources::GetString(ResourceId::CannotBeEmpty));
    }
    const std::wstring name = sourceName.String();
    auto& registry = Sources();
    std::lock_guard guard(registry.lock);

    // Finds the nearest registered name: with "KVN.Core" registered and "KVN.Core.Security" not, a
    // request for the latter shares the former's binding. The outcome therefore depends on which
    // names were asked for earlier.
    std::wstring lookup = name;
    auto found = registry.entries.find(lookup);
    while (found == registry.entries.end() && CutAtLastDot(lookup)) found = registry.entries.find(lookup);

    if (found == registry.entries.end()) {
        // Runs under the registry lock and takes the switch and listener registries' locks in
        // turn. Nothing reached from here may ask for a trace source, as the mutex is not
        // recursive. The entry is added afterwards, so a failed construction registers nothing.
        auto impl = std::make_shared<CTraceSourceImpl>(name);
        registry.entries[impl->GetName()] = impl;
        return impl;
    }
    if (auto live = found->second.lock()) return live;
    // Rebuilt under the registered name, which may be a parent of the requested one, so that key
    // and binding keep agreeing.
    auto impl = std::make_shared<CTraceSourceImpl>(found->first);
    found->second = impl;
    return impl;
}

std::shared_ptr<CSourceSwitch> CSourceSwitchManager::GetSourceSwitch(CTextRef switchName) {
    if (switchName.IsNull()) KV_THROW(CArgumentNullException, L"switchName", nullptr);
    const std::wstring name = switchName.String();
    auto& registry = Switches();
    std::lock_guard guard(registry.lock);
    // Indexing adds an empty entry for a new name. If creation then throws, that entry remains,
    // but it locks to null and the next call creates the switch again.
    if (auto live = registry.entries[name].lock()) return live;
    auto created = CreateSourceSwitch(name);
    registry.entries[name] = created;
    return created;
}

// Builds a new switch on each call without registering it; sharing comes from GetSourceSwitch.
std::shared_ptr<CSourceSwitch> CSourceSwitchManager::CreateSourceSwitch(CTextRef switchName) {
    if (switchName.IsNull()) KV_THROW(CArgumentNullException, L"switchName", nullptr);
    const std::wstring name = switchName.String();
    const auto element = Configuration::GetSystemDiagnosticsSection().GetSwitches().Find(name);
    if (!element) {
        KV_THROW(KVCore::Configuration::CConfigurationException,
                 CString::Format(CResources::GetString(ResourceId::SourceSwitchNotFound).c_str(), name));
    }
    return std::make_shared<CSourceSwitch>(name, element->GetValue());
}

// The function-scope tracer.

CFunctionScopeTracer::CFunctionScopeTracer(CTraceSource& source, const wchar_t* function, const wchar_t* file,
                                           std::int32_t line, bool suppressLeave)
    : m_source(source), m_function(function != nullptr ? function : L""), m_file(file), m_line(line),
      m_suppressLeave(suppressLeave) {
    // Written even when suppressLeave is set, which affects the leaving event only.
    m_source.TraceEvent(m_function, m_file, m_line, TraceEventKind::Start, L"Entering %s.", m_function);
}

CFunctionScopeTracer::~CFunctionScopeTracer() {
    try {
        const int inFlight = std::uncaught_exceptions();
        // Exceptions take precedence over m_suppressLeave: with it set, a normal exit writes
        // nothing, while one exception in flight still gives "Leaving 'f' with 1 uncaught
        // exception(s)."
        if (inFlight > 0) {
            if (!m_context.empty()) {
                m_source.TraceEvent(m_function, m_file, m_line, TraceEventKind::Stop,
                                    L"Leaving '%s' with %d uncaught exception(s): %s.", m_function, inFlight, m_context);
            } else {
                m_source.TraceEvent(m_function, m_file, m_line, TraceEventKind::Stop,
                                    L"Leaving '%s' with %d uncaught exception(s).", m_function, inFlight);
            }
        } else if (!m_suppressLeave) {
            m_source.TraceEvent(m_function, m_file, m_line, TraceEventKind::Stop, L"Leaving %s.", m_function);
        }
    } catch (...) {
        // A destructor must not throw; the leaving event is dropped.
    }
}

// The program's sources.

namespace TraceSources {

// The function-local static is built on the first call, once even with several threads, so a
// source can be used during the initialization of other static objects.
#define KV_DEFINE_TRACE_SOURCE(Function, Name) \
    CTraceSource& Function() {                  \
        static CTraceSource source(Name);       \
        return source;                          \
    }

// Parents follow the dots, not the spelling: "KVN.DeploymentTool" falls back to "KVN", not to
// "KVN.Deploy".
KV_DEFINE_TRACE_SOURCE(Deploy, L"KVN.Deploy")
KV_DEFINE_TRACE_SOURCE(Core, L"KVN.Core")
KV_DEFINE_TRACE_SOURCE(Registry, L"KVN.Registry")
KV_DEFINE_TRACE_SOURCE(CoreSecurity, L"KVN.Core.Security")
KV_DEFINE_TRACE_SOURCE(Net, L"KVN.Net")
KV_DEFINE_TRACE_SOURCE(DeploymentTool, L"KVN.DeploymentTool")
KV_DEFINE_TRACE_SOURCE(Scheduler, L"KVN.Scheduler")

#undef KV_DEFINE_TRACE_SOURCE

}  // namespace TraceSources

}  // namespace KVCore::Diagnostics
