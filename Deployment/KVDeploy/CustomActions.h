#pragma once
// When a package's custom actions run: cleaned of actions for patches the deployment does not
// hold, ordered once, and picked by trigger (and patch) at each point of the run.
#include <optional>
#include <string>
#include <vector>

#include "Deployment/KVDeployment/CustomAction.h"
#include "Deployment/KVDeployment/MachineManifest.h"
#include "NativeFramework/KVCore/KVCore/Guid.h"

namespace KVDeploy {

// Drops actions of patches outside the manifest and sorts the rest stably: trigger ascending;
// within triggers 3 and 4 actions with a patch first in descending GUID order, then those
// without; within the others those without a patch first, then ascending GUID order.
std::vector<KVDeployment::CCustomAction> CleanAndSortCustomActions(
    const std::vector<KVDeployment::CCustomAction>& actions, const KVDeployment::PatchSpecifierList& patches);

// Runs every action of `trigger`, in list order, through the command interpreter in `sandbox`.
// Exit codes are not examined; a start failure throws KVWin32::CWin32Exception.
void DoCustomActions(const std::vector<KVDeployment::CCustomAction>& actions, const std::wstring& sandbox,
                     KVDeployment::CustomActionTrigger trigger, const KVCore::CGuid& deploymentId);
// Runs the actions of `trigger` that belong to `patchId` (or, without one, to no patch).
void DoPatchCustomActions(const std::vector<KVDeployment::CCustomAction>& actions, const std::wstring& sandbox,
                          KVDeployment::CustomActionTrigger trigger, const std::optional<KVCore::CGuid>& patchId,
                          const std::wstring& patchFilePath, const KVCore::CGuid& deploymentId);

}  // namespace KVDeploy
