/*
 * Loads the deployer library, creates its core object and drives it through the newest interface
 * it answers to. The constructor runs the fixed order: load the module, create the object and
 * start its tracing, then initialize it with the package and patches. Each later operation
 * converts its arguments to the deployer's records, asks for a newer interface through Query and,
 * in most cases, falls back to the base IDeployer when there is none. Failed HRESULTs become
 * exceptions, while results and texts are copied into the client's own types. Module, object and
 * streams are held as members because the later calls depend on them.
 */
#include "Deployment/KVDeployment/DeployerClient.h"

#include <cstring>
#include <utility>

#include "Deployment/KVDeployment/DeployerMarshaling.h"
#include "Deployment/KVDeployment/LibraryImage.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVCore/Version.h"
#include "NativeFramework/KVCore/KVWin32/Handle.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Process/Modules.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WinError.h"

namespace KVDeployment {

namespace TraceSources = KVCore::Diagnostics::TraceSources;
using KVCore::Diagnostics::TraceEventKind;
using namespace Records;

// --- CDeploymentException ---

std::wstring CDeploymentException::FillInserts(std::wstring text, const std::wstring& insert) {
    // The search resumes behind the text just put in, so an insert that itself contains the marker
    // is not expanded again and the loop ends.
    const auto replaceAll = [&text](const std::wstring& from, const std::wstring& to) {
        for (std::size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    };
    // A text without "%1" is returned untouched, even if it has higher markers.
    if (text.find(L"%1") == std::wstring::npos) return text;
    replaceAll(L"%1", insert);
    // The other markers are blanked in rising order until a number is missing. With the insert
    // "a.exe", "%1: %2%3 failed, %5" becomes "a.exe:  failed, %5", since the absent %4 ends the
    // loop.
    for (int number = 2;; ++number) {
        const std::wstring marker = L"%" + std::to_wstring(number);
        if (text.find(marker) == std::wstring::npos) break;
        replaceAll(marker, L"");
    }
    return text;
}

// The base class gets the HRESULT as its code and no message; the wording is composed by
// GetErrorText when it is asked for.
CDeploymentException::CDeploymentException(KVWin32::HRESULT hr, KVCore::CTextRef insert,
                                           KVCore::Diagnostics::CStackTrace&& stackTrace, KVCore::CTextRef function,
                                           KVCore::CTextRef file, std::int32_t line)
    : CWin32Exception(static_cast<KVWin32::DWORD>(hr), nullptr, std::move(stackTrace), function, file, line),
      m_insert(insert.String()) {}

// The text is built on the first call and kept in m_errorText, so later calls return the same
// wording without another lookup.
std::wstring CDeploymentException::GetErrorText() const {
    if (!m_errorText) {
        const auto code = static_cast<KVWin32::DWORD>(GetCode());
        // Without a file name to put in its place, the insert reads as what it stands for.
        m_errorText = m_insert.empty() ? KVWin32::GetErrorMessageText(code, {})
                                       : FillInserts(KVWin32::GetErrorMessageText(code), m_insert);
    }
    return *m_errorText;
}

// --- CDeployerClient ---

namespace {

// Used while the object is created and its tracing started. Later failures go through ThrowCom or
// CDeploymentException, so the exception type differs by stage, which matters to callers that
// catch by type.
[[noreturn]] void ThrowResult(Platform::HRESULT hr) { KV_THROW(KVWin32::CWin32Exception, static_cast<KVWin32::DWORD>(hr), nullptr); }

[[noreturn]] void ThrowCom(Platform::HRESULT hr) { KV_THROW(KVWin32::CComException, hr, nullptr); }

// The options in both record forms, with the text they point to.
class COptionRecords {
public:
    // Both records are filled here, since the form needed depends on the interface found at the
    // call. Their text pointers lead into m_msiOptions, which must therefore neither change nor go
    // away while a record is in use.
    explicit COptionRecords(const CCoreDeploymentOptions& options)
        : m_msiOptions(KVCore::CString::ToUtf16(options.GetAdditionalMsiOptions())) {
        // Filled by position from values that are all bool: a swapped pair would compile and
        // switch the wrong option.
        const DeployerFlags flags{options.GetBackupFilesFlag(),      options.GetRemoveTempFilesFlag(),
                                  options.GetQuietModeFlag(),        options.GetShutdownExchangeFlag(),
                                  options.GetShutdownSqlFlag(),      options.GetShutdownIISFlag(),
                                  options.GetUninstallModeFlag(),    options.GetPatchAllSqlInstancesFlag()};
        m_options.flags = flags;
        m_options.additionalMsiOptions = m_msiOptions.c_str();
        m_optionsV1.flags = flags;
        m_optionsV1.additionalMsiOptions = m_msiOptions.c_str();
    }
    // A copy's records would still point into the text of the object it was copied from.
    COptionRecords(const COptionRecords&) = delete;
    COptionRecords& operator=(const COptionRecords&) = delete;

    const DeployerOptions* ByAddress() const { return &m_options; }
    // The record is copied but its text is not: the pointer inside stays valid only as long as
    // this object lives.
    DeployerOptionsV1 ByValue() const { return m_optionsV1; }

private:
    std::u16string m_msiOptions;
    DeployerOptions m_options{};
    DeployerOptionsV1 m_optionsV1{};
};

// An optional text as the deployer core takes it: null when absent.
class COptionalText {
public:
    // Absent and empty stay distinct: no value gives a null pointer, an empty string gives a
    // pointer to an empty text.
    explicit COptionalText(const std::optional<std::wstring>& text) {
        if (text) m_text = KVCore::CString::ToUtf16(*text);
    }
    const char16_t* Get() const { return m_text ? m_text->c_str() : nullptr; }

private:
    std::optional<std::u16string> m_text;
};

std::u16string Utf16(const std::wstring& text) { return KVCore::CString::ToUtf16(text); }

// Null reads as empty, and the text is copied, so the result does not depend on the deployer's
// memory.
std::wstring FromDeployer(const char16_t* text) {
    return text == nullptr ? std::wstring() : KVCore::CString::FromUtf16(std::u16string_view(text));
}

DeployResult ToResult(const DeployerResult& record) { return {record.cookedResult, record.resultCode}; }

// Serves both generations of download records, which share the fields read here. The region comes
// in as an argument because the caller takes it from a different place for each.
template <class Record>
CDownloadInformation ToDownloadInformation(const Record& record, std::uint32_t regionId) {
    CDownloadInformation entry;
    entry.patchId = CopyGuid<KVWin32::GUID>(record.patchId);
    entry.regionId = regionId;
    entry.fileName = FromDeployer(record.fileName);
    const std::wstring url = FromDeployer(record.url);
    // The url stays unset when the deployer gives null or an empty text.
    if (!url.empty()) entry.url.emplace(url);
    entry.value64 = record.value64;
    entry.value32 = record.value32;
    entry.flag = record.flag != 0;
    return entry;
}

}  // namespace

// The arguments are checked before the library is touched. The exceptions use names other than the
// parameters' own: a bad packagePath is reported as "catalogPath", a bad deployerDllPath as
// "deployerDllFileName". traceLogPath may be null.
CDeployerClient::CDeployerClient(const wchar_t* traceLogPath, const wchar_t* deployerDllPath, const wchar_t* packagePath,
                                 const PatchSpecifierList& patchesToLoad, const KVWin32::GUID& deploymentId) {
    if (packagePath == nullptr) KV_THROW(KVCore::CArgumentNullException, L"catalogPath", nullptr);
    if (*packagePath == L'\0') KV_THROW(KVCore::CArgumentException, L"catalogPath", nullptr);
    if (patchesToLoad.empty()) KV_THROW(KVCore::CArgumentException, L"patchesToLoad", L"Empty patch list not supported.");
    if (deployerDllPath == nullptr) KV_THROW(KVCore::CArgumentNullException, L"deployerDllFileName", nullptr);
    if (*deployerDllPath == L'\0') KV_THROW(KVCore::CArgumentException, L"deployerDllFileName", nullptr);
    // The order is fixed: the export is looked up in the loaded module, and Initialize calls the
    // object that CreateDeployerCore attaches.
    LoadAndVerify(deployerDllPath);
    CreateDeployerCore(traceLogPath);
    Initialize(packagePath, {}, patchesToLoad, deploymentId);
}

CDeployerClient::~CDeployerClient() = default;

void CDeployerClient::LoadAndVerify(const std::wstring& file) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    // Held open while the library loads: only readers may share it, so nobody can replace it
    // in between.
    KVWin32::CHandle handle(Platform::CreateFileW(file.c_str(), Platform::GENERIC_EXECUTE, Platform::FILE_SHARE_READ,
                                                  nullptr, Platform::OPEN_EXISTING, 0, nullptr));
    if (!handle.Get()) {
        KV_THROW(KVWin32::CWin32Exception, static_cast<KVWin32::DWORD>(Platform::GetLastError()),
                 KVCore::CString::Format(L"Deployer DLL does not exist: '%s'", file));
    }
    // The handler only adds trace lines that explain the failure; the rethrow keeps the original
    // exception with its type and code for the caller.
    try {
        m_module.Load(file.c_str());
    } catch (const KVWin32::CWin32Exception& e) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"Unable to load deployer core %s.", file);
        const std::wstring refusal = Platform::GetLastLoadFailureText();
        if (e.GetCode() == Platform::ERROR_BAD_EXE_FORMAT) {
            // The loader's bad format covers an x86 image as much as a file cut short or no
            // library at all: the file itself tells which. A file that is a library of this
            // machine was refused for what it brings with it, which the load's words say.
            const LibraryImage image = InspectLibraryImageFile(file);
            std::wstring why = DescribeLibraryImage(image);
            if (image.kind == LibraryImageKind::LoadableHere && !refusal.empty()) why += L": " + refusal;
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"Published deployer core %s.", why);
        } else if (e.GetCode() == Platform::ERROR_MOD_NOT_FOUND) {
            // The file itself is held open above: what is not found is a library it needs.
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error,
                     L"Published deployer core needs a library that is missing: %s.",
                     refusal.empty() ? std::wstring(L"the loader named none") : refusal);
        }
        throw;
    }
    KVCore::CVersion version;
    // A library without a readable version is still used; only a warning is traced.
    if (m_module.GetVersion(version)) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Loaded '%s' (%s).", file, version.ToString());
    } else {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning, L"Loaded '%s' but failed to get version.", file);
    }
}

void CDeployerClient::CreateDeployerCore(const wchar_t* traceLogPath) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    const auto create = reinterpret_cast<CreateDeployerFunction>(m_module.GetProcAddress(kCreateDeployerExport));
    if (create == nullptr) {
        const auto error = static_cast<KVWin32::DWORD>(Platform::GetLastError());
        // Falls back to ERROR_PROC_NOT_FOUND when the last error is 0, so the exception does not
        // carry a success code.
        KV_THROW(KVWin32::CWin32Exception, error != 0 ? error : Platform::ERROR_PROC_NOT_FOUND, L"CreateDeployer not exported.");
    }
    void* object = nullptr;
    const Platform::HRESULT created = create(&IID_IDeployer, &object);
    // Stricter than the later calls, which refuse only negative values: here S_FALSE (1) counts as
    // a failure too.
    if (created != Platform::S_OK) ThrowResult(created);
    // A library that reports success without an object would crash the first call.
    if (object == nullptr) ThrowResult(Platform::E_POINTER);
    // Attach takes over the reference the export handed out, without adding another.
    m_deployer.Attach(static_cast<IDeployer*>(object));

    // A null path is passed on as an empty text, so the deployer gets a valid pointer either way.
    const std::u16string path = Utf16(traceLogPath != nullptr ? traceLogPath : L"");
    Platform::HRESULT traced;
    if (auto deployer2 = Query<IDeployer2>(IID_IDeployer2)) {
        traced = deployer2->InitializeTracing(path.c_str());
    } else {
        traced = m_deployer->InitializeTracing(path.c_str(), 0);
    }
    if (traced != Platform::S_OK) ThrowResult(traced);
}

// Returns the requested interface, or an empty pointer if the deployer does not support it, which
// callers take as the sign to use an older one. The reference QueryInterface adds is owned by the
// result and released with it. Needs m_deployer to be set.
template <class Interface>
Platform::CComPtr<Interface> CDeployerClient::Query(const Platform::IID& iid) const {
    Platform::CComPtr<Interface> result;
    void* object = nullptr;
    if (m_deployer->QueryInterface(iid, &object) == Platform::S_OK && object != nullptr) {
        result.Attach(static_cast<Interface*>(object));
    }
    return result;
}

// Hands the package path, the streams and the wanted patches to the deployer and keeps the patches
// it reports as unresolved. It succeeds once per object; after a failure m_initialized is still
// false.
void CDeployerClient::Initialize(const wchar_t* packagePath, const std::vector<Platform::CComPtr<Platform::IStream>>& streams,
                                 const PatchSpecifierList& patchesToLoad, const KVWin32::GUID& deploymentId) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    if (m_initialized) KV_THROW(KVCore::CInvalidOperationException, L"Object already initialized.");
    // These copies hold a reference to each stream, while streamPointers below holds bare
    // pointers. Moved into m_streams at the end, they keep the streams alive after the call.
    std::vector<Platform::CComPtr<Platform::IStream>> kept(streams);
    std::vector<void*> streamPointers;
    for (const auto& stream : kept) streamPointers.push_back(stream.Get());
    // Without streams, as from the constructor, the list is a count of 0 with a null pointer.
    DeployerStreamList streamList{static_cast<std::uint32_t>(streamPointers.size()),
                                  streamPointers.empty() ? nullptr : streamPointers.data()};

    // Only the patch list carries data here; the machine name is a filler and the other parts are
    // empty.
    const CMachineManifest manifest(L"machineNameIgnored", patchesToLoad, {}, {}, {});
    const std::u16string path = Utf16(packagePath != nullptr ? packagePath : L"");
    const Platform::GUID id = CopyGuid<Platform::GUID>(deploymentId);
    PatchSpecifierRecord* unresolved = nullptr;
    std::uint32_t unresolvedCount = 0;
    Platform::HRESULT hr;
    // IDeployer3 takes the second form of the manifest block, the base interface the first. In
    // both branches `block` lives until the call has returned, as the deployer reads through its
    // pointer.
    if (auto deployer3 = Query<IDeployer3>(IID_IDeployer3)) {
        const auto block = CDeployerMarshaling::MarshalMachineManifest2(manifest);
        hr = deployer3->Initialize(path.c_str(), &streamList, block->Get2(), &id, &unresolved, &unresolvedCount);
    } else {
        const auto block = CDeployerMarshaling::Marshal(manifest);
        hr = m_deployer->Initialize(path.c_str(), &streamList, block->Get(), &id, &unresolved, &unresolvedCount);
    }
    if (hr < 0) ThrowCom(hr);

    // Copied out of the deployer's records first; the members are set only after that, so a
    // failure up to this point leaves them as they were.
    PatchSpecifierList patches;
    if (unresolved != nullptr) {
        for (std::uint32_t i = 0; i < unresolvedCount; ++i) {
            patches.emplace_back(CopyGuid<KVWin32::GUID>(unresolved[i].patchId), unresolved[i].regionId);
        }
    }
    m_unresolvedPatches = std::move(patches);
    m_streams = std::move(kept);
    m_initialized = true;
}

// Installs one patch. A negative HRESULT throws with fileNameOverride as the insert for the
// message; otherwise the deployer's result record is returned, and the caller has to look at its
// codes.
DeployResult CDeployerClient::Deploy(const patchCatalogData::CPatchSpecifier& patch, const std::wstring& vendorPatchFolder,
                                     const CCoreDeploymentOptions& options,
                                     const std::optional<std::wstring>& fileNameOverride) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    // The records and texts from here on are named locals because the deployer gets pointers into
    // them, which must hold until it returns.
    const PatchSpecifierRecord specifier = CDeployerMarshaling::ToRecord(patch);
    const COptionRecords records(options);
    const COptionalText override(fileNameOverride);
    const std::u16string folder = Utf16(vendorPatchFolder);
    DeployerResult result{};
    Platform::HRESULT hr;
    if (auto deployer2 = Query<IDeployer2>(IID_IDeployer2)) {
        // IDeployer2 takes the specifier and options by address, the base interface by value,
        // hence the two record forms.
        hr = deployer2->Deploy(&specifier, override.Get(), folder.c_str(), records.ByAddress(), &result);
    } else {
        hr = m_deployer->Deploy(specifier, override.Get(), folder.c_str(), records.ByValue(), &result);
    }
    if (hr < 0) KV_THROW(CDeploymentException, hr, fileNameOverride.value_or(L""));
    return ToResult(result);
}

// Works like Deploy with an instance name in front, except that a failure carries no insert even
// when a file name override was given.
DeployResult CDeployerClient::DeployToInstance(const std::wstring& instanceName,
                                               const patchCatalogData::CPatchSpecifier& patch,
                                               const std::wstring& vendorPatchFolder,
                                               const CCoreDeploymentOptions& options,
                                               const std::optional<std::wstring>& fileNameOverride) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    const PatchSpecifierRecord specifier = CDeployerMarshaling::ToRecord(patch);
    const COptionRecords records(options);
    const COptionalText override(fileNameOverride);
    const std::u16string instance = Utf16(instanceName);
    const std::u16string folder = Utf16(vendorPatchFolder);
    DeployerResult result{};
    Platform::HRESULT hr;
    if (auto deployer2 = Query<IDeployer2>(IID_IDeployer2)) {
        hr = deployer2->DeployToInstance(instance.c_str(), &specifier, override.Get(), folder.c_str(), records.ByAddress(),
                                         &result);
    } else {
        hr = m_deployer->DeployToInstance(instance.c_str(), specifier, override.Get(), folder.c_str(), records.ByValue(),
                                          &result);
    }
    if (hr < 0) KV_THROW(CDeploymentException, hr, nullptr);
    return ToResult(result);
}

DeployResult CDeployerClient::DeployCheckpointUpdate(const KVDeploy::CPatchSpecifierEntry& update,
                                                     const std::vector<KVDeploy::CPatchSpecifierEntry>& entries,
                                                     const std::wstring& vendorPatchFolder,
                                                     const CCoreDeploymentOptions& options) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    auto deployer3 = Query<IDeployer3>(IID_IDeployer3);
    // There is no older call to fall back to: without IDeployer3 nothing is deployed and a default
    // result comes back, with no exception.
    if (!deployer3) return {};
    // One slot for each entry, sized before marshalling. The vector has to outlive the call below,
    // which reaches the entries through `first`.
    std::vector<MarshaledPatchWithFile> records(entries.size());
    std::size_t index = 0;
    const MarshaledPatchWithFile* first = CDeployerMarshaling::MarshalVector(entries, records, index);
    const MarshaledPatchWithFile updateRecord = CDeployerMarshaling::Marshal(update);
    const COptionRecords optionRecords(options);
    const std::u16string folder = Utf16(vendorPatchFolder);
    DeployerResult result{};
    const Platform::HRESULT hr = deployer3->DeployCheckpointUpdate(&updateRecord, &first, static_cast<std::uint32_t>(entries.size()),
                                                                   folder.c_str(), optionRecords.ByAddress(), &result);
    // The insert is the override of the update itself, not that of one of the entries.
    if (hr < 0) KV_THROW(CDeploymentException, hr, update.fileNameOverride.value_or(L""));
    return ToResult(result);
}

// Uses only the patch specifier of the entry; its file name override plays no part. The base
// interface takes an additional text, passed empty, and a failure throws CComException, not
// CDeploymentException.
DeployResult CDeployerClient::UninstallPatch(const KVDeploy::CPatchSpecifierEntry& entry, const CCoreDeploymentOptions& options) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    const PatchSpecifierRecord specifier = CDeployerMarshaling::ToRecord(entry.patchSpecifier);
    const COptionRecords records(options);
    DeployerResult result{};
    Platform::HRESULT hr;
    if (auto deployer2 = Query<IDeployer2>(IID_IDeployer2)) {
        hr = deployer2->UninstallPatch(&specifier, records.ByAddress(), &result);
    } else {
        hr = m_deployer->UninstallPatch(specifier, u"", records.ByValue(), &result);
    }
    if (hr < 0) ThrowCom(hr);
    return ToResult(result);
}

// The name comes back as a pointer into the deployer and is copied before returning; a null name
// gives an empty string.
std::wstring CDeployerClient::GetSuggestedVendorPatchFileName(const KVDeploy::CPatchSpecifierEntry& entry) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    const PatchSpecifierRecord specifier = CDeployerMarshaling::ToRecord(entry.patchSpecifier);
    const char16_t* name = nullptr;
    Platform::HRESULT hr;
    if (auto deployer2 = Query<IDeployer2>(IID_IDeployer2)) {
        hr = deployer2->GetSuggestedVendorPatchFileName(&specifier, &name);
    } else {
        hr = m_deployer->GetSuggestedVendorPatchFileName(specifier, &name);
    }
    if (hr < 0) ThrowCom(hr);
    return FromDeployer(name);
}

void CDeployerClient::ProcessPreDeployOptions(const CCoreDeploymentOptions& options) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    ProcessOptions(options, &IDeployer2::ProcessPreDeployOptions, &IDeployer::ProcessPreDeployOptions);
}

void CDeployerClient::ProcessPostDeployOptions(const CCoreDeploymentOptions& options) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    ProcessOptions(options, &IDeployer2::ProcessPostDeployOptions, &IDeployer::ProcessPostDeployOptions);
}

// The shared body of the pre- and post-deployment steps. The caller names the same step on both
// interfaces, and the one the deployer supports is called, so a mismatched pair would run
// different steps depending on the library.
void CDeployerClient::ProcessOptions(const CCoreDeploymentOptions& options,
                                     Platform::HRESULT (IDeployer2::*byAddress)(const DeployerOptions*),
                                     Platform::HRESULT (IDeployer::*byValue)(DeployerOptionsV1)) {
    const COptionRecords records(options);
    Platform::HRESULT hr;
    if (auto deployer2 = Query<IDeployer2>(IID_IDeployer2)) {
        // Get() is needed because a member pointer is applied to the raw interface pointer; the
        // call still dispatches virtually.
        hr = (deployer2.Get()->*byAddress)(records.ByAddress());
    } else {
        hr = (m_deployer.Get()->*byValue)(records.ByValue());
    }
    if (hr < 0) ThrowCom(hr);
}

const std::vector<CDownloadInformation>& CDeployerClient::GetDownloadInformation() {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    // Only a list with entries counts as cached; after an empty answer the deployer is asked
    // again. The returned reference is to the member, so it must not outlive this client.
    if (!m_downloadInformation.empty()) return m_downloadInformation;
    std::vector<CDownloadInformation> entries;
    std::uint32_t count = 0;
    if (auto download = Query<IDeployerDownloadInformation>(IID_IDeployerDownloadInformation)) {
        DeployerDownloadInformation* records = nullptr;
        const Platform::HRESULT hr = download->GetDownloadInformation(&records, &count);
        if (hr < 0) ThrowCom(hr);
        // A null array is read as no entries, whatever the count says.
        for (std::uint32_t i = 0; records != nullptr && i < count; ++i) {
            entries.push_back(ToDownloadInformation(records[i], records[i].languageId));
        }
    } else {
        DeployerDownloadInformationV1* records = nullptr;
        const Platform::HRESULT hr = m_deployer->GetDownloadInformation(&records, &count);
        if (hr < 0) ThrowCom(hr);
        for (std::uint32_t i = 0; records != nullptr && i < count; ++i) {
            // The older records are given the fixed region 0xFFFF, where the newer ones bring
            // their languageId.
            entries.push_back(ToDownloadInformation(records[i], 0xFFFF));
        }
    }
    // Stored only when the whole list is converted, so an exception on the way leaves the cache
    // empty and the next call starts over.
    m_downloadInformation = std::move(entries);
    return m_downloadInformation;
}

}  // namespace KVDeployment
