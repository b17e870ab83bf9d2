/*
 * Reads and writes the configuration file that carries a deployment's log, sandbox and patch store
 * paths from one process to another. Save checks the paths and writes the document; Load reads it
 * back through CDeployExeConfigSection, whose properties the configuration framework fills, and
 * copies the values into a plain CKVDeployConfig. The element and attribute names that Save writes
 * must match the section path, the XPath constants and the property names used for reading.
 */
#include "Deployment/KVDeploy/KVDeployConfig.h"

#include "NativeFramework/KVCore/KVCore/Configuration/Configuration.h"
#include "NativeFramework/KVCore/KVCore/IO/File.h"
#include "NativeFramework/KVCore/KVXml/XmlWriter.h"

namespace KVDeploy {

namespace {

using namespace KVCore::Configuration;

// The framework's form of the section's address; the two constants below are XPath expressions
// that find the same section in the raw document, first its declaration and then its content.
constexpr const wchar_t* kSectionPath = L"kv/kvDeployPaths";
constexpr const wchar_t* kSectionDeclaration =
    L"/configuration/configSections/sectionGroup[@name='kv']/section[@name='kvDeployPaths']";
constexpr const wchar_t* kSectionElement = L"/configuration/kv/kvDeployPaths";

}  // namespace

// The patch store path is optional and defaults to an empty string, while the other two must be
// present as attributes.
CDeployExeConfigSection::CDeployExeConfigSection()
    : CConfigurationSection(L"kvDeployConfig"),
      m_logFilePath(ConfigurationPropertyOptions::IsRequired, L"logFilePath"),
      m_sandboxPath(ConfigurationPropertyOptions::IsRequired, L"sandboxPath"),
      m_patchStorePath(ConfigurationPropertyOptions::None, L"patchStorePath", L"") {}

// Hands out pointers to this object's own members, so they are valid only as long as the section
// lives. A new property has to be added here as well to be visible to the framework.
void CDeployExeConfigSection::GetProperties(std::vector<CConfigurationPropertyBase*>& properties) {
    properties.push_back(&m_logFilePath);
    properties.push_back(&m_sandboxPath);
    properties.push_back(&m_patchStorePath);
}

CKVDeployConfig::CKVDeployConfig(std::wstring logFilePath, std::wstring sandboxPath, std::wstring patchStorePath)
    : m_logFilePath(std::move(logFilePath)),
      m_sandboxPath(std::move(sandboxPath)),
      m_patchStorePath(std::move(patchStorePath)) {}

CKVDeployConfig CKVDeployConfig::Load() {
    CDeployExeConfigSection section;
    CConfiguration configuration = CConfigurationManager::OpenExeConfiguration(L"");
    const bool found = configuration.GetSectionInternal(kSectionPath, section, true);
    // Being present is not enough for the log file and sandbox paths, so empty values are refused
    // too. An empty patch store path is accepted and passed on.
    if (!found || section.GetLogFilePath().empty() || section.GetSandboxPath().empty())
        KV_THROW(KVCore::CInvalidOperationException, L"Configuration file does not exist or is invalid.");
    return CKVDeployConfig(section.GetLogFilePath(), section.GetSandboxPath(), section.GetPatchStorePath());
}

// Either node suffices and no value is checked, so true does not promise that Load will succeed: a
// declaration without content also counts.
bool CKVDeployConfig::ExeConfigurationHasDeployPaths() {
    const CConfiguration configuration = CConfigurationManager::OpenExeConfiguration(L"");
    return !configuration.GetDocument().SelectSingleNode(kSectionDeclaration).IsNull() ||
           !configuration.GetDocument().SelectSingleNode(kSectionElement).IsNull();
}

void CKVDeployConfig::Save(KVCore::IO::CStream& stream) const {
    // The log file must already have been created by the time of saving; a valid path alone is not
    // enough.
    if (m_logFilePath.empty() || !KVCore::IO::CFile::Exists(m_logFilePath))
        KV_THROW(KVCore::CInvalidOperationException, L"Invalid log file path.");
    if (m_sandboxPath.empty() || !KVCore::IO::CDirectory::Exists(m_sandboxPath))
        KV_THROW(KVCore::CInvalidOperationException, L"Invalid sandbox path.");

    KVXml::CXmlWriter writer(stream);
    writer.WriteStartDocument();
    writer.WriteStartElement(L"configuration");
    writer.WriteStartElement(L"configSections");
    writer.WriteStartElement(L"sectionGroup");
    writer.WriteAttribute(L"name", L"kv");
    writer.WriteStartElement(L"section");
    writer.WriteAttribute(L"name", L"kvDeployPaths");
    // Taken from the section class itself, so the declared type cannot drift from the one
    // GetTypeName reports.
    writer.WriteAttribute(L"type", CDeployExeConfigSection().GetTypeName());
    // These three calls close section, sectionGroup and configSections, so that the kv element
    // becomes a direct child of configuration, where kSectionElement looks for it.
    writer.WriteEndElement();
    writer.WriteEndElement();
    writer.WriteEndElement();
    writer.WriteStartElement(L"kv");
    writer.WriteStartElement(L"kvDeployPaths");
    writer.WriteAttribute(L"logFilePath", m_logFilePath);
    writer.WriteAttribute(L"sandboxPath", m_sandboxPath);
    // Written even when empty, which Load reads back as the same empty string.
    writer.WriteAttribute(L"patchStorePath", m_patchStorePath);
    writer.WriteEndElement();
    writer.WriteEndElement();
    writer.WriteEndElement();
    writer.WriteEndDocument();
}

}  // namespace KVDeploy
