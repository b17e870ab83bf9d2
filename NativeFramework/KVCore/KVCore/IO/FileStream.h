#pragma once
// A stream over a Win32 file handle. Files are always used synchronously.
#include <cstdint>
#include <string>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/Stream.h"
#include "NativeFramework/KVCore/KVWin32/Handle.h"
#include "Platform/Windows/System/WinTypes.h"

namespace KVCore::IO {

class CFileStream : public CStream {
public:
    // Opens the file with CreateFileW; the five Win32 arguments are passed through unchanged.
    // Capabilities: CanSeek always, CanRead for GENERIC_READ or FILE_READ_DATA, CanWrite for
    // GENERIC_WRITE or FILE_WRITE_DATA. An opening failure throws CWin32Exception with the last
    // error; FILE_FLAG_OVERLAPPED is refused with CNotSupportedException.
    CFileStream(CTextRef fileName, Platform::DWORD desiredAccess, Platform::DWORD shareMode,
                Platform::SECURITY_ATTRIBUTES* securityAttributes, Platform::DWORD creationDisposition,
                Platform::DWORD flagsAndAttributes);
    // The new stream takes the name, the handle and the capabilities; the old one holds no
    // handle afterwards.
    CFileStream(CFileStream&& other) noexcept;
    CFileStream& operator=(CFileStream&& other) noexcept;
    ~CFileStream() override;

    // Closes the handle; a second Close does nothing.
    void Close() override;
    void Flush() override;
    std::uint32_t GetCapabilities() override;
    std::int64_t GetLength() override;
    std::wstring GetName() override;
    std::int64_t GetPosition() override;
    std::uint32_t Read(void* buffer, std::uint32_t count) override;
    // Seeking past the end is allowed; the file grows only when written there.
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
    void Write(const void* buffer, std::uint32_t count) override;

    // Sets the end of the file. A position beyond the new end moves to it; one before it stays.
    void SetLength(std::int64_t length);
    // An exclusive byte-range lock over `length` bytes from `position`; waits until granted.
    void Lock(std::int64_t position, std::int64_t length);
    void Unlock(std::int64_t position, std::int64_t length);

    bool IsOpen() const { return static_cast<bool>(m_handle); }

private:
    void ThrowIfClosed() const;

    std::wstring m_name;
    KVWin32::CHandle m_handle;
    std::uint32_t m_capabilities = 0;
};

}  // namespace KVCore::IO
