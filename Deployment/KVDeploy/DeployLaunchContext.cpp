/*
 * Converts relaunch reasons to their command-line keys and back through one table, so both
 * directions share the same spelling.
 */
#include "Deployment/KVDeploy/DeployLaunchContext.h"

#include <wchar.h>
#include <iterator>

namespace KVDeploy {
namespace {

// The index is the LaunchReason value, so entries must stay in enum order; slot 0, InitialLaunch,
// has no key.
constexpr const wchar_t* kKeys[] = {nullptr,
                                    L"preDeploymentReboot",
                                    L"nextBootDownloadRetry",
                                    L"progressiveDownloadRetry",
                                    L"onlineStatusRetry",
                                    L"afterPostDeploymentReboot",
                                    L"finalStatusRetry"};

}  // namespace

const wchar_t* LaunchReasonKey(std::int32_t reason) {
    if (reason <= InitialLaunch || reason >= static_cast<std::int32_t>(std::size(kKeys)))
        return nullptr;
    return kKeys[reason];
}

bool LaunchReasonFromKey(const wchar_t* key, std::int32_t& reason) {
    if (!key)
        return false;
    // Starts at 1 because wcscasecmp must not get the null of slot 0; reason is written only on a
    // match.
    for (std::int32_t value = PreDeploymentReboot; value < static_cast<std::int32_t>(std::size(kKeys)); ++value) {
        if (::wcscasecmp(key, kKeys[value]) == 0) {
            reason = value;
            return true;
        }
    }
    return false;
}

}  // namespace KVDeploy
