#pragma once
// The settings of a package run that the orchestrator itself acts on, read from the package
// part "nonCoreDeploymentOptions.xml": status handler libraries, reboots before and after the
// deployment with their dialog, the scheduled-task folder, vendor file downloads and their
// servers, credentials and custom actions. Immutable once built.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Deployment/KVDeployment/CustomAction.h"
#include "Deployment/KVDeployment/DistributionSettings.h"
#include "Deployment/KVDeployment/VorlentaOptions.h"
#include "NativeFramework/KVCore/KVCore/DateTime.h"
#include "NativeFramework/KVCore/KVCore/TimeSpan.h"

namespace KVDeployment {

// The options' defaults, each as a package without the attribute gets it.
namespace NonCoreDefaults {
inline constexpr std::uint8_t RebootOption = 2;
inline constexpr std::uint8_t ScheduleOption = 1;
inline constexpr std::uint8_t ExternalRebootOption = 2;
inline constexpr std::uint8_t DownloadFailedRetryOption = 2;
// 180 days in 100-ns ticks: vendor files older than this are removed after a run.
inline constexpr std::int64_t VendorPatchFileAgeBeforeDelete = 155'520'000'000'000;
// One minute in 100-ns ticks.
inline constexpr std::int64_t DownloadStartDelay = 600'000'000;
inline constexpr const wchar_t* TaskFolderPath = L"Tarvex\\Drenquil\\Deployments";
}  // namespace NonCoreDefaults

class CNonCoreDeploymentOptions {
    struct Fields;

public:
    class Builder {
    public:
        Builder();

        void SetCredentials(std::vector<CEncryptedCredentials> credentials);
        void SetCustomActions(std::vector<CCustomAction> actions);
        void SetOfflineStatusHandlerPath(std::wstring path);
        void SetOnlineStatusHandlerPath(std::wstring path);
        // Refuses a URI that holds "|", CR or LF: the status retry queue stores it in a line
        // format that cannot hold them.
        void SetOnlineTrackingServiceUri(const std::wstring& uri);
        void SetPostDeployRebootOption(std::uint8_t option);
        void SetPostDeployScheduleRebootOption(std::uint8_t option);
        // 0 to 23:59:59, else CArgumentException ("tod"); also selects schedule option 2.
        void SetPostDeployRebootTod(KVCore::CTimeSpan tod);
        // No time zone, else CArgumentOutOfRangeException ("dt"); also selects schedule option 3.
        void SetPostDeployRebootDateTime(const KVCore::CDateTime& dt, const std::wstring& text);
        void SetPostDeploymentVorlentaOptions(VorlentaOptions options);
        void SetPreDeploymentVorlentaOptions(VorlentaOptions options);
        void SetPostDeployExternalRebootOption(std::uint8_t option);
        void SetVendorPatchFileAgeBeforeDelete(std::int64_t ticks);
        void SetRemoteDialogRequested(bool requested);
        void SetRemoteDialogTitleText(std::wstring text);
        void SetRemoteDialogCaptionText(std::wstring text);
        void SetTaskFolderPath(std::wstring path);
        void SetDistributionServers(DistributionServerMap servers);
        void SetDownloadStartDelay(std::int64_t ticks);
        void SetDistributionClientBindings(std::vector<CDistributionClientBinding> bindings);
        void SetDefaultDistributionServerName(std::wstring name);
        void SetDownloadFromVendor(bool fromVendor);
        void SetDownloadFailedRetryOption(std::uint8_t option);
        void SetCryptoSettings(CCryptoSettings settings);
        void SetDeploymentToolFolderPath(std::wstring path);
        void SetUseDeploymentToolForPostDeployRelaunch(bool use);

        std::uint8_t GetPostDeployExternalRebootOption() const;

        // Once only ("Re-instantiate to rebuild"); the online handler and tracking URI must be
        // given together.
        CNonCoreDeploymentOptions Build();

    private:
        std::shared_ptr<Fields> m_fields;
        bool m_onlineStatusHandlerSet = false;
        bool m_onlineTrackingServiceSet = false;
        bool m_built = false;
    };

    // Reads the part's bytes; every failure throws and nothing is kept.
    static CNonCoreDeploymentOptions DeSerialize(const std::vector<std::uint8_t>& bytes);
    static CNonCoreDeploymentOptions DeSerialize(const void* bytes, std::uint32_t length);

    CNonCoreDeploymentOptions(CNonCoreDeploymentOptions&&) noexcept = default;
    CNonCoreDeploymentOptions& operator=(CNonCoreDeploymentOptions&&) noexcept = default;

    const std::vector<CEncryptedCredentials>& GetCredentials() const;
    const std::vector<CCustomAction>& GetCustomActions() const;
    const std::wstring& GetOfflineStatusHandlerPath() const;
    const std::wstring& GetOnlineStatusHandlerPath() const;
    const std::wstring& GetOnlineTrackingServiceUri() const;
    std::uint8_t GetPostDeployRebootOption() const;
    std::uint8_t GetPostDeployScheduleRebootOption() const;
    KVCore::CDateTime GetPostDeployRebootDateTime() const;
    KVCore::CTimeSpan GetPostDeployRebootTod() const;
    bool IsPostDeploymentVorlentaRequested() const;
    bool IsPreDeploymentVorlentaRequested() const;
    // Throw CInvalidOperationException when that reboot is not requested.
    const VorlentaOptions& GetPostDeploymentVorlentaParams() const;
    const VorlentaOptions& GetPreDeploymentVorlentaParams() const;
    std::uint8_t GetPostDeployExternalRebootOption() const;
    std::int64_t GetVendorPatchFileAgeBeforeDelete() const;
    bool GetRemoteDialogRequested() const;
    bool IsRemoteDialogInfoSpecified() const;
    // Throw CInvalidOperationException "Remote dialog info not specified" without dialog texts.
    const std::wstring& GetRemoteDialogTitleText() const;
    const std::wstring& GetRemoteDialogCaptionText() const;
    const std::wstring& GetTaskFolderPath() const;
    const DistributionServerMap& GetDistributionServers() const;
    std::int64_t GetDownloadStartDelay() const;
    const std::vector<CDistributionClientBinding>& GetDistributionClientBindings() const;
    const std::wstring& GetDefaultDistributionServerName() const;
    bool GetDownloadFromVendor() const;
    std::uint8_t GetDownloadFailedRetryOption() const;
    const std::optional<CCryptoSettings>& GetCryptoSettings() const;
    const std::wstring& GetDeploymentToolFolderPath() const;
    bool GetUseDeploymentToolForPostDeployRelaunch() const;

private:
    explicit CNonCoreDeploymentOptions(std::shared_ptr<const Fields> fields) : m_fields(std::move(fields)) {}
    std::shared_ptr<const Fields> m_fields;
};

}  // namespace KVDeployment
