#pragma once
// Why this process of the orchestrator was started: the first launch of a deployment, or a
// relaunch for a later phase. The reason and its count travel on the relaunch command line.
#include <cstdint>

namespace KVDeploy {

enum LaunchReason : std::int32_t {
    InitialLaunch = 0,
    PreDeploymentReboot = 1,
    NextBootDownloadRetry = 2,
    ProgressiveDownloadRetry = 3,
    OnlineStatusRetry = 4,
    AfterPostDeploymentReboot = 5,
    FinalStatusRetry = 6,
};

struct CDeployLaunchContext {
    std::int32_t LaunchReason = InitialLaunch;
    std::uint32_t LaunchCount = 0;
};

// The key of a relaunch reason as written into "relaunchReason=" ("preDeploymentReboot", ...);
// nullptr for the first launch and for values outside the table.
const wchar_t* LaunchReasonKey(std::int32_t reason);
// The reason of a key, compared without regard to case; false for an unknown key.
bool LaunchReasonFromKey(const wchar_t* key, std::int32_t& reason);

}  // namespace KVDeploy
