#pragma once
// The orchestrator's only door to the deployer core library: loads it, creates and prepares the
// deployer object once for a package, then forwards each deployment operation to it, through
// the newest interface the object answers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Deployment/KVDeployment/CoreDeploymentOptions.h"
#include "Deployment/KVDeployment/DeployerInterfaces.h"
#include "Deployment/KVDeployment/MachineManifest.h"
#include "Deployment/KVDeployment/PatchSpecifierEntry.h"
#include "NativeFramework/KVCore/KVCore/Uri.h"
#include "NativeFramework/KVCore/KVWin32/PEModule.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"

namespace KVDeployment {

// What a deploy or uninstall reached: the patch state (6 means a reboot is pending) and the
// deployer core's result code.
struct DeployResult {
    std::uint32_t cookedResult = 0;
    std::uint32_t resultCode = 0;
};

// Where the vendor file of a patch comes from, as the deployer core describes it.
struct CDownloadInformation {
    KVWin32::GUID patchId;
    std::uint32_t regionId = 0;  // 0xFFFF from a deployer core that only knows the first form
    std::wstring fileName;
    std::optional<KVCore::CUri> url;
    std::int64_t value64 = 0;
    std::uint32_t value32 = 0;
    bool flag = false;
};

// A failed deploy: the deployer core's HRESULT, with the file-name override filled into its
// system text. Copies made through Clone or Throw are plain CWin32Exceptions.
class CDeploymentException : public KVWin32::CWin32Exception {
public:
    CDeploymentException(KVWin32::HRESULT hr, KVCore::CTextRef insert, KVCore::Diagnostics::CStackTrace&& stackTrace,
                         KVCore::CTextRef function, KVCore::CTextRef file, std::int32_t line);
    // The system text of the code with "%1" replaced by the insert and "%2", "%3", ... (as long
    // as each next number occurs) by nothing; a text without "%1" as it is.
    std::wstring GetErrorText() const override;
    const std::wstring& GetInsert() const { return m_insert; }
    static std::wstring FillInserts(std::wstring text, const std::wstring& insert);

private:
    std::wstring m_insert;
    mutable std::optional<std::wstring> m_errorText;
};

class CDeployerClient {
public:
    // Loads the library, creates the deployer object with tracing into `traceLogPath` and
    // initializes it with the package and the patches.
    CDeployerClient(const wchar_t* traceLogPath, const wchar_t* deployerDllPath, const wchar_t* packagePath,
                    const PatchSpecifierList& patchesToLoad, const KVWin32::GUID& deploymentId);
    virtual ~CDeployerClient();
    CDeployerClient(const CDeployerClient&) = delete;
    CDeployerClient& operator=(const CDeployerClient&) = delete;

    // Once only ("Object already initialized."): the constructor calls it.
    void Initialize(const wchar_t* packagePath, const std::vector<Platform::CComPtr<Platform::IStream>>& streams,
                    const PatchSpecifierList& patchesToLoad, const KVWin32::GUID& deploymentId);

    virtual DeployResult Deploy(const patchCatalogData::CPatchSpecifier& patch, const std::wstring& vendorPatchFolder,
                                const CCoreDeploymentOptions& options,
                                const std::optional<std::wstring>& fileNameOverride);
    virtual DeployResult DeployToInstance(const std::wstring& instanceName, const patchCatalogData::CPatchSpecifier& patch,
                                          const std::wstring& vendorPatchFolder, const CCoreDeploymentOptions& options,
                                          const std::optional<std::wstring>& fileNameOverride);
    // 0 and 0 without a call when the deployer core does not answer the third interface.
    virtual DeployResult DeployCheckpointUpdate(const KVDeploy::CPatchSpecifierEntry& update,
                                                const std::vector<KVDeploy::CPatchSpecifierEntry>& entries,
                                                const std::wstring& vendorPatchFolder,
                                                const CCoreDeploymentOptions& options);
    virtual DeployResult UninstallPatch(const KVDeploy::CPatchSpecifierEntry& entry, const CCoreDeploymentOptions& options);
    virtual std::wstring GetSuggestedVendorPatchFileName(const KVDeploy::CPatchSpecifierEntry& entry);
    virtual void ProcessPreDeployOptions(const CCoreDeploymentOptions& options);
    virtual void ProcessPostDeployOptions(const CCoreDeploymentOptions& options);
    // Asked once; again only while the deployer core has given none.
    virtual const std::vector<CDownloadInformation>& GetDownloadInformation();
    const PatchSpecifierList& GetUnresolvedPatches() const { return m_unresolvedPatches; }

private:
    void LoadAndVerify(const std::wstring& file);
    void CreateDeployerCore(const wchar_t* traceLogPath);
    template <class Interface>
    Platform::CComPtr<Interface> Query(const Platform::IID& iid) const;
    void ProcessOptions(const CCoreDeploymentOptions& options,
                        Platform::HRESULT (IDeployer2::*byAddress)(const Records::DeployerOptions*),
                        Platform::HRESULT (IDeployer::*byValue)(Records::DeployerOptionsV1));

    // Declared so that destruction runs streams, download information, unresolved patches,
    // the deployer object and last the module: the object must go before its library.
    KVWin32::CPEModule m_module;
    bool m_initialized = false;
    Platform::CComPtr<IDeployer> m_deployer;
    PatchSpecifierList m_unresolvedPatches;
    std::vector<CDownloadInformation> m_downloadInformation;
    std::vector<Platform::CComPtr<Platform::IStream>> m_streams;
};

}  // namespace KVDeployment
