#pragma once
// Streams over bytes in memory: a read-only view of someone else's bytes, and a growable
// stream that owns its bytes and can hand them over without a copy.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "NativeFramework/KVCore/KVCore/IO/Stream.h"

namespace KVCore::IO {

// What both memory streams share: the open flag (a capabilities word of 0 means closed), the
// position, and reading and seeking over GetBuffer/GetLength. A memory stream cannot be
// positioned past its end.
class CMemoryStream : public CStream {
public:
    void Close() override;
    void Flush() override;
    std::uint32_t GetCapabilities() override;
    std::wstring GetName() override;
    std::int64_t GetPosition() override;
    std::uint32_t Read(void* buffer, std::uint32_t count) override;
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
    // Refused (CNotSupportedException) unless the stream is writable.
    void Write(const void* buffer, std::uint32_t count) override;
    // The address of the first byte of the data.
    virtual const std::uint8_t* GetBuffer() = 0;

protected:
    explicit CMemoryStream(std::uint32_t capabilities) : m_capabilities(capabilities) {}
    // Throws CInvalidOperationException ("The handle is invalid") after Close.
    void ThrowIfClosed() const;

    std::uint32_t m_capabilities;
    std::int64_t m_position = 0;
};

// Reads bytes owned by the caller, who keeps them alive while the stream is used.
class CReadOnlyRefMemoryStream final : public CMemoryStream {
public:
    CReadOnlyRefMemoryStream(const void* data, std::uint32_t length);
    // The length, also after Close.
    std::int64_t GetLength() override { return m_length; }
    const std::uint8_t* GetBuffer() override { return m_data; }

private:
    const std::uint8_t* m_data;
    std::uint32_t m_length;
};

template <class Allocator>
class TReadWriteMemoryStream final : public CMemoryStream {
public:
    using Buffer = std::vector<std::uint8_t, Allocator>;

    TReadWriteMemoryStream()
        : CMemoryStream(StreamCapabilities::CanRead | StreamCapabilities::CanWrite | StreamCapabilities::CanSeek) {}

    // Reserves capacity up front, for a caller that knows how much it will write.
    void Reserve(std::size_t capacity) { m_data.reserve(capacity); }

    std::int64_t GetLength() override {
        ThrowIfClosed();
        return static_cast<std::int64_t>(m_data.size());
    }
    const std::uint8_t* GetBuffer() override { return m_data.data(); }

    // Overwrites from the position and appends what goes past the end.
    void Write(const void* buffer, std::uint32_t count) override {
        ThrowIfNullBuffer(buffer, count);
        ThrowIfClosed();
        if (count == 0) return;
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        const auto position = static_cast<std::size_t>(m_position);
        const std::size_t overwrite = std::min<std::size_t>(count, m_data.size() - position);
        if (overwrite != 0) std::memcpy(m_data.data() + position, bytes, overwrite);
        m_data.insert(m_data.end(), bytes + overwrite, bytes + count);
        m_position = static_cast<std::int64_t>(position + count);
    }

    // Hands the bytes to the caller (capacity and all) and leaves the stream empty, open and
    // at position 0.
    Buffer DetachBuffer() {
        ThrowIfClosed();
        Buffer detached = std::move(m_data);
        m_data = Buffer();
        m_position = 0;
        return detached;
    }

private:
    Buffer m_data;
};

using CReadWriteMemoryStream = TReadWriteMemoryStream<std::allocator<std::uint8_t>>;

}  // namespace KVCore::IO
