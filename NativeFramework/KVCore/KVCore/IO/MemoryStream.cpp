/*
 * Implements the position, reading, seeking and closing that memory streams share, on top of the
 * GetBuffer and GetLength of the derived class. Reads and successful seeks keep the position
 * between 0 and the length, which is what lets a writable stream subtract it from its size.
 */
#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"

#include <algorithm>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/Resources.h"

namespace KVCore::IO {

void CMemoryStream::ThrowIfClosed() const {
    if (m_capabilities == 0) {
        KV_THROW(CInvalidOperationException, CResources::GetString(ResourceId::InvalidHandle));
    }
}

// Drops neither the bytes nor the position, and may be called repeatedly.
void CMemoryStream::Close() { m_capabilities = 0; }

void CMemoryStream::Flush() { ThrowIfClosed(); }

std::uint32_t CMemoryStream::GetCapabilities() { return m_capabilities; }

std::wstring CMemoryStream::GetName() { return std::wstring(); }

std::int64_t CMemoryStream::GetPosition() {
    ThrowIfClosed();
    return m_position;
}

std::uint32_t CMemoryStream::Read(void* buffer, std::uint32_t count) {
    ThrowIfNullBuffer(buffer, count);
    ThrowIfClosed();
    const std::int64_t available = GetLength() - m_position;
    // With 10 bytes, position 7 and a count of 8, this gives 3. The minimum is taken in 64 bits
    // and never exceeds count, so the cast loses nothing.
    const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(count, std::max<std::int64_t>(available, 0)));
    // Returns before memcpy, so a null buffer with a zero count never gets there.
    if (n == 0) return 0;
    std::memcpy(buffer, GetBuffer() + m_position, n);
    m_position += n;
    return n;
}

std::int64_t CMemoryStream::Seek(std::int64_t offset, SeekOrigin origin) {
    ThrowIfClosed();
    const std::int64_t length = GetLength();
    std::int64_t base = m_position;
    if (origin == SeekOrigin::Begin) base = 0;
    if (origin == SeekOrigin::End) base = length;
    std::int64_t target = 0;
    // An offset that overflows lies far beyond one end or the other.
    if (__builtin_add_overflow(base, offset, &target)) target = offset < 0 ? -1 : length + 1;
    if (target < 0) KV_THROW(CArgumentException, L"offset", L"Attempt to seek before the beginning of the stream");
    if (target > length) KV_THROW(CArgumentException, L"offset", L"Attempt to seek after the end of the stream");
    // Assigned only after both checks, so a refused seek leaves the position alone. For length 10,
    // End with -3 gives 7; 10 itself is allowed, 11 is not.
    m_position = target;
    return m_position;
}

void CMemoryStream::Write(const void*, std::uint32_t) { KV_THROW(CNotSupportedException, nullptr); }

CReadOnlyRefMemoryStream::CReadOnlyRefMemoryStream(const void* data, std::uint32_t length)
    : CMemoryStream(StreamCapabilities::CanRead | StreamCapabilities::CanSeek),
      m_data(static_cast<const std::uint8_t*>(data)),
      m_length(length) {}

}  // namespace KVCore::IO
