#pragma once
#include <wx/app.h>

namespace Orvena::CORE {

// Base of the application object every run mode runs in.
class ApplicationBase : public wxAppConsole {
public:
    ApplicationBase();
    ~ApplicationBase() override;

    // Runs the framework with this application: -1 without a configuration file (OnInit is
    // then never called), else what the framework returns.
    int Entry(int argc, char** argv);

    // Asks the main loop to end.
    void OnApplicationClose();

protected:
    // Initialises the framework before the configuration is looked for; the console framework
    // with this application unless a run mode installs another one.
    virtual bool StartFramework();
};

}  // namespace Orvena::CORE
