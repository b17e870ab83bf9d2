/*
 * Filters and sorts a package's custom actions, then runs the part of them that is due at a given
 * point of the deployment. CleanAndSortCustomActions builds the ordered list; DoCustomActions and
 * DoPatchCustomActions cut their range out of it by binary search and pass it to Run, which starts
 * a command for each non-empty entry. The searches depend on that order, so a list that was not
 * sorted here, or was reordered since, can lose actions without any error. The functions share no
 * state beyond the list the caller passes along.
 */
#include "Deployment/KVDeploy/CustomActions.h"

#include <algorithm>

#include "Deployment/KVDeployment/ChildProcess.h"
#include "Lib/KVEnginesCatalog/PatchSpecifier.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/String.h"

namespace KVDeploy {

namespace TraceSources = KVCore::Diagnostics::TraceSources;
using KVCore::Diagnostics::TraceEventKind;
using KVDeployment::CCustomAction;
using KVDeployment::CustomActionTrigger;

namespace {

bool GuidBefore(const KVCore::CGuid& a, const KVCore::CGuid& b) { return patchCatalogData::GuidLess(a.Get(), b.Get()); }

// The run order of actions: see CleanAndSortCustomActions.
struct ActionKey {
    CustomActionTrigger trigger;
    // Points into the action the key was made from, so a key must not outlive that action.
    const std::optional<KVCore::CGuid>* patchId;
};

bool KeyLess(const ActionKey& a, const ActionKey& b) {
    if (a.trigger != b.trigger) return a.trigger < b.trigger;
    const auto& x = *a.patchId;
    const auto& y = *b.patchId;
    // After a patch and after the deployment, patch-bound actions run first, unwinding in
    // reverse GUID order what the matching "before" actions did in forward order.
    const bool patchFirst = a.trigger == CustomActionTrigger::AfterPatch || a.trigger == CustomActionTrigger::AfterDeployment;
    // With GUIDs P1 before P2, the triggers that put patches first order the entries P2, P1, no
    // patch; the other triggers order them no patch, P1, P2.
    if (x.has_value() != y.has_value()) return patchFirst ? x.has_value() : !x.has_value();
    // Two actions without a patch count as equal, which a strict ordering needs and which puts
    // them in one range for equal_range.
    if (!x.has_value()) return false;
    return patchFirst ? GuidBefore(*y, *x) : GuidBefore(*x, *y);
}

ActionKey KeyOf(const CCustomAction& action) { return {action.GetTrigger(), &action.GetPatchId()}; }

bool ActionLess(const CCustomAction& a, const CCustomAction& b) { return KeyLess(KeyOf(a), KeyOf(b)); }

void Run(const std::vector<CCustomAction>::const_iterator first, const std::vector<CCustomAction>::const_iterator last,
         const std::wstring& sandbox, const std::wstring& patchFilePath, const KVCore::CGuid& deploymentId) {
    if (first == last) return;
    // Built once because sandbox, patch file and deployment id are the same for the whole range.
    const std::wstring environment = KVDeployment::CChildProcess::MakeEnvironmentString(sandbox, patchFilePath, deploymentId);
    for (auto it = first; it != last; ++it) {
        if (it->GetCommandString().empty()) {
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning, L"Ignoring empty custom action. Trigger=%s, PatchID=%s.",
                     std::to_wstring(static_cast<int>(it->GetTrigger())),
                     it->GetPatchId().value_or(KVCore::CGuid()).ToString());
            continue;
        }
        KVDeployment::CChildProcess::RunRequest request{
            sandbox,
            [](const std::wstring& message, std::int32_t, std::int32_t, std::int32_t) {
                KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose, L"%s", message);
            },
            true};
        // The interpreter strips the first and last quote after /C, so the outer pair lets a
        // command with quotes of its own arrive whole. /V:ON turns on delayed expansion, so !NAME!
        // in a command is replaced as well.
        KVDeployment::CChildProcess::RunCmdCommand(
            std::move(request), KVCore::CString::Format(L"/U /Q /D /V:ON /C \"%s\"", it->GetCommandString()),
            environment);
    }
}

}  // namespace

std::vector<CCustomAction> CleanAndSortCustomActions(const std::vector<CCustomAction>& actions,
                                                     const KVDeployment::PatchSpecifierList& patches) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    std::vector<KVCore::CGuid> guids;
    guids.reserve(patches.size());
    for (const auto& patch : patches) guids.emplace_back(patch.GetPatchId());
    // binary_search below needs the ids sorted by the very comparison it is given.
    std::sort(guids.begin(), guids.end(), GuidBefore);

    std::vector<CCustomAction> kept;
    for (const auto& action : actions) {
        const auto& patchId = action.GetPatchId();
        if (!patchId || std::binary_search(guids.begin(), guids.end(), *patchId, GuidBefore)) {
            kept.push_back(action);
            continue;
        }
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning,
                 L"Custom action associated with patch id %s will not be executed because the patch is not part of "
                 L"the deployment.",
                 patchId->ToString());
    }
    // Stability matters: actions with the same trigger and patch compare equal and must keep the
    // order the package listed them in.
    std::stable_sort(kept.begin(), kept.end(), ActionLess);
    return kept;
}

void DoCustomActions(const std::vector<CCustomAction>& actions, const std::wstring& sandbox, CustomActionTrigger trigger,
                     const KVCore::CGuid& deploymentId) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    if (actions.empty() || trigger == CustomActionTrigger::Never) return;
    // Trigger is the first sort criterion, so its actions are contiguous, patch-bound ones
    // included. equal_range calls the comparison with the trigger on either side, hence the choice
    // by the type of the first argument.
    const auto [first, last] = std::equal_range(
        actions.begin(), actions.end(), trigger, [](const auto& a, const auto& b) {
            if constexpr (std::is_same_v<std::decay_t<decltype(a)>, CustomActionTrigger>) {
                return a < b.GetTrigger();
            } else {
                return a.GetTrigger() < b;
            }
        });
    Run(first, last, sandbox, std::wstring(), deploymentId);
}

void DoPatchCustomActions(const std::vector<CCustomAction>& actions, const std::wstring& sandbox,
                          CustomActionTrigger trigger, const std::optional<KVCore::CGuid>& patchId,
                          const std::wstring& patchFilePath, const KVCore::CGuid& deploymentId) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    if (actions.empty() || trigger == CustomActionTrigger::Never) return;
    // ActionLess reads just trigger and patch id, so a key with an empty command finds the
    // matching range.
    const CCustomAction key(std::wstring(), patchId, trigger);
    const auto [first, last] = std::equal_range(actions.begin(), actions.end(), key, ActionLess);
    Run(first, last, sandbox, patchFilePath, deploymentId);
}

}  // namespace KVDeploy
