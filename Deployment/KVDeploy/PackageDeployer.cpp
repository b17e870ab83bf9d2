#include "Deployment/KVDeploy/PackageDeployer.h"

#include "NativeFramework/KVCore/KVCore/Exception.h"

namespace KVDeploy {

std::unique_ptr<KVDeployment::CDeployerClient> CKVPackageDeployer::CreateDeployerClient(
    const wchar_t* deployerCoreLogPath, const wchar_t* deployerCoreDllPath, const wchar_t* packagePath,
    const KVDeployment::PatchSpecifierList& patches, const KVCore::CGuid& deploymentId) const {
    return std::make_unique<KVDeployment::CDeployerClient>(deployerCoreLogPath, deployerCoreDllPath, packagePath,
                                                           patches, deploymentId.Get());
}

std::int32_t CKVPackageDeployer::operator()(const std::wstring&, const std::wstring&, const std::wstring&,
                                            const std::wstring&, const CDeployLaunchContext&, bool) const {
    KV_THROW(KVCore::CNotImplementedException, L"The package deployment run is not built yet.");
}

}  // namespace KVDeploy
