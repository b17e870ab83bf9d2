/*
 * Keeps one registry key per patch and instance that tells which state the patch reached after a
 * reboot. The constructor opens the parent key once, and both public methods work below it.
 * Recording and erasing build the key path with the same helper, so an erase finds what a record
 * wrote as long as the id and the instance name match. Both check the instance name before they
 * trace or touch the registry.
 */
#include "Lib/RegistryUtils/PatchBreadCrumbAccessor.h"

#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"

namespace RegistryUtils {
namespace {

using KVCore::Diagnostics::TraceEventKind;
using KVCore::Diagnostics::TraceSources::Registry;

constexpr const wchar_t* kNoInstance = L"NotAnInstancePatch";
constexpr const wchar_t* kInstallState = L"InstallState";

// An absent name is valid and means the patch has no instance. A present one must be a single path
// component: "A" passes, while "" and "A\B" throw.
void CheckInstanceName(const std::optional<std::wstring>& instanceName) {
    if (instanceName && (instanceName->empty() || instanceName->find(L'\\') != std::wstring::npos)) {
        KV_THROW(KVCore::CArgumentException, L"instanceName", L"An instance name must be one registry key name.");
    }
}

// Yields "<id>\A" for instance "A" and "<id>\NotAnInstancePatch" without one, so there are two
// levels below the parent in either case. Changing the format would orphan keys that were already
// written.
std::wstring InstanceKeyName(const KVCore::CGuid& patchId, const std::optional<std::wstring>& instanceName) {
    return KVCore::CString::Format(L"%s\\%s", patchId.ToString(L"D").c_str(),
                                   instanceName ? instanceName->c_str() : kNoInstance);
}

KVWin32::CRegistryKey GetRegistryKey(const KVWin32::CRegistryKey& parent, const KVCore::CGuid& patchId,
                                     const std::optional<std::wstring>& instanceName) {
    const std::wstring name = InstanceKeyName(patchId, instanceName);
    KVWin32::CRegistryKey key = parent.CreateSubKey(name.c_str());
    // An empty key is only traced here and still returned, so the caller has to test it before
    // writing.
    if (key.IsEmpty()) {
        KV_TRACE(Registry(), TraceEventKind::Warning, L"Error opening/creating registry key(s) '%s'.", name.c_str());
    }
    return key;
}

}  // namespace

CPatchBreadCrumbAccessor::CPatchBreadCrumbAccessor(const std::wstring& parentKeyName) {
    // The exception names the setting rather than this constructor's parameter, so renaming the
    // parameter must not change the string.
    if (parentKeyName.empty()) {
        KV_THROW(KVCore::CArgumentException, L"patchInstallBreadCrumbsParentRegistryKeyName", nullptr);
    }
    m_parent = KVWin32::CRegistryKey::LocalMachine.CreateSubKey(parentKeyName.c_str());
}

void CPatchBreadCrumbAccessor::RecordPostBootPatchInstallationState(const KVCore::CGuid& patchId,
                                                                    const std::wstring& stateName,
                                                                    const std::optional<std::wstring>& instanceName) {
    // Has to stay first, since the code below creates keys from the name.
    CheckInstanceName(instanceName);
    const std::wstring id = patchId.ToString(L"D");
    if (instanceName) {
        KV_TRACE(Registry(), TraceEventKind::Information,
                 L"Recording post-reboot registry breadcrumb=%s for patchId=%s, instanceName='%s'.", stateName.c_str(),
                 id.c_str(), instanceName->c_str());
    } else {
        KV_TRACE(Registry(), TraceEventKind::Information, L"Recording post-reboot registry breadcrumb=%s for patchId=%s.",
                 stateName.c_str(), id.c_str());
    }
    const KVWin32::CRegistryKey key = GetRegistryKey(m_parent, patchId, instanceName);
    // Recording again for the same patch and instance replaces the earlier state, because the
    // value name is fixed.
    if (!key.IsEmpty()) key.SetValue(kInstallState, stateName.c_str());
}

void CPatchBreadCrumbAccessor::EraseBreadCrumb(const KVCore::CGuid& patchId,
                                               const std::optional<std::wstring>& instanceName) {
    CheckInstanceName(instanceName);
    KV_TRACE(Registry(), TraceEventKind::Information, L"Deleting registry breadcrumb for patchId=%s.",
             patchId.ToString(L"D").c_str());
    if (instanceName) KV_TRACE(Registry(), TraceEventKind::Information, L"Instance name=%s.", instanceName->c_str());
    // Deletes by the two-level path relative to the parent, so other instances of the same patch
    // keep their keys.
    m_parent.DeleteSubKey(InstanceKeyName(patchId, instanceName).c_str());
}

}  // namespace RegistryUtils
