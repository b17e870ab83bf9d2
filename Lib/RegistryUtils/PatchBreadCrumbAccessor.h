#pragma once
// The state a patch reached after a reboot, recorded under the local machine's registry:
// <parent>\<patch id "D" form>\<instance name or "NotAnInstancePatch">, value "InstallState".
#include <optional>
#include <string>

#include "NativeFramework/KVCore/KVCore/Guid.h"
#include "NativeFramework/KVCore/KVWin32/RegistryKey.h"

namespace RegistryUtils {

class CPatchBreadCrumbAccessor {
public:
    // Creates or opens the parent key under HKEY_LOCAL_MACHINE. An empty name throws
    // KVCore::CArgumentException for "patchInstallBreadCrumbsParentRegistryKeyName".
    explicit CPatchBreadCrumbAccessor(const std::wstring& parentKeyName);

    // Writes "InstallState" = `stateName` (the target state's name) in the patch's instance
    // key, made when missing. A key that cannot be made throws KVWin32::CWin32Exception.
    void RecordPostBootPatchInstallationState(const KVCore::CGuid& patchId, const std::wstring& stateName,
                                              const std::optional<std::wstring>& instanceName);
    // Removes the patch's instance key with everything below it; the patch key stays. A
    // missing key is no error; another deletion error throws KVWin32::CWin32Exception.
    void EraseBreadCrumb(const KVCore::CGuid& patchId, const std::optional<std::wstring>& instanceName);

    // An instance name comes from package data and names the key that erasing deletes with
    // everything below it: an empty one, or one that names a deeper or other key ("\"), throws
    // KVCore::CArgumentException for "instanceName" before any key is touched.

private:
    KVWin32::CRegistryKey m_parent;
};

}  // namespace RegistryUtils
