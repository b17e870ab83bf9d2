#pragma once
// The process's one name resolver. Every name the agent looks up goes through it, and it asks
// the system's own resolver (getaddrinfo): the machine's name service switch, with glibc's own
// reading of /etc/nsswitch.conf, /etc/hosts, /etc/resolv.conf (RES_OPTIONS and LOCALDOMAIN too)
// and /etc/gai.conf, so that a name the system finds, the agent finds, at the addresses the system
// gives, in the system's order (RFC 6724 as gai.conf shapes it). Nothing of those settings is
// read here.
// - getaddrinfo blocks its thread for as long as the system's settings let the name servers take
//   (docs/node-exchanges.md). It runs on a small set of threads of the resolver's own (kThreads,
//   started as lookups need them and kept), never on a caller's: one lookup of a name is shared by
//   every caller that asks for that name while it runs.
// - Whoever waits for a lookup may leave it at any moment (its deadline, the stop) and returns at
//   once: it takes nothing with it, and what the system's resolver does after that is its own,
//   bounded by its own settings; its thread then serves the next name. The process's exit does
//   not wait for such a thread.
// - When every thread of the set is busy, a new name waits for one, and the wait is said in one
//   line (the notice sink), never silently.
// - A caller without a deadline of its own gives its lookup the resolver's bound (LookupBound).
// - A numeric address (and what the system reads as one: "127.1") is answered at once, on the
//   caller's thread.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace Platform {

struct ResolvedName {
    enum class Status {
        // Still under way (the waiter left before its end).
        Pending,
        Found,
        // The name servers said the name has no address.
        NotFound,
        // Anything else: servers that never answered, unreachable, refused, malformed...
        Failed,
    };
    Status status = Status::Pending;
    // Numeric addresses ("192.0.2.1", "2001:db8::1"), in the order to try them.
    std::vector<std::string> addresses;
    // Why the lookup failed, in words; empty when found.
    std::string reason;
};

class NameLookupState;

// One caller's lookup. Dropping it (or Leave) leaves the lookup if it has not ended: its caller
// waits no more, and a name no other caller waits for and no thread has begun is not looked up.
class NameResolution {
public:
    explicit NameResolution(std::shared_ptr<NameLookupState> state);
    ~NameResolution();
    NameResolution(const NameResolution&) = delete;
    NameResolution& operator=(const NameResolution&) = delete;

    // Waits until the lookup ends, `until` passes or `stop` is requested; true when it ended.
    bool WaitUntil(std::chrono::steady_clock::time_point until, const std::stop_token& stop = {});
    bool Ended() const;
    ResolvedName Result() const;
    void Leave();

private:
    std::shared_ptr<NameLookupState> _state;
};

class NameResolver {
public:
    // Starts looking `name` up (any address family). A numeric address is answered at once.
    // `onEnd`, when given, is called once the lookup ends (on a thread of the resolver, or on this
    // one, before Start returns, when the answer is at hand at once: an address), unless the
    // lookup was left before: it must be short and not touch the lookup, and after Leave (or the
    // handle's end) it is not called any more.
    // `bound`, when given, ends the lookup as Failed once it passes ("the name was not resolved
    // within N s"), `onEnd` called: for a caller that has no deadline of its own.
    static std::unique_ptr<NameResolution> Start(const std::string& name, std::function<void()> onEnd = {},
                                                 std::chrono::milliseconds bound = {});

    // Looks `name` up, waiting until `until` or the stop at most: a Pending result when it left.
    static ResolvedName Resolve(const std::string& name, std::chrono::steady_clock::time_point until,
                                const std::stop_token& stop = {});

    // How many callers' lookups are under way now (started and neither ended nor left).
    static int LookupsUnderWay();

    // The most threads the resolver looks names up on at once, and how many it has now (each,
    // once started, is kept for the process's life).
    static constexpr int kThreads = 6;
    static int Threads();
    // How many of them are inside the system's lookup now, whether or not a caller still waits.
    static int SystemLookupsRunning();

    // Where the resolver says that every one of its threads is busy and names wait (one line for
    // each time the set fills; an empty function: standard error). The agent's log sets it.
    static void SetNoticeSink(std::function<void(const std::string&)> sink);

    // The bound of a lookup whose caller has no deadline of its own (a broker's connection, the
    // sockets library's GetAddrInfoW): what the system's lookup takes at most with resolv.conf's
    // defaults (5 s a try, 2 tries) over up to three name servers. A name not found within it is
    // taken as not answered, and its caller goes on (the system's lookup ends by its own settings).
    static constexpr std::chrono::seconds kLookupBound{30};
    // kLookupBound, or the shorter one tests set (zero: kLookupBound again).
    static std::chrono::milliseconds LookupBound();
    static void SetLookupBoundForTests(std::chrono::milliseconds bound);
};

// The "host:port:address,address" entry that has libcurl connect to the addresses found for the
// URL's host rather than look the name up itself ([] around IPv6 addresses).
std::string CurlResolveEntry(const std::string& host, int port, const std::vector<std::string>& addresses);

}  // namespace Platform
