#pragma once
// Socket addresses of IPv4 (family 2) and IPv6 (family 23) in the Windows layout, with the
// ordering the orchestrator matches address ranges with.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace KVNet {

class CIPAddress {
public:
    static constexpr std::uint16_t InterNetwork = 2;
    static constexpr std::uint16_t InterNetworkV6 = 23;

    CIPAddress() = default;
    // From a socket address of the Windows layout (at most 28 bytes are kept).
    CIPAddress(const void* socketAddress, std::size_t length);

    // Text with a colon is read as IPv6, other text as IPv4; false for empty or bad text.
    static bool TryParse(const wchar_t* text, CIPAddress& address);
    static bool TryParse(const std::wstring& text, CIPAddress& address) { return TryParse(text.c_str(), address); }

    std::uint16_t GetFamily() const;
    // The address bytes in network order: 4 for IPv4, 16 for IPv6, none for another family.
    std::vector<std::uint8_t> GetAddressBytes() const;
    const std::array<std::uint8_t, 28>& GetSocketAddress() const { return m_buffer; }

    // The same family and address bytes (port, flow information and scope do not count).
    // Another family than IPv4 and IPv6 throws CInvalidOperationException.
    bool Equals(const CIPAddress& other) const;

private:
    std::array<std::uint8_t, 28> m_buffer{};
};

// Different families order by family number; one family by its address bytes, first to last.
// Another family than IPv4 and IPv6 throws CInvalidOperationException.
bool operator<(const CIPAddress& left, const CIPAddress& right);
bool operator<=(const CIPAddress& left, const CIPAddress& right);

struct CIPHostEntry {
    std::vector<CIPAddress> addresses;  // in the resolver's order
    std::vector<std::wstring> aliases;  // left empty
    std::wstring hostName;              // the first canonical name, empty when none
};

}  // namespace KVNet
