#pragma once
// Gives the heap's free memory back to the system after a large message has been dealt with.
#include <cstddef>

namespace Orvena::Common {

// Messages of at least this many bytes are large: a task near its bound (256 KiB) is one.
inline constexpr std::size_t kLargeMessageBytes = 64 * 1024;

// Called once a message of `messageBytes` and everything made from it (its tree, its task, its
// parameters) are freed. For a large message, the free pages of every heap arena are returned
// to the system: the allocator keeps freed memory for reuse, and a burst of large tasks on
// several threads at once would otherwise leave hundreds of megabytes resident long after.
// Nothing for a small message, whose memory is reused at once.
void ReleaseFreeMemoryAfter(std::size_t messageBytes);

}  // namespace Orvena::Common
