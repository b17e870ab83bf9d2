#pragma once
// The package's "supportFiles" section: the programs and libraries a run starts or loads, written
// into the sandbox and kept only when signed by one of our publishers.
#include <cstdint>
#include <string>

namespace Opc {
class CVersionedContainer;
}
namespace KVDeployment {
class CNonCoreDeploymentOptions;
}

namespace KVDeploy {

// 0 when every file passed; 1006 when any failed (each failed file is deleted). A file already in
// the sandbox is not rewritten but checked again. A part name that would leave the sandbox writes
// nothing and fails like an unsigned file.
std::uint32_t ExtractSupportFilePartsToSandboxAndAuthenticate(Opc::CVersionedContainer& container,
                                                              const std::wstring& sandbox,
                                                              const KVDeployment::CNonCoreDeploymentOptions& options);

}  // namespace KVDeploy
