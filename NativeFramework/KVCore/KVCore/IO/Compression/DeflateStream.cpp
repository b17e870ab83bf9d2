/*
 * Wraps another stream so that writes are compressed into it or reads are decompressed from it, as
 * raw deflate data or in the gzip format. The mode is fixed at construction, and the public class
 * forwards to an inner implementation that holds the zlib state. One working buffer serves both
 * directions: it holds compressed output on its way to the inner stream, or compressed input read
 * from it. Its presence also marks the stream as open. When compressing, Close must run while the
 * inner stream still exists, because it writes the final bytes.
 */
#include "NativeFramework/KVCore/KVCore/IO/Compression/DeflateStream.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/IOException.h"
#include "NativeFramework/KVCore/KVCore/Resources.h"
#include "NativeFramework/KVCore/KVCore/String.h"

namespace KVCore::IO::Compression {
namespace {

constexpr std::uint32_t kBufferSize = 16384;
// Reads smaller than this are served from this much inflated ahead.
constexpr std::uint32_t kReadAhead = 64 * 1024;
constexpr std::align_val_t kBufferAlignment{32};
constexpr int kLevel = 6;
constexpr int kMemoryLevel = 8;
// zlib selects the container by this number: negative 15 means a 32 KB window with no header or
// trailer, and 15 + 16 = 31 means the same window in a gzip wrapper.
constexpr int kRawWindowBits = -15;
constexpr int kGzipWindowBits = 31;

struct AlignedDelete {
    // Memory from the aligned form of new must be released by the delete with the same alignment,
    // which the default deleter would not do.
    void operator()(std::uint8_t* p) const { ::operator delete[](p, kBufferAlignment); }
};
using WorkingBuffer = std::unique_ptr<std::uint8_t[], AlignedDelete>;

// What zlib's result code means, in the operator's words; zlib's own message, when it gives
// one, says where in the data it stopped.
const wchar_t* DescribeZlibResult(int result) {
    switch (result) {
        case Z_ERRNO: return L"the compressed data could not be read";
        case Z_STREAM_ERROR: return L"the compression state is inconsistent";
        case Z_DATA_ERROR: return L"the compressed data is corrupt";
        case Z_MEM_ERROR: return L"not enough memory to decompress";
        case Z_BUF_ERROR: return L"the compressed data ends before its end";
        case Z_VERSION_ERROR: return L"the compression library is of another version";
        default: return L"the compression library failed";
    }
}

[[noreturn]] void ThrowZlibError(int result, const z_stream& stream) {
    // The message belongs to the zlib state, so it is used here while that state still exists.
    if (stream.msg != nullptr) {
        KV_THROW(CIOException, result, CString::FromUtf8(stream.msg), DescribeZlibResult(result));
    }
    KV_THROW(CIOException, result, L"Decompression failed", DescribeZlibResult(result));
}

}  // namespace

const wchar_t* ToString(CompressionMode mode) {
    switch (mode) {
        case CompressionMode::Compress:
            return L"Compress";
        case CompressionMode::Decompress:
            return L"Decompress";
    }
    // Reached by a value that matches neither case, which lets the constructor name a bad mode in
    // its exception.
    return L"Unknown";
}

class CDeflateStream::impl {
public:
    impl(std::unique_ptr<CStream> owned, CStream* inner, CompressionMode mode, bool gzip)
        : m_mode(mode), m_owned(std::move(owned)), m_inner(inner) {
        // Both public constructors end up here, so a null owned stream is caught as well as a null
        // borrowed one.
        if (m_inner == nullptr) KV_THROW(CArgumentNullException, L"stream", nullptr);
        if (mode == CompressionMode::Compress) {
            if ((m_inner->GetCapabilities() & StreamCapabilities::CanWrite) == 0)
                KV_THROW(CArgumentException, L"mode", L"Stream must be writable when mode is 'Compress'");
        } else if (mode == CompressionMode::Decompress) {
            if ((m_inner->GetCapabilities() & StreamCapabilities::CanRead) == 0)
                KV_THROW(CArgumentException, L"mode", L"Stream must be readable when mode is 'Decompress'");
        } else {
            KV_THROW(CArgumentOutOfRangeException, L"mode", ToString(mode), nullptr);
        }
        // The choice applies to both directions: a reader must be opened with the same gzip
        // setting as the writer of the data.
        const int windowBits = gzip ? kGzipWindowBits : kRawWindowBits;
        const int result = mode == CompressionMode::Compress
                               ? deflateInit2(&m_zlib, kLevel, Z_DEFLATED, windowBits, kMemoryLevel, Z_DEFAULT_STRATEGY)
                               : inflateInit2(&m_zlib, windowBits);
        if (result != Z_OK) ThrowZlibError(result, m_zlib);
        // Allocated last, since a non-null buffer is what IsOpen reports and what tells the
        // destructor that zlib has state to release.
        m_buffer.reset(new (kBufferAlignment) std::uint8_t[kBufferSize]);
    }

    ~impl() {
        // Without a buffer the stream was closed and zlib released already.
        if (m_buffer) End();
    }

    bool IsOpen() const { return static_cast<bool>(m_buffer); }

    void ThrowIfClosed() const {
        if (!IsOpen()) KV_THROW(CInvalidOperationException, CResources::GetString(ResourceId::InvalidHandle));
    }

    void Close() {
        // A second Close does nothing, so the destructor may follow an explicit call.
        if (!IsOpen()) return;
        // zlib is released and the stream closed also when finishing fails, so the failure is
        // reported once and a destructor after it has nothing left to do.
        struct Closer {
            impl& self;
            ~Closer() {
                self.End();
                self.m_buffer.reset();
            }
        } closer{*this};
        // Z_FINISH makes zlib hand over everything it still holds and end the data; without it a
        // reader would find the data truncated. Decompression has nothing to finish. The closer
        // runs after this line, whether it returns or throws. The inner stream itself is not
        // closed.
        if (m_mode == CompressionMode::Compress) Deflate(nullptr, 0, Z_FINISH);
    }

    std::uint32_t Capabilities() const {
        if (!IsOpen()) return StreamCapabilities::None;
        return m_mode == CompressionMode::Compress ? StreamCapabilities::CanWrite : StreamCapabilities::CanRead;
    }

    void Write(const void* buffer, std::uint32_t count) {
        ThrowIfClosed();
        if (m_mode == CompressionMode::Decompress)
            KV_THROW(CInvalidOperationException, L"Cannot write to the decompression stream");
        // Checked before the pointer, so a null buffer with a zero count is accepted. It also
        // spares zlib a call without input, which it can report as Z_BUF_ERROR.
        if (count == 0) return;
        if (buffer == nullptr) KV_THROW(CArgumentNullException, L"buffer", nullptr);
        Deflate(static_cast<const std::uint8_t*>(buffer), count, Z_NO_FLUSH);
    }

    std::uint32_t Read(void* buffer, std::uint32_t count) {
        ThrowIfClosed();
        if (m_mode == CompressionMode::Compress)
            KV_THROW(CInvalidOperationException, L"Cannot read from the compression stream");
        // The end of the data is reported as 0 only once the bytes inflated ahead are used up too.
        if (count == 0 || (m_ended && m_pendingBegin == m_pendingEnd)) return 0;
        if (buffer == nullptr) KV_THROW(CArgumentNullException, L"buffer", nullptr);
        auto* out = static_cast<std::uint8_t*>(buffer);
        // Bytes kept from an earlier read come first, or a large read after a small one would
        // return data out of order.
        std::uint32_t done = TakePending(out, count);
        while (done < count && !m_ended) {
            // The choice is made on what is still missing. With nothing pending, a read of 200000
            // inflates straight into the caller's buffer, while a read of 100 inflates up to 65536
            // bytes ahead and copies 100 of them.
            if (count - done >= kReadAhead) {
                done += Inflate(out + done, count - done);
            } else {
                // One inflate call per small read costs more than the copy: small reads are
                // served from inflated bytes kept ahead.
                if (!m_pending) m_pending.reset(new (kBufferAlignment) std::uint8_t[kReadAhead]);
                m_pendingBegin = 0;
                m_pendingEnd = Inflate(m_pending.get(), kReadAhead, true);
                done += TakePending(out + done, count - done);
            }
        }
        return done;
    }

private:
    // Inflates into `out` until `count` bytes are there or the data ends. Inflating ahead
    // (`ahead`), corrupt or truncated data after some good bytes stops the inflating without
    // an error: the caller gets the good bytes first, as with reads of their own size, and
    // the next inflate meets the same error again (zlib keeps it) and throws it.
    std::uint32_t Inflate(std::uint8_t* out, std::uint32_t count, bool ahead = false) {
        m_zlib.next_out = out;
        m_zlib.avail_out = count;
        do {
            // Input left from the previous call is used up first; zlib's next_in points into
            // m_buffer, so refilling earlier would overwrite unread bytes. When the inner stream
            // gives 0 bytes, inflate can make no progress and returns Z_BUF_ERROR, which is how
            // truncated data shows.
            if (m_zlib.avail_in == 0) {
                m_zlib.next_in = m_buffer.get();
                m_zlib.avail_in = m_inner->Read(m_buffer.get(), kBufferSize);
            }
            const int result = inflate(&m_zlib, Z_NO_FLUSH);
            if (result == Z_STREAM_END) {
                m_ended = true;
                break;
            }
            if (result < 0) {
                // A changed avail_out means this call has already produced good bytes.
                if (ahead && m_zlib.avail_out != count) break;
                ThrowZlibError(result, m_zlib);
            }
        } while (m_zlib.avail_out != 0);
        return count - m_zlib.avail_out;
    }

    std::uint32_t TakePending(std::uint8_t* out, std::uint32_t count) {
        // Before the first small read both positions are 0, so n is 0 and the unallocated buffer
        // is not touched.
        const std::uint32_t n = std::min(count, m_pendingEnd - m_pendingBegin);
        if (n != 0) std::memcpy(out, m_pending.get() + m_pendingBegin, n);
        m_pendingBegin += n;
        return n;
    }

    void Deflate(const std::uint8_t* input, std::uint32_t count, int flush) {
        m_zlib.next_in = const_cast<Bytef*>(input);
        m_zlib.avail_in = count;
        while (true) {
            m_zlib.next_out = m_buffer.get();
            m_zlib.avail_out = kBufferSize;
            const int result = deflate(&m_zlib, flush);
            if (result < 0) ThrowZlibError(result, m_zlib);
            const std::uint32_t produced = kBufferSize - m_zlib.avail_out;
            if (produced != 0) m_inner->Write(m_buffer.get(), produced);
            // Space left in the buffer shows that zlib has no more output for this input. 40000
            // bytes of output take three passes, 16384, 16384 and 7232; a pass that fills the
            // buffer exactly is followed by another.
            if (m_zlib.avail_out != 0) break;
        }
    }

    // Must run once for each successful initialization, with the function that matches the mode.
    void End() {
        if (m_mode == CompressionMode::Compress) {
            deflateEnd(&m_zlib);
        } else {
            inflateEnd(&m_zlib);
        }
    }

    CompressionMode m_mode;
    std::unique_ptr<CStream> m_owned;
    // The stream actually used, whether owned or borrowed; m_owned is null when it is borrowed.
    CStream* m_inner;
    // Zeroed so that zlib uses its default allocators. zlib's state keeps a pointer back to this
    // struct, so it must not be copied or moved after initialization.
    z_stream m_zlib{};
    WorkingBuffer m_buffer;
    // Inflated bytes not yet read, for reads smaller than kReadAhead; allocated on the first.
    WorkingBuffer m_pending;
    std::uint32_t m_pendingBegin = 0;
    std::uint32_t m_pendingEnd = 0;
    bool m_ended = false;
};

CDeflateStream::CDeflateStream(std::unique_ptr<CStream> stream, CompressionMode mode, bool gzip) {
    // The pointer is taken before the move, which leaves the parameter empty.
    CStream* inner = stream.get();
    m_impl = std::make_unique<impl>(std::move(stream), inner, mode, gzip);
}

// The caller keeps ownership, and a borrowed stream must outlive this object, as the destructor
// may still write to it.
CDeflateStream::CDeflateStream(CStream* stream, CompressionMode mode, bool gzip)
    : m_impl(std::make_unique<impl>(nullptr, stream, mode, gzip)) {}

CDeflateStream::~CDeflateStream() {
    // An exception must not leave a destructor, so a failure to finish is dropped here. Call Close
    // explicitly to learn of it.
    try {
        m_impl->Close();
    } catch (const CException&) {
    } catch (const std::exception&) {
    }
}

void CDeflateStream::Close() { m_impl->Close(); }

// Only checks that the stream is open; compressed bytes still held by zlib are completed in Close.
void CDeflateStream::Flush() { m_impl->ThrowIfClosed(); }

std::uint32_t CDeflateStream::GetCapabilities() { return m_impl->Capabilities(); }

std::int64_t CDeflateStream::GetLength() { KV_THROW(CNotSupportedException, nullptr); }

std::wstring CDeflateStream::GetName() { return std::wstring(); }

std::int64_t CDeflateStream::GetPosition() { KV_THROW(CNotSupportedException, nullptr); }

std::uint32_t CDeflateStream::Read(void* buffer, std::uint32_t count) { return m_impl->Read(buffer, count); }

// Data runs forward only, so seeking is refused, as are length and position.
std::int64_t CDeflateStream::Seek(std::int64_t, SeekOrigin) { KV_THROW(CNotSupportedException, nullptr); }

void CDeflateStream::Write(const void* buffer, std::uint32_t count) { m_impl->Write(buffer, count); }

}  // namespace KVCore::IO::Compression
