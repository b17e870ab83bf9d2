// Lookups that are never answered, for tests: a lookup through the system's resolver
// (getaddrinfo) of a name under "unanswered.test" waits, as one whose name servers never answer
// does, while every other lookup passes through to the system's. No query leaves the process:
// "test" names are never looked up outside, and these are held before any name server is asked.
//
// Preloaded (LD_PRELOAD) into a program under test, such a lookup waits until the program ends.
// Linked into a test program, it waits until the test releases it (ReleaseUnansweredLookups), and
// then ends as a lookup that failed for now (EAI_AGAIN), so that the threads it held serve again.
// Each such lookup is counted (UnansweredLookups) and, when ORV_UNANSWERED_NAMES_LOG names a
// file, its name is appended to it as a line: a test sees that the lookup is under way.
// Built without sanitizers for preloading: it then stands before their runtime in the library list.
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace {

constexpr const char* kUnansweredDomain = ".unanswered.test";

struct State {
    std::mutex mutex;
    std::condition_variable released;
    int started = 0;
    bool release = false;
    // Counts the releases: a release followed at once by a hold still ends every lookup that
    // waited before it.
    unsigned releases = 0;
};

// Never destroyed: at a preloaded program's exit its lookups still wait on it, and a condition
// destroyed under its waiters would hold the exit.
State& Shared() {
    static State* const state = new State;
    return *state;
}

bool Unanswered(const char* name) {
    if (name == nullptr) return false;
    const std::size_t length = strlen(name);
    const std::size_t suffix = strlen(kUnansweredDomain);
    return length > suffix && strcasecmp(name + length - suffix, kUnansweredDomain) == 0;
}

void Note(const char* name) {
    const char* file = getenv("ORV_UNANSWERED_NAMES_LOG");
    if (file == nullptr || *file == '\0') return;
    const int descriptor = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (descriptor < 0) return;
    const std::string line = std::string(name) + "\n";
    (void)!write(descriptor, line.data(), line.size());
    close(descriptor);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service,
                                                       const struct addrinfo* hints, struct addrinfo** result) {
    // A question only whether the text is an address is answered at once, as the system does.
    const bool numericOnly = hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0;
    if (Unanswered(node) && !numericOnly) {
        State& state = Shared();
        std::unique_lock lock(state.mutex);
        ++state.started;
        Note(node);
        const unsigned releases = state.releases;
        state.released.wait(lock, [&] { return state.release || state.releases != releases; });
        return EAI_AGAIN;
    }
    using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const auto next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return next != nullptr ? next(node, service, hints, result) : EAI_SYSTEM;
}

// How many lookups of unanswered names began.
__attribute__((visibility("default"))) int UnansweredLookups() {
    std::lock_guard lock(Shared().mutex);
    return Shared().started;
}

// Ends the waiting lookups, and makes later ones end at once (Hold makes them wait again).
__attribute__((visibility("default"))) void ReleaseUnansweredLookups() {
    std::lock_guard lock(Shared().mutex);
    Shared().release = true;
    ++Shared().releases;
    Shared().released.notify_all();
}

__attribute__((visibility("default"))) void HoldUnansweredLookups() {
    std::lock_guard lock(Shared().mutex);
    Shared().release = false;
}

}  // extern "C"
