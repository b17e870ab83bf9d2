#pragma once
// A patch and its language: the key of everything a deployment does per patch.
#include <cstdint>
#include <optional>
#include <string>

#include "NativeFramework/KVCore/KVWin32/WinTypes.h"

namespace patchCatalogData {

// GUID order: bytes 0-7 as an unsigned little-endian 64-bit number, then bytes 8-15 the same.
bool GuidLess(const KVWin32::GUID& a, const KVWin32::GUID& b);
bool GuidEqual(const KVWin32::GUID& a, const KVWin32::GUID& b);

class CPatchSpecifier {
public:
    CPatchSpecifier() = default;
    CPatchSpecifier(const KVWin32::GUID& patchId, std::uint16_t regionId) : m_patchId(patchId), m_regionId(regionId) {}

    const KVWin32::GUID& GetPatchId() const { return m_patchId; }
    std::uint16_t GetRegionId() const { return m_regionId; }
    // A custom id is no service pack.
    bool IsServicePack() const;

    // Patches that are no service packs first, then GUID order, then region id.
    bool operator<(const CPatchSpecifier& other) const;
    bool operator==(const CPatchSpecifier& other) const {
        return GuidEqual(m_patchId, other.m_patchId) && m_regionId == other.m_regionId;
    }
    // "GUID-in-D-form,region", as messages show a patch.
    std::wstring ToString() const;

private:
    KVWin32::GUID m_patchId;
    std::uint16_t m_regionId = 0;
};

// A specifier with an optional instance name, as deployment entries are keyed: by specifier,
// then the entry without instance first, then instance names by UTF-16 code units (ordinal,
// case-sensitive; a prefix first).
bool SpecifierWithInstanceLess(const CPatchSpecifier& a, const std::optional<std::wstring>& aInstance,
                               const CPatchSpecifier& b, const std::optional<std::wstring>& bInstance);

}  // namespace patchCatalogData
