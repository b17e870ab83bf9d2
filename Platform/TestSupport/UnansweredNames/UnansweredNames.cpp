// A name server that never answers, for tests. The process's resolver asks it when pointed at it
// (UnansweredNameServer: a UDP socket on loopback that reads every query and drops it); each
// question for an address of a name under "unanswered.test" counts as a lookup begun. Preloaded
// into a program, it points the program's resolver at it through ORV_RESOLVER_SERVERS before the
// program starts.
//
// A lookup through the system's (getaddrinfo) of a name under "unanswered.test" waits too, as one
// whose name servers never answer does, while every other such lookup passes through to the
// system's. No query leaves the process: "test" names are never looked up outside, and these are
// held before any name server is asked.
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
#include <set>
#include <string>
#include <utility>

#include "Platform/TestSupport/NameServers/TestNameServers.h"

namespace {

constexpr const char* kUnansweredDomain = ".unanswered.test";

struct State {
    std::mutex mutex;
    std::condition_variable released;
    int started = 0;
    bool release = false;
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

// Every question for the address of an unanswered name, once: the resolver asks again with the
// same query id when a server's turn passes.
void CountQuery(const unsigned char* data, std::size_t size) {
    const auto query = Orvena::Testing::ReadNameQuery(data, size);
    if (!query || query->type != 1 || !Unanswered(query->name.c_str())) return;
    static std::set<std::pair<std::uint16_t, std::string>>* const seen = new std::set<std::pair<std::uint16_t, std::string>>;
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    if (!seen->emplace(query->id, query->name).second) return;
    ++state.started;
    Note(query->name.c_str());
}

const std::string& SilentServerAddress() {
    // Never destroyed: the resolver may still send to it at the program's exit.
    static auto* const server = new Orvena::Testing::LoopbackNameServer([](const unsigned char* data, std::size_t size) {
        CountQuery(data, size);
        return std::vector<unsigned char>();
    });
    return server->Address();
}

#ifdef ORV_UNANSWERED_NAMES_PRELOADED
// Before the program's own code: its resolver reads its name servers at its start.
__attribute__((constructor)) void PointTheResolverHere() { setenv("ORV_RESOLVER_SERVERS", SilentServerAddress().c_str(), 1); }
#endif

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char* UnansweredNameServer() { return SilentServerAddress().c_str(); }

__attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service,
                                                       const struct addrinfo* hints, struct addrinfo** result) {
    if (Unanswered(node)) {
        State& state = Shared();
        std::unique_lock lock(state.mutex);
        ++state.started;
        Note(node);
        state.released.wait(lock, [&] { return state.release; });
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
    Shared().released.notify_all();
}

__attribute__((visibility("default"))) void HoldUnansweredLookups() {
    std::lock_guard lock(Shared().mutex);
    Shared().release = false;
}

}  // extern "C"
