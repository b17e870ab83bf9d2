#pragma once
// The program's XML configuration file, beside its executable and named after it with
// ".config" appended. A caller asks for a section by its path (group names and the section
// name joined by "/") and hands over a section object that deserializes itself. Nothing is
// ever written back through this model.
#include <optional>
#include <string>

#include "NativeFramework/KVCore/KVCore/Configuration/ConfigurationElement.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVXml/XmlDocument.h"

namespace KVCore::Configuration {

class CConfiguration {
public:
    CConfiguration(std::wstring filePath, KVXml::CXmlDocument document)
        : m_filePath(std::move(filePath)), m_document(std::move(document)) {}

    // Reads the section at `path` into `section`: true when found, false (the section keeps
    // its defaults) when the document lacks it or, with `requireDeclaration`, when no
    // "section" declaration of that path under "configSections" carries the section's type
    // name. An empty path raises CArgumentException ("name").
    bool GetSection(CTextRef path, CConfigurationSection& section, bool requireDeclaration);
    bool GetSectionInternal(CTextRef path, CConfigurationSection& section, bool requireDeclaration) {
        return GetSection(path, section, requireDeclaration);
    }

    // The full path of the file, whether or not it exists.
    const std::wstring& GetFilePath() const { return m_filePath; }
    const KVXml::CXmlDocument& GetDocument() const { return m_document; }

private:
    std::wstring m_filePath;
    KVXml::CXmlDocument m_document;
};

class CConfigurationManager {
public:
    // The configuration at `path` made absolute, or the running program's for an empty path.
    // A missing file gives an empty document; a file that is not well formed (an empty one
    // included) raises KVXml::CXmlException.
    static CConfiguration OpenExeConfiguration(CTextRef path);

    // The file the empty path stands for: the executable's full path with ".config", unless
    // replaced here (tests give each run a file of its own). An empty optional restores it.
    static void SetExeConfigurationPath(std::optional<std::wstring> path);
    static std::wstring GetExeConfigurationPath();
};

// Follows a section node's "configSource" attribute: the named file, relative to the
// configuration file's folder, is read and its root element takes the node's place in the
// document; that element is returned. A node without the attribute is returned as it is.
KVXml::CXmlNode IncludeConfigSourceInternal(KVXml::CXmlNode node, const std::wstring& configurationFilePath);

}  // namespace KVCore::Configuration
