#pragma once
// A stream that passes everything read from or written to an inner stream through a crypto
// transform (a cipher or a hash). It owns both the inner stream and the transform.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/IO/Stream.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/CryptoTransform.h"

namespace KVCore::Security::Cryptography {

enum class CryptoStreamMode : std::int32_t { Read = 0, Write = 1 };

// "Read", "Write", or "Unknown" for any other value.
std::wstring ToString(CryptoStreamMode mode);

class CCryptoStream final : public IO::CStream {
public:
    // Takes ownership of both. A null stream or transform throws CArgumentNullException
    // ("stream", "transform"); Read mode over a stream that cannot read, or Write mode over one
    // that cannot write, throws CArgumentException ("stream"); another mode
    // CArgumentOutOfRangeException ("mode").
    CCryptoStream(std::unique_ptr<IO::CStream> stream, std::unique_ptr<ICryptoTransform> transform,
                  CryptoStreamMode mode);
    // Closes the stream (in Write mode the final block is written; a failure then is lost),
    // then destroys the transform and the inner stream.
    ~CCryptoStream() override;

    // Writes the final block in Write mode (once), then wipes and drops the buffers. The inner
    // stream stays open.
    void Close() override;
    // Only checks that the stream is open.
    void Flush() override;
    std::uint32_t GetCapabilities() override;
    // GetLength, GetPosition and Seek throw CNotSupportedException.
    std::int64_t GetLength() override;
    std::wstring GetName() override;
    std::int64_t GetPosition() override;
    std::uint32_t Read(void* buffer, std::uint32_t count) override;
    std::int64_t Seek(std::int64_t offset, IO::SeekOrigin origin) override;
    void Write(const void* buffer, std::uint32_t count) override;

private:
    void ThrowIfClosed() const;
    // Copies up to `count` pending output bytes to `out`, keeping the rest pending.
    std::uint32_t TakeOutput(std::uint8_t* out, std::uint32_t count);
    void SetOutput(std::vector<std::uint8_t>&& bytes);

    CryptoStreamMode m_mode;
    std::unique_ptr<IO::CStream> m_stream;
    std::unique_ptr<ICryptoTransform> m_transform;
    bool m_finalDone = false;
    std::vector<std::uint8_t> m_inputBlock;  // exactly one block; empty once closed
    std::uint32_t m_inputCount = 0;
    std::vector<std::uint8_t> m_output;
    std::uint32_t m_outputCount = 0;
};

}  // namespace KVCore::Security::Cryptography
