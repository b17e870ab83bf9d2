#pragma once
// Where the deployer core library of a package run comes from: the package's own part, or on
// a test machine the file that the registry names in its place.
#include <cstdint>
#include <string>
#include <vector>

namespace Opc {
class CVersionedContainer;
}

namespace KVDeployment {

class CDeployerCoreSourceData {
public:
    // An empty file name or package path throws CArgumentException ("fileName" first, then
    // "packagePath"); empty data is accepted (a library placed in the sandbox beforehand).
    CDeployerCoreSourceData(std::vector<std::uint8_t> data, std::wstring fileName, std::wstring packagePath);

    const std::vector<std::uint8_t>& GetData() const { return m_data; }
    const std::wstring& GetFileName() const { return m_fileName; }
    const std::wstring& GetPackagePath() const { return m_packagePath; }

private:
    std::vector<std::uint8_t> m_data;
    std::wstring m_fileName;
    std::wstring m_packagePath;
};

class CDeploymentPackageReader {
public:
    // The value "DeployerCorePath" of HKLM "SOFTWARE\QUIVORA\QA\KVDeployment" (32-bit view)
    // naming an existing file replaces the package's part "deployment/KVDeployerCore.dll"; the
    // file must carry a version and be writable by its owner only. The part is read decoded.
    static CDeployerCoreSourceData ReadDeployerCoreData(Opc::CVersionedContainer& container);
};

}  // namespace KVDeployment
