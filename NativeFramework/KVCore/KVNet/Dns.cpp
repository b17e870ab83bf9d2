#include "NativeFramework/KVCore/KVNet/Dns.h"

#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "NativeFramework/KVCore/KVCore/Resources.h"
#include "NativeFramework/KVCore/KVNet/Sockets/SocketException.h"
#include "Platform/Windows/System/WideText.h"
#include "Platform/Windows/Net/Winsock.h"

namespace KVNet {

bool CDns::IsLocalMachine(const wchar_t* machineNameOrIPAddress) {
    if (machineNameOrIPAddress == nullptr) KV_THROW(KVCore::CArgumentNullException, L"machineNameOrIPAddress", nullptr);
    if (*machineNameOrIPAddress == L'\0') {
        KV_THROW(KVCore::CArgumentException, L"machineNameOrIPAddress",
                 KVCore::CResources::GetString(KVCore::ResourceId::CannotBeEmpty));
    }
    const std::wstring_view name(machineNameOrIPAddress);
    for (const auto format : {KVWin32::ComputerNameDnsHostname, KVWin32::ComputerNameDnsFullyQualified,
                              KVWin32::ComputerNameNetBIOS}) {
        if (Platform::FileNamesEqual(name, KVCore::CEnvironment::GetMachineName(format))) return true;
    }
    if (Platform::FileNamesEqual(name, L"localhost")) return true;

    CIPAddress address;
    if (!CIPAddress::TryParse(machineNameOrIPAddress, address)) return false;
    const std::vector<std::uint8_t> bytes = address.GetAddressBytes();
    if (address.GetFamily() == CIPAddress::InterNetwork && bytes[0] == 127) return true;
    if (address.GetFamily() == CIPAddress::InterNetworkV6) {
        std::vector<std::uint8_t> loopback(16, 0);
        loopback[15] = 1;
        if (bytes == loopback) return true;
    }
    for (const CIPAddress& own : GetHostByName(L"").addresses) {
        if (own.GetFamily() == address.GetFamily() && own.Equals(address)) return true;
    }
    return false;
}

CIPHostEntry CDns::GetHostByName(const wchar_t* hostName) {
    Platform::ADDRINFOW hints{};
    hints.ai_flags = Platform::AI_CANONNAME_WIN;
    hints.ai_family = Platform::AF_UNSPEC_WIN;
    Platform::ADDRINFOW* result = nullptr;
    const int error = Platform::GetAddrInfoW(hostName != nullptr ? hostName : L"", nullptr, &hints, &result);
    if (error != 0) KV_THROW(Sockets::CSocketException, static_cast<KVWin32::DWORD>(error), nullptr);
    struct Release {
        Platform::ADDRINFOW* list;
        ~Release() { Platform::FreeAddrInfoW(list); }
    } release{result};

    CIPHostEntry entry;
    for (const Platform::ADDRINFOW* node = result; node != nullptr; node = node->ai_next) {
        if (entry.hostName.empty() && node->ai_canonname != nullptr) entry.hostName = node->ai_canonname;
        entry.addresses.emplace_back(node->ai_addr, node->ai_addrlen);
    }
    return entry;
}

CWsaStartupGuard::CWsaStartupGuard() {
    Platform::WSADATA data{};
    // WSAStartup returns its error rather than leaving it as the last error.
    if (const int error = Platform::WSAStartup(0x0202, &data)) {
        KV_THROW(Sockets::CSocketException, static_cast<KVWin32::DWORD>(error), nullptr);
    }
}

CWsaStartupGuard::~CWsaStartupGuard() { Platform::WSACleanup(); }

}  // namespace KVNet
