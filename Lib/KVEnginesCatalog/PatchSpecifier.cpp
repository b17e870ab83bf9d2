#include "Lib/KVEnginesCatalog/PatchSpecifier.h"

#include <cstring>

#include "Lib/KVEnginesCatalog/VuttoCompatibility.h"
#include "NativeFramework/KVCore/KVCore/Guid.h"
#include "NativeFramework/KVCore/KVCore/String.h"

namespace patchCatalogData {
namespace {

// The GUID's bytes in memory order, whatever the host's byte order.
std::uint64_t Half(const KVWin32::GUID& guid, std::size_t offset) {
    std::uint8_t bytes[16];
    std::memcpy(bytes, &guid.Data1, 4);
    bytes[4] = static_cast<std::uint8_t>(guid.Data2);
    bytes[5] = static_cast<std::uint8_t>(guid.Data2 >> 8);
    bytes[6] = static_cast<std::uint8_t>(guid.Data3);
    bytes[7] = static_cast<std::uint8_t>(guid.Data3 >> 8);
    std::memcpy(bytes + 8, guid.Data4, 8);
    // Data1 was copied in host order; on a little-endian host that is memory order already.
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[offset + static_cast<std::size_t>(i)];
    return value;
}

}  // namespace

bool GuidLess(const KVWin32::GUID& a, const KVWin32::GUID& b) {
    const std::uint64_t aLow = Half(a, 0);
    const std::uint64_t bLow = Half(b, 0);
    if (aLow != bLow) return aLow < bLow;
    return Half(a, 8) < Half(b, 8);
}

bool GuidEqual(const KVWin32::GUID& a, const KVWin32::GUID& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

bool CPatchSpecifier::IsServicePack() const {
    return builder::CVuttoCompatibility::IsCatalogId(m_patchId) && builder::CVuttoCompatibility::IsServicePack(m_patchId);
}

bool CPatchSpecifier::operator<(const CPatchSpecifier& other) const {
    const bool servicePack = IsServicePack();
    const bool otherServicePack = other.IsServicePack();
    if (servicePack != otherServicePack) return !servicePack;
    if (GuidLess(m_patchId, other.m_patchId)) return true;
    if (GuidLess(other.m_patchId, m_patchId)) return false;
    return m_regionId < other.m_regionId;
}

std::wstring CPatchSpecifier::ToString() const {
    return KVCore::CString::Format(L"%s,%u", KVCore::CGuid(m_patchId).ToString(L"D"),
                                   static_cast<unsigned>(m_regionId));
}

bool SpecifierWithInstanceLess(const CPatchSpecifier& a, const std::optional<std::wstring>& aInstance,
                               const CPatchSpecifier& b, const std::optional<std::wstring>& bInstance) {
    if (!(a == b)) return a < b;
    if (!bInstance) return false;
    if (!aInstance) return true;
    return KVCore::CString::ToUtf16(*aInstance) < KVCore::CString::ToUtf16(*bInstance);
}

}  // namespace patchCatalogData
