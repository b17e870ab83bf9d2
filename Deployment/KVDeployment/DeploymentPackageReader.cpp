/*
 * Chooses the bytes that will serve as the deployer core library. ReadDeployerCoreData first asks
 * the registry for a replacement path; if that names an existing file, the file's permissions and
 * version are checked and it is read whole, otherwise the part is taken from the package
 * container. Both routes end in a CDeployerCoreSourceData with the same file name and part name,
 * so the result itself does not say which route was taken.
 */
#include "Deployment/KVDeployment/DeploymentPackageReader.h"

#include <sys/stat.h>

#include "Lib/Opc/VersionedContainer.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/File.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVCore/Version.h"
#include "NativeFramework/KVCore/KVWin32/PEModule.h"
#include "NativeFramework/KVCore/KVWin32/RegistryKey.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Files/FilePaths.h"

namespace KVDeployment {

namespace TraceSources = KVCore::Diagnostics::TraceSources;
using KVCore::Diagnostics::TraceEventKind;

CDeployerCoreSourceData::CDeployerCoreSourceData(std::vector<std::uint8_t> data, std::wstring fileName,
                                                 std::wstring packagePath)
    : m_data(std::move(data)), m_fileName(std::move(fileName)), m_packagePath(std::move(packagePath)) {
    // The checks read the members, because the parameters have already been moved from when the
    // body runs.
    if (m_fileName.empty()) KV_THROW(KVCore::CArgumentException, L"fileName", nullptr);
    if (m_packagePath.empty()) KV_THROW(KVCore::CArgumentException, L"packagePath", nullptr);
}

namespace {

constexpr const wchar_t* kFileName = L"KVDeployerCore.dll";
constexpr const wchar_t* kPartFolder = L"deployment/";

// An empty result means that no replacement is configured, and ReadDeployerCoreData then turns to
// the package part.
std::wstring ReadOverridePath() {
    const std::wstring keyPath = KVCore::IO::CPath::Combine(L"SOFTWARE\\QUIVORA\\QA", L"KVDeployment");
    // The test machines' setting lives in the registry view of a 32-bit program.
    const KVWin32::CRegistryKey key =
        KVWin32::CRegistryKey::LocalMachine.OpenSubKey(keyPath.c_str(), Platform::KEY_READ | Platform::KEY_WOW64_32KEY);
    if (key.IsEmpty()) return {};
    return key.GetValueString(L"DeployerCorePath");
}

// The file is loaded as code into this administrator process: one that others than its owner
// may rewrite would let them run their code with its rights.
void RefuseWritableByOthers(const std::wstring& path) {
    Platform::ResolvedPath resolved;
    if (Platform::ResolvePath(path, resolved) != 0 || !resolved.exists) return;  // reading it reports the failure
    // Tests the write bits of group and others: mode 0644 has neither and passes, while 0664 and
    // 0646 each have one and are refused.
    if ((resolved.info.mode & (S_IWGRP | S_IWOTH)) != 0) {
        KV_THROW(KVCore::CInvalidOperationException,
                 KVCore::CString::Format(L"Deployer Core File '%s' is writable by other users", path));
    }
}

// Sizes the buffer from the stream's length, then cuts it to the count GreedyRead returns, so a
// short read leaves no zero bytes at the tail. An empty file skips the read and gives empty data,
// which CDeployerCoreSourceData accepts.
std::vector<std::uint8_t> ReadWholeFile(KVCore::IO::CFileStream& stream) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(stream.GetLength()));
    if (!data.empty()) data.resize(stream.GreedyRead(data.data(), static_cast<std::uint32_t>(data.size())));
    return data;
}

}  // namespace

CDeployerCoreSourceData CDeploymentPackageReader::ReadDeployerCoreData(Opc::CVersionedContainer& container) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    const std::wstring partName = std::wstring(kPartFolder) + kFileName;
    const std::wstring overridePath = ReadOverridePath();
    // Both conditions must hold: a configured path with no file behind it is not an error, and the
    // package part is used as if nothing were configured.
    if (!overridePath.empty() && KVCore::IO::CFile::Exists(overridePath)) {
        RefuseWritableByOthers(overridePath);
        // Held for execution from before its version is read until its bytes are: both come
        // from the one copy the handle reads, whatever is written into the file meanwhile.
        KVCore::IO::CFileStream held(overridePath, Platform::GENERIC_READ | Platform::GENERIC_EXECUTE,
                                     Platform::FILE_SHARE_READ, nullptr, Platform::OPEN_EXISTING, 0);
        KVCore::CVersion version;
        if (!KVWin32::CPEModule::GetVersion(overridePath.c_str(), version)) {
            KV_THROW(KVCore::CInvalidOperationException, L"Deployer Core File is missing version info");
        }
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
                 L"Using the deployer core '%s' (%s) in place of the package's part '%s'.", overridePath,
                 version.ToString(), partName);
        return CDeployerCoreSourceData(ReadWholeFile(held), kFileName, partName);
    }
    // Checked beforehand so that the failure names both the package and the part.
    if (!container.PartExists(partName)) {
        KV_THROW(KVCore::CInvalidOperationException,
                 KVCore::CString::Format(L"Deployment package '%s' is missing part named '%s'", container.GetPackagePath(),
                                         partName));
    }
    return CDeployerCoreSourceData(container.GetPartBytes(partName, true), kFileName, partName);
}

}  // namespace KVDeployment
