/*
 * Carries a manifest patch from its specifier entry to a reported result. DeployGroupPatch,
 * DeployPlainPatch and DeployInstancePatch look up the entry and then share RunPatchSequence,
 * which resolves the vendor file path and runs the custom actions around DoTheDeploy.
 * FindPatchWithoutEntry has to come back empty for the manifest beforehand, because the later
 * lookups throw on a patch without an entry. BuildVendorDownloadPlan and GetVendorPatchFilePath
 * choose file names by the same rule, override before suggestion and plain names only, so the
 * deploy step looks for the name that was downloaded.
 */
#include "Deployment/KVDeploy/PatchDeployment.h"

#include <algorithm>
#include <cstring>
#include <cwctype>

#include "Deployment/KVDeploy/CustomActions.h"
#include "Deployment/KVDeploy/PackageDescriptors.h"
#include "Deployment/KVDeployment/Sandbox.h"
#include "Lib/KVEnginesCatalog/VuttoCompatibility.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/IO/File.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"

namespace KVDeploy {

using KVCore::CString;
using KVCore::Diagnostics::TraceEventKind;
using KVDeployment::CustomActionTrigger;
using KVDeployment::PatchStateTarget;
using patchCatalogData::CPatchSpecifier;
namespace TraceSources = KVCore::Diagnostics::TraceSources;

namespace {

constexpr std::uint32_t kErrorDiskFull = 112;
constexpr std::uint32_t kErrorHandleDiskFull = 39;
// The same errors as the deployer core hands them over, in HRESULT form.
constexpr std::uint32_t kHResultDiskFull = 0x80070070;
// The low 16 bits carry the Win32 code under the 0x8007 prefix: 0x70 is 112 and 0x27 is 39.
constexpr std::uint32_t kHResultHandleDiskFull = 0x80070027;

// Both parameters are references, so sizeof gives the size of the whole GUID and not that of a
// pointer.
bool SameGuid(const KVWin32::GUID& left, const KVWin32::GUID& right) {
    return std::memcmp(&left, &right, sizeof left) == 0;
}

// The length check comes first so that one index is valid in both strings. Characters are compared
// one by one under the current C locale, so "KB1.MSU" equals "kb1.msu", but a letter whose upper
// case takes two characters does not match the pair.
bool EqualIgnoringCase(const std::wstring& left, const std::wstring& right) {
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (std::towupper(left[i]) != std::towupper(right[i])) return false;
    }
    return true;
}

std::wstring GuidText(const KVWin32::GUID& guid) { return KVCore::CGuid(guid).ToString(L"D"); }

// The reference points into the caller's vector and holds only while that vector is neither
// changed nor destroyed.
const CPatchSpecifierEntry& EntryOf(const std::vector<CPatchSpecifierEntry>& entries, const CPatchSpecifier& patch,
                                    const std::optional<std::wstring>& instanceName) {
    // The run checked every manifest patch against the entries when it read them.
    const CPatchSpecifierEntry* entry = FindPatchSpecifierEntry(entries, patch, instanceName);
    if (entry == nullptr) {
        KV_THROW(KVCore::CInvalidOperationException,
                 CString::Format(L"No patch specifier entry for patch '%s'", patch.ToString()));
    }
    return *entry;
}

// Keeps order and duplicates. DoTheDeploy needs the bare specifiers only for its argument trace.
std::vector<CPatchSpecifier> SpecifiersOf(const std::vector<CPatchSpecifierEntry>& entries) {
    std::vector<CPatchSpecifier> specifiers;
    for (const auto& entry : entries) specifiers.push_back(entry.patchSpecifier);
    return specifiers;
}

// The custom actions and the deploy of one patch, shared by the three sequences.
bool RunPatchSequence(const PatchDeploymentContext& context, DeployVariant variant, const CPatchSpecifierEntry& entry,
                      const std::vector<CPatchSpecifierEntry>& members, const std::vector<std::wstring>& prerequisites) {
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose,
             L"statusId='%I64d' <= StatusId from PatchDesc: patchId='%s', regionId='%d', instanceName='%s'",
             entry.statusId, GuidText(entry.patchSpecifier.GetPatchId()),
             static_cast<int>(entry.patchSpecifier.GetRegionId()), entry.instanceName.value_or(L""));
    // The path is empty when the file name is not plain. The sequence still goes on, so that in
    // install mode DoTheDeploy can report the file as missing.
    const std::wstring path = GetVendorPatchFilePath(context.client, context.sandboxDirectory,
                                                     context.patchStoreDirectory, entry);
    // Queued ahead of the custom actions and the deploy, so the file is already registered for
    // cleanup if one of them throws.
    if (context.coreOptions.GetRemoveTempFilesFlag() && !path.empty()) {
        KVDeployment::CSandbox::QueueFileForTempFileCleanup(context.sandboxDirectory, path);
    }
    const KVCore::CGuid patchId(entry.patchSpecifier.GetPatchId());
    // The four action calls nest around the deploy: those without a patch id are outermost, those
    // with this patch's id sit directly next to it. Keep the order mirrored when adding a step.
    DoPatchCustomActions(context.customActions, context.sandboxDirectory, CustomActionTrigger::BeforePatch,
                         std::nullopt, path, context.deploymentId);
    DoPatchCustomActions(context.customActions, context.sandboxDirectory, CustomActionTrigger::BeforePatch, patchId,
                         path, context.deploymentId);
    // The flag is kept until the AfterPatch actions have run. They also run when a missing file
    // made DoTheDeploy return false, but an exception from it skips them.
    const bool rebootRequired =
        DoTheDeploy(variant, context.client, context.coreOptions, context.manifest, entry, path, context.reporter,
                    context.coreOptions.GetUninstallModeFlag(), members, prerequisites);
    DoPatchCustomActions(context.customActions, context.sandboxDirectory, CustomActionTrigger::AfterPatch, patchId,
                         path, context.deploymentId);
    DoPatchCustomActions(context.customActions, context.sandboxDirectory, CustomActionTrigger::AfterPatch,
                         std::nullopt, path, context.deploymentId);
    return rebootRequired;
}

}  // namespace

const CPatchSpecifierEntry* FindPatchSpecifierEntry(const std::vector<CPatchSpecifierEntry>& entries,
                                                    const CPatchSpecifier& patch,
                                                    const std::optional<std::wstring>& instanceName) {
    for (const auto& entry : entries) {
        // An absent instance name equals only another absent one. An entry whose name is present
        // but empty is therefore not found with nullopt, and an entry for an instance never
        // answers for the plain patch.
        if (SameGuid(entry.patchSpecifier.GetPatchId(), patch.GetPatchId()) &&
            entry.patchSpecifier.GetRegionId() == patch.GetRegionId() && entry.instanceName == instanceName) {
            // The address of the vector's own element, not of a copy; growing the vector can leave
            // it dangling.
            return &entry;
        }
    }
    return nullptr;
}

std::optional<std::wstring> FindPatchWithoutEntry(const KVDeployment::CMachineManifest& manifest,
                                                  const std::vector<CPatchSpecifierEntry>& entries) {
    // Uses the same keys as the deploy functions later do: no instance name for group, member and
    // plain patches, the instance's own name for instance patches. If the two drifted apart,
    // EntryOf could throw in the middle of a run.
    const auto missing = [&](const CPatchSpecifier& patch, const std::optional<std::wstring>& instance) {
        return FindPatchSpecifierEntry(entries, patch, instance) == nullptr;
    };
    for (const auto& group : manifest.GetGroupPatches()) {
        if (missing(group.GetGroupPatch(), std::nullopt)) return group.GetGroupPatch().ToString();
        for (const auto& member : group.GetMembers()) {
            if (missing(member, std::nullopt)) return member.ToString();
        }
    }
    for (const auto& patch : manifest.GetPatchesToDeploy()) {
        if (missing(patch, std::nullopt)) return patch.ToString();
    }
    for (const auto& instance : manifest.GetProductInstances()) {
        for (const auto& patch : instance.GetPatches()) {
            // The name is part of the key, so a patch listed under two instances needs two
            // entries.
            if (missing(patch, instance.GetInstanceName())) {
                return patch.ToString() + L", instance " + instance.GetInstanceName();
            }
        }
    }
    return std::nullopt;
}

bool IsPlainVendorFileName(const std::wstring& fileName) {
    // The colon rules out drive prefixes and NTFS stream names alike, and an embedded null
    // character would cut the name short in a C-style call. "kb1.msu" passes, while "..\kb1.msu"
    // and "C:kb1.msu" do not.
    return !fileName.empty() && fileName != L"." && fileName != L".." &&
           fileName.find_first_of(L"\\/:") == std::wstring::npos && fileName.find(L'\0') == std::wstring::npos;
}

std::wstring GetVendorPatchFileName(KVDeployment::CDeployerClient& client, const CPatchSpecifierEntry& entry) {
    // An override that is present but empty still wins over the suggestion. It then fails the
    // plain-name check, and the result is empty.
    const std::wstring name =
        entry.fileNameOverride ? *entry.fileNameOverride : client.GetSuggestedVendorPatchFileName(entry);
    if (IsPlainVendorFileName(name)) return name;
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error,
             L"Vendor patch file name '%s' of patch '%s' is not a plain file name. It is not used.", name,
             entry.patchSpecifier.ToString());
    return {};
}

std::wstring GetVendorPatchFilePath(KVDeployment::CDeployerClient& client, const std::wstring& sandboxDirectory,
                                    const std::wstring& patchStoreDirectory, const CPatchSpecifierEntry& entry) {
    const std::wstring name = GetVendorPatchFileName(client, entry);
    // Stops before a folder is combined with an empty name, so that an empty result stays the one
    // sign of an unusable name.
    if (name.empty()) return {};
    const std::wstring inSandbox = KVCore::IO::CPath::Combine(sandboxDirectory, name);
    if (KVCore::IO::CFile::Exists(inSandbox)) return inSandbox;
    // Returned without checking that the file is there; DoTheDeploy makes that check before an
    // install.
    return KVCore::IO::CPath::Combine(patchStoreDirectory, name);
}

VendorDownloadPlan BuildVendorDownloadPlan(KVDeployment::CDeployerClient& client,
                                           const std::vector<CPatchSpecifierEntry>& entries,
                                           const std::vector<KVDeployment::CDownloadInformation>& downloadInformation) {
    VendorDownloadPlan plan;
    for (const auto& entry : entries) {
        // Asked for even when there is an override, because the download records are matched by
        // the suggested name. The override only decides what the file is called locally.
        const std::wstring suggested = client.GetSuggestedVendorPatchFileName(entry);
        const std::wstring fileName = entry.fileNameOverride ? *entry.fileNameOverride : suggested;
        // The download records are compared by this converted id, not by the entry's own patch id.
        const KVWin32::GUID catalogId = builder::CVuttoCompatibility::FromGuid(entry.patchSpecifier.GetPatchId());
        const KVDeployment::CDownloadInformation* found = nullptr;
        for (const auto& record : downloadInformation) {
            if (SameGuid(record.patchId, catalogId) && EqualIgnoringCase(record.fileName, suggested)) {
                found = &record;
                break;
            }
        }
        // An entry without a record is left out of the downloads and of both status id maps, and
        // the loop goes on with the next one.
        if (found == nullptr) {
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error,
                     L"Download information for %s, status id %I64d not found. Skipping download.",
                     entry.patchSpecifier.ToString(), entry.statusId);
            continue;
        }
        plan.patchStatusIds.emplace(entry, entry.statusId);
        if (!IsPlainVendorFileName(fileName)) {
            // Known to the reporter, so the deploy step can report the file as missing.
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error,
                     L"Vendor patch file name '%s' of patch '%s' is not a plain file name. Not downloading it.",
                     fileName, entry.patchSpecifier.ToString());
            continue;
        }
        // Comes before the duplicate check, so an entry whose file is already listed is still
        // passed to the map with its status id.
        plan.fileStatusIds.emplace(fileName, entry.statusId);
        const auto same = [&](const KVDeployment::CDownloadInformation& listed) {
            return EqualIgnoringCase(listed.fileName, fileName);
        };
        // Two entries that both resolve to one file, say "KB1.msu" and "kb1.msu", give a single
        // download: the first is added, the second finds it here and is only traced.
        const auto listed = std::find_if(plan.downloads.begin(), plan.downloads.end(), same);
        if (listed == plan.downloads.end()) {
            // Works on a copy because the record belongs to the caller's list. Only the file name
            // changes, to the local one; the address and ids stay those of the record.
            KVDeployment::CDownloadInformation download = *found;
            download.fileName = fileName;
            plan.downloads.push_back(std::move(download));
            continue;
        }
        const std::wstring text =
            L"Patch " + GuidText(listed->patchId) + L", language " + std::to_wstring(listed->regionId) +
            L" is already downloading to file" + listed->fileName + L" from " +
            (listed->url ? listed->url->ToString() : std::wstring(L"nothing")) + L"\nNot downloading " +
            GuidText(found->patchId) + L", language " + std::to_wstring(found->regionId);
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose, L"%s", text);
    }
    return plan;
}

// Needs no download information, so no entry is skipped here, unlike in BuildVendorDownloadPlan.
PatchStatusIds BuildUninstallStatusIds(const std::vector<CPatchSpecifierEntry>& entries) {
    PatchStatusIds ids;
    for (const auto& entry : entries) ids.emplace(entry, entry.statusId);
    return ids;
}

bool IsDiskFull(std::uint32_t code) {
    return code == kErrorDiskFull || code == kErrorHandleDiskFull || code == kHResultDiskFull ||
           code == kHResultHandleDiskFull;
}

bool DoTheDeploy(DeployVariant variant, KVDeployment::CDeployerClient& client,
                 const KVDeployment::CCoreDeploymentOptions& coreOptions, const KVDeployment::CMachineManifest& manifest,
                 const CPatchSpecifierEntry& entry, const std::wstring& vendorPatchFilePath,
                 CDeployStatusReporter& reporter, bool uninstall, const std::vector<CPatchSpecifierEntry>& members,
                 const std::vector<std::wstring>& prerequisiteFilePaths) {
    // Traced ahead of the file checks, so the log shows the arguments even for a patch that is
    // then given up.
    TraceDeployerArguments(manifest.GetMachineName(), entry.patchSpecifier, entry.instanceName.value_or(L""),
                           SpecifiersOf(members));
    // Only install mode insists on the file, since UninstallPatch is given the entry and no path.
    // The empty test covers a name that was refused as not plain.
    if (!uninstall && (vendorPatchFilePath.empty() || !KVCore::IO::CFile::Exists(vendorPatchFilePath))) {
        reporter.ReportPatchProgress(PatchStateTarget::FileIsMissing, entry, true);
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning,
                 L"The vendor patch file '%s' does not exist on the filesystem. Unable to deploy this patch.",
                 vendorPatchFilePath);
        return false;
    }
    // The first missing file ends the call before the deployer core is asked for anything, so a
    // group is not started with part of its files. The state is reported on the group's entry, not
    // the member's. Plain and instance patches bring an empty list.
    for (const auto& prerequisite : prerequisiteFilePaths) {
        if (!prerequisite.empty() && KVCore::IO::CFile::Exists(prerequisite)) continue;
        reporter.ReportPatchProgress(PatchStateTarget::FileIsMissing, entry, true);
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning,
                 L"The prerequisite vendor patch file '%s' does not exist on the filesystem. Unable to deploy this "
                 L"patch.",
                 prerequisite);
        return false;
    }
    // Reported only after the file checks, so a patch with a missing file never shows as
    // executing.
    reporter.ReportPatchProgress(PatchStateTarget::Executing, entry, false);

    // The client takes a folder, so it is derived from wherever the file was found, sandbox or
    // patch store.
    const std::wstring vendorDirectory = KVCore::IO::CPath::GetDirectoryName(vendorPatchFilePath);
    const wchar_t* word = uninstall ? L"uninstall" : L"install";
    KVDeployment::DeployResult result;
    try {
        switch (variant) {
            case DeployVariant::Group:
                result = uninstall ? client.UninstallPatch(entry, coreOptions)
                                   : client.DeployCheckpointUpdate(entry, members, vendorDirectory, coreOptions);
                break;
            case DeployVariant::Plain:
                // The override travels along because the folder alone does not tell the client
                // about a name other than its own suggestion.
                result = uninstall ? client.UninstallPatch(entry, coreOptions)
                                   : client.Deploy(entry.patchSpecifier, vendorDirectory, coreOptions,
                                                   entry.fileNameOverride);
                break;
            case DeployVariant::Instance:
                word = L"install";
                result = client.DeployToInstance(entry.instanceName.value_or(L""), entry.patchSpecifier,
                                                 vendorDirectory, coreOptions, entry.fileNameOverride);
                break;
        }
    } catch (const KVWin32::CWin32Exception& e) {
        // The disk-full constants are unsigned. A code held as a negative number, such as
        // -2147024784, becomes 0x80070070 here and can then match.
        const auto code = static_cast<std::uint32_t>(e.GetCode());
        if (IsDiskFull(code)) {
            reporter.ReportPatchResult(
                KVDeployment::Records::DeployerResult{static_cast<std::uint8_t>(PatchStateTarget::Failed), code}, entry);
        }
        // Passes on the same exception whatever its code; errors other than a full disk leave
        // without a patch result having been reported.
        throw;
    }
    reporter.ReportPatchResult(
        KVDeployment::Records::DeployerResult{static_cast<std::uint8_t>(result.cookedResult), result.resultCode}, entry);
    // Only PendingReboot gives true. A failed patch returns false just like one that succeeded
    // without a reboot, so callers cannot read success from this flag.
    const bool rebootRequired = result.cookedResult == static_cast<std::uint32_t>(PatchStateTarget::PendingReboot);
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
             L"Patch file '%s' %s operation completed. Cooked result='%d'. RebootRequired='%s'", vendorPatchFilePath,
             word, static_cast<int>(result.cookedResult), rebootRequired ? L"true" : L"false");
    return rebootRequired;
}

bool DeployGroupPatch(const PatchDeploymentContext& context, const KVDeployment::CGroupPatch& group) {
    std::vector<std::wstring> prerequisites;
    std::vector<CPatchSpecifierEntry> members;
    // Both lists grow together in the group's order, so the same index means the same member in
    // each. The group's own file is resolved and queued later, in RunPatchSequence.
    for (const auto& member : group.GetMembers()) {
        const CPatchSpecifierEntry& entry = EntryOf(context.entries, member, std::nullopt);
        const std::wstring path = GetVendorPatchFilePath(context.client, context.sandboxDirectory,
                                                         context.patchStoreDirectory, entry);
        if (context.coreOptions.GetRemoveTempFilesFlag() && !path.empty()) {
            KVDeployment::CSandbox::QueueFileForTempFileCleanup(context.sandboxDirectory, path);
        }
        // An empty path is added on purpose: DoTheDeploy treats it as a missing prerequisite,
        // whereas skipping it would hide the member.
        prerequisites.push_back(path);
        members.push_back(entry);
    }
    return RunPatchSequence(context, DeployVariant::Group, EntryOf(context.entries, group.GetGroupPatch(), std::nullopt),
                            members, prerequisites);
}

bool DeployPlainPatch(const PatchDeploymentContext& context, const CPatchSpecifier& patch) {
    return RunPatchSequence(context, DeployVariant::Plain, EntryOf(context.entries, patch, std::nullopt), {}, {});
}

// The name always becomes a present optional, so even an empty one is looked up as an instance
// name and not as a plain patch.
bool DeployInstancePatch(const PatchDeploymentContext& context, const std::wstring& instanceName,
                         const CPatchSpecifier& patch) {
    return RunPatchSequence(context, DeployVariant::Instance, EntryOf(context.entries, patch, instanceName), {}, {});
}

PostBootPatchDeployer MakePostBootDeployFunction(KVDeployment::CDeployerClient& client,
                                                 const std::wstring& patchStoreDirectory,
                                                 const KVDeployment::CCoreDeploymentOptions& coreOptions,
                                                 const std::vector<CPatchSpecifierEntry>& entries,
                                                 std::vector<KVDeployment::CGroupPatch> groupPatches) {
    // The client, store folder, options and entries are held by reference and must outlive the
    // returned function. The group patches are moved in and belong to it.
    return [&client, &patchStoreDirectory, &coreOptions, &entries, groupPatches = std::move(groupPatches)](
               const CPatchSpecifier& patch, const std::wstring& instanceName) -> std::uint32_t {
        // An empty string means no instance here, unlike in the entry lookup, where only nullopt
        // does.
        if (!instanceName.empty()) {
            return client.DeployToInstance(instanceName, patch, patchStoreDirectory, coreOptions, std::nullopt)
                .resultCode;
        }
        // Only the group patch itself is compared, and its members are looked up at call time.
        // EntryOf throws if one of them has no entry.
        for (const auto& group : groupPatches) {
            if (!(group.GetGroupPatch() == patch)) continue;
            std::vector<CPatchSpecifierEntry> members;
            for (const auto& member : group.GetMembers()) members.push_back(EntryOf(entries, member, std::nullopt));
            return client
                .DeployCheckpointUpdate(EntryOf(entries, patch, std::nullopt), members, patchStoreDirectory,
                                        coreOptions)
                .resultCode;
        }
        // Reached by a patch that heads no group, including a group member passed on its own.
        // Files come straight from the patch store; the sandbox is not searched.
        return client.Deploy(patch, patchStoreDirectory, coreOptions, std::nullopt).resultCode;
    };
}

}  // namespace KVDeploy
