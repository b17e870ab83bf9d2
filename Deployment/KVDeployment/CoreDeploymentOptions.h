#pragma once
// The settings that go to the deployer core with every deployment, read from the package part
// "coreDeploymentOptions.xml". Immutable once built; the flags keep the order of the deployer
// records.
#include <cstdint>
#include <string>
#include <vector>

namespace KVDeployment {

class CCoreDeploymentOptions {
public:
    class Builder {
    public:
        void SetBackupFilesFlag(bool value) { m_backupFiles = value; }
        void SetRemoveTempFilesFlag(bool value) { m_removeTempFiles = value; }
        void SetQuietModeFlag(bool value) { m_quietMode = value; }
        void SetShutdownExchangeFlag(bool value) { m_shutdownExchange = value; }
        void SetShutdownSqlFlag(bool value) { m_shutdownSql = value; }
        void SetShutdownIISFlag(bool value) { m_shutdownIIS = value; }
        void SetUninstallModeFlag(bool value) { m_uninstallMode = value; }
        void SetPatchAllSqlInstancesFlag(bool value) { m_patchAllSqlInstances = value; }
        void SetAdditionalMsiOptions(std::wstring options) { m_additionalMsiOptions = std::move(options); }

        // Once only: a second call throws CInvalidOperationException "Reinstantiate to rebuild".
        CCoreDeploymentOptions Build();

    private:
        bool m_backupFiles = true;
        bool m_removeTempFiles = false;
        bool m_quietMode = true;
        bool m_shutdownExchange = false;
        bool m_shutdownSql = false;
        bool m_shutdownIIS = false;
        bool m_uninstallMode = false;
        bool m_patchAllSqlInstances = false;
        std::wstring m_additionalMsiOptions;
        bool m_built = false;
    };

    // Reads the part's bytes; every failure throws and nothing is kept.
    static CCoreDeploymentOptions DeSerialize(const std::vector<std::uint8_t>& bytes);
    static CCoreDeploymentOptions DeSerialize(const void* bytes, std::uint32_t length);

    bool GetBackupFilesFlag() const { return m_backupFiles; }
    bool GetRemoveTempFilesFlag() const { return m_removeTempFiles; }
    bool GetQuietModeFlag() const { return m_quietMode; }
    bool GetShutdownExchangeFlag() const { return m_shutdownExchange; }
    bool GetShutdownSqlFlag() const { return m_shutdownSql; }
    bool GetShutdownIISFlag() const { return m_shutdownIIS; }
    bool GetUninstallModeFlag() const { return m_uninstallMode; }
    bool GetPatchAllSqlInstancesFlag() const { return m_patchAllSqlInstances; }
    const std::wstring& GetAdditionalMsiOptions() const { return m_additionalMsiOptions; }

private:
    CCoreDeploymentOptions() = default;

    bool m_backupFiles = true;
    bool m_removeTempFiles = false;
    bool m_quietMode = true;
    bool m_shutdownExchange = false;
    bool m_shutdownSql = false;
    bool m_shutdownIIS = false;
    bool m_uninstallMode = false;
    bool m_patchAllSqlInstances = false;
    std::wstring m_additionalMsiOptions;
};

}  // namespace KVDeployment
