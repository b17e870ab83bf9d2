#include "CORE/Applications/User/UserApplication.h"

#include <chrono>
#include <cstdlib>
#include <future>

#include <wx/event.h>
#include <wx/init.h>

#include "Base/Common/LogMessage.h"
#include "CORE/Business/CoreUser.h"
#include "CORE/Business/User/GUI/GuiApplication.h"
#include "Platform/AgentCommon/Threading.h"

namespace Orvena::CORE {

using Common::Logger;

namespace {
constexpr auto kPendingEventPeriod = std::chrono::milliseconds(50);
// How long the end of the session waits for the core to come down before the process ends.
constexpr auto kEndSessionStopWait = std::chrono::seconds(5);
}  // namespace

UserApplication::UserApplication(const std::string& configuration) {
    Logger::Trace(">>UserApplication::UserApplication");
    _core = std::make_unique<CoreUser>(configuration);
    BindCloseCommand();
    Logger::Trace("<<UserApplication::UserApplication");
}

UserApplication::~UserApplication() {
    _running = false;
    if (_pendingEventThread.joinable()) _pendingEventThread.join();
    _core.reset();
}

void UserApplication::BindCloseCommand() {
    if (_closeCommandBound) return;
    // The command event's class is one of the windowing library's: bound as a plain event.
    if (const auto type = CloseCommandEventType()) {
        Bind(wxEventTypeTag<wxEvent>(static_cast<wxEventType>(*type)), [this](wxEvent&) { OnApplicationClose(); },
             kCloseCommandId);
        _closeCommandBound = true;
    }
}

bool UserApplication::StartFramework() {
    const std::string whyNot = WhyNoDisplay();
    // The windowing library comes into the process with the display: its command event type
    // exists from here on.
    BindCloseCommand();
    if (!whyNot.empty()) {
        LOG_WRN("No dialog can be shown in this session: " + whyNot);
        return ApplicationBase::StartFramework();
    }
    InstallGuiApplication(*this);
    if (wxInitialize()) {
        LOG_INF(std::string("Dialogs of this session are shown on display ") + std::getenv("DISPLAY"));
        return true;
    }
    // The failed start deleted the graphical application; this one runs the console loop.
    LOG_WRN("No dialog can be shown in this session: the windowing toolkit did not start");
    wxUninitialize();
    wxAppConsole::SetInstance(this);
    return ApplicationBase::StartFramework();
}

bool UserApplication::OnInit() {
    Logger::Trace("Core User OnInit");
    if (!wxAppConsoleBase::OnInit()) return false;
    LOG_INF("Starting Orvena OCORE Agent User mode");
    const bool result = _core->Start();
    _pendingEventThread = std::thread(&UserApplication::RunWxPendingEvents, this);
    return result;
}

int UserApplication::OnExit() {
    Logger::Trace("Application OnExit... Stopping agent");
    _core->Stop();
    Logger::Trace("Application OnExit... Agent stopped");
    return 0;
}

int UserApplication::FilterEvent(wxEvent& event) {
    const auto endOfSession = EndOfSessionEventType();
    if (!endOfSession || event.GetEventType() != *endOfSession) return Event_Skip;
    LOG_INF("The session ends: the user process ends");
    // The core's threads still run: static objects must not be destroyed under them. The core
    // gets a bounded time to come down, then the process ends without static destructors.
    auto core = std::shared_ptr<CoreUser>(std::move(_core));
    auto stopped = std::async(std::launch::async, [core]() mutable {
        core->Stop();
        core.reset();
    });
    (void)stopped.wait_for(kEndSessionStopWait);
    Common::ExitCurrentProcess(0);
}

void UserApplication::RunWxPendingEvents(UserApplication* application) {
    Common::SetThreadUnhandleCallback();
    while (application->_running.load()) {
        if (application->HasPendingEvents()) application->ProcessPendingEvents();
        std::this_thread::sleep_for(kPendingEventPeriod);
    }
}

}  // namespace Orvena::CORE
