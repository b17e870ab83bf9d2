// The dependency that the module tests' libraries find beside them, and what replaces it.
#ifndef ORV_MODULE_PROBE_DEPENDENCY_VALUE
#define ORV_MODULE_PROBE_DEPENDENCY_VALUE 42
#endif
extern "C" __attribute__((visibility("default"))) int OrvenaModuleProbeDependency() {
    return ORV_MODULE_PROBE_DEPENDENCY_VALUE;
}

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "Platform/Windows/Process/tests/data/ModuleProbeRuns.h"

__attribute__((constructor)) static void OrvenaModuleProbeRun() { CountProbeRun('d'); }

#ifdef ORV_MODULE_PROBE_MARKS
// Found where no checked library should come from: mapping it at all leaves the file that
// ORV_MODULE_PROBE_MARKER names.
__attribute__((constructor)) static void OrvenaModuleProbeMark() {
    if (const char* marker = std::getenv("ORV_MODULE_PROBE_MARKER")) {
        const int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
}
#endif
