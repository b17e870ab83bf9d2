#pragma once
// The orchestrator's one way into the work a deployment left for after the next boot: load the
// sandbox's post-boot task file and run every task in it. The file is neither saved nor
// deleted here; the callers decide what becomes of it.
#include <optional>
#include <string>

#include "Deployment/KVDeployment/PostBootActionSequence.h"
#include "NativeFramework/KVCore/KVCore/DateTime.h"

namespace KVDeploy {

class CPostBootLauncher {
public:
    // The earliest time a status report task asked to be retried, empty when none did. A
    // missing or unreadable file and a failing task throw; the tasks before it have run. A
    // bare queue file name is taken in the folder, like the task file.
    static std::optional<KVCore::CDateTime> LaunchPostBootActions(const std::wstring& taskFileName,
                                                                  const std::wstring& folder);
    static std::optional<KVCore::CDateTime> LaunchPostBootActions(
        const KVDeployment::PostBootDeployFunction& deployFunction, const std::wstring& folder,
        const std::wstring& queueFileName, const std::wstring& taskFileName);
};

}  // namespace KVDeploy
