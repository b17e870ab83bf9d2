#pragma once
// The Windows integer and record types that the platform calls take and return, with the
// widths Windows gives them. Our own declarations; shared by every platform facility.
#include <cstdint>

namespace Platform {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using LONG = std::int32_t;
using LSTATUS = LONG;
using ULONGLONG = std::uint64_t;

// A time stamp in 100-ns ticks since 1601-01-01 UTC, split into two halves.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8);

}  // namespace Platform
