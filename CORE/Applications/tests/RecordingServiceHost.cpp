// The service host with a recording application in place of the agent's: every call the host
// makes on the application is appended to <root>/recording.log with the thread it ran on. A
// file <root>/recording-behaviour holding "hang-stop" makes Stop never return.
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "CORE/Applications/Service/Win32Service.h"
#include "CORE/Main/EntryPoint.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/Windows/Process/ExitStatus.h"
#include "Platform/Windows/Services/ServiceChannel.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace {

using Orvena::CORE::ServiceApplication;

// Reads the file afresh at each call and takes only its first word, so a trailing newline does not
// matter. A missing file gives an empty string, and Stop then returns normally.
std::string Behaviour() {
    std::ifstream in(Platform::Root() / "recording-behaviour");
    std::string text;
    in >> text;
    return text;
}

class RecordingApplication : public ServiceApplication {
public:
    bool OnInit() override {
        // Set before the first Record, which compares against it; otherwise OnInit itself would be
        // logged as "other-thread".
        _serviceThread = std::this_thread::get_id();
        Record("OnInit");
        return true;
    }
    void Stop() override {
        // Recorded before the hang, so the log shows the call even when Stop never returns.
        Record("Stop");
        if (Behaviour() == "hang-stop") {
            while (true) Platform::GetClock().SleepFor(std::chrono::seconds(1));
        }
    }
    void OnHardwareChanged() override { Record("OnHardwareChanged"); }
    void OnPowerEvent(std::uint32_t eventType) override { Record("OnPowerEvent " + std::to_string(eventType)); }
    void OnSessionChange(const Orvena::Common::SessionChangeDescription& description) override {
        Record("OnSessionChange " + std::to_string(description.reason) + " " + std::to_string(description.sessionId));
    }
    void Win32OnShutdown() override { Record("Win32OnShutdown"); }
    ~RecordingApplication() override {
        // What the manager shows while the application is destroyed.
        const auto answer = Platform::Services::AskManager({{"op", "query"}, {"name", "Orvena Agent OCORE Service"}});
        const auto state = answer.value("lines", nlohmann::json::array()).at(0).value("state", 0u);
        Record(std::string("destroyed while ") + Platform::Services::StateName(state));
    }

private:
    // The temporary stream is closed at the end of the statement, so each line has left the
    // process before the call goes on and survives an abrupt end.
    void Record(const std::string& call) {
        const bool onServiceThread = std::this_thread::get_id() == _serviceThread;
        std::ofstream(Platform::Root() / "recording.log", std::ios::app)
            << call << (onServiceThread ? " service-thread" : " other-thread") << '\n';
    }

    // Until OnInit sets it, this equals no running thread's id, so an earlier call is logged as
    // "other-thread".
    std::thread::id _serviceThread;
};

}  // namespace

int main(int, char**) {
    std::atexit(OnNormalExit);
    std::set_terminate(OnTerminate);
    CreateAgentFolders();
    if (auto* logger = Orvena::Common::Logger::GetInstance()) logger->SetLogNameAndLevel();
    const int result = Orvena::CORE::Win32Service::Run(ProcessArguments, [] {
        return std::make_unique<RecordingApplication>();
    });
    // An exit status keeps only its low 8 bits here: the dispatcher's 1063, returned as it is,
    // would show as 39.
    return Platform::ToExitStatus(result);
}
