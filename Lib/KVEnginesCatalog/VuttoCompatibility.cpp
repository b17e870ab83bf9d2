#include "Lib/KVEnginesCatalog/VuttoCompatibility.h"

#include "NativeFramework/KVCore/KVCore/Exception.h"

namespace builder {
namespace {

// The numeric id occupies the low 30 bits; bit 30 flags the catalog's own variant of the id
// and is not part of the key the deployer core uses.
constexpr std::uint32_t kVariantBit = 1u << 30;
constexpr std::uint16_t kServicePackKind = 1;

}  // namespace

bool CVuttoCompatibility::IsServicePack(const KVWin32::GUID& guid) {
    if (!IsCatalogId(guid)) {
        // The message keeps the wording it has always had; logs are searched for it.
        KV_THROW(KVCore::CInvalidOperationException, L"Attempt to treat custom idas a VuTTO id");
    }
    return guid.Data2 == kServicePackKind;
}

KVWin32::GUID CVuttoCompatibility::FromGuid(const KVWin32::GUID& guid) {
    if (!IsCatalogId(guid) || IsServicePack(guid)) return guid;
    KVWin32::GUID key;
    key.Data1 = guid.Data1 & ~kVariantBit;
    return key;
}

}  // namespace builder
