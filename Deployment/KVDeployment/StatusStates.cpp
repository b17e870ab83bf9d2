/*
 * Turns the numbers of patch and machine states into their stored names and back, and tells which
 * of them count as failures. Each kind of state has one constant table, which its three functions
 * hand to a shared template: Find looks a row up by number, Parse by name. Both scan the table
 * from the top and throw CArgumentOutOfRangeException when no row fits.
 */
#include "Deployment/KVDeployment/StatusStates.h"

#include <span>
#include <string_view>

#include "NativeFramework/KVCore/KVCore/Exception.h"

namespace KVDeployment {

namespace {

template <class State>
struct StateName {
    State state;
    const wchar_t* name;
    bool failure;
};

// A new enumerator needs a row here too: without one ToString and IsFailure throw for it at run
// time, and Parse refuses its name.
constexpr StateName<PatchStateTarget> kPatchStates[] = {
    {PatchStateTarget::Failed, L"Failed", true},
    {PatchStateTarget::Executing, L"Executing", false},
    {PatchStateTarget::Executed, L"Executed", false},
    {PatchStateTarget::PendingReboot, L"PendingReboot", false},
    {PatchStateTarget::Canceled, L"Canceled", true},
    {PatchStateTarget::FileDownloading, L"FileDownloading", false},
    {PatchStateTarget::FileDownloadFailed, L"FileDownloadFailed", true},
    {PatchStateTarget::FileDownloadCompleted, L"FileDownloadCompleted", false},
    {PatchStateTarget::Finished, L"Finished", false},
    {PatchStateTarget::Uninstalled, L"Uninstalled", false},
    {PatchStateTarget::LanguageDownloadNotAvailable, L"LanguageDownloadNotAvailable", true},
    {PatchStateTarget::FileValidationFailed, L"FileValidationFailed", true},
    {PatchStateTarget::FileIsMissing, L"FileIsMissing", true},
};

// Kept apart from the patch table because the two sets differ: 38 is FileDownloading there and has
// no row here.
constexpr StateName<MachineStateTarget> kMachineStates[] = {
    {MachineStateTarget::Failed, L"Failed", true},
    {MachineStateTarget::Canceled, L"Canceled", true},
    {MachineStateTarget::VorlentaPending, L"VorlentaPending", false},
    {MachineStateTarget::ExternalRebootRequested, L"ExternalRebootRequested", false},
    {MachineStateTarget::Rebooted, L"Rebooted", false},
    {MachineStateTarget::DownloadingFiles, L"DownloadingFiles", false},
    {MachineStateTarget::FileDownloadsComplete, L"FileDownloadsComplete", false},
    {MachineStateTarget::FileDownloadsFailed, L"FileDownloadsFailed", true},
    {MachineStateTarget::Installing, L"Installing", false},
    {MachineStateTarget::Finished, L"Finished", false},
};

template <class State>
const StateName<State>& Find(std::span<const StateName<State>> table, State status) {
    for (const auto& entry : table) {
        if (entry.state == status) return entry;
    }
    KV_THROW(KVCore::CArgumentOutOfRangeException, L"status", std::to_wstring(static_cast<std::int32_t>(status)), nullptr);
}

template <class State>
State Parse(std::span<const StateName<State>> table, const wchar_t* value) {
    // Null is read as empty text. No row has an empty name, so it ends in the throw below instead
    // of being dereferenced.
    const std::wstring_view text = value != nullptr ? std::wstring_view(value) : std::wstring_view();
    for (const auto& entry : table) {
        if (text == entry.name) return entry.state;
    }
    KV_THROW(KVCore::CArgumentOutOfRangeException, L"value", std::wstring(text), nullptr);
}

}  // namespace

const wchar_t* PatchStateTargetExt::ToString(PatchStateTarget status) {
    return Find<PatchStateTarget>(kPatchStates, status).name;
}
// The namespace is spelled out because a bare Parse would find this member and hide the template.
// The state type is given because it cannot be deduced from an array that still has to become a
// span.
PatchStateTarget PatchStateTargetExt::Parse(const wchar_t* value) { return KVDeployment::Parse<PatchStateTarget>(kPatchStates, value); }
bool PatchStateTargetExt::IsFailure(PatchStateTarget status) { return Find<PatchStateTarget>(kPatchStates, status).failure; }

const wchar_t* MachineStateTargetExt::ToString(MachineStateTarget status) {
    return Find<MachineStateTarget>(kMachineStates, status).name;
}
MachineStateTarget MachineStateTargetExt::Parse(const wchar_t* value) {
    return KVDeployment::Parse<MachineStateTarget>(kMachineStates, value);
}
bool MachineStateTargetExt::IsFailure(MachineStateTarget status) {
    return Find<MachineStateTarget>(kMachineStates, status).failure;
}

}  // namespace KVDeployment
