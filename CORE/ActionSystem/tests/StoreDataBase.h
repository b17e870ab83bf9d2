#pragma once
// The database the store tests run on.
#include <filesystem>
#include <memory>

#include "CORE/ActionSystem/tests/MemoryDataBase.h"

namespace Orvena::CORE::Testing {

inline std::shared_ptr<Common::IDataBase> OpenStoreDataBase(const std::filesystem::path&) {
    return std::make_shared<MemoryDataBase>();
}

}  // namespace Orvena::CORE::Testing
