#pragma once
// The schedule setting of a product configuration record. The agent only carries it; its two
// values mean what the module libraries and the server make of them.
#include <cstdint>

namespace Orvena::Common {

// Trivially copyable: copies are plain byte copies.
struct ScheduleInfo {
    // Starts at 0 rather than undefined, so that copying a default record never reads an
    // indeterminate value.
    std::int64_t value1 = 0;
    std::int64_t value2 = 0;

    ScheduleInfo();
    ScheduleInfo(const ScheduleInfo&) = default;
    ScheduleInfo& operator=(const ScheduleInfo&) = default;
    bool operator==(const ScheduleInfo&) const = default;
};

}  // namespace Orvena::Common
