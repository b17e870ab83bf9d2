#pragma once
// The sockets library's start-up and name resolution, with the shape of the Windows calls.
//
// How this machine stands in for Windows:
// - Socket addresses have the Windows layout and numbers: AF_INET is 2, AF_INET6 is 23.
// - GetAddrInfoW answers numeric addresses itself, the empty name with the machine's own
//   addresses (those of its interfaces that are up, loopback only when there is nothing else),
//   and other names through the process's name resolver (NameResolver.h), one entry per address. When the platform
//   root holds a hosts file, <root>/etc/hosts (the usual format), names are answered from it
//   alone and nothing else is asked: that is how tests resolve names without a network.
//   Likewise <root>/machine/addresses (one numeric address a line), when present, alone gives
//   the machine's own addresses, in its order: tests choose the networks a machine is in.
// - WSAStartup and WSACleanup count the process's users of the library; the calls here work
//   without them. The last user's WSACleanup ends the name lookups under way (WSAEINTR).
// - A name looked up through the resolver ends at the resolver's bound (NameResolver::LookupBound,
//   WSATRY_AGAIN) when its name servers do not answer.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

inline constexpr int AF_UNSPEC_WIN = 0;
inline constexpr int AF_INET_WIN = 2;
inline constexpr int AF_INET6_WIN = 23;
inline constexpr int AI_PASSIVE_WIN = 0x01;
inline constexpr int AI_CANONNAME_WIN = 0x02;
inline constexpr int AI_NUMERICHOST_WIN = 0x04;

inline constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

struct SOCKADDR {
    std::uint16_t sa_family;
    char sa_data[14];
};

struct SOCKADDR_IN {
    std::uint16_t sin_family;
    std::uint16_t sin_port;  // network order
    BYTE sin_addr[4];
    char sin_zero[8];
};
static_assert(sizeof(SOCKADDR_IN) == 16);

struct SOCKADDR_IN6 {
    std::uint16_t sin6_family;
    std::uint16_t sin6_port;  // network order
    DWORD sin6_flowinfo;
    BYTE sin6_addr[16];
    DWORD sin6_scope_id;
};
static_assert(sizeof(SOCKADDR_IN6) == 28);

struct ADDRINFOW {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    std::size_t ai_addrlen;
    wchar_t* ai_canonname;
    SOCKADDR* ai_addr;
    ADDRINFOW* ai_next;
};

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
};

int WSAStartup(WORD wVersionRequested, WSADATA* lpWSAData);
int WSACleanup();
int WSAGetLastError();

// 0, or a WSA error code (WSAHOST_NOT_FOUND for a name nobody knows).
// Where this machine's own addresses may be given (see above).
std::filesystem::path OwnAddressesPath();

int GetAddrInfoW(const wchar_t* pNodeName, const wchar_t* pServiceName, const ADDRINFOW* pHints, ADDRINFOW** ppResult);
void FreeAddrInfoW(ADDRINFOW* pAddrInfo);

// 1 for an address (written in network order into pAddrBuf: 4 bytes for AF_INET, 16 for
// AF_INET6), 0 for text that is none, -1 with WSAEAFNOSUPPORT for another family.
int InetPtonW(int Family, const wchar_t* pszAddrString, void* pAddrBuf);
// A whole socket address from text: "a.b.c.d" or "a.b.c.d:port" for AF_INET; an IPv6 address,
// with an optional "%scope" and optionally in brackets followed by ":port", for AF_INET6.
// 0, or -1 with WSAEINVAL in the last error.
int WSAStringToAddressW(const wchar_t* AddressString, int AddressFamily, void* lpProtocolInfo, SOCKADDR* lpAddress,
                        int* lpAddressLength);

}  // namespace Platform
