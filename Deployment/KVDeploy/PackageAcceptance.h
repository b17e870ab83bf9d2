#pragma once
// Accepting a deployment package before anything of it runs: whose signature it carries, whether
// it holds the parts a run needs, and writing its vendor installers and deployer core library
// into the sandbox.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Version.h"

namespace Opc {
class CVersionedContainer;
}
namespace KVCore::IO {
class CFileStream;
}

namespace KVDeploy {

inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorMissingPart = 573;      // a required part is missing
inline constexpr std::uint32_t kErrorFileInvalid = 1006;     // a support file failed its signature check
inline constexpr std::uint32_t kErrorSignerRefused = 1010;   // signed by no authorized signer
inline constexpr std::uint32_t kErrorPackageRefused = 1011;  // cannot be opened or its signature fails
inline constexpr std::uint32_t kErrorVersionMismatch = 1638;

struct AuthorizedSigners {
    std::vector<std::wstring> thumbprints;  // upper-case hexadecimal, in file order
    std::uint32_t result = 0;
};

struct OpenedPackage {
    std::unique_ptr<Opc::CVersionedContainer> container;  // null unless result is 0
    std::uint32_t result = 0;
};

struct DeployerCoreExtraction {
    DeployerCoreExtraction();
    DeployerCoreExtraction(DeployerCoreExtraction&&) noexcept;
    DeployerCoreExtraction& operator=(DeployerCoreExtraction&&) noexcept;
    ~DeployerCoreExtraction();

    std::wstring path;
    std::uint32_t result = 0;
    // The library held open for execution, readers only, from its check until it is loaded: a
    // file put in its place meanwhile is refused by the loader, never loaded.
    std::unique_ptr<KVCore::IO::CFileStream> held;
};

// The signer list whose path HKLM "SOFTWARE\QUIVORA\KVDeployment" "AuthorizedMachineRemediatorsPath"
// names. No path: an empty list (every signer chaining to a trusted root). A path whose file is
// missing or whose root element is wrong: an empty list with 13, so the run stops.
AuthorizedSigners ParseAuthorizedMachineRemediatorsFile();
// The same reader over a given file path (empty: no list).
AuthorizedSigners ParseAuthorizedMachineRemediatorsFile(const std::wstring& path);

// Opens `directory`\`packageFileName`. Every package must carry a signing certificate that chains
// to a root the machine trusts, with its signature and manifest intact (else 1011); a non-empty
// list further demands the certificate's thumbprint be on it (else 1010).
OpenedPackage OpenDeploymentPackage(const std::wstring& directory, const std::wstring& packageFileName,
                                    const std::vector<std::wstring>& authorizedSigners);
// The thumbprints of a signer list's bytes; a missing or wrong root element throws
// CInvalidOperationException.
std::vector<std::wstring> ReadAuthorizedSigners(const std::vector<std::uint8_t>& bytes);
bool IsAuthorizedPackageSigner(const std::vector<std::uint8_t>& thumbprint,
                               const std::vector<std::wstring>& authorizedSigners);

// 0, or 573 after logging the missing names in table order. A part that the signature does not
// cover counts as missing.
std::uint32_t VerifyDeploymentPackageHasRequiredParts(Opc::CVersionedContainer& container);

// Writes every "vendorPatches" part (decoded) into the sandbox, replacing files; returns 0. A part
// name that would leave the sandbox throws CInvalidOperationException before anything is written.
std::uint32_t ExtractPatchInstallerPartsToSandbox(Opc::CVersionedContainer& container, const std::wstring& sandbox);

// Writes the deployer core library into the sandbox, or checks the one placed there beforehand
// (2 when missing, 1638 when its version differs from `expectedVersion` in any of four numbers).
// Either way the file is then held open for execution; a written one is read back through that
// handle and must be the package's bytes (1006 otherwise).
DeployerCoreExtraction ExtractDeployerCoreToSandbox(Opc::CVersionedContainer& container, const std::wstring& sandbox,
                                                    const KVCore::CVersion& expectedVersion);

// The sandbox path of a part name relative to its section, with its folders made; empty when a
// segment is not a plain name (root, drive, empty, "." or "..").
std::wstring MakeSandboxFilePath(const std::wstring& sandbox, const std::wstring& partName);

}  // namespace KVDeploy
