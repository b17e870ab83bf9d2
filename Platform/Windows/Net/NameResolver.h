#pragma once
// The process's one name resolver. Every name the agent looks up goes through it, so that no
// lookup can hold what another lookup, an exchange's deadline or the agent's stop needs:
// - Lookups are asynchronous: each starts on its caller's thread, where an answer at hand at once
//   (an address, a name of the hosts file) ends it; one that waits for name servers is driven by
//   one resolver thread, started at the first lookup and kept for the process's life. A lookup
//   holds no thread of its own, whatever its name servers do.
// - Whoever waits for a lookup may leave it at any moment (its deadline, the stop): a lookup no
//   handle holds any more is cancelled at once, its sockets closed.
// - It reads the hosts file (/etc/hosts) and the system's resolver settings (/etc/resolv.conf's
//   servers, search list and options, RES_OPTIONS and LOCALDOMAIN), read here as the system's
//   resolver reads them and handed to the library explicitly, in the order /etc/nsswitch.conf
//   gives "files" and "dns". No other name service is asked (mDNS, LDAP, NIS, systemd-resolved's
//   own sources other than its stub server in resolv.conf...).
// - A lookup that no one leaves still ends: the name servers' timeout and attempts bound it as
//   they bound the system's own lookup (each try `timeout`, `attempts` rounds over the servers);
//   a caller without a deadline of its own gives its lookup the resolver's bound (LookupBound).
// - The system's settings are looked at at each lookup (their files' stamps, as the hosts file's):
//   after a change, lookups that start are copied from a new kept channel, while those under way
//   finish on the one they started with. The system's hosts file (CARES_HOSTS, the library's own
//   setting, when the environment has it) is looked at at each lookup: what it gives a name is
//   kept while its stamp (inode, size, times) stays the same, and read again after any edit.
// - It never writes the process's environment (other threads read it while it runs).
//
// Tests choose the name servers and the hosts file (SetNameServersForTests); a program under test
// takes them from ORV_RESOLVER_SERVERS ("addr:port,addr:port") and ORV_RESOLVER_HOSTS (a file),
// read at the resolver's start. A hosts file chosen so replaces the system's and is read by the
// resolver itself (in the file's order), then the name servers are asked. It is read once for
// each change of the settings (at the first lookup after it) and its entries kept: a test that
// rewrites the file without setting it again still gets the entries read before.
#include <chrono>
#include <filesystem>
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

// One lookup. Dropping it (or Leave) cancels the lookup if it has not ended.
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
    // `onEnd`, when given, is called once the lookup ends (on the resolver's thread, or on this
    // one, before Start returns, when the answer is at hand at once: an address, a name of the
    // hosts file), unless the lookup was left before: it must be short and not touch the lookup,
    // and after Leave (or the handle's end) it is not called any more.
    // `bound`, when given, ends the lookup as Failed once it passes ("the name was not resolved
    // within N s"), `onEnd` called: for a caller that has no deadline of its own.
    static std::unique_ptr<NameResolution> Start(const std::string& name, std::function<void()> onEnd = {},
                                                 std::chrono::milliseconds bound = {});

    // Looks `name` up, waiting until `until` or the stop at most: a Pending result when it left.
    static ResolvedName Resolve(const std::string& name, std::chrono::steady_clock::time_point until,
                                const std::stop_token& stop = {});

    // For tests: the name servers to ask ("127.0.0.1:5353,..."; empty: the system's) and the
    // hosts file to read (empty: the system's), for lookups started after the call.
    static void SetNameServersForTests(const std::string& servers, const std::filesystem::path& hostsFile = {});
    // For tests: the system's resolver settings and name service order to read instead of
    // /etc/resolv.conf and /etc/nsswitch.conf (empty: those), read at the next lookup and again
    // whenever they change, as the system's are.
    static void SetSystemFilesForTests(const std::filesystem::path& resolvConf, const std::filesystem::path& nsswitch = {});

    // How many lookups the resolver drives now (started and neither ended nor left).
    static int LookupsUnderWay();

    // The bound of a lookup whose caller has no deadline of its own (a broker's connection, the
    // sockets library's GetAddrInfoW): what the system's lookup takes at most with resolv.conf's
    // defaults (5 s a try, 2 tries) over up to three name servers. A name no server answered
    // within it is taken as not answered, rather than holding its caller for as long as the
    // name servers' settings allow.
    static constexpr std::chrono::seconds kLookupBound{30};
    // kLookupBound, or the shorter one tests set (zero: kLookupBound again).
    static std::chrono::milliseconds LookupBound();
    static void SetLookupBoundForTests(std::chrono::milliseconds bound);
};

// The "host:port:address,address" entry that has libcurl connect to the addresses found for the
// URL's host rather than look the name up itself ([] around IPv6 addresses).
std::string CurlResolveEntry(const std::string& host, int port, const std::vector<std::string>& addresses);

}  // namespace Platform
