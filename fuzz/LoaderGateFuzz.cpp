// The loader gate against the system loader: each input is a library image, given as it is and
// with seeded changes where the loader acts at load time (the generator the loader mutation test
// uses, seeded by the input's bytes) to the gate's trial of a load (ProbeLoad) and to dlopen in a
// throwaway child. The gate must never crash nor hang, and never let through an image the loader
// dies of before the image's own code runs (a fault whose instruction lies outside the image).
#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/TestSupport/ElfMutations.h"
#include "Platform/Windows/Process/LoaderProbe.h"

namespace {

constexpr int kLoaderDied = 3;
constexpr int kImageCodeDied = 4;

// In the child: a fault whose instruction lies in the image is the image's own code (an
// initializer, an IFUNC resolver) on damaged data; any other is the loader's.
void OnFault(int, siginfo_t*, void* context) {
#if defined(__x86_64__)
    const auto* at = reinterpret_cast<void*>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    const auto* at = reinterpret_cast<void*>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#endif
    Dl_info info{};
    const bool inImage = dladdr(at, &info) != 0 && info.dli_fname != nullptr && std::strstr(info.dli_fname, "/proc/self/fd/") != nullptr;
    _exit(inImage ? kImageCodeDied : kLoaderDied);
}

// Whether dlopen, alone in a throwaway child, dies of the image at `descriptor` before its code
// runs (or never ends within 10 seconds).
bool LoaderDiesOf(int descriptor) {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        struct sigaction action{};
        action.sa_sigaction = OnFault;
        action.sa_flags = SA_SIGINFO;
        for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(signal, &action, nullptr);
        alarm(10);
        const std::string name = "/proc/self/fd/" + std::to_string(descriptor);
        _exit(dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr ? 0 : 2);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 2 && WEXITSTATUS(status) != kImageCodeDied;
    return true;  // a signal: its alarm, or one not handled
}

void Judge(const std::string& image) {
    const int descriptor = memfd_create("fuzzed", 0);
    if (descriptor < 0) return;
    if (write(descriptor, image.data(), image.size()) != static_cast<ssize_t>(image.size())) {
        close(descriptor);
        return;
    }
    const auto refusal = Platform::ProbeLoad({}, {}, {{descriptor, "Fuzzed.dll"}}, {});
    if (!refusal && LoaderDiesOf(descriptor)) std::abort();
    close(descriptor);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string whole(reinterpret_cast<const char*>(data), size);
    std::uint64_t seed = 14695981039346656037ULL;  // FNV-1a of the input
    for (const char c : whole) seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    Judge(whole);
    for (const auto& image : Orvena::Testing::SeededLoaderMutations(whole, seed, 4)) Judge(image);
    return 0;
}
