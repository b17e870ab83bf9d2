#pragma once
// One "patch" element of a package's "patchSpecifiers.xml": the patch, the product instance and
// vendor file name it is meant for, and the id its status is reported under. Shared by the
// deployment core and the program.
#include <cstdint>
#include <optional>
#include <string>

#include "Lib/KVEnginesCatalog/PatchSpecifier.h"

namespace KVDeploy {

struct CPatchSpecifierEntry {
    patchCatalogData::CPatchSpecifier patchSpecifier;
    // Absent differs from present and empty.
    std::optional<std::wstring> instanceName;
    std::optional<std::wstring> fileNameOverride;
    std::int64_t statusId = 0;
};

}  // namespace KVDeploy
