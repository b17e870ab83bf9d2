#pragma once
// Gives the heap's free memory back to the system after large messages have been dealt with.
#include <chrono>
#include <cstddef>

namespace Orvena::Common {

// Messages of at least this many bytes are large: a task near its bound (256 KiB) is one.
inline constexpr std::size_t kLargeMessageBytes = 64 * 1024;
// How long after the last large message the free memory is given back: what a message leaves
// behind is freed on other threads too (the worker that ran its task, the connection that
// answered it), and a burst of messages is best trimmed once, when it has passed.
inline constexpr std::chrono::milliseconds kMemoryReleaseDelay{500};

// Called once a message of `messageBytes` has been dealt with. For a large message, the free
// pages of every heap arena are returned to the system shortly after: the allocator keeps
// freed memory for reuse, and a burst of large tasks on several threads at once would
// otherwise leave hundreds of megabytes resident long after it. Nothing for a small message,
// whose memory is reused at once.
void ReleaseFreeMemoryAfter(std::size_t messageBytes);

}  // namespace Orvena::Common
