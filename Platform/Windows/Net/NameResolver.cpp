#include "Platform/Windows/Net/NameResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace Platform {

// What a caller's lookup and the resolver's threads share.
class NameLookupState {
public:
    explicit NameLookupState(std::string name) : name(std::move(name)) {}
    const std::string name;
    mutable std::mutex mutex;
    std::condition_variable_any ended;
    ResolvedName result;
    bool done = false;
    // The caller left: nothing is told to it any more.
    bool left = false;

    // Called once the lookup ended, unless its caller left first.
    std::function<void()> onEnd;
    // The resolver's own bound for the lookup (zero: none, its caller's deadline bounds it), and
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

using Clock = std::chrono::steady_clock;

std::string Text(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    }
    return text;
}

// The system's lookup of `name`, as a program that connects asks it: any family, one entry per
// address (a stream socket's), in the order getaddrinfo sorts them. `numericOnly`: only what the
// system reads as an address ("192.0.2.1", "127.1", "2001:db8::1"), which never blocks.
ResolvedName SystemLookup(const std::string& name, bool numericOnly) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = numericOnly ? AI_NUMERICHOST : 0;
    addrinfo* found = nullptr;
    const int status = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    const int error = errno;
    ResolvedName result;
    if (status != 0) {
        result.status = status == EAI_NONAME || status == EAI_NODATA ? ResolvedName::Status::NotFound
                                                                      : ResolvedName::Status::Failed;
        if (status == EAI_NONAME || status == EAI_NODATA) {
            result.reason = "the name has no address";
        } else if (status == EAI_AGAIN) {
            result.reason = "the name servers did not answer (try again later)";
        } else if (status == EAI_SYSTEM) {
            result.reason = std::string("the lookup failed: ") + std::strerror(error);
        } else {
            result.reason = std::string("the lookup failed: ") + gai_strerror(status);
        }
        return result;
    }
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_addr == nullptr) continue;
        std::string address = Text(entry->ai_addr);
        if (address.empty()) continue;
        if (std::find(result.addresses.begin(), result.addresses.end(), address) == result.addresses.end()) {
            result.addresses.push_back(std::move(address));
        }
    }
    freeaddrinfo(found);
    result.status = result.addresses.empty() ? ResolvedName::Status::NotFound : ResolvedName::Status::Found;
    if (result.addresses.empty()) result.reason = "the name has no address";
    return result;
}

std::string BoundReason(std::chrono::milliseconds bound) {
    const auto ms = bound.count();
    return "the name was not resolved within " +
           (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
}

// The system's lookup of one name, shared by every caller that asks for that name while it waits
// for a thread or runs on one.
struct Query {
    explicit Query(std::string name) : name(std::move(name)) {}
    const std::string name;
    std::vector<std::shared_ptr<NameLookupState>> callers;
    bool running = false;
    Clock::time_point began{};
};

// The set of threads that make the system's lookups, the names waiting for one, and the callers'
// bounds. Never destroyed (Shared): at the process's exit a thread may still be inside
// getaddrinfo, and must find everything it touches afterwards still there; the exit does not wait
// for it (the threads are detached).
class Resolver {
public:
    static Resolver& Shared() {
        static Resolver* const resolver = new Resolver;
        return *resolver;
    }

    void Start(const std::shared_ptr<NameLookupState>& state) {
        std::string notice;
        {
            std::lock_guard lock(_mutex);
            auto& query = _queries[state->name];
            if (!query) {
                query = std::make_shared<Query>(state->name);
                _waiting.push_back(query);
                // Each idle thread takes one waiting name: a name beyond them needs a new thread.
                if (_idle >= static_cast<int>(_waiting.size())) {
                    _work.notify_one();
                } else if (_threads < NameResolver::kThreads) {
                    ++_threads;
                    std::thread([this] { Serve(); }).detach();
                } else if (!_saidFull) {
                    // Said once each time the set fills: while it stays full, each further name
                    // would only repeat it.
                    _saidFull = true;
                    notice = FullSetLine(*query);
                }
            }
            query->callers.push_back(state);
            ++_underWay;
            if (state->until != Clock::time_point::max()) {
                _bounds.emplace(state->until, state);
                if (!_timerStarted) {
                    _timerStarted = true;
                    std::thread([this] { WatchBounds(); }).detach();
                } else {
                    _boundsChanged.notify_one();
                }
            }
        }
        if (!notice.empty()) Notice(notice);
    }

    // `state`'s caller left, or its bound passed: it no longer waits for its name, and a name no
    // one waits for any more is not looked up when no thread has begun it.
    void Forget(const std::shared_ptr<NameLookupState>& state) {
        std::lock_guard lock(_mutex);
        ForgetLocked(state);
    }

    int UnderWay() {
        std::lock_guard lock(_mutex);
        return _underWay;
    }

    int Threads() {
        std::lock_guard lock(_mutex);
        return _threads;
    }

    int Running() {
        std::lock_guard lock(_mutex);
        return _threads - _idle;
    }

    void SetNoticeSink(std::function<void(const std::string&)> sink) {
        std::lock_guard lock(_sinkMutex);
        _sink = std::move(sink);
    }

private:
    void ForgetLocked(const std::shared_ptr<NameLookupState>& state) {
        const auto found = _queries.find(state->name);
        if (found == _queries.end()) return;
        const std::shared_ptr<Query> query = found->second;
        auto& callers = query->callers;
        const auto caller = std::find(callers.begin(), callers.end(), state);
        if (caller == callers.end()) return;
        callers.erase(caller);
        --_underWay;
        if (callers.empty() && !query->running) {
            _queries.erase(found);
            _waiting.erase(std::remove(_waiting.begin(), _waiting.end(), query), _waiting.end());
        }
    }

    std::string FullSetLine(const Query& waiting) const {
        const Query* oldest = nullptr;
        for (const auto& [name, query] : _queries) {
            if (query->running && (oldest == nullptr || query->began < oldest->began)) oldest = query.get();
        }
        std::string line = "Name lookups wait: all " + std::to_string(NameResolver::kThreads) +
                           " threads of the resolver are looking names up";
        if (oldest != nullptr) {
            const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - oldest->began);
            char took[32];
            std::snprintf(took, sizeof took, "%.1f", static_cast<double>(seconds.count()) / 1000.0);
            line += " (the longest, " + oldest->name + ", for " + took + " s)";
        }
        return line + "; " + waiting.name + " and any further name wait for one of them";
    }

    void Notice(const std::string& line) {
        std::function<void(const std::string&)> sink;
        {
            std::lock_guard lock(_sinkMutex);
            sink = _sink;
        }
        if (sink) {
            sink(line);
        } else {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    }

    // One thread of the set: takes the oldest waiting name, asks the system for it, and tells
    // every caller still waiting for it.
    void Serve() {
        for (;;) {
            std::shared_ptr<Query> query;
            {
                std::unique_lock lock(_mutex);
                ++_idle;
                _work.wait(lock, [&] { return !_waiting.empty(); });
                --_idle;
                query = _waiting.front();
                _waiting.pop_front();
                query->running = true;
                query->began = Clock::now();
            }
            ResolvedName result = SystemLookup(query->name, false);
            std::vector<std::shared_ptr<NameLookupState>> callers;
            {
                std::lock_guard lock(_mutex);
                const auto found = _queries.find(query->name);
                if (found != _queries.end() && found->second == query) _queries.erase(found);
                callers.swap(query->callers);
                _underWay -= static_cast<int>(callers.size());
                // A thread is free again: a set that fills later is said again.
                if (_waiting.empty()) _saidFull = false;
            }
            for (const auto& caller : callers) caller->End(result);
        }
    }

    // Ends each lookup whose bound passed, as not resolved, its caller told.
    void WatchBounds() {
        std::unique_lock lock(_mutex);
        for (;;) {
            if (_bounds.empty()) {
                _boundsChanged.wait(lock);
                continue;
            }
            const auto next = _bounds.begin();
            if (next->first > Clock::now()) {
                _boundsChanged.wait_until(lock, next->first);
                continue;
            }
            const std::shared_ptr<NameLookupState> state = next->second.lock();
            _bounds.erase(next);
            if (!state) continue;
            ForgetLocked(state);
            lock.unlock();
            state->End({ResolvedName::Status::Failed, {}, BoundReason(state->bound)});
            lock.lock();
        }
    }

    std::mutex _mutex;
    std::condition_variable _work;
    std::condition_variable _boundsChanged;
    // Every name looked up or waiting for a thread, and those waiting, oldest first.
    std::unordered_map<std::string, std::shared_ptr<Query>> _queries;
    std::deque<std::shared_ptr<Query>> _waiting;
    std::multimap<Clock::time_point, std::weak_ptr<NameLookupState>> _bounds;
    int _threads = 0;
    int _idle = 0;
    int _underWay = 0;
    bool _saidFull = false;
    bool _timerStarted = false;
    std::mutex _sinkMutex;
    std::function<void(const std::string&)> _sink;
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
    Resolver::Shared().Forget(_state);
}

std::unique_ptr<NameResolution> NameResolver::Start(const std::string& name, std::function<void()> onEnd,
                                                    std::chrono::milliseconds bound) {
    auto state = std::make_shared<NameLookupState>(name);
    state->onEnd = std::move(onEnd);
    if (bound > std::chrono::milliseconds::zero()) {
        state->bound = bound;
        state->until = Clock::now() + bound;
    }
    ResolvedName numeric = SystemLookup(name, true);
    if (numeric.status == ResolvedName::Status::Found) {
        state->End(std::move(numeric));
    } else if (name.empty()) {
        state->End({ResolvedName::Status::NotFound, {}, "no name to look up"});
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

int NameResolver::LookupsUnderWay() { return Resolver::Shared().UnderWay(); }

int NameResolver::Threads() { return Resolver::Shared().Threads(); }

int NameResolver::SystemLookupsRunning() { return Resolver::Shared().Running(); }

void NameResolver::SetNoticeSink(std::function<void(const std::string&)> sink) {
    Resolver::Shared().SetNoticeSink(std::move(sink));
}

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
