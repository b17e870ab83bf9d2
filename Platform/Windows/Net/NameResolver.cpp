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
#include <cstring>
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

// A file's stamp (device, inode, size, change and modification times), taken before each read of
// a file the system may edit at any moment: while it stays the same, what was read stays true. A
// file changed within the last seconds is read again at each look, since a second edit within the
// times' grain could leave the stamp as it was.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec changed{};
    timespec modified{};
    static constexpr std::chrono::seconds kSettledAfter{2};
    // Changed long enough ago that an edit now would show in the times.
    bool Settled() const {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return now.tv_sec - changed.tv_sec > kSettledAfter.count() && now.tv_sec - modified.tv_sec > kSettledAfter.count();
    }
    bool operator!=(const FileStamp& other) const {
        return device != other.device || inode != other.inode || size != other.size ||
               changed.tv_sec != other.changed.tv_sec || changed.tv_nsec != other.changed.tv_nsec ||
               modified.tv_sec != other.modified.tv_sec || modified.tv_nsec != other.modified.tv_nsec;
    }
    bool operator==(const FileStamp& other) const { return !(*this != other); }
    // Empty when the file is not there (or cannot be looked at).
    static std::optional<FileStamp> Of(const std::filesystem::path& path) {
        struct stat status {};
        if (stat(path.c_str(), &status) != 0) return std::nullopt;
        return FileStamp{status.st_dev, status.st_ino, status.st_size, status.st_ctim, status.st_mtim};
    }
};

// What the system's resolver reads of its settings, read as it reads them: resolv.conf's
// `nameserver` (three at most, port 53), `search` and `domain` (the last of them wins), the options
// `ndots`, `timeout`, `attempts`, `rotate`, `no-aaaa`, `use-vc`, `edns0` and `no-reload`, then the
// same options from RES_OPTIONS and the search list from LOCALDOMAIN, which override the file's;
// and the order nsswitch.conf's `hosts:` line gives the hosts file ('f') and the name servers ('b').
// Anything else there (`sortlist`, `single-request`, `trust-ad`, other name services, actions in
// brackets...) changes neither what is asked nor for how long, or is not read (docs/node-exchanges.md).
struct SystemSettings {
    std::vector<std::string> servers;
    std::vector<std::string> search;
    int ndots = 1;
    int timeout = 5;  // seconds a server is given for each try
    int attempts = 2;  // rounds over all the servers
    bool rotate = false;
    bool noAaaa = false;
    bool useVc = false;
    bool edns0 = false;
    bool noReload = false;
    std::string order;
    bool operator==(const SystemSettings&) const = default;
};

void ReadResolverOption(const std::string& option, SystemSettings& settings) {
    const auto number = [&](const char* prefix, int most, int& into) {
        const std::size_t length = std::char_traits<char>::length(prefix);
        if (option.compare(0, length, prefix) != 0) return false;
        const std::string digits = option.substr(length);
        if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            into = digits.size() > 3 ? most : std::min(std::atoi(digits.c_str()), most);
        }
        return true;
    };
    if (number("ndots:", 15, settings.ndots) || number("timeout:", 30, settings.timeout) ||
        number("attempts:", 5, settings.attempts)) {
        return;
    }
    if (option == "rotate") settings.rotate = true;
    else if (option == "no-aaaa") settings.noAaaa = true;
    else if (option == "use-vc") settings.useVc = true;
    else if (option == "edns0") settings.edns0 = true;
    else if (option == "no-reload") settings.noReload = true;
}

SystemSettings ReadSystemSettings(const std::filesystem::path& resolvConf, const std::filesystem::path& nsswitch,
                                  const std::string& resOptions, const std::optional<std::string>& localDomain) {
    SystemSettings settings;
    std::ifstream in(resolvConf);
    bool searchRead = false;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        std::istringstream words(line);
        std::string keyword;
        if (!(words >> keyword)) continue;
        if (keyword == "nameserver") {
            std::string address;
            if (!(words >> address) || settings.servers.size() >= 3) continue;
            // A scope (fe80::1%eth0) is the interface's, which the name servers' list cannot carry.
            address = address.substr(0, address.find('%'));
            if (Numeric(address)) settings.servers.push_back(address);
        } else if (keyword == "domain" || keyword == "search") {
            settings.search.clear();
            searchRead = true;
            for (std::string domain; words >> domain && domain.front() != '#' && domain.front() != ';';) {
                while (domain.size() > 1 && domain.back() == '.') domain.pop_back();
                if (domain != ".") settings.search.push_back(domain);
                if (keyword == "domain") break;
            }
        } else if (keyword == "options") {
            for (std::string option; words >> option;) ReadResolverOption(option, settings);
        }
    }
    // No server named: the local one, as the system's resolver asks.
    if (settings.servers.empty()) settings.servers.push_back("127.0.0.1");
    if (localDomain) {
        settings.search.clear();
        std::istringstream words(*localDomain);
        for (std::string domain; words >> domain;) settings.search.push_back(domain);
    } else if (!searchRead) {
        // No search list: the domain of the machine's own name.
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) == 0) {
            if (const char* dot = std::strchr(host, '.'); dot != nullptr && dot[1] != '\0') settings.search.push_back(dot + 1);
        }
    }
    std::istringstream options(resOptions);
    for (std::string option; options >> option;) ReadResolverOption(option, settings);

    // The hosts line; without one, the system's default (the name servers, then the file).
    std::ifstream switchFile(nsswitch);
    bool orderRead = false;
    for (std::string line; std::getline(switchFile, line);) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string database;
        if (!(words >> database) || database != "hosts:") continue;
        orderRead = true;
        for (std::string service; words >> service;) {
            if (service == "files" && settings.order.find('f') == std::string::npos) settings.order += 'f';
            if (service == "dns" && settings.order.find('b') == std::string::npos) settings.order += 'b';
        }
        break;
    }
    if (!orderRead) settings.order = "bf";
    return settings;
}

// The names a lookup of `name` asks the name servers for, in the system's order: a name with a
// final dot as it is; one with at least `ndots` dots as it is first, then with each search domain;
// one with fewer, with each search domain first, then as it is.
std::vector<std::string> NamesToAsk(const std::string& name, const SystemSettings& settings, bool& asIsFirst) {
    if (!name.empty() && name.back() == '.') {
        asIsFirst = true;
        return {name.substr(0, name.size() - 1)};
    }
    asIsFirst = std::count(name.begin(), name.end(), '.') >= settings.ndots;
    std::vector<std::string> names;
    if (asIsFirst) names.push_back(name);
    for (const auto& domain : settings.search) names.push_back(name + "." + domain);
    if (!asIsFirst) names.push_back(name);
    return names;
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
        Running& running = started.emplace_back();
        running.state = state;
        std::vector<std::string> fromHosts;
        std::shared_ptr<FilesChannel> files;
        {
            std::lock_guard lock(_mutex);
            Base();
            const auto entry = _hostsTable.find(LowerName(state->name));
            if (entry != _hostsTable.end()) {
                fromHosts = entry->second;
            } else if (_filesFirst) {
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
            } else if (!_askServers) {
                running.filesAfter = _filesFirst ? nullptr : _files;
            } else if (ares_dup(&running.channel, base) != ARES_SUCCESS) {
                running.channel = nullptr;
                failure = "the resolver could not start";
            } else {
                running.names = NamesToAsk(state->name, _system, running.asIsFirst);
                running.family = _system.noAaaa ? AF_INET : AF_UNSPEC;
                running.filesAfter = _filesFirst ? nullptr : _files;
            }
        }
        if (!failure.empty()) return state->End({ResolvedName::Status::Failed, {}, failure});
        if (running.channel == nullptr) return Finish(running);
        AskNext(running);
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

    void SetSystemFilesForTests(const std::filesystem::path& resolvConf, const std::filesystem::path& nsswitch) {
        std::lock_guard lock(_mutex);
        _resolvConf = resolvConf.empty() ? "/etc/resolv.conf" : resolvConf;
        _nsswitch = nsswitch.empty() ? "/etc/nsswitch.conf" : nsswitch;
        _settingsRead = false;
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
            const std::optional<FileStamp> stamp = FileStamp::Of(_path);
            if (!stamp || *stamp != _stamp) {
                _kept.clear();
                _stamp = stamp.value_or(FileStamp{});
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
        static constexpr std::size_t kKeptNames = 256;
        std::mutex _mutex;
        const ares_channel _channel;
        std::string _path;
        FileStamp _stamp;
        // By name as asked: the one address the file gives it, or none.
        std::unordered_map<std::string, std::vector<std::string>> _kept;
    };

    struct Running {
        std::shared_ptr<NameLookupState> state;
        ares_channel channel = nullptr;
        bool finished = false;
        // The names to ask the servers for, in turn, and the next one; the first is the name as
        // it is when `asIsFirst`.
        std::vector<std::string> names;
        std::size_t next = 0;
        bool asIsFirst = false;
        int family = AF_UNSPEC;
        // The hosts file, asked when the name servers did not find the name (the system's order
        // puts it after them); null when it was asked first or is not asked.
        std::shared_ptr<FilesChannel> filesAfter;
        // Every name asked was said to have no address (rather than left unanswered, refused...).
        bool allNotFound = true;
        std::string firstFailure;
    };

    Resolver() {
        _wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (const char* servers = std::getenv("ORV_RESOLVER_SERVERS")) _servers = servers;
        if (const char* hosts = std::getenv("ORV_RESOLVER_HOSTS")) _hosts = hosts;
        // The system's resolver reads these two from the environment; the process never writes it.
        if (const char* options = std::getenv("RES_OPTIONS")) _resOptions = options;
        if (const char* domain = std::getenv("LOCALDOMAIN")) _localDomain = domain;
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

    // Asks the servers for the lookup's next name.
    static void AskNext(Running& running) {
        ares_addrinfo_hints hints{};
        hints.ai_family = running.family;
        hints.ai_socktype = SOCK_STREAM;
        const std::string name = running.names.at(running.next++);
        ares_getaddrinfo(running.channel, name.c_str(), nullptr, &hints, &Found, &running);
    }

    // The servers are done with the lookup: the hosts file after them when the system's order
    // says so, then its end.
    static void Finish(Running& running, ResolvedName result = {ResolvedName::Status::NotFound, {}, "the name has no address"}) {
        running.finished = true;
        if (result.status != ResolvedName::Status::Found && running.filesAfter != nullptr) {
            std::vector<std::string> fromHosts = running.filesAfter->Ask(running.state->name);
            if (!fromHosts.empty()) result = {ResolvedName::Status::Found, std::move(fromHosts), {}};
        }
        running.state->End(std::move(result));
    }

    // A name's answer. As the system's resolver does, the next name is asked when this one has
    // no address, its server failed (SERVFAIL), or, for the name as it is asked first, when no
    // server answered; any other failure ends the lookup.
    static void Found(void* argument, int status, int /*timeouts*/, ares_addrinfo* found) {
        auto* running = static_cast<Running*>(argument);
        ResolvedName result = ResultOf(status, found);
        if (result.status == ResolvedName::Status::Found || status == ARES_ECANCELLED || status == ARES_EDESTRUCTION) {
            running->finished = true;
            return running->state->End(std::move(result));
        }
        const bool notFound = result.status == ResolvedName::Status::NotFound;
        if (!notFound) {
            running->allNotFound = false;
            if (running->firstFailure.empty()) running->firstFailure = result.reason;
        }
        const bool moveOn = notFound || status == ARES_ESERVFAIL || (running->asIsFirst && running->next == 1);
        if (moveOn && running->next < running->names.size()) return AskNext(*running);
        if (!running->allNotFound) result = {ResolvedName::Status::Failed, {}, running->firstFailure};
        Finish(*running, std::move(result));
    }

    static void FoundInFiles(void* argument, int status, int /*timeouts*/, ares_addrinfo* found) {
        *static_cast<std::optional<ResolvedName>*>(argument) = ResultOf(status, found);
    }

    // Whether the system's settings changed since they were read (under `_mutex`): their files'
    // stamps are taken at each lookup, as the hosts file's are, and the files read again when a
    // stamp changed or a file changed within the last seconds; the settings count as changed when
    // what is read differs.
    bool SystemSettingsChanged() {
        if (_settingsRead && _system.noReload) return false;
        const std::optional<FileStamp> conf = FileStamp::Of(_resolvConf);
        const std::optional<FileStamp> switches = FileStamp::Of(_nsswitch);
        const auto settled = [](const std::optional<FileStamp>& stamp) { return !stamp || stamp->Settled(); };
        if (_settingsRead && conf == _resolvConfStamp && switches == _nsswitchStamp && settled(conf) && settled(switches)) {
            return false;
        }
        _resolvConfStamp = conf;
        _nsswitchStamp = switches;
        SystemSettings read = ReadSystemSettings(_resolvConf, _nsswitch, _resOptions, _localDomain);
        const bool changed = !_settingsRead || !(read == _system);
        _system = std::move(read);
        _settingsRead = true;
        return changed;
    }

    // The name servers' list for the library: the tests' servers or the system's, each asked for
    // one try in each round, the rounds one after the other (`attempts`), so that each try has the
    // same `timeout` as the system's (the library would double it at each round of its own).
    std::string ServersList() const {
        std::vector<std::string> servers;
        if (!_servers.empty()) {
            std::istringstream list(_servers);
            for (std::string server; std::getline(list, server, ',');) {
                if (!server.empty()) servers.push_back(server);
            }
        } else {
            for (const auto& address : _system.servers) {
                servers.push_back(address.find(':') != std::string::npos ? "[" + address + "]:53" : address + ":53");
            }
        }
        std::string csv;
        for (int round = 0; round < std::max(_system.attempts, 1); ++round) {
            for (const auto& server : servers) csv += (csv.empty() ? "" : ",") + server;
        }
        return csv;
    }

    // The kept channel for the settings of the moment (under `_mutex`): made at the first lookup,
    // and made again when tests change the settings or the system's settings change (lookups copied
    // from the old one keep their own copies, and finish on them). The tests' hosts file is read
    // with it, into `_hostsTable`. Null when the library could not make it; `_baseError` says why.
    ares_channel Base() {
        if (!_hostsRead || _hostsSettings != _settings) {
            _hostsTable = _hosts.empty() ? HostsTable() : ReadHostsFile(_hosts);
            _hostsRead = true;
            _hostsSettings = _settings;
        }
        const bool systemChanged = SystemSettingsChanged();
        if (_base != nullptr && _baseSettings == _settings && !systemChanged) return _base;
        if (_base != nullptr) ares_destroy(_base);
        _base = nullptr;
        _files.reset();
        _baseSettings = _settings;
        // A hosts file of the tests' replaces the system's, read by Start: the name servers alone
        // here. Otherwise the system's hosts file is asked on a channel of its own, before or after
        // the name servers as the system's order says, and the kept channel asks the servers alone.
        const std::string& order = _system.order;
        _askServers = !_hosts.empty() || order.find('b') != std::string::npos;
        _filesFirst = !_hosts.empty() || order.empty() || order.front() == 'f';
        if (_hosts.empty() && order.find('f') != std::string::npos) {
            char filesOnly[] = "f";
            ares_options filesOptions{};
            filesOptions.lookups = filesOnly;
            ares_channel files = nullptr;
            if (ares_init_options(&files, &filesOptions, ARES_OPT_LOOKUPS) == ARES_SUCCESS) {
                _files = std::make_shared<FilesChannel>(files);
            }
        }
        // Every setting the library would read from the system's files is given here, so that
        // it reads nothing of its own (its defaults differ from the system's).
        char serversOnly[] = "b";
        std::string resolvConf = _resolvConf.string();
        ares_options options{};
        options.lookups = serversOnly;
        options.flags = (_system.useVc ? ARES_FLAG_USEVC : 0) | (_system.edns0 ? ARES_FLAG_EDNS : 0);
        options.timeout = std::max(_system.timeout, 1) * 1000;
        options.tries = 1;
        options.ndots = 1;
        options.domains = nullptr;
        options.ndomains = 0;
        options.nsort = 0;
        options.sortlist = nullptr;
        options.ednspsz = 1200;
        options.resolvconf_path = resolvConf.data();
        int mask = ARES_OPT_LOOKUPS | ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS |
                   ARES_OPT_DOMAINS | ARES_OPT_SORTLIST | ARES_OPT_RESOLVCONF | (_system.edns0 ? ARES_OPT_EDNSPSZ : 0) |
                   (_system.rotate ? ARES_OPT_ROTATE : ARES_OPT_NOROTATE);
        if (ares_init_options(&_base, &options, mask) != ARES_SUCCESS) {
            _base = nullptr;
            _baseError = "the resolver could not start";
        } else if (ares_set_servers_ports_csv(_base, ServersList().c_str()) != ARES_SUCCESS) {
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
    bool _filesFirst = true;
    bool _askServers = true;
    std::uint64_t _baseSettings = 0;
    // The system's settings, their files (settable for tests) and stamps, and the environment's.
    std::filesystem::path _resolvConf = "/etc/resolv.conf";
    std::filesystem::path _nsswitch = "/etc/nsswitch.conf";
    std::optional<FileStamp> _resolvConfStamp;
    std::optional<FileStamp> _nsswitchStamp;
    bool _settingsRead = false;
    SystemSettings _system;
    std::string _resOptions;
    std::optional<std::string> _localDomain;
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

void NameResolver::SetSystemFilesForTests(const std::filesystem::path& resolvConf, const std::filesystem::path& nsswitch) {
    Resolver::Shared().SetSystemFilesForTests(resolvConf, nsswitch);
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
