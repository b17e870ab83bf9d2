#pragma once
#include <cstdint>

namespace Platform {

// A Linux exit status keeps 8 bits of a program's code. Codes that fit (0..255, and -1 as
// 255) pass as they are; a larger code keeps its low byte, and one whose low byte is 0 (1280,
// say) becomes 1, so that a failure never reads as success. Callers log the full code first.
int ToExitStatus(std::int64_t code);

}  // namespace Platform
