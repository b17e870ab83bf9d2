#pragma once
// The settings that go to the deployer core with every deployment, read from the package part
// "coreDeploymentOptions.xml". Immutable once built; the flags keep the order of the deployer
// records.
#include <cstdint>
#include <string>
#include <vector>

namespace KVDeployment {

class CCoreDeploymentOptions {
    // The options in record order, with their defaults.
    struct Fields {
        bool backupFiles = true;
        bool removeTempFiles = false;
        bool quietMode = true;
        bool shutdownExchange = false;
        bool shutdownSql = false;
        bool shutdownIIS = false;
        bool uninstallMode = false;
        bool patchAllSqlInstances = false;
        std::wstring additionalMsiOptions;
    };

public:
    class Builder {
    public:
        void SetBackupFilesFlag(bool value) { m_fields.backupFiles = value; }
        void SetRemoveTempFilesFlag(bool value) { m_fields.removeTempFiles = value; }
        void SetQuietModeFlag(bool value) { m_fields.quietMode = value; }
        void SetShutdownExchangeFlag(bool value) { m_fields.shutdownExchange = value; }
        void SetShutdownSqlFlag(bool value) { m_fields.shutdownSql = value; }
        void SetShutdownIISFlag(bool value) { m_fields.shutdownIIS = value; }
        void SetUninstallModeFlag(bool value) { m_fields.uninstallMode = value; }
        void SetPatchAllSqlInstancesFlag(bool value) { m_fields.patchAllSqlInstances = value; }
        void SetAdditionalMsiOptions(std::wstring options) { m_fields.additionalMsiOptions = std::move(options); }

        // Once only: a second call throws CInvalidOperationException "Reinstantiate to rebuild".
        CCoreDeploymentOptions Build();

    private:
        Fields m_fields;
        bool m_built = false;
    };

    // Reads the part's bytes; every failure throws and nothing is kept.
    static CCoreDeploymentOptions DeSerialize(const std::vector<std::uint8_t>& bytes);
    static CCoreDeploymentOptions DeSerialize(const void* bytes, std::uint32_t length);

    bool GetBackupFilesFlag() const { return m_fields.backupFiles; }
    bool GetRemoveTempFilesFlag() const { return m_fields.removeTempFiles; }
    bool GetQuietModeFlag() const { return m_fields.quietMode; }
    bool GetShutdownExchangeFlag() const { return m_fields.shutdownExchange; }
    bool GetShutdownSqlFlag() const { return m_fields.shutdownSql; }
    bool GetShutdownIISFlag() const { return m_fields.shutdownIIS; }
    bool GetUninstallModeFlag() const { return m_fields.uninstallMode; }
    bool GetPatchAllSqlInstancesFlag() const { return m_fields.patchAllSqlInstances; }
    const std::wstring& GetAdditionalMsiOptions() const { return m_fields.additionalMsiOptions; }

private:
    explicit CCoreDeploymentOptions(Fields fields) : m_fields(std::move(fields)) {}

    Fields m_fields;
};

}  // namespace KVDeployment
