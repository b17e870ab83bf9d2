#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Lib/KVEnginesCatalog/PatchSpecifier.h"
#include "Lib/KVEnginesCatalog/VuttoCompatibility.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/Guid.h"

namespace {

using builder::CVuttoCompatibility;
using patchCatalogData::CPatchSpecifier;

KVWin32::GUID Guid(const wchar_t* text) { return KVCore::CGuid::Parse(text).Get(); }

// Catalog form: byte 8 (the first byte of the fourth group) is 0.
const wchar_t* const kCatalogPatch = L"40001234-0002-0007-0000-000000000000";
const wchar_t* const kServicePack = L"00000077-0001-abcd-0000-000000000000";
const wchar_t* const kCustom = L"00000001-0000-0000-0100-000000000000";

TEST(VuttoCompatibilityTest, FromGuidTable) {
    struct Case {
        const wchar_t* input;
        const wchar_t* expected;
    } cases[] = {
        {L"00000000-0000-0000-0000-000000000000", L"00000000-0000-0000-0000-000000000000"},
        // A service pack stays as it is, whatever bytes 6-7 hold.
        {kServicePack, kServicePack},
        {L"c0000077-0001-ffff-0000-0000000000aa", L"c0000077-0001-ffff-0000-0000000000aa"},
        // Any other catalog id keeps only its first word, bit 30 cleared.
        {kCatalogPatch, L"00001234-0000-0000-0000-000000000000"},
        {L"fffffffe-0002-1111-0000-112233445566", L"bffffffe-0000-0000-0000-000000000000"},
        {L"00001234-0000-0000-0000-000000000001", L"00001234-0000-0000-0000-000000000000"},
        // Custom ids are never converted.
        {kCustom, kCustom},
        {L"40001234-0002-0007-ff00-000000000000", L"40001234-0002-0007-ff00-000000000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KVCore::CGuid(CVuttoCompatibility::FromGuid(Guid(c.input))).ToString(), c.expected) << c.input;
    }
}

TEST(VuttoCompatibilityTest, IsServicePackLooksAtTheKindFieldAndRefusesCustomIds) {
    EXPECT_TRUE(CVuttoCompatibility::IsServicePack(Guid(kServicePack)));
    EXPECT_FALSE(CVuttoCompatibility::IsServicePack(Guid(kCatalogPatch)));
    try {
        CVuttoCompatibility::IsServicePack(Guid(kCustom));
        FAIL() << "a custom id was taken as a catalog id";
    } catch (const KVCore::CInvalidOperationException& e) {
        EXPECT_EQ(e.GetMessage(), L"Attempt to treat custom idas a VuTTO id");
    }
    EXPECT_FALSE(CPatchSpecifier(Guid(kCustom), 1033).IsServicePack());
}

TEST(PatchSpecifierTest, OrderTable) {
    struct Case {
        const wchar_t* a;
        std::uint16_t aRegion;
        const wchar_t* b;
        std::uint16_t bRegion;
        bool aFirst;
    } cases[] = {
        // A custom id sorts before a service pack although its GUID sorts after it.
        {L"ffffffff-ffff-ffff-ffff-ffffffffffff", 0, kServicePack, 0, true},
        {kServicePack, 0, L"ffffffff-ffff-ffff-ffff-ffffffffffff", 0, false},
        // Bytes 4-7 decide before bytes 0-3, unsigned.
        {L"ffffffff-0000-0000-0100-000000000000", 0, L"00000000-0000-0100-0100-000000000000", 0, true},
        {L"00000001-0000-0000-0100-000000000000", 0, L"00000000-0002-0000-0100-000000000000", 0, true},
        // Then bytes 12-15 before bytes 8-11.
        {L"00000000-0000-0000-ff00-000000000000", 0, L"00000000-0000-0000-0100-000000000001", 0, true},
        {L"00000000-0000-0000-0100-000000000000", 0, L"00000000-0000-0000-0200-000000000000", 0, true},
        // Two custom ids by GUID, then region (unsigned).
        {kCustom, 1033, kCustom, 65535, true},
        {kCustom, 1033, kCustom, 1033, false},
    };
    for (const auto& c : cases) {
        const CPatchSpecifier a(Guid(c.a), c.aRegion);
        const CPatchSpecifier b(Guid(c.b), c.bRegion);
        EXPECT_EQ(a < b, c.aFirst) << a.ToString() << " < " << b.ToString();
        if (c.aFirst) {
            EXPECT_FALSE(b < a);
        }
    }
}

TEST(PatchSpecifierTest, TextFormIsGuidAndRegion) {
    EXPECT_EQ(CPatchSpecifier(Guid(L"0A1B2C3D-0001-0002-0304-05060708090A"), 1033).ToString(),
              L"0a1b2c3d-0001-0002-0304-05060708090a,1033");
    EXPECT_EQ(CPatchSpecifier(Guid(kCustom), 65535).ToString(), L"00000001-0000-0000-0100-000000000000,65535");
}

TEST(PatchSpecifierTest, EntriesWithInstancesSortAfterTheBareSpecifierByCodeUnits) {
    using Key = std::pair<CPatchSpecifier, std::optional<std::wstring>>;
    const CPatchSpecifier patch(Guid(kCustom), 1033);
    std::vector<Key> keys = {{patch, L"sql01"}, {patch, L"SQL1"}, {patch, std::nullopt},
                             {patch, L"SQL01"}, {patch, L"SQL"}, {CPatchSpecifier(Guid(kCustom), 1), L"Z"}};
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        return patchCatalogData::SpecifierWithInstanceLess(a.first, a.second, b.first, b.second);
    });
    std::vector<std::wstring> order;
    for (const auto& [specifier, instance] : keys) order.push_back(instance.value_or(L"<none>"));
    EXPECT_EQ(order, (std::vector<std::wstring>{L"Z", L"<none>", L"SQL", L"SQL01", L"SQL1", L"sql01"}));
    EXPECT_FALSE(patchCatalogData::SpecifierWithInstanceLess(patch, std::nullopt, patch, std::nullopt));
    EXPECT_FALSE(patchCatalogData::SpecifierWithInstanceLess(patch, L"A", patch, std::nullopt));
}

}  // namespace
