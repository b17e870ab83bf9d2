#pragma once
// Fetching the vendor patch files a deployment lacks: the distribution servers that serve this
// machine (chosen by the client bindings' address ranges), their credentials decrypted with the
// key of a named key container, and the file-set download over them (the vendor last, when
// allowed) after a random delay, with its progress reported through the status reporter.
// No key, user name or password is ever traced or put into an exception.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Deployment/KVDeployment/DeployerClient.h"
#include "Deployment/KVDeployment/DistributionSettings.h"
#include "Lib/FileDownloader/FileDownloader.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/ProtectedMemory.h"

namespace KVDeployment {
class CNonCoreDeploymentOptions;
}

namespace KVDeploy {

class CDeployStatusReporter;

struct CDistributionServerWithCredentials {
    std::wstring ServerName;
    std::wstring Uri;
    // Both empty when the server takes no credentials.
    std::wstring UserName;
    KVCore::Security::Cryptography::CProtectedString Password;
};

class CDistroServerTasks {
public:
    // The servers to try, in order: the primaries of every binding whose range holds one of the
    // machine's addresses, sorted by URI and without repeats (URIs compared without case), then
    // the backups of those bindings and the default server, each unless its URI is already
    // there; every one with its credentials. Empty when none applies. A server name that
    // `servers` lacks throws std::out_of_range; a failed address lookup, key container or
    // decryption throws as well.
    static std::vector<CDistributionServerWithCredentials> GetDistributionServers(
        const KVDeployment::DistributionServerMap& servers, const KVDeployment::CNonCoreDeploymentOptions& options,
        const std::vector<KVDeployment::CDistributionClientBinding>& bindings, const std::wstring& defaultServerName);

    // The server with the user name and password of the first credential whose id is its name
    // (compared without case), decrypted with the options' crypto settings; without either, the
    // server alone.
    static CDistributionServerWithCredentials CreateDistributionServerWithCredentials(
        const KVDeployment::CDistributionServer& server, const KVDeployment::CNonCoreDeploymentOptions& options);

    // Fetches into `patchStoreFolder` the files of `downloads` it does not hold yet, from the
    // servers in order and then, when `vendorAllowed`, from each file's vendor URL, after a
    // random wait of up to `maximumStartDelayTicks` (100-ns ticks; 0 or less: none). Failed
    // files only leave a Warning: the caller sees what reached the patch store.
    static void DownloadVendorPatchFiles(const std::vector<CDistributionServerWithCredentials>& servers,
                                         const std::vector<KVDeployment::CDownloadInformation>& downloads,
                                         const std::wstring& patchStoreFolder, bool vendorAllowed,
                                         std::int64_t maximumStartDelayTicks, CDeployStatusReporter& reporter);
};

// Draws the start delay: a whole number of ticks from 0 to `maximumTicks` (positive), both
// included. By default uniformly from the operating system's random source.
using StartDelayDraw = std::function<std::int64_t(std::int64_t maximumTicks)>;
// Installs another draw for the process (null: the default); returns the one it replaces.
StartDelayDraw SetStartDelayDraw(StartDelayDraw draw);

// The file-set download of vendor patch files: one "distro" source per server, in order, then
// the vendor; its events reach the status reporter, which must outlive it. Always made with
// std::make_shared (the download runs through a shared pointer to itself).
class CDeploymentFileSetDownloader : public fileDownloader::CFileSetDownload {
public:
    CDeploymentFileSetDownloader(const std::vector<CDistributionServerWithCredentials>& servers, bool vendorAllowed,
                                 CDeployStatusReporter& reporter, std::shared_ptr<fileDownloader::CFileSet> fileSet);
    ~CDeploymentFileSetDownloader() override;

    void ProcessStart(std::uint64_t fileCount, std::uint64_t totalSize, std::int32_t code,
                      const std::wstring& text) override;
    void StatusFileStart(const std::shared_ptr<fileDownloader::CDownloadableFile>& file, std::uint64_t bytes,
                         std::int32_t code, const std::wstring& text) override;
    void FileComplete(const std::shared_ptr<fileDownloader::CDownloadableFile>& file, std::uint64_t bytes,
                      std::int32_t code, const std::wstring& text) override;
    void StatusComplete(std::uint64_t fileCount, std::uint64_t totalSize, std::int32_t code,
                        const std::wstring& text) override;

private:
    // Downloads are reported only once the reporter knows which patches wait on which file.
    bool ShouldReport() const;

    CDeployStatusReporter& m_reporter;
};

}  // namespace KVDeploy
