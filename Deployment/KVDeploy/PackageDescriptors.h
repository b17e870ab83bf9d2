#pragma once
// The package's two descriptors: who the deployment works for ("externalIdentifiers.xml") and
// which patches it deploys under which status ids ("patchSpecifiers.xml").
#include <cstdint>
#include <string>
#include <vector>

#include "Deployment/KVDeployment/PatchSpecifierEntry.h"
#include "Lib/KVEnginesCatalog/PatchSpecifier.h"
#include "NativeFramework/KVCore/KVCore/Guid.h"
#include "NativeFramework/KVCore/KVCore/Version.h"

namespace Opc {
class CVersionedContainer;
}

namespace KVDeploy {

struct ExternalIdentifiers {
    KVCore::CVersion deployerCoreVersion;
    std::int32_t machineId = -1;
    KVCore::CGuid deploymentId;
};

// Malformed or incomplete descriptors throw CInvalidOperationException or the conversion's own
// exception; a region id above 65,535 is refused rather than folded onto another language.
ExternalIdentifiers DeserializeExternalIdentifiers(Opc::CVersionedContainer& container);
std::vector<CPatchSpecifierEntry> DeserializePatchSpecifiers(Opc::CVersionedContainer& container);
// The same readers over a part's bytes.
ExternalIdentifiers DeserializeExternalIdentifiers(const std::vector<std::uint8_t>& bytes);
std::vector<CPatchSpecifierEntry> DeserializePatchSpecifiers(const std::vector<std::uint8_t>& bytes);

// One Information line naming what the deployer core is asked to deploy.
void TraceDeployerArguments(const std::wstring& machineName, const patchCatalogData::CPatchSpecifier& patch,
                            const std::wstring& productInstanceName,
                            const std::vector<patchCatalogData::CPatchSpecifier>& prerequisites);
// The line itself.
std::wstring FormatDeployerArguments(const std::wstring& machineName, const patchCatalogData::CPatchSpecifier& patch,
                                     const std::wstring& productInstanceName,
                                     const std::vector<patchCatalogData::CPatchSpecifier>& prerequisites);

}  // namespace KVDeploy
