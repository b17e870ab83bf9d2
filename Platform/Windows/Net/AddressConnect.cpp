/*
 * Connects to one of several numeric addresses by running overlapping non-blocking connects in a
 * single poll loop on the calling thread. Each round checks for a stop and for the time bound,
 * starts the addresses that are due, polls those waiting and sorts the ones that ended into failed
 * or taken. A socket belongs to the waiting list until it is closed or handed to the caller in the
 * outcome. The outcome also keeps the latest failure along the way, so it is ready to return when
 * no address is left.
 */
#include "Platform/Windows/Net/AddressConnect.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace Platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long long Ms(Clock::duration length) { return std::chrono::duration_cast<milliseconds>(length).count(); }

// Copying an attempt copies only the descriptor number and nothing closes it on destruction, so
// each socket must be closed or handed over explicitly.
struct Attempt {
    std::string address;
    int socket = -1;
    Clock::time_point started;
};

// Starts a non-blocking connect to `address` (numeric only: never a lookup); the socket, or -1
// with errno set when the address is refused at once or cannot be read.
int StartConnect(const std::string& address, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // getaddrinfo reports through its own return codes, so errno is set here for the caller; Why
    // turns this EINVAL into "not an address".
    if (getaddrinfo(address.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int socket = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (socket < 0) {
        // freeaddrinfo may change errno, so the value is saved across it.
        const int error = errno;
        freeaddrinfo(found);
        errno = error;
        return -1;
    }
    const int result = ::connect(socket, found->ai_addr, found->ai_addrlen);
    const int error = errno;
    freeaddrinfo(found);
    // EINPROGRESS is the normal start of a non-blocking connect. One that succeeds at once takes
    // the same path, as poll then reports its socket writable.
    if (result == 0 || error == EINPROGRESS) return socket;
    ::close(socket);
    errno = error;
    return -1;
}

std::string Why(int error) {
    switch (error) {
        case ECONNREFUSED:
            return "refused";
        case EINVAL:
            return "not an address";
        default:
            return std::strerror(error);
    }
}

}  // namespace

AddressConnectOutcome ConnectToFirstAnswering(const AddressConnectRequest& request) {
    AddressConnectOutcome outcome;
    // Calling an empty std::function would throw, so the callback is tested first.
    const auto left = [&](const std::string& address, const std::string& why) {
        if (request.onLeft) request.onLeft(address, why);
    };
    std::vector<Attempt> waiting;
    std::size_t next = 0;
    // When the next address starts beside those waiting, if none of them ends first.
    Clock::time_point nextStart = Clock::now();
    // Closes and reports every attempt still in the list, then empties it so that none is closed
    // or reported twice.
    const auto closeWaiting = [&](const std::string& why) {
        for (auto& attempt : waiting) {
            ::close(attempt.socket);
            left(attempt.address, "no answer within " + std::to_string(Ms(Clock::now() - attempt.started)) + " ms, " + why);
        }
        waiting.clear();
    };
    // These values are returned as they stand when the address list is empty and neither a stop
    // nor the bound ends the first round.
    outcome.error = EHOSTUNREACH;
    outcome.reason = "no address to connect to";
    for (;;) {
        const auto now = Clock::now();
        // Tested before the bound, so a stop that coincides with the time running out gives Left,
        // not TimedOut.
        if (request.stop.stop_requested() || (request.keepWaiting && !request.keepWaiting())) {
            closeWaiting("the connect was left");
            outcome.end = AddressConnectOutcome::End::Left;
            outcome.error = ECANCELED;
            outcome.reason = "the connect was left";
            return outcome;
        }
        if (now >= request.until) {
            closeWaiting("the connection's bound passed");
            outcome.end = AddressConnectOutcome::End::TimedOut;
            outcome.error = ETIMEDOUT;
            outcome.reason = "no address answered within the bound";
            return outcome;
        }
        // The next address, at its time or at once when nothing waits any more.
        while (next < request.addresses.size() && (waiting.empty() || now >= nextStart)) {
            const std::string& address = request.addresses[next++];
            const int socket = StartConnect(address, request.port);
            if (socket < 0) {
                outcome.error = errno;
                outcome.reason = address + ": " + Why(outcome.error);
                left(address, Why(outcome.error));
                continue;
            }
            waiting.push_back({address, socket, now});
            // Its share of what is left of the bound, no longer than the stagger.
            const auto untried = static_cast<long>(request.addresses.size() - next + 1);
            const auto share = (request.until - now) / untried;
            nextStart = now + std::min<Clock::duration>(share, request.stagger);
        }
        if (waiting.empty()) {
            // Every address failed at once or on its answer.
            outcome.end = AddressConnectOutcome::End::Failed;
            return outcome;
        }
        std::vector<pollfd> polled;
        for (const auto& attempt : waiting) polled.push_back({attempt.socket, POLLOUT, 0});
        // Waking after at most one check interval is what lets a stop be noticed while no socket
        // has news.
        auto wake = std::min(request.until, now + request.check);
        if (next < request.addresses.size()) wake = std::min(wake, nextStart);
        // Rounding up keeps a remainder such as 0.4 ms from becoming a zero timeout, which would
        // spin until the time came.
        const auto timeout = std::chrono::ceil<milliseconds>(wake - now).count();
        const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(std::clamp<long long>(timeout, 0, 1000)));
        if (ready < 0 && errno != EINTR) {
            outcome.error = errno;
            outcome.reason = std::string("poll: ") + std::strerror(outcome.error);
            closeWaiting("the connect failed");
            return outcome;
        }
        // A timeout or an interrupted poll starts a new round, which looks at the stop and the
        // bound again.
        if (ready <= 0) continue;
        // In the order they were started: of two that answer together, the earlier address.
        std::vector<Attempt> still;
        std::optional<Attempt> taken;
        for (std::size_t i = 0; i < polled.size(); ++i) {
            const Attempt& attempt = waiting[i];
            // Once one is taken, the later ones are kept whatever poll said of them, so that
            // closeWaiting deals with them below.
            if (taken || polled[i].revents == 0) {
                still.push_back(attempt);
                continue;
            }
            int error = 0;
            socklen_t length = sizeof error;
            // A writable socket only means that the connect has ended; SO_ERROR tells whether it
            // succeeded.
            if (::getsockopt(attempt.socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            if (error == 0 && (polled[i].revents & (POLLERR | POLLHUP)) != 0) error = ECONNRESET;
            if (error == 0) {
                taken = attempt;
                continue;
            }
            ::close(attempt.socket);
            // Overwritten by each failure, so a Failed outcome names the last one.
            outcome.error = error;
            outcome.reason = attempt.address + ": " + Why(error);
            left(attempt.address, Why(error));
            // The next address need not wait for its time any more.
            nextStart = now;
        }
        // still does not hold the taken attempt, so closeWaiting cannot close the socket about to
        // be returned.
        waiting = std::move(still);
        if (taken) {
            // The others waiting are left for it.
            closeWaiting(taken->address + " answered");
            // Non-blocking mode served only the connect; the caller gets a blocking socket.
            const int flags = ::fcntl(taken->socket, F_GETFL);
            if (flags >= 0) ::fcntl(taken->socket, F_SETFL, flags & ~O_NONBLOCK);
            outcome.end = AddressConnectOutcome::End::Connected;
            outcome.socket = taken->socket;
            outcome.address = taken->address;
            outcome.error = 0;
            outcome.reason.clear();
            return outcome;
        }
    }
}

}  // namespace Platform
