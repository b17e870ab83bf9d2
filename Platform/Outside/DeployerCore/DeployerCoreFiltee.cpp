// A library that no package carries, named as the filtee of the support library's filtering
// variants: mapping it at all runs its constructor, which leaves the file that
// ORV_DEPLOYER_CORE_FILTEE_MARKER names.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int OrvenaDeployerCoreSupport() { return 2; }

__attribute__((constructor)) static void OrvenaDeployerCoreFilteeMark() {
    if (const char* marker = std::getenv("ORV_DEPLOYER_CORE_FILTEE_MARKER")) {
        const int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
}
