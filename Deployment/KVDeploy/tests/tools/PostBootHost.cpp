// The orchestrator run after a reboot, for the tests: runs the post-boot actions left in a
// sandbox's task file, in a process of its own.
//   PostBootHost <sandbox>: runs "PostBootTasks.xml" of the sandbox through the launcher; prints
//     the earliest status retry time asked for, or "none".
#include <cstdio>
#include <exception>

#include "Deployment/KVDeploy/PostBootLauncher.h"
#include "Deployment/KVDeployment/PostBootActionSequence.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "Platform/Windows/System/WideText.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    try {
        const auto retry = KVDeploy::CPostBootLauncher::LaunchPostBootActions(
            KVDeployment::CPostBootActionSequence::GetFileName(), Platform::FromUtf8(argv[1]));
        std::printf("%s\n", retry ? Platform::ToUtf8(retry->ToString(L"O")).c_str() : "none");
        return 0;
    } catch (const KVCore::CException& e) {
        std::fprintf(stderr, "%s\n", Platform::ToUtf8(e.ToString()).c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
