#pragma once
// The folders of one deployment, handed from the first run to the copy it starts in the sandbox
// through the copy's ".config" file (section "kv/kvDeployPaths"). A process whose ".config"
// names a sandbox is that copy.
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Configuration/ConfigurationElement.h"
#include "NativeFramework/KVCore/KVCore/IO/Stream.h"

namespace KVDeploy {

class CDeployExeConfigSection : public KVCore::Configuration::CConfigurationSection {
public:
    CDeployExeConfigSection();
    void GetProperties(std::vector<KVCore::Configuration::CConfigurationPropertyBase*>& properties) override;
    std::wstring GetTypeName() const override { return L"CDeployExeConfigSection,KVDeploy"; }

    const std::wstring& GetLogFilePath() const { return m_logFilePath.GetValue(); }
    const std::wstring& GetSandboxPath() const { return m_sandboxPath.GetValue(); }
    const std::wstring& GetPatchStorePath() const { return m_patchStorePath.GetValue(); }

private:
    KVCore::Configuration::CConfigurationProperty<std::wstring> m_logFilePath;
    KVCore::Configuration::CConfigurationProperty<std::wstring> m_sandboxPath;
    KVCore::Configuration::CConfigurationProperty<std::wstring> m_patchStorePath;
};

class CKVDeployConfig {
public:
    CKVDeployConfig(std::wstring logFilePath, std::wstring sandboxPath, std::wstring patchStorePath);

    // From the running executable's ".config" file. A file without the declared section, or
    // with an empty log file or sandbox path, raises KVCore::CInvalidOperationException
    // "Configuration file does not exist or is invalid."; a section element without a required
    // attribute the framework's CConfigurationException.
    static CKVDeployConfig Load();
    // Whether the running executable's ".config" file declares or holds the section: one that
    // does neither (diagnostics only, say) is no deployment's file.
    static bool ExeConfigurationHasDeployPaths();

    // Writes the whole document into an open, writable stream. A log file path that names no
    // existing file raises "Invalid log file path.", a sandbox path that names no folder
    // "Invalid sandbox path.", both before anything is written.
    void Save(KVCore::IO::CStream& stream) const;

    const std::wstring& GetLogFilePath() const { return m_logFilePath; }
    const std::wstring& GetSandboxPath() const { return m_sandboxPath; }
    const std::wstring& GetPatchStorePath() const { return m_patchStorePath; }

private:
    std::wstring m_logFilePath;
    std::wstring m_sandboxPath;
    std::wstring m_patchStorePath;
};

}  // namespace KVDeploy
