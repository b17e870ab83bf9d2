#pragma once
// Sandbox folders: one per deployment, named after its creation time in UTC
// ("InstallationSandbox#2024-01-31-T-10-05-07"), created with security that leaves them to
// administrators and the system, and cleaned of temporary files through their "ToDelete.txt"
// list (UTF-8 byte-order mark, then "\n<full path>" per entry).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/DateTime.h"
#include "Platform/Windows/System/Security.h"

namespace KVDeployment {

class CSandbox {
public:
    // A security-attributes record that owns its descriptor: owner Administrators; allowed
    // Administrators, then LocalSystem, GENERIC_ALL, inherited by files and folders.
    class SecurityAttributes {
    public:
        SecurityAttributes();
        SecurityAttributes(const SecurityAttributes&) = delete;
        SecurityAttributes& operator=(const SecurityAttributes&) = delete;
        Platform::SECURITY_ATTRIBUTES* Get() { return &m_attributes; }
        const Platform::SECURITY_DESCRIPTOR& GetDescriptor() const { return *m_descriptor; }
        const Platform::ACL& GetAcl() const { return *m_acl; }
        const Platform::SID& GetOwner() const { return *m_owner; }

    private:
        friend class CSandbox;
        std::unique_ptr<Platform::SID> m_owner = std::make_unique<Platform::SID>();
        std::unique_ptr<Platform::SID> m_system = std::make_unique<Platform::SID>();
        std::unique_ptr<Platform::ACL> m_acl = std::make_unique<Platform::ACL>();
        std::unique_ptr<Platform::SECURITY_DESCRIPTOR> m_descriptor = std::make_unique<Platform::SECURITY_DESCRIPTOR>();
        Platform::SECURITY_ATTRIBUTES m_attributes{};
    };

    // Throws KVWin32::CWin32Exception (last error) when an entry cannot be added.
    static std::unique_ptr<SecurityAttributes> MakeSecurityAttributes();
    // A new sandbox below `sandboxLocation`; a name another process took in this second is
    // given up after one second's wait for the next one.
    static std::wstring CreateDeploymentSandbox(const std::wstring& sandboxLocation);
    static std::wstring CreateBaseDirectorySubFolder(const std::wstring& baseDirectory, const std::wstring& subFolder);
    // Full paths of the "InstallationSandbox*" folders, in listing order.
    static std::vector<std::wstring> GetDeploymentSandboxes(const std::wstring& sandboxLocation);
    // From the text after the last "#"; none without one or for a text that is no time stamp.
    static std::optional<KVCore::CDateTime> GetSandboxCreationTime(const std::wstring& sandboxDirectory);
    // Removes the folder with everything in it (links removed as links); never throws.
    static void SafeRemoveDirectory(const std::wstring& directory);
    static void QueueFileForTempFileCleanup(const std::wstring& sandboxDirectory, const std::wstring& filePath);
    // Deletes the listed files and every file of the folder, sub-folders emptied and removed.
    // Top-level ".log" files stay when `preserveLogFiles`; "ToDelete.txt" stays while a listed
    // file could not be deleted (it is then deleted at the next restart where possible).
    static void CleanupSandboxTempFiles(bool preserveLogFiles, const std::wstring& topLevelCleanupDirectory,
                                        bool removeDirectory);
    static std::vector<std::wstring> ReadTempFileCleanupList(const std::wstring& directory);

private:
    struct CleanupContext {
        bool preserveLogFiles;
        bool allDeleted;
    };
    static void DeleteSandboxFile(const std::wstring& filePath, bool listed, CleanupContext& context);
};

}  // namespace KVDeployment
