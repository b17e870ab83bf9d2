#include "NativeFramework/KVCore/KVNet/IPAddress.h"

#include <algorithm>
#include <cstring>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "Platform/Windows/Net/Winsock.h"

namespace KVNet {
namespace {

constexpr std::size_t kIPv4Offset = 4;
constexpr std::size_t kIPv6Offset = 8;

// The address bytes of one family; another family throws.
std::pair<const std::uint8_t*, std::size_t> AddressOf(const CIPAddress& address) {
    const auto& buffer = address.GetSocketAddress();
    if (address.GetFamily() == CIPAddress::InterNetwork) return {buffer.data() + kIPv4Offset, 4};
    if (address.GetFamily() == CIPAddress::InterNetworkV6) return {buffer.data() + kIPv6Offset, 16};
    KV_THROW(KVCore::CInvalidOperationException, nullptr);
}

}  // namespace

CIPAddress::CIPAddress(const void* socketAddress, std::size_t length) {
    if (socketAddress != nullptr) std::memcpy(m_buffer.data(), socketAddress, std::min(length, m_buffer.size()));
}

bool CIPAddress::TryParse(const wchar_t* text, CIPAddress& address) {
    if (text == nullptr || *text == L'\0') return false;
    const bool v6 = std::wcschr(text, L':') != nullptr;
    const std::uint16_t family = v6 ? InterNetworkV6 : InterNetwork;
    address.m_buffer.fill(0);
    std::memcpy(address.m_buffer.data(), &family, sizeof(family));
    int length = static_cast<int>(address.m_buffer.size());
    return Platform::WSAStringToAddressW(text, family, nullptr,
                                         reinterpret_cast<Platform::SOCKADDR*>(address.m_buffer.data()), &length) == 0;
}

std::uint16_t CIPAddress::GetFamily() const {
    std::uint16_t family = 0;
    std::memcpy(&family, m_buffer.data(), sizeof(family));
    return family;
}

std::vector<std::uint8_t> CIPAddress::GetAddressBytes() const {
    if (GetFamily() != InterNetwork && GetFamily() != InterNetworkV6) return {};
    const auto [bytes, size] = AddressOf(*this);
    return std::vector<std::uint8_t>(bytes, bytes + size);
}

bool CIPAddress::Equals(const CIPAddress& other) const {
    if (GetFamily() != other.GetFamily()) return false;
    const auto [mine, size] = AddressOf(*this);
    const auto [theirs, otherSize] = AddressOf(other);
    return std::memcmp(mine, theirs, size) == 0;
}

bool operator<(const CIPAddress& left, const CIPAddress& right) {
    if (left.GetFamily() != right.GetFamily()) return left.GetFamily() < right.GetFamily();
    const auto [a, size] = AddressOf(left);
    const auto [b, otherSize] = AddressOf(right);
    return std::lexicographical_compare(a, a + size, b, b + size);
}

bool operator<=(const CIPAddress& left, const CIPAddress& right) {
    if (left.GetFamily() != right.GetFamily()) return left.GetFamily() < right.GetFamily();
    const auto [a, size] = AddressOf(left);
    const auto [b, otherSize] = AddressOf(right);
    return !std::lexicographical_compare(b, b + size, a, a + size);
}

}  // namespace KVNet
