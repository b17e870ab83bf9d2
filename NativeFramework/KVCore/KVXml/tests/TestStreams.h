#pragma once
// Streams for the XML tests: memory whose reads fail once a given number of bytes has been
// read, or whose writes always fail, each with a Win32 error.
#include <algorithm>
#include <cstring>
#include <string>

#include "NativeFramework/KVCore/KVCore/IO/Stream.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"

namespace KVXml::Testing {

class FaultyStream final : public KVCore::IO::CStream {
public:
    // Reads fail with `readError` once `readableBytes` were read; writes fail with
    // `writeError` when it is non-zero.
    FaultyStream(std::string data, std::size_t readableBytes, KVWin32::DWORD readError, KVWin32::DWORD writeError)
        : m_data(std::move(data)), m_readable(readableBytes), m_readError(readError), m_writeError(writeError) {}

    void Close() override {}
    void Flush() override {}
    std::uint32_t GetCapabilities() override { return 7; }
    std::int64_t GetLength() override { return static_cast<std::int64_t>(m_data.size()); }
    std::wstring GetName() override { return {}; }
    std::int64_t GetPosition() override { return static_cast<std::int64_t>(m_position); }
    std::uint32_t Read(void* buffer, std::uint32_t count) override {
        if (m_position >= m_readable) KV_THROW(KVWin32::CWin32Exception, m_readError, nullptr);
        const std::size_t n = std::min<std::size_t>({count, m_data.size() - m_position, m_readable - m_position});
        std::memcpy(buffer, m_data.data() + m_position, n);
        m_position += n;
        return static_cast<std::uint32_t>(n);
    }
    std::int64_t Seek(std::int64_t offset, KVCore::IO::SeekOrigin) override {
        m_position = static_cast<std::size_t>(offset);
        return offset;
    }
    void Write(const void* buffer, std::uint32_t count) override {
        if (m_writeError != 0) KV_THROW(KVWin32::CWin32Exception, m_writeError, nullptr);
        m_data.append(static_cast<const char*>(buffer), count);
    }

private:
    std::string m_data;
    std::size_t m_position = 0;
    std::size_t m_readable;
    KVWin32::DWORD m_readError;
    KVWin32::DWORD m_writeError;
};

}  // namespace KVXml::Testing
