// Starts the command line given as its only argument with the common library's Execute, prints
// the result of Run, and then ends its whole process group with SIGKILL, as a stopped service
// is ended: what it started must outlive both.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "Platform/AgentCommon/UserSessions.h"
#include "Platform/Windows/System/WideText.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (::setpgid(0, 0) != 0) return 3;
    const int result = Orvena::Common::Execute(Platform::FromUtf8(argv[1])).Run(L"");
    std::printf("Run: %d\n", result);
    std::fflush(stdout);
    ::kill(0, SIGKILL);
    return 4;
}
