#pragma once
// A TCP connection to the first of a name's addresses that answers, as every client of the agent
// makes one (the node client, the hub's WebSocket): the addresses are tried in the order given
// (the resolver's, the system's), and one that does not answer never holds the others back.
// - The first address is tried alone; the next starts when the one before is refused or
//   unreachable, or when the one before has not answered within its share of what is left of
//   the bound (what is left divided by the addresses not yet tried), and at most `stagger` after
//   it (a short delay, as for dual-stack hosts): attempts under way keep waiting beside it, and the
//   first that answers is taken, the others closed.
// - The whole is bounded by `until`, and left at once (within one slice of `check`) when `stop`
//   is requested or `keepWaiting` says no: nothing of it blocks past either.
// - Every address left says so, once, through `onLeft`: refused, unreachable, or not answered
//   when another answered, the bound passed or the stop came.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace Platform {

struct AddressConnectRequest {
    // Numeric addresses ("192.0.2.1", "2001:db8::1", "fe80::1%eth0"), in the order to try them.
    std::vector<std::string> addresses;
    std::uint16_t port = 0;
    std::chrono::steady_clock::time_point until;
    std::stop_token stop;
    // Asked at every slice when given: false leaves the connect as the stop does (a deadline on
    // another clock than the real one, for one).
    std::function<bool()> keepWaiting;
    // The longest an address is tried alone before the next starts beside it.
    std::chrono::milliseconds stagger{250};
    std::chrono::milliseconds check{20};
    // Called once for each address left, with why ("refused", "no answer within 250 ms, ...").
    std::function<void(const std::string& address, const std::string& why)> onLeft;
};

struct AddressConnectOutcome {
    enum class End { Connected, Failed, TimedOut, Left };
    End end = End::Failed;
    // The connected socket (blocking, close-on-exec), owned by the caller; -1 when none.
    int socket = -1;
    // The address it is connected to.
    std::string address;
    // The error of the last address that failed (an errno value; ETIMEDOUT when the bound passed,
    // ECANCELED when left), and in words what failed, for the caller's line.
    int error = 0;
    std::string reason;
};

AddressConnectOutcome ConnectToFirstAnswering(const AddressConnectRequest& request);

}  // namespace Platform
