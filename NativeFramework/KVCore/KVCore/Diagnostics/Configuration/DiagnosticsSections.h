#pragma once
// The two configuration sections of tracing. "system.diagnostics" names the switches, the
// shared listeners and the trace sources; "kv.diagnostics" (group "kv", declared with its type
// name) holds the log directory that a file listener's |LOGDIRECTORY| token stands for. Each
// is one program-wide object, read from the program's configuration file once, on first need.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "NativeFramework/KVCore/KVCore/Configuration/ConfigurationElement.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceEvent.h"

namespace KVCore::Diagnostics::Configuration {

using KVCore::Configuration::CConfigurationElement;
using KVCore::Configuration::CConfigurationElementCollection;
using KVCore::Configuration::CConfigurationProperty;
using KVCore::Configuration::CConfigurationPropertyBase;
using KVCore::Configuration::CConfigurationSection;

// Level text to a mask: names ("Off", "Critical", "Error", "Warning", "Information", "Verbose",
// "ActivityTracing", "All", case-sensitive) and decimal numbers, separated by commas or blanks,
// ORed together; empty text is Off. Anything else raises CArgumentOutOfRangeException ("in")
// with the token as the value.
SourceLevels ParseSourceLevels(const std::wstring& text);

// Replaces every |NAME| token (the first one in the text, again and again, so substituted
// values are scanned too) by valueOf(NAME). Returns false, leaving `text` part-way, when the
// substitutions do not come to an end: more than kMaxTokenSubstitutions of them, or a text
// longer than kMaxExpandedLength characters.
inline constexpr int kMaxTokenSubstitutions = 64;
inline constexpr std::size_t kMaxExpandedLength = 32767;
bool ReplaceBarTokens(std::wstring& text, const std::function<std::wstring(const std::wstring& token)>& valueOf);

class CSourceSwitchElement : public CConfigurationElement {
public:
    CSourceSwitchElement();
    void GetProperties(std::vector<CConfigurationPropertyBase*>& properties) override;

    const std::wstring& GetName() const { return m_name.GetValue(); }
    SourceLevels GetValue() const { return m_value.GetValue(); }

private:
    CConfigurationProperty<std::wstring> m_name;
    CConfigurationProperty<SourceLevels> m_value;
};

// In "sharedListeners" every property counts; in a source's "listeners" only the name, which
// looks the shared listener up.
class CTraceListenerElement : public CConfigurationElement {
public:
    CTraceListenerElement();
    void GetProperties(std::vector<CConfigurationPropertyBase*>& properties) override;

    const std::wstring& GetType() const { return m_type.GetValue(); }
    const std::wstring& GetName() const { return m_name.GetValue(); }
    const std::wstring& GetInitializeData() const { return m_initializeData.GetValue(); }
    long long GetMaximumFileSize() const { return m_maximumFileSize.GetValue(); }
    unsigned int GetMaximumNumberOfFiles() const { return m_maximumNumberOfFiles.GetValue(); }

private:
    CConfigurationProperty<std::wstring> m_type;
    CConfigurationProperty<std::wstring> m_name;
    CConfigurationProperty<std::wstring> m_initializeData;
    CConfigurationProperty<long long> m_maximumFileSize;
    CConfigurationProperty<unsigned int> m_maximumNumberOfFiles;
};

using CTraceListenerElementCollection = CConfigurationElementCollection<CTraceListenerElement>;

class CTraceSourceElement : public CConfigurationElement {
public:
    CTraceSourceElement();
    // A source may name a shared switch or give its own level, not both: both attributes raise
    // CConfigurationException "Illegal to specify both switchName and switchValue on a trace
    // source.".
    void Deserialize(const KVXml::CXmlNode& node) override;
    void GetProperties(std::vector<CConfigurationPropertyBase*>& properties) override;

    const std::wstring& GetName() const { return m_name.GetValue(); }
    const std::wstring& GetSwitchName() const { return m_switchName.GetValue(); }
    SourceLevels GetSwitchValue() const { return m_switchValue.GetValue(); }
    const CTraceListenerElementCollection& GetListeners() const { return m_listeners.GetValue(); }

private:
    CConfigurationProperty<std::wstring> m_name;
    CConfigurationProperty<std::wstring> m_switchName;
    CConfigurationProperty<SourceLevels> m_switchValue;
    CConfigurationProperty<CTraceListenerElementCollection> m_listeners;
};

class CSystemDiagnosticsSection : public CConfigurationSection {
public:
    CSystemDiagnosticsSection();
    void GetProperties(std::vector<CConfigurationPropertyBase*>& properties) override;
    std::wstring GetTypeName() const override { return L"not used"; }

    const CConfigurationElementCollection<CSourceSwitchElement>& GetSwitches() const { return m_switches.GetValue(); }
    const CConfigurationElementCollection<CTraceSourceElement>& GetSources() const { return m_sources.GetValue(); }
    const CTraceListenerElementCollection& GetSharedListeners() const { return m_sharedListeners.GetValue(); }

private:
    CConfigurationProperty<CConfigurationElementCollection<CSourceSwitchElement>> m_switches;
    CConfigurationProperty<CConfigurationElementCollection<CTraceSourceElement>> m_sources;
    CConfigurationProperty<CTraceListenerElementCollection> m_sharedListeners;
};

class CKVDiagnosticsSection : public CConfigurationSection {
public:
    CKVDiagnosticsSection();
    CKVDiagnosticsSection(const CKVDiagnosticsSection& other);
    CKVDiagnosticsSection& operator=(const CKVDiagnosticsSection& other);

    void GetProperties(std::vector<CConfigurationPropertyBase*>& properties) override;
    std::wstring GetTypeName() const override {
        return L"KV.Core.Diagnostics.Configuration.KVDiagnosticsSection,KV.Core.Win";
    }

    const std::wstring& GetLogDirectory() const { return m_logDirectory.GetValue(); }
    // The log directory with every |NAME| token replaced by the environment variable NAME,
    // computed once. An undefined variable raises CConfigurationException with an empty
    // message; tokens that keep expanding raise it with a message saying so.
    std::wstring GetLogDirectoryExpanded();

private:
    CConfigurationProperty<std::wstring> m_logDirectory;
    std::mutex m_expandLock;
    std::wstring m_expanded;
};

// The program-wide sections, read on first use from the program's configuration file
// (without and with the declaration check). A missing file or section leaves the defaults; a
// failed read raises and is tried again by the next caller.
const CSystemDiagnosticsSection& GetSystemDiagnosticsSection();
CKVDiagnosticsSection& GetKVDiagnosticsSection();

// Forgets both sections, so that the next use reads the file again. For tests only: a running
// program reads its configuration once.
void ResetDiagnosticsSections();

}  // namespace KVCore::Diagnostics::Configuration
