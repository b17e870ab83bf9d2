// The agent's own service, started as a process, with its local task service's door under floods
// of connections without the token from several addresses at once, from the valid caller's own
// address, from one address each, and past its descriptors: connections that pipeline requests
// and never read the answers, kept-alive ones that send requests back to back and read each
// answer, idle ones that never send a byte, heads sent a byte at a time or announcing a body that
// never comes, connections that read their 401 and connect again, and connections closed as soon
// as they are through.
// Beside each flood, a valid local caller sends one request a second: each is answered with its
// task's result within the (scaled) second, and the agent keeps to its share of its descriptors
// all along. The two floods past a door of 1,024 (16 addresses, 4,000 kept-alive and 1,600
// pipelining unread connections), the 1,432 pipelining unread from 8 addresses and the mix run
// with no other test beside them (CMakeLists.txt).
//
// How long each flood lasts and how long an answer may take: see TaskServiceLoadSupport.h (a
// full-length run sets ORV_TASK_SERVICE_HOLD_SECONDS=60).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/integration/TaskServiceLoad/TaskServiceLoadSupport.h"

namespace Orvena::CORE::Testing {
namespace {

using namespace TaskServiceLoad;

// Connections to the service, as many as a test asks, all driven by one thread over one epoll
// set: each a non-blocking socket bound to its source address before its connect, and opened
// again as soon as the service closes it, so that the door stays full; a connect that fails is
// tried again a little later.
// It stops by itself once `lasting` has passed, or with the object, closing every socket.
class Flood {
public:
    enum class Kind {
        // Connects and never sends a byte.
        Idle,
        // Sends a request without the token, reads its answer whole, then sends the next.
        KeptAlive,
        // Sends kPipelined requests without the token at once and never reads an answer. Its
        // receive buffer is kept small, so that the service's answers soon stop being taken: the
        // service is left writing an answer that does not go, with the next requests waiting.
        // Opened again as soon as the service ends it, so that the door stays full.
        PipelinedUnread,
        // Connects, and closes as soon as it is through; opens again a moment later (each of a
        // group's connections kChurnEvery times the group's count apart: a group makes about 500
        // connections a second whatever its count).
        Churn,
        // Sends a request head without the token a byte every kSlowHeadEvery.
        SlowHead,
        // Sends a head without the token announcing a body of 16,000 bytes that never comes, and
        // reads what it is answered; opened again as soon as the service ends it.
        PromisedBody,
        // Sends a request without the token, reads its 401, closes and opens again at once.
        ConnectAnd401,
        // How many kinds there are.
        Kinds,
    };
    struct Group {
        std::string from;
        Kind kind;
        std::size_t count;
    };

    Flood(std::uint16_t port, std::vector<Group> groups, std::chrono::milliseconds lasting)
        : _port(port), _groups(std::move(groups)), _lasting(lasting), _thread([this](std::stop_token stop) { Run(stop); }) {}

    std::size_t Total() const {
        std::size_t total = 0;
        for (const auto& group : _groups) total += group.count;
        return total;
    }
    // Connections whose first connect has been started.
    std::size_t Started() const { return _started; }
    // Connections that got through their connect at least once.
    std::size_t EverEstablished() const { return _everEstablished; }
    // Answers the kept-alive connections read whole, and answers the idle ones were given.
    std::size_t Answers() const { return _answers; }
    // Connections the service ended once established.
    std::size_t Closed() const { return _closed; }
    // From now on, the fewest connections open at once (connected, or connecting again) are kept
    // too: each one the service ends is opened again at once.
    void CountFewestFromNow() {
        _fewestOpen = _open.load();
        _countFewest = true;
    }
    std::size_t FewestOpen() const { return _fewestOpen; }
    // Connects that failed or could not be made (each tried again).
    std::size_t Failed() const { return _failed; }
    // What the flood met; the connections the service ended are told by kind and over the flood's
    // time so far, which gives the pace at which the door met them (docs/task-service.md).
    std::string Summary() const {
        static constexpr const char* kNames[] = {"idle", "kept-alive", "pipelining unread", "churn", "slow heads",
                                                 "promising bodies", "connecting for a 401"};
        static_assert(std::size(kNames) == static_cast<std::size_t>(Kind::Kinds));
        std::string byKind;
        for (std::size_t kind = 0; kind < std::size(kNames); ++kind) {
            if (_closedOf[kind] == 0) continue;
            byKind += (byKind.empty() ? " (" : ", ") + std::string(kNames[kind]) + " " + std::to_string(_closedOf[kind]);
        }
        if (!byKind.empty()) byKind += ")";
        const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - _begun);
        return std::to_string(Total()) + " flooding connections: " + std::to_string(_started) + " started, " +
               std::to_string(_everEstablished) + " established, " + std::to_string(_established) + " established now, " +
               std::to_string(_answers) + " answers read, " + std::to_string(_closed) + " closed by the service" + byKind +
               " in " + std::to_string(lasted.count()) + " ms, " + std::to_string(_failed) + " connects failed" +
               (_countFewest ? ", " + std::to_string(_fewestOpen) + " open at fewest" : "");
    }

private:
    static constexpr std::size_t kPipelined = 200;
    static constexpr std::string_view kRequest = kUnauthorizedRequest;
    static constexpr std::size_t kBatchRequests = 64;
    static constexpr auto kChurnEvery = 2ms;
    static constexpr auto kSlowHeadEvery = 100ms;
    static constexpr std::string_view kPromisedBodyHead =
        "POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer x\r\nContent-Type: application/json\r\n"
        "Content-Length: 16000\r\n\r\n";

    struct Slot {
        const Group* group = nullptr;
        int fd = -1;
        // Told apart from the socket it held before, whose events may still be in hand.
        std::uint32_t generation = 0;
        bool connected = false;
        bool everConnected = false;
        bool started = false;
        // Bytes of requests still to send, and sent on this connection so far.
        std::size_t owed = 0;
        std::size_t sent = 0;
        // A kept-alive connection's answer not yet whole.
        std::string pending;
        // Answered, to be closed and opened again by the flood itself (ConnectAnd401).
        bool through = false;
        // When a connection that could not be made is tried again; none while it is open.
        Clock::time_point retryAt = Clock::time_point::max();
        // A slow head's next byte.
        Clock::time_point nextByteAt = Clock::time_point::max();
    };

    void Run(const std::stop_token& stop) {
        _poller = ::epoll_create1(EPOLL_CLOEXEC);
        if (_poller < 0) return;
        for (std::size_t i = 0; i < kBatchRequests; ++i) _batch += kRequest;
        std::vector<Slot> slots;
        slots.reserve(Total());
        for (const auto& group : _groups) {
            for (std::size_t i = 0; i < group.count; ++i) {
                slots.emplace_back();
                slots.back().group = &group;
            }
        }
        for (std::size_t i = 0; i < slots.size(); ++i) Open(slots[i], i);
        const auto end = Clock::now() + _lasting;
        std::vector<epoll_event> events(1024);
        while (!stop.stop_requested() && Clock::now() < end) {
            const int ready = ::epoll_wait(_poller, events.data(), static_cast<int>(events.size()), 5);
            for (int i = 0; i < ready; ++i) {
                const std::size_t index = events[i].data.u64 & 0xffffffffu;
                Slot& slot = slots[index];
                if ((events[i].data.u64 >> 32) != slot.generation || slot.fd < 0) continue;
                Handle(slot, index, events[i].events);
            }
            const auto now = Clock::now();
            for (std::size_t i = 0; i < slots.size(); ++i) {
                Slot& slot = slots[i];
                if (slot.fd < 0 && now >= slot.retryAt) Open(slot, i);
                if (slot.fd >= 0 && slot.connected && now >= slot.nextByteAt) {
                    slot.owed += 1;
                    slot.nextByteAt = now + kSlowHeadEvery;
                    if (!Send(slot)) {
                        ClosedByService(slot, i);
                    } else {
                        Watch(slot, i);
                    }
                }
            }
        }
        for (auto& slot : slots) {
            if (slot.fd >= 0) ::close(slot.fd);
        }
        ::close(_poller);
    }

    void Open(Slot& slot, std::size_t index) {
        ++slot.generation;
        slot.connected = false;
        slot.owed = slot.sent = 0;
        slot.pending.clear();
        slot.through = false;
        slot.retryAt = Clock::time_point::max();
        slot.nextByteAt = Clock::time_point::max();
        if (!slot.started) {
            slot.started = true;
            ++_started;
        }
        const bool v6 = slot.group->from.find(':') != std::string::npos;
        slot.fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (slot.fd < 0) return Failed(slot);
        ++_open;
        // The source port is chosen at the connect, per destination: many connections from one
        // address need no port of their own each.
        const int one = 1;
        ::setsockopt(slot.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        if (slot.group->kind == Kind::PipelinedUnread) {
            const int small = 2048;
            ::setsockopt(slot.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        sockaddr_storage from{};
        sockaddr_storage to{};
        socklen_t length = 0;
        if (v6) {
            auto& source = reinterpret_cast<sockaddr_in6&>(from);
            auto& target = reinterpret_cast<sockaddr_in6&>(to);
            source.sin6_family = target.sin6_family = AF_INET6;
            if (::inet_pton(AF_INET6, slot.group->from.c_str(), &source.sin6_addr) != 1) return Failed(slot);
            target.sin6_addr = in6addr_loopback;
            target.sin6_port = htons(_port);
            length = sizeof(sockaddr_in6);
        } else {
            auto& source = reinterpret_cast<sockaddr_in&>(from);
            auto& target = reinterpret_cast<sockaddr_in&>(to);
            source.sin_family = target.sin_family = AF_INET;
            if (::inet_pton(AF_INET, slot.group->from.c_str(), &source.sin_addr) != 1) return Failed(slot);
            target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            target.sin_port = htons(_port);
            length = sizeof(sockaddr_in);
        }
        if (::bind(slot.fd, reinterpret_cast<sockaddr*>(&from), length) != 0) return Failed(slot);
        if (::connect(slot.fd, reinterpret_cast<sockaddr*>(&to), length) != 0 && errno != EINPROGRESS) return Failed(slot);
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLRDHUP;
        event.data.u64 = (static_cast<std::uint64_t>(slot.generation) << 32) | index;
        if (::epoll_ctl(_poller, EPOLL_CTL_ADD, slot.fd, &event) != 0) Failed(slot);
    }

    void Watch(Slot& slot, std::size_t index) {
        epoll_event event{};
        // Answers are read on every kind but the one that never reads them, which is watched for
        // the service's close alone.
        event.events = EPOLLRDHUP;
        if (slot.owed > 0) event.events |= EPOLLOUT;
        if (slot.group->kind != Kind::PipelinedUnread && slot.group->kind != Kind::Churn) event.events |= EPOLLIN;
        event.data.u64 = (static_cast<std::uint64_t>(slot.generation) << 32) | index;
        ::epoll_ctl(_poller, EPOLL_CTL_MOD, slot.fd, &event);
    }

    void Handle(Slot& slot, std::size_t index, std::uint32_t events) {
        if (!slot.connected) {
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0 || (events & (EPOLLERR | EPOLLHUP)) != 0) return Failed(slot);
            slot.connected = true;
            ++_established;
            if (!slot.everConnected) {
                slot.everConnected = true;
                ++_everEstablished;
            }
            if (slot.group->kind == Kind::KeptAlive || slot.group->kind == Kind::ConnectAnd401) slot.owed = kRequest.size();
            if (slot.group->kind == Kind::PromisedBody) slot.owed = kPromisedBodyHead.size();
            if (slot.group->kind == Kind::PipelinedUnread) slot.owed = kPipelined * kRequest.size();
            if (slot.group->kind == Kind::SlowHead) slot.nextByteAt = Clock::now();
            if (slot.group->kind == Kind::Churn) {
                slot.connected = false;
                --_established;
                Shut(slot);
                slot.retryAt = Clock::now() + kChurnEvery * static_cast<long>(slot.group->count);
                return;
            }
        }
        if ((events & EPOLLIN) != 0 && !Read(slot)) return ClosedByService(slot, index);
        if (slot.through) {
            --_established;
            Shut(slot);
            return Open(slot, index);
        }
        if (slot.group->kind == Kind::PipelinedUnread && (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
            return ClosedByService(slot, index);
        }
        if ((events & (EPOLLHUP | EPOLLERR)) != 0) return ClosedByService(slot, index);
        if (!Send(slot)) return ClosedByService(slot, index);
        Watch(slot, index);
    }

    // Reads what came; false once the service has closed the connection.
    bool Read(Slot& slot) {
        char chunk[16 * 1024];
        while (true) {
            const auto read = ::recv(slot.fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (read == 0) return false;
            if (read < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            if (slot.group->kind == Kind::Idle || slot.group->kind == Kind::SlowHead || slot.group->kind == Kind::PromisedBody) {
                if (StartsWith(std::string(chunk, std::min<std::size_t>(static_cast<std::size_t>(read), 9)), "HTTP/1.1 ")) ++_answers;
                continue;
            }
            slot.pending.append(chunk, static_cast<std::size_t>(read));
            while (true) {
                const auto headEnd = slot.pending.find("\r\n\r\n");
                if (headEnd == std::string::npos) break;
                const std::size_t total = headEnd + 4 + Connection::BodyLength(slot.pending.substr(0, headEnd));
                if (slot.pending.size() < total) break;
                slot.pending.erase(0, total);
                ++_answers;
                if (slot.group->kind == Kind::ConnectAnd401) {
                    slot.through = true;
                    return true;
                }
                slot.owed += kRequest.size();
            }
        }
    }

    // Sends what the connection owes, as much as its socket takes; false once the service has
    // closed the connection.
    bool Send(Slot& slot) {
        const bool promised = slot.group->kind == Kind::PromisedBody;
        const std::string_view unit = promised ? kPromisedBodyHead : kRequest;
        const std::string_view batch = promised ? kPromisedBodyHead : std::string_view(_batch);
        while (slot.owed > 0) {
            const std::size_t at = slot.sent % unit.size();
            const std::size_t piece = std::min(slot.owed, batch.size() - at);
            const auto written = ::send(slot.fd, batch.data() + at, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (written < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            slot.sent += static_cast<std::size_t>(written);
            slot.owed -= static_cast<std::size_t>(written);
        }
        return true;
    }

    void ClosedByService(Slot& slot, std::size_t index) {
        ++_closed;
        ++_closedOf[static_cast<std::size_t>(slot.group->kind)];
        --_established;
        Shut(slot);
        Open(slot, index);
    }

    void Shut(Slot& slot) {
        ::close(slot.fd);
        slot.fd = -1;
        const std::size_t now = --_open;
        if (_countFewest && now < _fewestOpen) _fewestOpen = now;
    }

    void Failed(Slot& slot) {
        ++_failed;
        if (slot.connected) --_established;
        if (slot.fd >= 0) Shut(slot);
        slot.connected = false;
        slot.retryAt = Clock::now() + 100ms;
    }

    const std::uint16_t _port;
    const std::vector<Group> _groups;
    const std::chrono::milliseconds _lasting;
    int _poller = -1;
    std::string _batch;
    std::atomic<std::size_t> _started{0};
    std::atomic<std::size_t> _established{0};
    std::atomic<std::size_t> _open{0};
    std::atomic<bool> _countFewest{false};
    std::atomic<std::size_t> _fewestOpen{0};
    std::atomic<std::size_t> _everEstablished{0};
    std::atomic<std::size_t> _answers{0};
    std::atomic<std::size_t> _closed{0};
    std::array<std::atomic<std::size_t>, static_cast<std::size_t>(Kind::Kinds)> _closedOf{};
    std::atomic<std::size_t> _failed{0};
    const Clock::time_point _begun = Clock::now();
    // Last: started once everything it uses is in place.
    std::jthread _thread;
};

// The usual descriptor limit, and a raised one: the lowest at which the service's half of its
// descriptors holds the largest door it keeps (1,024 places) beside its slots.
constexpr rlim_t kUsualLimit = 1024;
constexpr rlim_t kRaisedLimit = 2472;

// One flood beside a valid caller.
struct Shape {
    const char* name;
    rlim_t agentDescriptors;
    Flood::Kind kind;
    std::vector<std::string> from;
    std::size_t each;
    // The valid caller's address.
    std::string caller;
    // Beside the flood above, when the shape mixes kinds or spreads over many addresses.
    std::vector<Flood::Group> more = {};
    // Valid callers on the caller's address, each sending a request a second side by side.
    std::size_t callers = 1;
    // One more valid caller beside them, on another address of the flood.
    std::string alsoCaller = {};
};
void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

// `count` addresses of 127.0.0.0/8 from 127.0.0.2 on, each a peer of its own to the service: any
// local account may bind them.
std::vector<std::string> Addresses(std::size_t count) {
    std::vector<std::string> addresses;
    for (std::size_t i = 0; i < count; ++i) addresses.push_back("127.0.0." + std::to_string(i + 2));
    return addresses;
}

// `::1`, and `count` - 1 addresses of 127.0.0.0/8 from 127.0.0.2 on.
std::vector<std::string> AddressesWithIpv6(std::size_t count) {
    std::vector<std::string> addresses{"::1"};
    for (const std::string& address : Addresses(count - 1)) addresses.push_back(address);
    return addresses;
}

// `count` connections of `kind`, each from an address of its own of 127.<net>.0.0/16.
std::vector<Flood::Group> OnePerAddress(Flood::Kind kind, int net, std::size_t count) {
    std::vector<Flood::Group> groups;
    for (std::size_t i = 0; i < count; ++i) {
        groups.push_back({"127." + std::to_string(net) + "." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250),
                          kind, 1});
    }
    return groups;
}

std::vector<Flood::Group> Groups(std::initializer_list<std::vector<Flood::Group>> parts) {
    std::vector<Flood::Group> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<Flood::Group> OfEach(const std::vector<std::string>& addresses, Flood::Kind kind, std::size_t count) {
    std::vector<Flood::Group> groups;
    for (const auto& address : addresses) groups.push_back({address, kind, count});
    return groups;
}

// The places the door has at an agent's descriptor limit: half the limit, less 4 of the server's
// own, the room of those giving way (an eighth of the half, 64 at most), 16 for whole heads and
// answers, and 64 slots with their line (docs/limits.md); 1,024 at most.
std::size_t DoorPlacesAt(rlim_t limit) {
    const std::size_t half = limit / 2;
    return std::min<std::size_t>(half - 4 - std::clamp<std::size_t>(half / 8, 4, 64) - 16 - 2 * 64, 1024);
}

// The idle connections of a shape, in any of its groups.
std::size_t IdleIn(const Shape& shape) {
    std::size_t idle = shape.kind == Flood::Kind::Idle ? shape.from.size() * shape.each : 0;
    for (const auto& group : shape.more) idle += group.kind == Flood::Kind::Idle ? group.count : 0;
    return idle;
}

// Whether the flood keeps every place of the door held while the caller is served: pipelining
// unread connections, holders one per address beside a churn, and idle connections more than the
// door has places, are opened again as soon as the service ends them.
bool HoldsTheDoorFull(const Shape& shape) {
    if (shape.kind == Flood::Kind::PipelinedUnread || shape.kind == Flood::Kind::Churn) return true;
    return shape.kind == Flood::Kind::Idle && IdleIn(shape) > DoorPlacesAt(shape.agentDescriptors);
}

// Each shape holds the door as a few local accounts can: places that must give way (pipelined
// requests whose answers are never read, kept-alive requests back to back, idle connections), in
// numbers that just fill the door or go past it, from few addresses or from the caller's own.
std::vector<Shape> Shapes() {
    using enum Flood::Kind;
    return {
        {"TwoAddressesPipeliningUnread", kUsualLimit, PipelinedUnread, Addresses(2), 180, "127.0.0.1"},
        {"ThreeAddressesPipeliningUnread", kUsualLimit, PipelinedUnread, Addresses(3), 179, "127.0.0.1"},
        {"EightAddressesPipeliningUnread", kUsualLimit, PipelinedUnread, Addresses(8), 179, "127.0.0.1"},
        {"TwoAddressesPipeliningUnreadTheCallerAmongThem", kUsualLimit, PipelinedUnread, Addresses(2), 180, "127.0.0.2"},
        {"ThreeAddressesKeptAlive", kUsualLimit, KeptAlive, Addresses(3), 179, "127.0.0.1"},
        {"EightAddressesKeptAlive", kUsualLimit, KeptAlive, Addresses(8), 179, "127.0.0.1"},
        {"IdleOnTheCallersAddress", kUsualLimit, Idle, {"127.0.0.1"}, 180, "127.0.0.1"},
        {"IdleOnTheCallersIpv6Address", kUsualLimit, Idle, {"::1"}, 180, "::1"},
        {"TwoAddressesKeptAlivePastTheDescriptors", kUsualLimit, KeptAlive, Addresses(2), 512, "127.0.0.1"},
        {"SixteenAddressesKeptAliveAtARaisedLimit", kRaisedLimit, KeptAlive, Addresses(16), 250, "127.0.0.1"},
        // Past the agent's descriptors by about 360, all of which the listening queue holds.
        {"SixteenAddressesPipeliningUnreadAtARaisedLimit", kRaisedLimit, PipelinedUnread, Addresses(16), 100, "127.0.0.1"},
        // One place per address (holders opening again when closed), and about 500 connections a
        // second from one address.
        {"OnePlacePerAddressAndAChurnFromOneAddress", kUsualLimit, Churn, {"127.0.0.2"}, 32, "127.0.0.3",
         OnePerAddress(Idle, 1, DoorPlacesAt(kUsualLimit))},
        // Idle connections and slow heads each from an address of its own, beside four addresses
        // pipelining unread and four kept-alive back to back.
        {"IdleSlowHeadsPipeliningUnreadAndKeptAlive", kUsualLimit, PipelinedUnread, Addresses(4), 179, "127.0.0.1",
         Groups({OnePerAddress(Idle, 1, 400), OnePerAddress(SlowHead, 2, 300),
                 OfEach({"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"}, KeptAlive, 179)})},
        // Three local callers, all on 127.0.0.1 as every local program is, beside 700 idle
        // connections each from an address of its own, opened again as the service ends them.
        {"ThreeLocalCallersBesideSevenHundredReopenedSingleAddressIdle", kUsualLimit, Idle, {}, 0, "127.0.0.1",
         OnePerAddress(Idle, 3, 700), 3},
        // The same beside 700 heads that never come whole, a byte at their connect and one every
        // 100 ms, each from an address of its own: handed over at once, they are the flood that
        // turns the door's places over fastest (its pace: docs/task-service.md).
        {"ThreeLocalCallersBesideSevenHundredReopenedSingleAddressSlowHeads", kUsualLimit, SlowHead, {}, 0, "127.0.0.1",
         OnePerAddress(SlowHead, 4, 700), 3},
        // The caller on a flooding address, 127.0.0.2 or `::1`, beside the floods that keep the
        // service busiest at the usual limit: pipelining unread from 8 addresses, heads without the
        // token announcing a body that never comes, connections that send a request without the
        // token, read its 401, close and connect again at once, and 1,100 kept-alive connections
        // from the caller's own address sending requests without the token back to back. Its whole
        // head is judged at once whatever its address's connections hold.
        {"EightAddressesPipeliningUnreadTheCallersAmongThem", kUsualLimit, PipelinedUnread, AddressesWithIpv6(8), 179,
         "127.0.0.2", {}, 1, "::1"},
        {"EightAddressesPromisingBodiesTheCallersAmongThem", kUsualLimit, PromisedBody, AddressesWithIpv6(8), 137,
         "127.0.0.2", {}, 1, "::1"},
        {"EightAddressesConnectingFor401TheCallersAmongThem", kUsualLimit, ConnectAnd401, AddressesWithIpv6(8), 128,
         "127.0.0.2", {}, 1, "::1"},
        {"ElevenHundredKeptAliveFromTheCallersAddress", kUsualLimit, KeptAlive, {"127.0.0.2"}, 1100, "127.0.0.2"},
        {"ElevenHundredKeptAliveFromTheCallersIpv6Address", kUsualLimit, KeptAlive, {"::1"}, 1100, "::1"},
    };
}

class TaskServiceDoorTest : public TaskServiceAgentTest, public ::testing::WithParamInterface<Shape> {
protected:
    TaskServiceDoorTest() { _agentDescriptors = GetParam().agentDescriptors; }
};

// The flood takes what it can of the door; then a valid caller sends a request a second for the
// hold duration: each is answered with its task's result within the bound, and the agent's
// descriptors stay within its share from before the flood to its end.
TEST_P(TaskServiceDoorTest, AValidCallerIsAnsweredWithinTheBoundAndTheAgentKeepsToItsShare) {
    const Shape& shape = GetParam();
    for (const std::string& address : shape.from) {
        if (address.find(':') == std::string::npos) continue;
        if (!Connection(settings.port, address).Connected()) GTEST_SKIP() << address << " is not usable on this machine";
    }
    std::vector<Flood::Group> groups;
    for (const std::string& address : shape.from) groups.push_back({address, shape.kind, shape.each});
    groups.insert(groups.end(), shape.more.begin(), shape.more.end());
    std::size_t total = 0;
    for (const auto& group : groups) total += group.count;
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    const std::size_t needed = total + 256;
    if (own.rlim_cur < needed) GTEST_SKIP() << "the test needs " << needed << " descriptors, it may open " << own.rlim_cur;

    DescriptorWatch watch(*this);
    Flood flood(settings.port, std::move(groups), HoldDuration() + Orvena::Testing::Scaled(180s));
    // In place once every connection has been started and as many have been established as the
    // door holds or the flood has (a flood past the agent's descriptors waits in the backlog);
    // kept-alive ones have been answered too.
    const std::size_t inPlace = std::min<std::size_t>(flood.Total(), _agentDescriptors / 4);
    ASSERT_TRUE(Eventually(
        [&] {
            return flood.Started() == flood.Total() && flood.EverEstablished() >= inPlace &&
                   (shape.kind != Flood::Kind::KeptAlive || flood.Answers() >= 16);
        },
        120s, 10ms))
        << flood.Summary();

    // The door filled before the caller comes, as the agent's sockets past those it held before
    // show: three quarters of its places at least (a few change hands at any moment, and the
    // sockets it held before need not all stay). The agent's count is taken from then on.
    if (HoldsTheDoorFull(shape)) {
        const std::size_t filled = watch.Before().sockets + DoorPlacesAt(_agentDescriptors) * 3 / 4;
        ASSERT_TRUE(Eventually([&] { return AgentDescriptors().sockets >= filled; }, 120s, 10ms))
            << flood.Summary() << "; " << watch.Summary();
        watch.SampleFromNow();
        flood.CountFewestFromNow();
    }

    const auto start = Clock::now();
    const std::size_t answersBefore = flood.Answers();
    std::vector<std::string> callersOn(shape.callers, shape.caller);
    if (!shape.alsoCaller.empty()) callersOn.push_back(shape.alsoCaller);
    std::vector<AnswerTimes> times(callersOn.size());
    {
        std::vector<std::jthread> callers;
        for (std::size_t i = 0; i < times.size(); ++i) {
            callers.emplace_back([&, i] { times[i] = RequestEachSecond(callersOn[i], nullptr, SecondBound()); });
        }
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    watch.Stop();
    std::chrono::milliseconds longest{0};
    for (std::size_t i = 0; i < times.size(); ++i) {
        std::cout << shape.name << " (agent at " << _agentDescriptors << " descriptors, caller on " << callersOn[i]
                  << "): " << times[i].Summary(took) << "; " << flood.Summary() << "; " << watch.Summary() << std::endl;
        longest = std::max(longest, times[i].Longest());
    }
    RecordProperty("longest_ms", static_cast<int>(longest.count()));
    RecordProperty("descriptors_most", static_cast<int>(watch.Most()));
    watch.ExpectWithinShare(_agentDescriptors);
    if (HoldsTheDoorFull(shape)) {
        // The flood opens again what the service ends, so the door is not emptied under the
        // caller: three quarters of the flood open at every moment (a flood left closed by the
        // service held a third of its connections or less half a second into the caller's run).
        EXPECT_GE(flood.FewestOpen(), flood.Total() * 3 / 4) << "the flood holds the door full";
        // And the agent held it so through most of the caller's run: three quarters of its places
        // past the sockets it held before, at half its samples at least. Not at every moment: holders
        // that came together are ended together (idle ones at the head's limit), and one opened
        // again that sends nothing waits out the kernel's deferral before it is taken; beside
        // stress-ng, 300 idle holders ended so left the agent 102 sockets for half a second, and a
        // flood whose own thread was slow to send on its new connections 152 for 40 ms.
        EXPECT_GE(watch.SocketsAtPercentile(50), watch.Before().sockets + DoorPlacesAt(_agentDescriptors) * 3 / 4)
            << "the agent held the door full; " << watch.Summary();
    }
    if (shape.kind == Flood::Kind::KeptAlive) {
        EXPECT_GT(flood.Answers(), answersBefore) << "the flood was answered beside the caller";
    }
}

INSTANTIATE_TEST_SUITE_P(Floods, TaskServiceDoorTest, ::testing::ValuesIn(Shapes()),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

// A flood that keeps more connections open than the agent's descriptors and the kernel's listening
// queue (4,096) hold together: opened again at once as the service ends them, the queue is never
// below full, the kernel drops every new connect it meets full (the caller's among them), and
// each waits for its own retry (1 s, 3 s, 7 s) before it even reaches the door. No server
// bounds that wait, so this shape is measured, not asserted in the suite (docs/task-service.md):
//   --gtest_also_run_disabled_tests --gtest_filter='DISABLED_PastTheListeningQueue/*'
std::vector<Shape> ShapesPastTheListeningQueue() {
    using enum Flood::Kind;
    return {{"SixteenAddressesPipeliningUnreadAtARaisedLimit", kRaisedLimit, PipelinedUnread, Addresses(16), 625,
             "127.0.0.1"}};
}
INSTANTIATE_TEST_SUITE_P(DISABLED_PastTheListeningQueue, TaskServiceDoorTest, ::testing::ValuesIn(ShapesPastTheListeningQueue()),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Orvena::CORE::Testing
