#pragma once
// The one stream type every byte of the orchestrator moves through. A stream says what it can
// do through a capability bit set; errors are thrown as the framework's exceptions, never
// returned. Streams are used by one thread at a time and hold no locks.
#include <chrono>
#include <cstdint>
#include <string>

namespace KVCore::IO {

// The same numbers as FILE_BEGIN, FILE_CURRENT and FILE_END, so a file stream passes an origin
// through unchanged.
enum class SeekOrigin : std::uint32_t { Begin = 0, Current = 1, End = 2 };

namespace StreamCapabilities {
inline constexpr std::uint32_t None = 0;
inline constexpr std::uint32_t CanRead = 1;
inline constexpr std::uint32_t CanWrite = 2;
inline constexpr std::uint32_t CanSeek = 4;
}  // namespace StreamCapabilities

// No stream gives a time-out a meaning; the type only fills the operations' slots.
using StreamTimeout = std::chrono::milliseconds;

class CStream {
public:
    CStream() = default;
    CStream(const CStream&) = delete;
    CStream& operator=(const CStream&) = delete;
    virtual ~CStream();

    // The virtual operations keep this order in every derived class: other libraries call
    // them through the table.
    virtual void Close() = 0;
    virtual void Flush() = 0;
    virtual std::uint32_t GetCapabilities() = 0;
    virtual std::int64_t GetLength() = 0;
    // The file name of a file stream; empty for every other stream.
    virtual std::wstring GetName() = 0;
    virtual std::int64_t GetPosition() = 0;
    // The four time-out operations throw CInvalidOperationException on every stream.
    virtual StreamTimeout GetReadTimeout();
    virtual StreamTimeout GetWriteTimeout();
    // Places at most `count` bytes in `buffer`; 0 means the end of the data.
    virtual std::uint32_t Read(void* buffer, std::uint32_t count) = 0;
    virtual std::int64_t Seek(std::int64_t offset, SeekOrigin origin) = 0;
    virtual void SetReadTimeout(StreamTimeout timeout);
    virtual void SetWriteTimeout(StreamTimeout timeout);
    virtual void Write(const void* buffer, std::uint32_t count) = 0;

    // Reads until `count` bytes are placed or the stream ends; returns the number placed.
    // Readers of fixed-size records compare the result with the size they need.
    std::uint32_t GreedyRead(void* buffer, std::uint32_t count);
    // Copies from the current position to the end into `destination`, 4,096 bytes at a time.
    // Neither stream is sought and `destination` is not flushed.
    void CopyTo(CStream& destination);

protected:
    // Every stream's check of a read or write buffer. A null buffer is refused only when bytes
    // are asked for: an empty part or file lives in an empty vector, whose data pointer may be
    // null, and reading or writing its zero bytes is no error.
    // Inline, so that the compiler sees a buffer past this check is not null when bytes are
    // asked for (g++ at -O2 otherwise warns of a null copy source behind the check).
    static void ThrowIfNullBuffer(const void* buffer, std::uint32_t count) {
        if (buffer == nullptr && count != 0) ThrowNullBuffer();
    }
    [[noreturn]] static void ThrowNullBuffer();

    CStream(CStream&&) = default;
    CStream& operator=(CStream&&) = default;
};

}  // namespace KVCore::IO
