#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <exception>
#include <thread>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "CORE/Applications/Service/Win32Service.h"
#include "CORE/Main/EntryPoint.h"
#include "Platform/AgentCommon/Threading.h"
#include "Platform/Windows/Process/ExitStatus.h"

using Orvena::Common::Logger;

namespace {

// The process exit status keeps 8 bits of the run mode's result; the log and the exit record
// (read by a parent that started the agent through the process layer) keep all of it.
int ExitStatusOf(int result) {
    if (result < -1 || result > 255) LOG_INF(boost::format("Exit code %1%") % result);
    return Platform::PrepareExit(result);
}

// The service manager starts services with a low soft limit on open files (1,024) under a much
// higher hard one. The service holds many descriptors at once (database, queues, its local
// task service's connections, node and broker links); running out of them fails every one of
// these, the registration included.
void RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        LOG_WRN(boost::format("Unable to raise the open-file limit to %1%") % limit.rlim_max);
    }
}

// glibc gives every thread that allocates a heap arena of its own, up to eight per core, and an
// arena keeps what its thread once used. The agent runs about twenty mostly idle threads (worker
// pools, timers, its links); two arenas keep its resident memory near what it really holds
// (about 8 MB less after start-up). MALLOC_ARENA_MAX in the environment still decides.
void LimitHeapArenas() {
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
}

}  // namespace

int main(int argc, char** argv) {
    LimitHeapArenas();
    std::atexit(OnNormalExit);
    std::at_quick_exit(OnQuickExit);
    std::set_terminate(OnTerminate);
    Logger::Trace("Main running");
    if (Logger* logger = Logger::GetInstance()) logger->RegisterThreadName(std::this_thread::get_id(), "MAIN");
    Orvena::Common::SetThreadUnhandleCallback();
    Orvena::Common::SetThreadName("Orvena.Agent.OCOREService");

    RaiseOpenFileLimit();
    try {
        CreateAgentFolders();
        const ArgumentVector arguments = ToWideArguments(argc, argv);
        const std::int32_t mode = ProcessArguments(arguments);
        if (Logger* logger = Logger::GetInstance()) logger->SetLogNameAndLevel();
        FirstMessage();

        int result = 0;
        switch (mode) {
            case RunModeServiceNoScm:
                Orvena::Common::CloseOtherAgentProcess();
                result = RunServiceWithoutScm(argc, argv);
                break;
            case RunModeUser:
                result = RunUserMode(argc, argv, ProcessConfigurationForUser(arguments));
                break;
            case RunModeOktInventory:
                result = RunOktInventoryMode(argc, argv);
                break;
            case RunModeAgentIcon:
                LOG_ERR("This OS is not OSX, we should never get here...");
                std::exit(-1);
            default:
                result = Orvena::CORE::Win32Service::Run(ProcessArguments);
                break;
        }
        return ExitStatusOf(result);
    } catch (const std::exception& ex) {
        Logger::Trace(ex.what());
        LOG_ERR(ex.what());
        return ExitStatusOf(-1);
    } catch (...) {
        Logger::Trace("COREService faltal Ex");
        return ExitStatusOf(-1);
    }
}
