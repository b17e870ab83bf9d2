// A core that learns during its start-up that the machine's hardware changed: the change ends
// the process from the start-up thread. Run by the core's tests on the platform root they give
// in PLATFORM_ROOT; exits with 0 (and a line saying so) when nothing ended it.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "Base/Common/LogMessage.h"
#include "CORE/Business/tests/TestCore.h"
#include "CORE/Main/EntryPoint.h"
#include "Platform/AgentCommon/Logger.h"

int main() {
    std::atexit(OnNormalExit);
    std::at_quick_exit(OnQuickExit);
    Orvena::Common::Logger* logger = Orvena::Common::Logger::GetInstance();
    logger->SetLogNameAndLevel();
    logger->SetLogLevel(Orvena::Common::Logger::System);
    {
        Orvena::CORE::Testing::TestCore core;
        core.postStart = [](Orvena::CORE::Testing::TestCore& self) { self.CreateModuleDependecies(); };
        core.Start();
        // The identity change ends the process long before this.
        std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    LOG_ERR("child ended without a restart");
    return 0;
}
