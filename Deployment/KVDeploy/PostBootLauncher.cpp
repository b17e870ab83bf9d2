/*
 * Loads a post-boot task file from a folder, processes its tasks with a given deploy function and
 * hands back the time the sequence returns. The shorter overload only fills in defaults and calls
 * the longer one, which does the work.
 */
#include "Deployment/KVDeploy/PostBootLauncher.h"

#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"

namespace KVDeploy {

namespace TraceSources = KVCore::Diagnostics::TraceSources;

std::optional<KVCore::CDateTime> CPostBootLauncher::LaunchPostBootActions(const std::wstring& taskFileName,
                                                                          const std::wstring& folder) {
    // With no deploy function from the caller, a default-constructed one is passed on, and the
    // queue file is "r2.txt" in the folder.
    return LaunchPostBootActions(KVDeployment::PostBootDeployFunction(), folder, L"r2.txt", taskFileName);
}

std::optional<KVCore::CDateTime> CPostBootLauncher::LaunchPostBootActions(
    const KVDeployment::PostBootDeployFunction& deployFunction, const std::wstring& folder,
    const std::wstring& queueFileName, const std::wstring& taskFileName) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    KVDeployment::CPostBootActionSequence sequence =
        KVDeployment::CPostBootActionSequence::Load(KVCore::IO::CPath::Combine(folder, taskFileName));
    return sequence.ProcessPostRebootTasksImpl(deployFunction, KVCore::IO::CPath::Combine(folder, queueFileName));
}

}  // namespace KVDeploy
