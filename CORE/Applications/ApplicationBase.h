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
};

}  // namespace Orvena::CORE
