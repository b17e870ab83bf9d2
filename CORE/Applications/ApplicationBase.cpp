/*
 * Brings up the framework, checks that a configuration exists and then gives control to wxEntry,
 * whose return value becomes the result of the run. Entry turns its failures into return codes and
 * logs them, so its caller gets an int where an exception was thrown. Closing goes the other way:
 * OnApplicationClose finds the application object the framework currently holds and ends the loop
 * of that one.
 */
#include "CORE/Applications/ApplicationBase.h"

#include <wx/init.h>

#include "Base/Common/LogMessage.h"
#include "CORE/Business/ConfigurationManager.h"

namespace Orvena::CORE {

using Common::Logger;

ApplicationBase::ApplicationBase() {
    Logger::Trace(">>ApplicationBase::ApplicationBase");
    Logger::Trace("<<ApplicationBase::ApplicationBase");
}

ApplicationBase::~ApplicationBase() {
    try {
        LOG_ENTER(Logger::Information);
    } catch (...) {
        Logger::Trace("Unable to unitialize wxWidgets");
    }
    Logger::Trace("<<ApplicationBase::~ApplicationBase");
    LOG_EXIT(Logger::Information);
}

int ApplicationBase::Entry(int argc, char** argv) {
    try {
        Logger::Trace(">>ApplicationBase::Entry");
        Logger::Trace("About to call wxInitialize ");
        (void)StartFramework();
        if (!ConfigurationManager::ExistConfiguration()) {
            LOG_ERR("UNABLE TO FIND CONFIGURATION FILE");
            Logger::Trace("XXXXXX Agent OnStart Never should get here XXXXXX");
            return -1;
        }
        Logger::Trace("ApplicationBase::Entry ... hasConfiguration");
        // Blocks for the whole run: wxEntry calls OnInit and, only if that returns true, OnRun and
        // then OnExit.
        const int result = wxEntry(argc, argv);
        Logger::Trace("ApplicationBase::Entry wxEntry finished");
        return result;
    } catch (const std::exception& ex) {
        Logger::Trace("ApplicationBase::Entry ... >> ex =  ");
        Logger::Trace(ex.what());
        LOG_ERR(ex.what());
        Logger::Trace("XXXXXX Agent OnStart Never should get here XXXXXX");
        return 1;
    } catch (...) {
        Logger::Trace("ApplicationBase::Entry ... Unknow");
        LOG_ERR("Entry point Ex ??");
        Logger::Trace("XXXXXX Agent OnStart Never should get here XXXXXX");
        return 1;
    }
}

bool ApplicationBase::StartFramework() { return wxInitialize(); }

void ApplicationBase::OnApplicationClose() {
    Logger::Trace(">>ApplicationBase::OnApplicationClose");
    wxAppConsole* framework = wxAppConsole::GetInstance();
    // A run mode may have installed another application object, and then this object's own loop is
    // not the one running. With no instance, or with this one, the direct call is enough.
    if (framework != nullptr && framework != this) {
        // The main loop is another application's, a windowing toolkit's loop that is only
        // ended from its own thread.
        framework->CallAfter([framework] { framework->ExitMainLoop(); });
    } else {
        ExitMainLoop();
    }
    Logger::Trace("<<ApplicationBase::OnApplicationClose");
}

}  // namespace Orvena::CORE

// The framework creates an application from this factory only when none exists when it starts;
// every run mode constructs its own application object first.
wxIMPLEMENT_APP_NO_MAIN(Orvena::CORE::ApplicationBase);
