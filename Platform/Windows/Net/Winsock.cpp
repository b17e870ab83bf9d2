/*
 * Gives the process Windows-style socket start-up, name lookup and address parsing on top of POSIX
 * calls. GetAddrInfoW turns a name into Address values through Resolve, which tries one source
 * after another, and then copies each into a heap-allocated list that FreeAddrInfoW releases.
 * WSAStartup and WSACleanup keep a shared count; when it returns to zero, a shared stop source
 * wakes the lookups that are waiting. The text parsers stand apart from this: they use neither the
 * count nor the resolver, and report failures through the last error.
 */
#include "Platform/Windows/Net/Winsock.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Windows/Net/NameResolver.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"

namespace Platform {
namespace {

// Raised by each WSAStartup that succeeds and lowered by each WSACleanup that does. It can't go
// below zero, because WSACleanup refuses to lower it from there.
std::atomic<int> g_startups{0};

// The last WSACleanup ends the name lookups under way (WSAEINTR), as it cancels the process's
// blocking calls: a program that stops is not held by a name its servers never answer.
std::mutex g_cleanupMutex;
// Replaced after each final cleanup, as a stop once requested can't be withdrawn. The mutex keeps
// a reader from copying a token while the source is being swapped.
std::stop_source g_cleanup;

// The token shares ownership of its stop state, so a waiter that took it before the swap still
// sees the stop requested on the old source.
std::stop_token CleanupToken() {
    std::lock_guard lock(g_cleanupMutex);
    return g_cleanup.get_token();
}

// An address in network byte order, tagged with its Windows family. IPv4 uses only the first 4
// bytes, and equality compares just those; the scope takes no part in it.
struct Address {
    int family = 0;  // Windows numbers
    BYTE bytes[16] = {};
    DWORD scope = 0;

    bool operator==(const Address& other) const {
        return family == other.family && std::memcmp(bytes, other.bytes, family == AF_INET_WIN ? 4 : 16) == 0;
    }
};

// Builds the exact Windows layout for the family, 16 bytes for IPv4 or 28 for IPv6, with the port
// left at zero. The vector's size later becomes ai_addrlen.
std::vector<BYTE> ToSockaddr(const Address& address) {
    if (address.family == AF_INET_WIN) {
        SOCKADDR_IN in{};
        in.sin_family = AF_INET_WIN;
        std::memcpy(in.sin_addr, address.bytes, 4);
        std::vector<BYTE> bytes(sizeof(in));
        std::memcpy(bytes.data(), &in, sizeof(in));
        return bytes;
    }
    SOCKADDR_IN6 in6{};
    in6.sin6_family = AF_INET6_WIN;
    std::memcpy(in6.sin6_addr, address.bytes, 16);
    in6.sin6_scope_id = address.scope;
    std::vector<BYTE> bytes(sizeof(in6));
    std::memcpy(bytes.data(), &in6, sizeof(in6));
    return bytes;
}

// Accepts an address only if its family is the one asked for; with AF_UNSPEC_WIN, IPv4 is tried
// first. inet_pton wants all four IPv4 parts, so "127.1" is not numeric here and goes on to the
// hosts file or the resolver. The host's AF_INET6 differs from the Windows 23, hence the separate
// constants.
bool Numeric(const std::string& text, int family, Address& out) {
    if ((family == AF_UNSPEC_WIN || family == AF_INET_WIN) && inet_pton(AF_INET, text.c_str(), out.bytes) == 1) {
        out.family = AF_INET_WIN;
        return true;
    }
    if ((family == AF_UNSPEC_WIN || family == AF_INET6_WIN) && inet_pton(AF_INET6, text.c_str(), out.bytes) == 1) {
        out.family = AF_INET6_WIN;
        return true;
    }
    return false;
}

// Keeps the first occurrence and the order of arrival; callers receive the addresses in that
// order.
void AddUnique(std::vector<Address>& list, const Address& address) {
    if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
}

std::string HostName() {
    char host[256] = {};
    // The last byte is held back so that the text stays terminated even when gethostname truncates
    // it. If the call fails the result is empty, and GetAddrInfoW then sets no canonical name.
    gethostname(host, sizeof(host) - 1);
    return host;
}

// The addresses of this machine's interfaces that are up; loopback ones only when there is
// nothing else.
std::vector<Address> LocalAddresses(int family) {
    std::vector<Address> outside;
    std::vector<Address> loopback;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs may list an interface with no address at all, so the pointer is checked
        // before its family is read.
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
        Address address;
        if (entry->ifa_addr->sa_family == AF_INET && (family == AF_UNSPEC_WIN || family == AF_INET_WIN)) {
            address.family = AF_INET_WIN;
            std::memcpy(address.bytes, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
        } else if (entry->ifa_addr->sa_family == AF_INET6 && (family == AF_UNSPEC_WIN || family == AF_INET6_WIN)) {
            const auto* in6 = reinterpret_cast<sockaddr_in6*>(entry->ifa_addr);
            address.family = AF_INET6_WIN;
            std::memcpy(address.bytes, &in6->sin6_addr, 16);
            address.scope = in6->sin6_scope_id;
        } else {
            // Drops other families, such as link-layer entries, as well as the IP family the
            // caller did not ask for.
            continue;
        }
        AddUnique((entry->ifa_flags & IFF_LOOPBACK) != 0 ? loopback : outside, address);
    }
    freeifaddrs(list);
    return outside.empty() ? loopback : outside;
}

// Names of this machine's hosts file: true when the file exists (then it alone answers).
bool FromHostsFile(const std::string& name, int family, std::vector<Address>& out) {
    // True with nothing added is a real answer: Resolve then reports WSAHOST_NOT_FOUND and does
    // not ask the resolver.
    std::ifstream file(Root() / "etc" / "hosts");
    if (!file) return false;
    const std::wstring wanted = FromUtf8(name);
    for (std::string line; std::getline(file, line);) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string text;
        if (!(words >> text)) continue;
        Address address;
        if (!Numeric(text, family, address)) continue;
        for (std::string alias; words >> alias;) {
            if (FileNamesEqual(FromUtf8(alias), wanted)) {
                AddUnique(out, address);
                // One match is enough for this line, but reading goes on, since later lines may
                // give the same name further addresses.
                break;
            }
        }
    }
    return true;
}

// The machine's own addresses from <root>/machine/addresses when it exists (then it alone
// answers): one numeric address a line, blank lines and text after '#' ignored.
bool FromOwnAddressesFile(int family, std::vector<Address>& out) {
    std::ifstream file(OwnAddressesPath());
    if (!file) return false;
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string text;
        Address address;
        // Only the first word of a line counts. A file without a usable address still returns
        // true, so the interfaces are not consulted in its place.
        if (words >> text && Numeric(text, family, address)) AddUnique(out, address);
    }
    return true;
}

// Returns 0 with at least one address in `out`, or a WSA error. The order matters: the empty name
// and numeric text are settled before the hosts file is opened, and the resolver is asked only
// when that file can't be opened.
int Resolve(const std::string& name, int family, std::vector<Address>& out, std::string& canonical) {
    if (name.empty()) {
        if (!FromOwnAddressesFile(family, out)) out = LocalAddresses(family);
        canonical = HostName();
        return out.empty() ? WSAHOST_NOT_FOUND : 0;
    }
    Address numeric;
    if (Numeric(name, family, numeric)) {
        out.push_back(numeric);
        canonical = name;
        return 0;
    }
    if (FromHostsFile(name, family, out)) {
        canonical = name;
        return out.empty() ? WSAHOST_NOT_FOUND : 0;
    }
    // The process's resolver: a lookup that its name servers never answer holds no thread of ours,
    // and the call has no deadline of its own: the resolver's bound ends it (WSATRY_AGAIN).
    const std::stop_token cleanup = CleanupToken();
    // The cleanup token was taken before this call on purpose: a WSACleanup that runs while the
    // lookup starts still stops the wait. Taken afterwards, the token could come from the fresh
    // source and miss it. Destroying the handle on return leaves a lookup that has not ended.
    const auto lookup = NameResolver::Start(name, {}, NameResolver::LookupBound());
    // The resolver's bound ends the lookup first; the wait's own limit is only a backstop.
    lookup->WaitUntil(std::chrono::steady_clock::now() + NameResolver::LookupBound() + std::chrono::seconds(5), cleanup);
    const ResolvedName found = lookup->Result();
    switch (found.status) {
        case ResolvedName::Status::Found: break;
        case ResolvedName::Status::NotFound: return WSAHOST_NOT_FOUND;
        // Pending means that the wait was left early: by the cleanup, or by the backstop, which at
        // the default bound falls at 30 + 5 = 35 s.
        case ResolvedName::Status::Pending: return cleanup.stop_requested() ? WSAEINTR : WSATRY_AGAIN;
        case ResolvedName::Status::Failed: return WSATRY_AGAIN;
    }
    canonical = name;
    for (const auto& text : found.addresses) {
        Address address;
        if (Numeric(text, family, address)) AddUnique(out, address);
    }
    // The name exists but has no address of the requested family, for instance only IPv6 ones when
    // AF_INET_WIN was asked for.
    return out.empty() ? WSANO_DATA : 0;
}

}  // namespace

std::filesystem::path OwnAddressesPath() { return Root() / "machine" / "addresses"; }

int WSAStartup(WORD wVersionRequested, WSADATA* lpWSAData) {
    if (lpWSAData == nullptr) return WSAEINVAL;
    // The major version is in the low byte and the minor in the high one: 0x0101 is 1.1 and is
    // accepted, while 0x0001 is 1.0 and is refused.
    const BYTE major = wVersionRequested & 0xFF;
    const BYTE minor = wVersionRequested >> 8;
    if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
    std::memset(lpWSAData, 0, sizeof(*lpWSAData));
    // A request for 2.0 or above is answered with 2.2, even 3.0; a 1.x request gets back the
    // version it named.
    lpWSAData->wVersion = major >= 2 ? 0x0202 : wVersionRequested;
    lpWSAData->wHighVersion = 0x0202;
    std::strcpy(lpWSAData->szDescription, "WinSock 2.0");
    std::strcpy(lpWSAData->szSystemStatus, "Running");
    g_startups.fetch_add(1);
    return 0;
}

int WSACleanup() {
    int current = g_startups.load();
    do {
        if (current == 0) {
            SetLastError(WSANOTINITIALISED);
            return -1;
        }
    } while (!g_startups.compare_exchange_weak(current, current - 1));
    if (current == 1) {
        std::lock_guard lock(g_cleanupMutex);
        g_cleanup.request_stop();
        g_cleanup = std::stop_source();
    }
    return 0;
}

// Reads the same last error that SetLastError writes in this file. WSAStartup and GetAddrInfoW
// return their codes directly instead.
int WSAGetLastError() { return static_cast<int>(GetLastError()); }

int GetAddrInfoW(const wchar_t* pNodeName, const wchar_t* pServiceName, const ADDRINFOW* pHints, ADDRINFOW** ppResult) {
    if (ppResult == nullptr || pNodeName == nullptr) return WSAEINVAL;
    *ppResult = nullptr;
    if (pServiceName != nullptr && *pServiceName != L'\0') return WSAEINVAL;  // no services here
    const int family = pHints != nullptr ? pHints->ai_family : AF_UNSPEC_WIN;
    if (family != AF_UNSPEC_WIN && family != AF_INET_WIN && family != AF_INET6_WIN) return WSAEAFNOSUPPORT;
    const int flags = pHints != nullptr ? pHints->ai_flags : 0;

    std::vector<Address> addresses;
    std::string canonical;
    const std::string name = ToUtf8(pNodeName);
    // Numeric-only requests never reach Resolve, so they can't block on a name server. `canonical`
    // stays empty, and no canonical name is attached even if the flag asks for one.
    if ((flags & AI_NUMERICHOST_WIN) != 0) {
        Address numeric;
        if (!Numeric(name, family, numeric)) return WSAHOST_NOT_FOUND;
        addresses.push_back(numeric);
    } else if (const int error = Resolve(name, family, addresses, canonical)) {
        return error;
    }

    ADDRINFOW* head = nullptr;
    // Points at the link to fill next, first `head` and then each node's ai_next, so the list
    // keeps the order of the addresses.
    ADDRINFOW** tail = &head;
    bool first = true;
    for (const Address& address : addresses) {
        const std::vector<BYTE> sockaddrBytes = ToSockaddr(address);
        auto* node = new ADDRINFOW{};
        node->ai_family = address.family;
        node->ai_addrlen = sockaddrBytes.size();
        node->ai_addr = reinterpret_cast<SOCKADDR*>(new BYTE[sockaddrBytes.size()]);
        std::memcpy(node->ai_addr, sockaddrBytes.data(), sockaddrBytes.size());
        // Only the first node carries the canonical name; in the others the pointer stays null.
        if (first && (flags & AI_CANONNAME_WIN) != 0 && !canonical.empty()) {
            const std::wstring text = FromUtf8(canonical);
            node->ai_canonname = new wchar_t[text.size() + 1];
            std::copy(text.begin(), text.end(), node->ai_canonname);
            node->ai_canonname[text.size()] = L'\0';
        }
        first = false;
        *tail = node;
        tail = &node->ai_next;
    }
    *ppResult = head;
    return 0;
}

// Must mirror the allocations in GetAddrInfoW: the address was made as a BYTE array and is deleted
// as one, the name as a wchar_t array. A null list is accepted, and `next` is read before its node
// is deleted.
void FreeAddrInfoW(ADDRINFOW* pAddrInfo) {
    while (pAddrInfo != nullptr) {
        ADDRINFOW* next = pAddrInfo->ai_next;
        delete[] reinterpret_cast<BYTE*>(pAddrInfo->ai_addr);
        delete[] pAddrInfo->ai_canonname;
        delete pAddrInfo;
        pAddrInfo = next;
    }
}

int InetPtonW(int Family, const wchar_t* pszAddrString, void* pAddrBuf) {
    // The family is checked before the pointers, so an unknown family reports WSAEAFNOSUPPORT even
    // when a pointer is null.
    if (Family != AF_INET_WIN && Family != AF_INET6_WIN) {
        SetLastError(WSAEAFNOSUPPORT);
        return -1;
    }
    if (pszAddrString == nullptr || pAddrBuf == nullptr) {
        SetLastError(WSAEINVAL);
        return -1;
    }
    const std::string text = ToUtf8(pszAddrString);
    return inet_pton(Family == AF_INET_WIN ? AF_INET : AF_INET6, text.c_str(), pAddrBuf) == 1 ? 1 : 0;
}

// Parses into a local structure and copies it out only once the whole text is valid, so a failure
// leaves the caller's buffer and length untouched. The length is the buffer's capacity on entry
// and the size written on success.
int WSAStringToAddressW(const wchar_t* AddressString, int AddressFamily, void* /*lpProtocolInfo*/, SOCKADDR* lpAddress,
                        int* lpAddressLength) {
    auto fail = [] {
        SetLastError(WSAEINVAL);
        return -1;
    };
    if (AddressString == nullptr || lpAddress == nullptr || lpAddressLength == nullptr) return fail();
    std::string text = ToUtf8(AddressString);
    auto parsePort = [](const std::string& digits, std::uint16_t& port) {
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        const unsigned long value = std::stoul(digits);
        if (value > 65535) return false;
        port = htons(static_cast<std::uint16_t>(value));
        return true;
    };
    if (AddressFamily == AF_INET_WIN) {
        if (*lpAddressLength < static_cast<int>(sizeof(SOCKADDR_IN))) return fail();
        SOCKADDR_IN in{};
        in.sin_family = AF_INET_WIN;
        const std::size_t colon = text.find(':');
        if (colon != std::string::npos) {
            if (!parsePort(text.substr(colon + 1), in.sin_port)) return fail();
            text = text.substr(0, colon);
        }
        if (inet_pton(AF_INET, text.c_str(), in.sin_addr) != 1) return fail();
        std::memcpy(lpAddress, &in, sizeof(in));
        *lpAddressLength = sizeof(in);
        return 0;
    }
    if (AddressFamily == AF_INET6_WIN) {
        if (*lpAddressLength < static_cast<int>(sizeof(SOCKADDR_IN6))) return fail();
        SOCKADDR_IN6 in6{};
        in6.sin6_family = AF_INET6_WIN;
        if (!text.empty() && text.front() == '[') {
            const std::size_t close = text.find(']');
            if (close == std::string::npos) return fail();
            const std::string rest = text.substr(close + 1);
            // After the bracket comes either nothing or ":port". For "[::1]:443", `close` is 4,
            // `rest` is ":443" and the address becomes "::1".
            if (!rest.empty() && (rest.front() != ':' || !parsePort(rest.substr(1), in6.sin6_port))) return fail();
            text = text.substr(1, close - 1);
        }
        const std::size_t percent = text.find('%');
        if (percent != std::string::npos) {
            const std::string scope = text.substr(percent + 1);
            // The scope must be a decimal number, so "%3" passes and "%eth0" does not. Nine digits
            // at most always fit a 32-bit DWORD. The brackets are already gone, so
            // "[fe80::1%3]:443" works as well.
            if (scope.empty() || scope.size() > 9 || scope.find_first_not_of("0123456789") != std::string::npos) {
                return fail();
            }
            in6.sin6_scope_id = static_cast<DWORD>(std::stoul(scope));
            text = text.substr(0, percent);
        }
        if (inet_pton(AF_INET6, text.c_str(), in6.sin6_addr) != 1) return fail();
        std::memcpy(lpAddress, &in6, sizeof(in6));
        *lpAddressLength = sizeof(in6);
        return 0;
    }
    SetLastError(WSAEAFNOSUPPORT);
    return -1;
}

}  // namespace Platform
