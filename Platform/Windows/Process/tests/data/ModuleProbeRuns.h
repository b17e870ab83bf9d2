#pragma once
// How the module tests' libraries count the runs of their constructors: a test tells one copy
// mapped once from a second copy of the same library by them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

// Appends `letter` to the file ORV_MODULE_PROBE_RUNS names, when it names one.
inline void CountProbeRun(char letter) {
    if (const char* runs = std::getenv("ORV_MODULE_PROBE_RUNS")) {
        const int fd = ::open(runs, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t written = ::write(fd, &letter, 1);
            ::close(fd);
        }
    }
}
