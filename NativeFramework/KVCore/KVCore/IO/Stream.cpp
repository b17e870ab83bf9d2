/*
 * Provides what streams inherit: time-out operations that refuse, and two loops, GreedyRead and
 * CopyTo, built on the virtual Read and Write. Both loops accept short reads and take only a
 * result of 0 as the end.
 */
#include "NativeFramework/KVCore/KVCore/IO/Stream.h"

#include <array>

#include "NativeFramework/KVCore/KVCore/Exception.h"

namespace KVCore::IO {

CStream::~CStream() = default;

StreamTimeout CStream::GetReadTimeout() { KV_THROW(CInvalidOperationException, nullptr); }

StreamTimeout CStream::GetWriteTimeout() { KV_THROW(CInvalidOperationException, nullptr); }

void CStream::SetReadTimeout(StreamTimeout) { KV_THROW(CInvalidOperationException, nullptr); }

void CStream::SetWriteTimeout(StreamTimeout) { KV_THROW(CInvalidOperationException, nullptr); }

void CStream::ThrowNullBuffer() { KV_THROW(CArgumentNullException, L"buffer", nullptr); }

std::uint32_t CStream::GreedyRead(void* buffer, std::uint32_t count) {
    ThrowIfNullBuffer(buffer, count);
    // Nothing asked, nothing read: no stream is handed an empty buffer it might copy into.
    if (count == 0) return 0;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::uint32_t total = 0;
    while (true) {
        const std::uint32_t asked = count - total;
        const std::uint32_t n = Read(bytes + total, asked);
        if (n == 0) return total;
        total += n;
        // Stops once the count is met, without a further Read. A count of 10 served as 4 and then
        // 6 bytes returns here with 10.
        if (n == asked) return total;
    }
}

void CStream::CopyTo(CStream& destination) {
    std::array<std::uint8_t, 4096> buffer;
    for (std::uint32_t n = Read(buffer.data(), buffer.size()); n != 0; n = Read(buffer.data(), buffer.size())) {
        // Writes only the n bytes just read, since the rest of the buffer may hold older data.
        destination.Write(buffer.data(), n);
    }
}

}  // namespace KVCore::IO
