#include "ExitStatus.h"

namespace Platform {

int ToExitStatus(std::int64_t code) {
    if (code == 0) return 0;
    const int low = static_cast<int>(static_cast<std::uint64_t>(code) & 0xFF);
    return low == 0 ? 1 : low;
}

}  // namespace Platform
