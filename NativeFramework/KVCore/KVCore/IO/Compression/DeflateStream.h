#pragma once
// A one-direction stream that deflates what is written to it into an inner stream, or inflates
// what it reads from one: raw deflate by default, the gzip wrapper on request. It has no
// length and no position and cannot seek.
#include <cstdint>
#include <memory>
#include <string>

#include "NativeFramework/KVCore/KVCore/IO/Stream.h"

namespace KVCore::IO::Compression {

enum class CompressionMode : std::uint32_t { Compress = 0, Decompress = 1 };

// "Compress", "Decompress", or "Unknown" for any other value.
const wchar_t* ToString(CompressionMode mode);

class CDeflateStream final : public CStream {
public:
    // Owns `stream` and deletes it with itself.
    CDeflateStream(std::unique_ptr<CStream> stream, CompressionMode mode, bool gzip = false);
    // Borrows `stream`, which must outlive this stream.
    CDeflateStream(CStream* stream, CompressionMode mode, bool gzip = false);
    // Finishes the compressed data like Close. A failure there cannot be thrown from here and
    // is dropped: a caller that must know whether the data was finished calls Close first.
    ~CDeflateStream() override;

    // Compress: writes the rest of the compressed data, with its final block, to the inner
    // stream. The inner stream is neither closed nor flushed. A second Close does nothing.
    void Close() override;
    // Only checks that the stream is open: zlib keeps what it holds until its buffers fill or
    // Close finishes the data.
    void Flush() override;
    std::uint32_t GetCapabilities() override;
    std::int64_t GetLength() override;
    std::wstring GetName() override;
    std::int64_t GetPosition() override;
    // Decompress mode: inflated bytes into `buffer` (a read under 64 KiB from bytes inflated
    // ahead of it); 0 once the data has ended.
    // Corrupt data throws CIOException with zlib's code (-3), data that ends early -5.
    std::uint32_t Read(void* buffer, std::uint32_t count) override;
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
    // Compress mode: what zlib produces is written to the inner stream before Write returns.
    void Write(const void* buffer, std::uint32_t count) override;

private:
    class impl;
    std::unique_ptr<impl> m_impl;
};

}  // namespace KVCore::IO::Compression
