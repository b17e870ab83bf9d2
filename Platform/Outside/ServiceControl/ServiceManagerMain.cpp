// servicemanager: the service control manager of the machine named by PLATFORM_ROOT. Runs in
// the foreground until "servicecontrol shutdown", SIGTERM or SIGINT.
#include "Platform/Windows/Services/ServiceManager.h"

int main() { return Platform::Services::RunServiceManager(); }
