#pragma once
// Patch GUIDs in catalog numeric form (byte 8 is 0; the first word carries the numeric id and
// the 16-bit field at bytes 4-5 is 1 for a service pack) and custom GUIDs (byte 8 not 0).
#include "NativeFramework/KVCore/KVWin32/WinTypes.h"

namespace builder {

class CVuttoCompatibility {
public:
    // Whether a catalog-form GUID denotes a service pack. A custom GUID throws
    // CInvalidOperationException: callers that may hold one test IsCatalogId first.
    static bool IsServicePack(const KVWin32::GUID& guid);
    // The form under which the deployer core keys download information: for a catalog id that
    // is no service pack, its first word with bit 30 cleared and the rest zero; every other
    // GUID (all-zero, custom, service pack) unchanged.
    static KVWin32::GUID FromGuid(const KVWin32::GUID& guid);
    static bool IsCatalogId(const KVWin32::GUID& guid) { return guid.Data4[0] == 0; }
};

}  // namespace builder
