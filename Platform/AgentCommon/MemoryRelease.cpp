#include "Platform/AgentCommon/MemoryRelease.h"

#include <malloc.h>

namespace Orvena::Common {

void ReleaseFreeMemoryAfter(std::size_t messageBytes) {
    if (messageBytes < kLargeMessageBytes) return;
    // Trims the top of every arena and returns whole free pages inside them; the sanitizers'
    // allocator has its own and answers 0.
    ::malloc_trim(0);
}

}  // namespace Orvena::Common
