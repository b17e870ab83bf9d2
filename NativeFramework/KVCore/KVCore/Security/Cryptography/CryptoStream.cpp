/*
 * Passes bytes through a block transform between the caller and an inner stream, in one direction
 * chosen at construction. Input that does not fill a block waits in m_inputBlock, and in read mode
 * transformed bytes the caller had no room for wait in m_output. The transform is finished once:
 * by Read when the inner stream ends, or by Close in write mode, so a writer must call Close to
 * get the last block out and see its errors. After Close the input block is empty, which is how
 * the other methods recognise a closed stream.
 */
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/CryptoStream.h"

#include <algorithm>
#include <cstring>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/Resources.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/SecureByteVector.h"

namespace KVCore::Security::Cryptography {
namespace {

// memcpy without its null-pointer trap for empty ranges (an empty vector has no data).
void CopyBytes(void* to, const void* from, std::size_t size) {
    if (size > 0) std::memcpy(to, from, size);
}

}  // namespace

std::wstring ToString(CryptoStreamMode mode) {
    switch (mode) {
        case CryptoStreamMode::Read: return L"Read";
        case CryptoStreamMode::Write: return L"Write";
        default: return L"Unknown";
    }
}

// Both objects are owned from the initialiser list on, so a check that throws below also destroys
// the stream and transform passed in.
CCryptoStream::CCryptoStream(std::unique_ptr<IO::CStream> stream, std::unique_ptr<ICryptoTransform> transform,
                             CryptoStreamMode mode)
    : m_mode(mode), m_stream(std::move(stream)), m_transform(std::move(transform)) {
    if (!m_stream) KV_THROW(CArgumentNullException, L"stream", nullptr);
    if (!m_transform) KV_THROW(CArgumentNullException, L"transform", nullptr);
    switch (mode) {
        case CryptoStreamMode::Read:
            if ((m_stream->GetCapabilities() & IO::StreamCapabilities::CanRead) == 0) {
                KV_THROW(CArgumentException, L"stream", L"Stream must be readable");
            }
            break;
        case CryptoStreamMode::Write:
            if ((m_stream->GetCapabilities() & IO::StreamCapabilities::CanWrite) == 0) {
                KV_THROW(CArgumentException, L"stream", L"Stream must be writeable");
            }
            break;
        default:
            KV_THROW(CArgumentOutOfRangeException, L"mode", ToString(mode), nullptr);
    }
    // The vector's size serves as the block size from here on, and a non-empty vector means open;
    // a transform with block size 0 would look closed at once.
    m_inputBlock.assign(m_transform->GetBlockSize(), 0);
}

CCryptoStream::~CCryptoStream() {
    try {
        Close();
    } catch (...) {
        // A destructor cannot report: whoever needs the final block written calls Close.
    }
}

void CCryptoStream::ThrowIfClosed() const {
    if (m_inputBlock.empty()) {
        KV_THROW(CInvalidOperationException, CResources::GetString(ResourceId::InvalidHandle));
    }
}

// A second call finds the final block done and the buffers empty, so it changes nothing. The inner
// stream is not closed here; it lives as long as this object.
void CCryptoStream::Close() {
    if (!m_finalDone) {
        if (m_mode == CryptoStreamMode::Write && !m_inputBlock.empty()) {
            std::vector<std::uint8_t> last = m_transform->TransformFinalBlock(m_inputBlock.data(), m_inputCount);
            // Set before the write: if the write throws, the Close in the destructor must not
            // finish the transform a second time.
            m_finalDone = true;
            if (!last.empty()) m_stream->Write(last.data(), static_cast<std::uint32_t>(last.size()));
        }
        m_finalDone = true;
    }
    // The buffers may hold plain text, and clear and shrink_to_fit release memory without
    // overwriting it, so wiping comes first.
    SecureZero(m_inputBlock.data(), m_inputBlock.size());
    SecureZero(m_output.data(), m_output.size());
    m_inputBlock.clear();
    m_inputBlock.shrink_to_fit();
    m_output.clear();
    m_output.shrink_to_fit();
    m_inputCount = 0;
    m_outputCount = 0;
}

// Writes nothing: a partial block has to wait for more bytes or for Close.
void CCryptoStream::Flush() { ThrowIfClosed(); }

std::uint32_t CCryptoStream::GetCapabilities() {
    if (m_inputBlock.empty()) return IO::StreamCapabilities::None;
    return m_mode == CryptoStreamMode::Read ? IO::StreamCapabilities::CanRead : IO::StreamCapabilities::CanWrite;
}

std::int64_t CCryptoStream::GetLength() { KV_THROW(CNotSupportedException, nullptr); }
std::wstring CCryptoStream::GetName() { return std::wstring(); }
std::int64_t CCryptoStream::GetPosition() { KV_THROW(CNotSupportedException, nullptr); }
std::int64_t CCryptoStream::Seek(std::int64_t, IO::SeekOrigin) { KV_THROW(CNotSupportedException, nullptr); }

// Hands over bytes from the front and moves the rest down. With 16 waiting and count 10, it copies
// 10 and leaves 6 at the start. m_outputCount, not the vector's size, says how many bytes are
// still valid.
std::uint32_t CCryptoStream::TakeOutput(std::uint8_t* out, std::uint32_t count) {
    const std::uint32_t taken = std::min(count, m_outputCount);
    if (taken == 0) return 0;
    CopyBytes(out, m_output.data(), taken);
    if (m_outputCount > taken) std::memmove(m_output.data(), m_output.data() + taken, m_outputCount - taken);
    m_outputCount -= taken;
    return taken;
}

// Replaces what is waiting, so the old output must be used up; Read gets this far only with
// m_outputCount at 0. The old bytes are wiped before the move drops them.
void CCryptoStream::SetOutput(std::vector<std::uint8_t>&& bytes) {
    SecureZero(m_output.data(), m_output.size());
    m_output = std::move(bytes);
    m_outputCount = static_cast<std::uint32_t>(m_output.size());
}

// Returns fewer bytes than asked only when the inner stream has ended. It serves waiting output
// first, then a bulk pass, then single blocks.
std::uint32_t CCryptoStream::Read(void* buffer, std::uint32_t count) {
    ThrowIfClosed();
    if (m_mode != CryptoStreamMode::Read) KV_THROW(CInvalidOperationException, L"Cannot read from the stream");
    if (count == 0) return 0;
    if (buffer == nullptr) KV_THROW(CArgumentNullException, L"buffer", nullptr);
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::uint32_t block = static_cast<std::uint32_t>(m_inputBlock.size());
    std::uint32_t remaining = count;
    std::uint32_t delivered = 0;

    // What an earlier call transformed and could not hand over comes first.
    if (m_outputCount > 0) {
        const std::uint32_t taken = TakeOutput(out, remaining);
        if (taken == remaining) return count;
        delivered += taken;
        remaining -= taken;
    }
    // The transform is already finished and must not run again; from here on reads return 0.
    if (m_finalDone) return delivered;

    // Many blocks at once: one read of the inner stream and one transform call.
    if (remaining > block) {
        // Rounded down to whole blocks: with a block of 16 and 50 bytes wanted, bulk is 48. Input
        // held from earlier goes in front, so 5 held bytes leave 43 to read.
        std::vector<std::uint8_t> bulk(remaining / block * block);
        CopyBytes(bulk.data(), m_inputBlock.data(), m_inputCount);
        const std::uint32_t read =
            m_stream->Read(bulk.data() + m_inputCount, static_cast<std::uint32_t>(bulk.size()) - m_inputCount);
        const std::uint32_t total = m_inputCount + read;
        m_inputCount = 0;
        // With a total of 40 and a block of 16, keep is 8 and pass is 32. pass is at most
        // remaining, so the output fits as long as the transform returns no more than it was
        // given. One block or less goes back to m_inputBlock for the loop below.
        if (total > block) {
            const std::uint32_t keep = total % block;
            const std::uint32_t pass = total - keep;
            CopyBytes(m_inputBlock.data(), bulk.data() + pass, keep);
            m_inputCount = keep;
            std::vector<std::uint8_t> transformed = m_transform->TransformBlock(bulk.data(), pass);
            CopyBytes(out + delivered, transformed.data(), transformed.size());
            delivered += static_cast<std::uint32_t>(transformed.size());
            remaining -= static_cast<std::uint32_t>(transformed.size());
            SecureZero(transformed.data(), transformed.size());
        } else {
            CopyBytes(m_inputBlock.data(), bulk.data(), total);
            m_inputCount = total;
        }
        SecureZero(bulk.data(), bulk.size());
    }
    if (remaining == 0) return count;

    for (;;) {
        // The inner stream may return less than asked, so the block is filled in several reads; 0
        // alone means the end. A block already filled by the bulk pass skips this.
        while (m_inputCount < block) {
            const std::uint32_t read = m_stream->Read(m_inputBlock.data() + m_inputCount, block - m_inputCount);
            if (read == 0) {
                // Runs even when no input is held, since the transform may still have bytes of its
                // own to give out.
                SetOutput(m_transform->TransformFinalBlock(m_inputBlock.data(), m_inputCount));
                m_inputCount = 0;
                m_finalDone = true;
                delivered += TakeOutput(out + delivered, remaining);
                return delivered;
            }
            m_inputCount += read;
        }
        // The result may be shorter than the block or empty, as when a decryptor holds a block
        // back; the loop then goes on to the next block.
        std::vector<std::uint8_t> transformed = m_transform->TransformBlock(m_inputBlock.data(), block);
        m_inputCount = 0;
        const auto size = static_cast<std::uint32_t>(transformed.size());
        if (size <= remaining) {
            CopyBytes(out + delivered, transformed.data(), size);
            SecureZero(transformed.data(), transformed.size());
            delivered += size;
            remaining -= size;
            if (remaining == 0) return count;
            continue;
        }
        // With 6 bytes wanted and 16 produced, 6 are copied and the other 10 wait in m_output for
        // the next Read.
        CopyBytes(out + delivered, transformed.data(), remaining);
        transformed.erase(transformed.begin(), transformed.begin() + remaining);
        SetOutput(std::move(transformed));
        return count;
    }
}

// Completes the held block first, then transforms the whole blocks of the caller's buffer, and
// keeps the rest. On return less than one block is held, which is what Close passes to the final
// transform.
void CCryptoStream::Write(const void* buffer, std::uint32_t count) {
    ThrowIfClosed();
    if (m_mode != CryptoStreamMode::Write) KV_THROW(CInvalidOperationException, L"Cannot write to the stream");
    if (count == 0) return;
    if (buffer == nullptr) KV_THROW(CArgumentNullException, L"buffer", nullptr);
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    const std::uint32_t block = static_cast<std::uint32_t>(m_inputBlock.size());
    std::uint32_t remaining = count;

    auto emit = [this](const std::uint8_t* data, std::uint32_t size) {
        std::vector<std::uint8_t> transformed = m_transform->TransformBlock(data, size);
        if (!transformed.empty()) m_stream->Write(transformed.data(), static_cast<std::uint32_t>(transformed.size()));
    };

    if (m_inputCount > 0) {
        const std::uint32_t space = block - m_inputCount;
        // With 10 of 16 bytes held, 4 more make 14 and nothing is written yet.
        if (remaining < space) {
            CopyBytes(m_inputBlock.data() + m_inputCount, in, remaining);
            m_inputCount += remaining;
            return;
        }
        CopyBytes(m_inputBlock.data() + m_inputCount, in, space);
        m_inputCount = block;
        in += space;
        remaining -= space;
    }
    if (m_inputCount == block) {
        emit(m_inputBlock.data(), block);
        m_inputCount = 0;
    }
    // Of 40 bytes with a block of 16, 32 go to the transform in one call straight from the
    // caller's buffer, and 8 are left.
    if (remaining >= block) {
        const std::uint32_t whole = remaining / block * block;
        emit(in, whole);
        in += whole;
        remaining -= whole;
    }
    // The held block was emptied above and remaining is below the block size, so the copy starts
    // at the front and fits.
    CopyBytes(m_inputBlock.data(), in, remaining);
    m_inputCount = remaining;
}

}  // namespace KVCore::Security::Cryptography
