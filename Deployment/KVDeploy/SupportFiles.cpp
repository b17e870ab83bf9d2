/*
 * Copies the support files of a deployment package into the sandbox and leaves there only those
 * that pass an acceptance check. The bytes of a part are read, its name is turned into a sandbox
 * path, the file is written unless one is there already, and the file on disk is then checked, so
 * old and new copies meet the same test. A rejected file is deleted and the loop goes on, so one
 * run reports all bad parts while the returned code stays at failure.
 */
#include "Deployment/KVDeploy/SupportFiles.h"

#include <cwctype>

#include "Deployment/KVDeploy/PackageAcceptance.h"
#include "Deployment/KVDeployment/NonCoreDeploymentOptions.h"
#include "Lib/Opc/VersionedContainer.h"
#include "Lib/SignatureVerifier/Authenticode.h"
#include "Lib/SignatureVerifier/PublisherNames.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/IO/File.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "Platform/Windows/Files/FileApi.h"

namespace KVDeploy {

namespace TraceSources = KVCore::Diagnostics::TraceSources;
using KVCore::Diagnostics::TraceEventKind;

namespace {

// Compares the last seven characters in lower case: for "app.CONFIG" the tail starts at index 3
// and matches. The length check comes first because the subtraction would wrap around for a
// shorter name.
bool HasConfigExtension(const std::wstring& name) {
    constexpr std::wstring_view kExtension = L".config";
    if (name.size() < kExtension.size()) return false;
    const std::wstring_view tail = std::wstring_view(name).substr(name.size() - kExtension.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        if (static_cast<wchar_t>(std::towlower(tail[i])) != kExtension[i]) return false;
    }
    return true;
}

// An empty file carries no signature at all: said as such rather than as a wrong signer.
bool IsEmptyFile(const std::wstring& path) {
    // When the attributes cannot be read the answer is false, so the caller reports a missing
    // signature instead of an empty file.
    Platform::WIN32_FILE_ATTRIBUTE_DATA data{};
    return Platform::GetFileAttributesExW(path.c_str(), Platform::GetFileExInfoStandard, &data) &&
           data.nFileSizeHigh == 0 && data.nFileSizeLow == 0;
}

// A configuration file passes by its extension and a status handler by a signer the OS trusts.
// What is left, including a handler that failed that test, needs a good digest from one of the
// maker's publisher names. The handler options must equal the part name exactly, case included.
bool IsAccepted(const std::wstring& name, const std::wstring& path, const std::wstring& onlineHandler,
                const std::wstring& offlineHandler) {
    if (HasConfigExtension(name)) return true;
    // A status handler library may come from any publisher the machine trusts.
    if ((name == onlineHandler || name == offlineHandler) && authenticode::IsSignedByOSTrustedSigner(path)) return true;
    return authenticode::IsSignedByOneOf(path, authenticode::MakerPublisherNames, {}) ==
           authenticode::VerificationResult::GoodDigest;
}

}  // namespace

std::uint32_t ExtractSupportFilePartsToSandboxAndAuthenticate(Opc::CVersionedContainer& container,
                                                              const std::wstring& sandbox,
                                                              const KVDeployment::CNonCoreDeploymentOptions& options) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    const std::vector<std::wstring> names = container.GetSectionPartNames(L"supportFiles");
    if (names.empty()) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"%s", L"No support files in the deployment package.");
        return 0;
    }
    const std::wstring onlineHandler = options.GetOnlineStatusHandlerPath();
    const std::wstring offlineHandler = options.GetOfflineStatusHandlerPath();
    std::uint32_t result = 0;
    for (const auto& name : names) {
        const std::vector<std::uint8_t> bytes = container.GetPartBytes(L"supportFiles/" + name, true);
        const std::wstring path = MakeSandboxFilePath(sandbox, name);
        if (path.empty()) {
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error,
                     L"Required deployment support file part '%s' is not a file name inside the sandbox.", name);
            result = kErrorFileInvalid;
            continue;
        }
        if (KVCore::IO::CFile::Exists(path)) {
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
                     L"Skipping extraction of existing support file '%s'. Performing authenticode check on the "
                     L"existing sandbox version.",
                     path);
        } else {
            // Share mode 0 keeps others from opening the file while it is written, so the stream
            // must be closed before the signature check opens the file by its path.
            KVCore::IO::CFileStream stream(path, Platform::GENERIC_WRITE, 0, nullptr, Platform::CREATE_ALWAYS,
                                           Platform::FILE_ATTRIBUTE_NORMAL);
            if (!bytes.empty()) stream.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
            stream.Close();
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Created '%s'.", path);
        }
        if (IsAccepted(name, path, onlineHandler, offlineHandler)) continue;
        // Asked before the deletion, since afterwards there is no file left to measure.
        const bool empty = IsEmptyFile(path);
        KVCore::IO::CFile::Delete(path, true);
        result = kErrorFileInvalid;
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error,
                 empty ? L"Required deployment support file content in '%s' is empty, so it carries no signature of KV."
                       : L"Required deployment support file content in '%s' not signed by KV.",
                 name);
    }
    return result;
}

}  // namespace KVDeploy
