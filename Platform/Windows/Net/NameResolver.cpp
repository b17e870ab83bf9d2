#include "Platform/Windows/Net/NameResolver.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>

namespace Platform {

// What a lookup's waiters and the resolver thread share.
class NameLookupState {
public:
    explicit NameLookupState(std::string name) : name(std::move(name)) {}
    const std::string name;
    mutable std::mutex mutex;
    std::condition_variable_any ended;
    ResolvedName result;
    bool done = false;
    // The waiter left: the resolver thread cancels the lookup.
    bool left = false;

    // Called once the lookup ended, on the resolver's thread, unless its waiter left first.
    std::function<void()> onEnd;
    // The resolver's own bound for the lookup (zero: none, its waiter's deadline bounds it), and
    // when it passes.
    std::chrono::milliseconds bound{0};
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();

    void End(ResolvedName found) {
        std::lock_guard lock(mutex);
        if (done) return;
        result = std::move(found);
        done = true;
        ended.notify_all();
        // Under the lock: once Leave returns, the call has been made or never will be, so that
        // its owner may go.
        if (!left && onEnd) onEnd();
    }
};

namespace {

std::string Text(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    }
    return text;
}

bool Numeric(const std::string& name) {
    unsigned char bytes[sizeof(in6_addr)];
    return inet_pton(AF_INET, name.c_str(), bytes) == 1 || inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

std::string LowerName(std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// The names a hosts file gives (the usual format: an address, then its names; '#' starts a
// comment), each with its addresses in the file's order; names by their lower-case form. The
// library takes another hosts file than the system's only from the environment, which the
// process's other threads read while it would be written: a hosts file chosen for tests is read
// here instead, once for each change of the test settings.
using HostsTable = std::unordered_map<std::string, std::vector<std::string>>;
HostsTable ReadHostsFile(const std::filesystem::path& file) {
    HostsTable table;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string address;
        if (!(words >> address) || !Numeric(address)) continue;
        for (std::string alias; words >> alias;) {
            auto& addresses = table[LowerName(alias)];
            if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
        }
    }
    return table;
}

int Milliseconds(std::chrono::steady_clock::duration duration) {
    using namespace std::chrono;
    const auto ms = ceil<milliseconds>(std::max(duration, steady_clock::duration::zero())).count();
    return static_cast<int>(std::min<long long>(ms, 3600 * 1000));
}

// The lookups' starts and the resolver thread that drives those waiting for name servers. Each
// lookup has a channel of its own, copied from one kept channel (the system's settings are read
// once, when that one is made, not per lookup): cancelling a lookup's channel cancels only its
// queries and closes its sockets, and a lookup keeps the name servers it started with while tests
// change them for the next ones.
class Resolver {
public:
    static Resolver& Shared() {
        // Never destroyed: lookups may still be under way at the process's exit.
        static Resolver* const resolver = new Resolver;
        return *resolver;
    }

    // Starts `state`'s lookup on the caller's thread. What is answered at once (a name of the
    // tests' hosts file, or of the system's, which the library reads as it starts) ends here, with
    // no hand-over to the resolver thread and back; a lookup that waits for name servers has its
    // queries sent here and is handed to that thread, which watches its sockets and its time. The
    // library never blocks in the start (a local file read, datagrams or a connection started).
    void Start(const std::shared_ptr<NameLookupState>& state) {
        // A list of one, so that the lookup keeps its place (the library holds a pointer to it)
        // when it joins the resolver thread's.
        std::list<Running> started;
        Running& running = started.emplace_back(Running{state});
        std::vector<std::string> fromHosts;
        std::shared_ptr<FilesChannel> files;
        {
            std::lock_guard lock(_mutex);
            Base();
            const auto entry = _hostsTable.find(LowerName(state->name));
            if (entry != _hostsTable.end()) {
                fromHosts = entry->second;
            } else {
                files = _files;
            }
        }
        // The system's hosts file is read outside the resolver's lock, which the resolver thread
        // takes at each round.
        if (files != nullptr) fromHosts = files->Ask(state->name);
        if (!fromHosts.empty()) return state->End({ResolvedName::Status::Found, std::move(fromHosts), {}});
        std::string failure;
        {
            std::lock_guard lock(_mutex);
            const ares_channel base = Base();
            if (base == nullptr) {
                failure = _baseError;
            } else if (ares_dup(&running.channel, base) != ARES_SUCCESS) {
                running.channel = nullptr;
                failure = "the resolver could not start";
            }
        }
        if (running.channel == nullptr) return state->End({ResolvedName::Status::Failed, {}, failure});
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = ARES_AI_ENVHOSTS;
        ares_getaddrinfo(running.channel, state->name.c_str(), nullptr, &hints, &Found, &running);
        if (running.finished) {
            ares_destroy(running.channel);
            return;
        }
        {
            std::lock_guard lock(_mutex);
            _incoming.splice(_incoming.end(), started);
        }
        Wake();
    }

    void Wake() {
        const std::uint64_t one = 1;
        (void)!write(_wake, &one, sizeof one);
    }

    void SetForTests(const std::string& servers, const std::filesystem::path& hosts) {
        std::lock_guard lock(_mutex);
        _servers = servers;
        _hosts = hosts;
        ++_settings;
    }

    int UnderWay() {
        std::lock_guard lock(_mutex);
        return _underWay;
    }

private:
    // A channel that asks the system's hosts file alone, for the names the system looks up there
    // first: the library reads the file within the call, so an answer needs no channel of the
    // lookup's own. It has a lock of its own (a channel serves one thread at a time), apart from
    // the resolver's, and lives while a start uses it, whatever the settings do meanwhile.
    // What the file gives a name (an address, or nothing) is kept for as long as the file's stamp
    // (device, inode, size, change and modification times) stays the same: the stamp is taken
    // at each lookup, before a read, so an edit is seen at the next lookup after it. A file changed
    // within the last seconds is read at each lookup, since a second edit within the times' grain
    // could leave the stamp as it was. A name with several addresses is asked each time, since
    // their order follows the machine's routes.
    class FilesChannel {
    public:
        explicit FilesChannel(ares_channel channel) : _channel(channel) {
            // Where the library reads the file from: CARES_HOSTS, its own setting, when the
            // environment has it (read once here; the process never writes its environment),
            // else the system's file.
            const char* path = std::getenv("CARES_HOSTS");
            _path = path != nullptr && *path != '\0' ? path : "/etc/hosts";
        }
        ~FilesChannel() { ares_destroy(_channel); }
        FilesChannel(const FilesChannel&) = delete;
        FilesChannel& operator=(const FilesChannel&) = delete;

        // The addresses the file gives `name`; empty when it has none.
        std::vector<std::string> Ask(const std::string& name) {
            std::lock_guard lock(_mutex);
            const std::optional<Stamp> stamp = StampOf(_path);
            if (!stamp || *stamp != _stamp) {
                _kept.clear();
                _stamp = stamp.value_or(Stamp{});
            }
            // Kept by the name as asked: how the file's names match is the library's to say.
            if (stamp) {
                if (const auto kept = _kept.find(name); kept != _kept.end()) return kept->second;
            }
            const auto ask = [&](int flags) {
                std::optional<ResolvedName> result;
                ares_addrinfo_hints hints{};
                hints.ai_family = AF_UNSPEC;
                hints.ai_socktype = SOCK_STREAM;
                hints.ai_flags = flags | ARES_AI_ENVHOSTS;
                ares_getaddrinfo(_channel, name.c_str(), nullptr, &hints, &FoundInFiles, &result);
                // A hosts file is read within the call; were anything left pending, it must not
                // outlive `result` (cancelling calls it back at once).
                if (!result) ares_cancel(_channel);
                return result.value_or(ResolvedName{ResolvedName::Status::Failed, {}, {}});
            };
            // The library sorts what it found by opening a socket per address; one address needs
            // no order, so the file is read again, sorted, only for a name with several.
            ResolvedName found = ask(ARES_AI_NOSORT);
            if (found.status == ResolvedName::Status::Found && found.addresses.size() > 1) {
                ResolvedName sorted = ask(0);
                if (sorted.status == ResolvedName::Status::Found) found = std::move(sorted);
            }
            std::vector<std::string> addresses;
            if (found.status == ResolvedName::Status::Found) addresses = std::move(found.addresses);
            // Only what the file said is kept: a read that failed (no descriptor left, say) is
            // tried again at the next lookup.
            const bool said =
                found.status == ResolvedName::Status::Found || found.status == ResolvedName::Status::NotFound;
            if (said && addresses.size() <= 1 && stamp && stamp->Settled()) {
                // Bounded: names are few, but nothing stops a caller from asking many.
                if (_kept.size() >= kKeptNames) _kept.clear();
                _kept.emplace(name, addresses);
            }
            return addresses;
        }

    private:
        struct Stamp {
            dev_t device = 0;
            ino_t inode = 0;
            off_t size = -1;
            timespec changed{};
            timespec modified{};
            // Changed long enough ago that an edit now would show in the times.
            bool Settled() const {
                timespec now{};
                clock_gettime(CLOCK_REALTIME, &now);
                return now.tv_sec - changed.tv_sec > kSettledAfter.count() &&
                       now.tv_sec - modified.tv_sec > kSettledAfter.count();
            }
            bool operator!=(const Stamp& other) const {
                return device != other.device || inode != other.inode || size != other.size ||
                       changed.tv_sec != other.changed.tv_sec || changed.tv_nsec != other.changed.tv_nsec ||
                       modified.tv_sec != other.modified.tv_sec || modified.tv_nsec != other.modified.tv_nsec;
            }
        };
        static std::optional<Stamp> StampOf(const std::string& path) {
            struct stat status {};
            if (stat(path.c_str(), &status) != 0) return std::nullopt;
            return Stamp{status.st_dev, status.st_ino, status.st_size, status.st_ctim, status.st_mtim};
        }

        static constexpr std::size_t kKeptNames = 256;
        static constexpr std::chrono::seconds kSettledAfter{2};
        std::mutex _mutex;
        const ares_channel _channel;
        std::string _path;
        Stamp _stamp;
        // By name as asked: the one address the file gives it, or none.
        std::unordered_map<std::string, std::vector<std::string>> _kept;
    };

    struct Running {
        std::shared_ptr<NameLookupState> state;
        ares_channel channel = nullptr;
        bool finished = false;
    };

    Resolver() {
        _wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (const char* servers = std::getenv("ORV_RESOLVER_SERVERS")) _servers = servers;
        if (const char* hosts = std::getenv("ORV_RESOLVER_HOSTS")) _hosts = hosts;
        ares_library_init(ARES_LIB_INIT_ALL);
        std::thread([this] { Serve(); }).detach();
    }

    static ResolvedName ResultOf(int status, ares_addrinfo* found) {
        ResolvedName result;
        if (status == ARES_SUCCESS && found != nullptr) {
            for (const ares_addrinfo_node* node = found->nodes; node != nullptr; node = node->ai_next) {
                std::string text = Text(node->ai_addr);
                if (!text.empty()) result.addresses.push_back(std::move(text));
            }
        }
        if (found != nullptr) ares_freeaddrinfo(found);
        if (!result.addresses.empty()) {
            result.status = ResolvedName::Status::Found;
        } else {
            result.status = status == ARES_ENOTFOUND || status == ARES_ENODATA || status == ARES_SUCCESS
                                ? ResolvedName::Status::NotFound
                                : ResolvedName::Status::Failed;
            result.reason = status == ARES_SUCCESS ? "the name has no address" : ares_strerror(status);
        }
        return result;
    }

    static void Found(void* argument, int status, int /*timeouts*/, ares_addrinfo* found) {
        auto* running = static_cast<Running*>(argument);
        running->finished = true;
        running->state->End(ResultOf(status, found));
    }

    static void FoundInFiles(void* argument, int status, int /*timeouts*/, ares_addrinfo* found) {
        *static_cast<std::optional<ResolvedName>*>(argument) = ResultOf(status, found);
    }

    // The order the library asks the system's sources in ("fb": the hosts file, then the name
    // servers), as it reads it from the system's settings; empty when unknown.
    static std::string SystemOrder() {
        ares_channel probe = nullptr;
        if (ares_init(&probe) != ARES_SUCCESS) return {};
        std::string order;
        ares_options saved{};
        int mask = 0;
        if (ares_save_options(probe, &saved, &mask) == ARES_SUCCESS) {
            if ((mask & ARES_OPT_LOOKUPS) != 0 && saved.lookups != nullptr) order = saved.lookups;
            ares_destroy_options(&saved);
        }
        ares_destroy(probe);
        return order;
    }

    // The kept channel for the settings of the moment (under `_mutex`): made at the first lookup,
    // and made again when tests change the settings (lookups copied from the old one keep their own
    // copies). The tests' hosts file is read with it, into `_hostsTable`. Null when the library
    // could not make it; `_baseError` says why.
    ares_channel Base() {
        if (!_hostsRead || _hostsSettings != _settings) {
            _hostsTable = _hosts.empty() ? HostsTable() : ReadHostsFile(_hosts);
            _hostsRead = true;
            _hostsSettings = _settings;
        }
        if (_base != nullptr && _baseSettings == _settings) return _base;
        if (_base != nullptr) ares_destroy(_base);
        _base = nullptr;
        _files.reset();
        _baseSettings = _settings;
        // A hosts file of the tests' replaces the system's, read by Start: the name servers alone
        // here. Otherwise, when the system asks its hosts file first, that file is asked on a
        // channel of its own and the kept one asks what comes after it.
        std::string lookups;
        if (!_hosts.empty()) {
            lookups = "b";
        } else if (const std::string order = SystemOrder(); order.size() > 1 && order.front() == 'f') {
            char filesOnly[] = "f";
            ares_options filesOptions{};
            filesOptions.lookups = filesOnly;
            ares_channel files = nullptr;
            if (ares_init_options(&files, &filesOptions, ARES_OPT_LOOKUPS) == ARES_SUCCESS) {
                _files = std::make_shared<FilesChannel>(files);
                lookups = order.substr(1);
            }
        }
        ares_options options{};
        int mask = 0;
        if (!lookups.empty()) {
            options.lookups = lookups.data();
            mask |= ARES_OPT_LOOKUPS;
        }
        if (ares_init_options(&_base, &options, mask) != ARES_SUCCESS) {
            _base = nullptr;
            _baseError = "the resolver could not start";
        } else if (!_servers.empty() && ares_set_servers_ports_csv(_base, _servers.c_str()) != ARES_SUCCESS) {
            ares_destroy(_base);
            _base = nullptr;
            _baseError = "the resolver's name servers are not valid";
        }
        if (_base == nullptr) _files.reset();
        return _base;
    }

    void Serve() {
        std::list<Running> running;
        std::vector<pollfd> watched;
        std::vector<std::pair<Running*, ares_socket_t>> owners;
        for (;;) {
            {
                std::lock_guard lock(_mutex);
                running.splice(running.end(), _incoming);
            }

            // Cancel what its waiters left or what outlasted its bound, and let go of what ended.
            const auto now = std::chrono::steady_clock::now();
            auto nextBound = std::chrono::steady_clock::time_point::max();
            for (auto it = running.begin(); it != running.end();) {
                bool leftByWaiter;
                {
                    std::lock_guard lock(it->state->mutex);
                    leftByWaiter = it->state->left;
                }
                const bool outlasted = !it->finished && it->state->until <= now;
                if (outlasted) it->state->End({ResolvedName::Status::Failed, {}, BoundReason(*it->state)});
                if ((leftByWaiter || outlasted) && !it->finished && it->channel != nullptr) ares_cancel(it->channel);
                if (it->finished || leftByWaiter || outlasted) {
                    if (it->channel != nullptr) ares_destroy(it->channel);
                    it->state->End({ResolvedName::Status::Failed, {}, "the lookup was left"});
                    it = running.erase(it);
                } else {
                    nextBound = std::min(nextBound, it->state->until);
                    ++it;
                }
            }
            {
                std::lock_guard lock(_mutex);
                _underWay = static_cast<int>(running.size());
            }

            watched.assign(1, pollfd{_wake, POLLIN, 0});
            owners.assign(1, {nullptr, ARES_SOCKET_BAD});
            int timeout = nextBound == std::chrono::steady_clock::time_point::max() ? -1 : Milliseconds(nextBound - now);
            for (auto& lookup : running) {
                ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
                const int bits = ares_getsock(lookup.channel, sockets, ARES_GETSOCK_MAXNUM);
                for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
                    short events = 0;
                    if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
                    if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
                    if (events == 0) continue;
                    watched.push_back(pollfd{sockets[i], events, 0});
                    owners.emplace_back(&lookup, sockets[i]);
                }
                timeval longest{3600, 0};
                timeval left{};
                const timeval* next = ares_timeout(lookup.channel, &longest, &left);
                const int ms = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
                timeout = timeout < 0 ? ms : std::min(timeout, ms);
            }
            poll(watched.data(), watched.size(), timeout);
            if (watched[0].revents != 0) {
                std::uint64_t count;
                (void)!read(_wake, &count, sizeof count);
            }
            for (std::size_t i = 1; i < watched.size(); ++i) {
                Running& lookup = *owners[i].first;
                if (lookup.finished) continue;
                const short events = watched[i].revents;
                if (events == 0) continue;
                const bool readable = (events & (POLLIN | POLLERR | POLLHUP)) != 0;
                const bool writable = (events & (POLLOUT | POLLERR | POLLHUP)) != 0;
                ares_process_fd(lookup.channel, readable ? owners[i].second : ARES_SOCKET_BAD,
                                writable ? owners[i].second : ARES_SOCKET_BAD);
            }
            // Time-outs (a server's turn passed, the next one asked) are processed by this call.
            for (auto& lookup : running) {
                if (!lookup.finished) ares_process_fd(lookup.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            }
        }
    }

    static std::string BoundReason(const NameLookupState& state) {
        const auto ms = state.bound.count();
        return "the name was not resolved within " +
               (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
    }

    int _wake = -1;
    std::mutex _mutex;
    // Lookups started on their callers' threads that wait for name servers, for the resolver thread.
    std::list<Running> _incoming;
    std::string _servers;
    std::filesystem::path _hosts;
    // Counts the tests' changes of the settings.
    std::uint64_t _settings = 0;
    int _underWay = 0;
    // Under `_mutex`, for the lookups' starts.
    ares_channel _base = nullptr;
    std::shared_ptr<FilesChannel> _files;
    std::uint64_t _baseSettings = 0;
    // The tests' hosts file as read for the settings `_hostsSettings`.
    HostsTable _hostsTable;
    bool _hostsRead = false;
    std::uint64_t _hostsSettings = 0;
    std::string _baseError;
};

}  // namespace

NameResolution::NameResolution(std::shared_ptr<NameLookupState> state) : _state(std::move(state)) {}

NameResolution::~NameResolution() { Leave(); }

bool NameResolution::WaitUntil(std::chrono::steady_clock::time_point until, const std::stop_token& stop) {
    std::unique_lock lock(_state->mutex);
    return _state->ended.wait_until(lock, stop, until, [&] { return _state->done; });
}

bool NameResolution::Ended() const {
    std::lock_guard lock(_state->mutex);
    return _state->done;
}

ResolvedName NameResolution::Result() const {
    std::lock_guard lock(_state->mutex);
    return _state->result;
}

void NameResolution::Leave() {
    {
        std::lock_guard lock(_state->mutex);
        if (_state->done || _state->left) return;
        _state->left = true;
    }
    Resolver::Shared().Wake();
}

std::unique_ptr<NameResolution> NameResolver::Start(const std::string& name, std::function<void()> onEnd,
                                                    std::chrono::milliseconds bound) {
    auto state = std::make_shared<NameLookupState>(name);
    state->onEnd = std::move(onEnd);
    if (bound > std::chrono::milliseconds::zero()) {
        state->bound = bound;
        state->until = std::chrono::steady_clock::now() + bound;
    }
    if (Numeric(name)) {
        state->End({ResolvedName::Status::Found, {name}, {}});
    } else {
        Resolver::Shared().Start(state);
    }
    return std::make_unique<NameResolution>(std::move(state));
}

ResolvedName NameResolver::Resolve(const std::string& name, std::chrono::steady_clock::time_point until,
                                   const std::stop_token& stop) {
    const auto lookup = Start(name);
    lookup->WaitUntil(until, stop);
    return lookup->Result();
}

void NameResolver::SetNameServersForTests(const std::string& servers, const std::filesystem::path& hostsFile) {
    Resolver::Shared().SetForTests(servers, hostsFile);
}

int NameResolver::LookupsUnderWay() { return Resolver::Shared().UnderWay(); }

namespace {
std::atomic<std::chrono::milliseconds::rep> g_lookupBoundForTests{0};
}

std::chrono::milliseconds NameResolver::LookupBound() {
    const auto forTests = g_lookupBoundForTests.load();
    return forTests > 0 ? std::chrono::milliseconds(forTests) : std::chrono::milliseconds(kLookupBound);
}

void NameResolver::SetLookupBoundForTests(std::chrono::milliseconds bound) { g_lookupBoundForTests = bound.count(); }

std::string CurlResolveEntry(const std::string& host, int port, const std::vector<std::string>& addresses) {
    std::string entry = host + ":" + std::to_string(port) + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0) entry += ",";
        entry += addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i];
    }
    return entry;
}

}  // namespace Platform
