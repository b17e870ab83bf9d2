/*
 * Reads the trace and log settings from the application's configuration and keeps one program-wide
 * copy of each of two sections. The getters go through Load, which fills a section on first use
 * and afterwards hands out the same object until ResetDiagnosticsSections empties it. The element
 * classes register their properties through GetProperties, and text values pass through
 * ParseSourceLevels for level masks and ReplaceBarTokens for the log directory. A lock and a flag
 * per section guard the loading, while the expanded log directory has a lock of its own inside its
 * section.
 */
#include "NativeFramework/KVCore/KVCore/Diagnostics/Configuration/DiagnosticsSections.h"

#include <atomic>

#include "NativeFramework/KVCore/KVCore/Configuration/Configuration.h"
#include "NativeFramework/KVCore/KVCore/Configuration/ConfigurationException.h"
#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "NativeFramework/KVCore/KVCore/Resources.h"
#include "NativeFramework/KVCore/KVCore/String.h"

namespace KVCore::Configuration {

// Takes the node's text through ParseSourceLevels, so a configured level may be a list such as
// "Error, ActivityTracing" or a number.
void Deserialize(Diagnostics::SourceLevels& value, const KVXml::CXmlNode& in) {
    if (in.IsNull()) KV_THROW(CArgumentNullException, L"in", nullptr);
    value = Diagnostics::Configuration::ParseSourceLevels(in.GetText());
}

}  // namespace KVCore::Configuration

namespace KVCore::Diagnostics::Configuration {
namespace {

using KVCore::Configuration::CConfigurationException;
using KVCore::Configuration::ConfigurationPropertyOptions::IsRequired;
using KVCore::Configuration::ConfigurationPropertyOptions::None;

// A section with its loading state. `loaded` may be set only after `section` is complete, because
// Load reads the flag without taking the lock.
template <class Section>
struct LoadedSection {
    std::mutex lock;
    std::atomic<bool> loaded{false};
    Section section;
};

// A function-local static is constructed on first use, and C++ makes that construction
// thread-safe, so no order of static initialization across the program matters.
LoadedSection<CSystemDiagnosticsSection>& SystemDiagnostics() {
    static LoadedSection<CSystemDiagnosticsSection> state;
    return state;
}

LoadedSection<CKVDiagnosticsSection>& KVDiagnostics() {
    static LoadedSection<CKVDiagnosticsSection> state;
    return state;
}

// Reads the section once; a failure leaves it unread for the next caller. The section is
// filled in a copy first, so a failed read leaves no half of itself behind.
template <class Section>
Section& Load(LoadedSection<Section>& state, const wchar_t* path, bool requireDeclaration) {
    // The acquire pairs with the release store below: a thread that sees true also sees the
    // finished section, and later calls avoid the lock.
    if (state.loaded.load(std::memory_order_acquire)) return state.section;
    std::lock_guard guard(state.lock);
    // Another thread may have loaded the section while this one waited. The lock already orders
    // the accesses, so a relaxed read is enough.
    if (!state.loaded.load(std::memory_order_relaxed)) {
        Section section;
        KVCore::Configuration::CConfiguration configuration =
            KVCore::Configuration::CConfigurationManager::OpenExeConfiguration(L"");
        configuration.GetSection(path, section, requireDeclaration);
        // An exception from the lines above skips both this assignment and the flag, which is what
        // lets the next caller try again.
        state.section = section;
        state.loaded.store(true, std::memory_order_release);
    }
    return state.section;
}

}  // namespace

// Combines level names and numbers, separated by commas, blanks or tabs, into one bit mask. Names
// are case-sensitive, and empty text gives a mask of 0.
SourceLevels ParseSourceLevels(const std::wstring& text) {
    std::uint32_t mask = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == L',' || text[i] == L' ' || text[i] == L'\t')) ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != L',' && text[i] != L' ' && text[i] != L'\t') ++i;
        // The token is empty only when the text ended in separators, so nothing is left to read.
        if (i == start) break;
        const std::wstring token = text.substr(start, i - start);
        // Adds no bits and clears none: "Error,Off" has the same result as "Error".
        if (token == L"Off") {
        } else if (token == L"Critical") {
            mask |= static_cast<std::uint32_t>(SourceLevels::Critical);
        } else if (token == L"Error") {
            mask |= static_cast<std::uint32_t>(SourceLevels::Error);
        } else if (token == L"Warning") {
            mask |= static_cast<std::uint32_t>(SourceLevels::Warning);
        } else if (token == L"Information") {
            mask |= static_cast<std::uint32_t>(SourceLevels::Information);
        } else if (token == L"Verbose") {
            mask |= static_cast<std::uint32_t>(SourceLevels::Verbose);
        } else if (token == L"ActivityTracing") {
            mask |= static_cast<std::uint32_t>(SourceLevels::ActivityTracing);
        } else if (token == L"All") {
            mask = static_cast<std::uint32_t>(SourceLevels::All);
        } else {
            try {
                // A token that is no known name is read as a number and its bits are added, so
                // names and raw masks can be mixed in one list.
                mask |= static_cast<std::uint32_t>(CConvert::ToInt32(token));
            } catch (const CArgumentException&) {
                // The conversion failure is reported again with the offending token, which tells
                // the reader which part of the list is wrong.
                KV_THROW(CArgumentOutOfRangeException, L"in", token,
                         CString::Format(CResources::GetString(ResourceId::InvalidInteger).c_str(), token));
            }
        }
    }
    return static_cast<SourceLevels>(mask);
}

// Replaces |name| by valueOf(name) until no pair of bars is left; a single bar stays as text. In
// "a|X|b" with X standing for "c", the bars are at 1 and 3, and three characters are replaced to
// give "acb". On false the text is left partly expanded.
bool ReplaceBarTokens(std::wstring& text, const std::function<std::wstring(const std::wstring& token)>& valueOf) {
    for (int substitutions = 0;; ++substitutions) {
        // The search starts from the beginning each time, so tokens inside an inserted value are
        // expanded too. A value that contains its own token would go on for ever, hence the two
        // limits below.
        const std::size_t open = text.find(L'|');
        if (open == std::wstring::npos) return true;
        const std::size_t close = text.find(L'|', open + 1);
        if (close == std::wstring::npos) return true;
        // Tested once another token has been found, so a text that needs exactly the permitted
        // number of substitutions still succeeds.
        if (substitutions == kMaxTokenSubstitutions) return false;
        const std::wstring value = valueOf(text.substr(open + 1, close - open - 1));
        text.replace(open, close - open + 1, value);
        if (text.size() > kMaxExpandedLength) return false;
    }
}

// Elements.

CSourceSwitchElement::CSourceSwitchElement()
    : CConfigurationElement(L"add"), m_name(IsRequired, L"name"), m_value(IsRequired, L"value", SourceLevels::Off) {}

// Hands out the addresses of members, so the list must not be used after the element is gone. A
// new property has to be added here as well as in the constructor.
void CSourceSwitchElement::GetProperties(std::vector<CConfigurationPropertyBase*>& properties) {
    properties.push_back(&m_name);
    properties.push_back(&m_value);
}

CTraceListenerElement::CTraceListenerElement()
    : CConfigurationElement(L"add"),
      m_type(None, L"type"),
      m_name(IsRequired, L"name"),
      m_initializeData(None, L"initializeData"),
      m_maximumFileSize(None, L"maximumFileSize", -1),
      m_maximumNumberOfFiles(None, L"maximumNumberOfFiles", 1) {}

void CTraceListenerElement::GetProperties(std::vector<CConfigurationPropertyBase*>& properties) {
    properties.push_back(&m_type);
    properties.push_back(&m_name);
    properties.push_back(&m_initializeData);
    properties.push_back(&m_maximumFileSize);
    properties.push_back(&m_maximumNumberOfFiles);
}

CTraceSourceElement::CTraceSourceElement()
    : CConfigurationElement(L"source"),
      m_name(IsRequired, L"name"),
      m_switchName(None, L"switchName"),
      m_switchValue(None, L"switchValue", SourceLevels::Off),
      m_listeners(None, L"listeners") {}

// The conflict is checked on the XML node before the base class reads it, because afterwards a
// missing switchValue, with its default Off, would look the same as Off written out.
void CTraceSourceElement::Deserialize(const KVXml::CXmlNode& node) {
    if (node.IsNull()) KV_THROW(CArgumentException, L"traceSourceElement", nullptr);
    if (!node.GetAttributeNode(L"switchName").IsNull() && !node.GetAttributeNode(L"switchValue").IsNull()) {
        KV_THROW(CConfigurationException, L"Illegal to specify both switchName and switchValue on a trace source.");
    }
    CConfigurationElement::Deserialize(node);
}

void CTraceSourceElement::GetProperties(std::vector<CConfigurationPropertyBase*>& properties) {
    properties.push_back(&m_name);
    properties.push_back(&m_switchName);
    properties.push_back(&m_switchValue);
    properties.push_back(&m_listeners);
}

CSystemDiagnosticsSection::CSystemDiagnosticsSection()
    : CConfigurationSection(L"system.diagnostics"),
      m_switches(None, L"switches"),
      m_sources(None, L"sources"),
      m_sharedListeners(None, L"sharedListeners") {}

void CSystemDiagnosticsSection::GetProperties(std::vector<CConfigurationPropertyBase*>& properties) {
    properties.push_back(&m_switches);
    properties.push_back(&m_sources);
    properties.push_back(&m_sharedListeners);
}

CKVDiagnosticsSection::CKVDiagnosticsSection()
    : CConfigurationSection(L"kv.diagnostics"), m_logDirectory(None, L"logDirectory", L".") {}

// Written out because a lock cannot be copied: the copy gets a fresh one, and the expanded
// directory comes along with the setting it was made from.
CKVDiagnosticsSection::CKVDiagnosticsSection(const CKVDiagnosticsSection& other)
    : CConfigurationSection(other), m_logDirectory(other.m_logDirectory), m_expanded(other.m_expanded) {}

// Load needs this to move a freshly read section into the shared one. The target keeps its own
// lock.
CKVDiagnosticsSection& CKVDiagnosticsSection::operator=(const CKVDiagnosticsSection& other) {
    if (this != &other) {
        CConfigurationSection::operator=(other);
        m_logDirectory = other.m_logDirectory;
        std::lock_guard guard(m_expandLock);
        // The cached text is replaced together with the setting; an old one left here would keep
        // the former directory in use.
        m_expanded = other.m_expanded;
    }
    return *this;
}

void CKVDiagnosticsSection::GetProperties(std::vector<CConfigurationPropertyBase*>& properties) {
    properties.push_back(&m_logDirectory);
}

// Expands the directory on first use and caches the result, so later changes to the environment go
// unnoticed until the section is replaced. The lock is held throughout, and a failure leaves the
// cache empty so that the next call tries again.
std::wstring CKVDiagnosticsSection::GetLogDirectoryExpanded() {
    std::lock_guard guard(m_expandLock);
    if (!m_expanded.empty()) return m_expanded;
    std::wstring expanded = m_logDirectory.GetValue();
    const bool ended = ReplaceBarTokens(expanded, [](const std::wstring& name) {
        // Two adjacent bars give an empty name, which is refused like a variable without a value,
        // so no path is built with a silent gap in it.
        const std::wstring value = name.empty() ? std::wstring() : CEnvironment::GetEnvironmentVariableW(name.c_str());
        if (value.empty()) KV_THROW(CConfigurationException, L"");
        return value;
    });
    if (!ended) {
        KV_THROW(CConfigurationException,
                 CString::Format(L"The log directory '%s' expands without end", m_logDirectory.GetValue()));
    }
    m_expanded = std::move(expanded);
    return m_expanded;
}

// The program-wide sections.

const CSystemDiagnosticsSection& GetSystemDiagnosticsSection() {
    return Load(SystemDiagnostics(), L"system.diagnostics", false);
}

// Returned without const because GetLogDirectoryExpanded stores its result in the section. Unlike
// the system section, this one is loaded with `requireDeclaration` set.
CKVDiagnosticsSection& GetKVDiagnosticsSection() { return Load(KVDiagnostics(), L"kv/kv.diagnostics", true); }

// Empties both sections so that the next getter call reads the configuration again. References
// handed out earlier point to these same objects, so no thread may still be using one during the
// call.
void ResetDiagnosticsSections() {
    auto& system = SystemDiagnostics();
    {
        // The inner block releases this lock before the second one is taken, so the two are not
        // held together here and cannot take part in a lock-order deadlock.
        std::lock_guard guard(system.lock);
        system.section = CSystemDiagnosticsSection();
        system.loaded.store(false);
    }
    auto& kv = KVDiagnostics();
    std::lock_guard guard(kv.lock);
    kv.section = CKVDiagnosticsSection();
    kv.loaded.store(false);
}

}  // namespace KVCore::Diagnostics::Configuration
