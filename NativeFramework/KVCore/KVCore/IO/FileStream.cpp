/*
 * Wraps one Win32 file handle as a synchronous stream with a single file pointer, which Read,
 * Write, Seek and SetLength share. The constructor validates the name, records the capabilities
 * from the access bits and opens the file. Operations that need the file first check that the
 * handle is still held, so they throw after Close or after a move. Failed Win32 calls become
 * exceptions that carry the last error and the file name. Lock and Unlock take explicit offsets
 * and leave the file pointer alone.
 */
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"

#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/Resources.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Files/FileApi.h"

namespace KVCore::IO {
namespace {

// Either bit is enough, since the constructor tests for a non-zero overlap and not for the whole
// mask.
constexpr Platform::DWORD kReadAccess = Platform::GENERIC_READ | Platform::FILE_READ_DATA;
constexpr Platform::DWORD kWriteAccess = Platform::GENERIC_WRITE | Platform::FILE_WRITE_DATA;

// Zero is refused along with negative lengths; the later cast to unsigned would turn -1 into a
// range of nearly 2^64 bytes.
void ThrowIfNonPositive(std::int64_t length) {
    if (length <= 0) KV_THROW(CArgumentOutOfRangeException, L"length", CConvert::ToString(length), nullptr);
}

// Win32 takes the start of a lock range as two 32-bit halves: position 0x100000010 gives Offset
// 0x10 and OffsetHigh 1. The event handle stays null.
Platform::OVERLAPPED OverlappedAt(std::int64_t position) {
    Platform::OVERLAPPED overlapped{};
    overlapped.Offset = static_cast<Platform::DWORD>(static_cast<std::uint64_t>(position) & 0xFFFFFFFFu);
    overlapped.OffsetHigh = static_cast<Platform::DWORD>(static_cast<std::uint64_t>(position) >> 32);
    return overlapped;
}

}  // namespace

// A failed operation on the open file names the file: a lock or sharing conflict alone does
// not say which one.
#define KV_THROW_FILE_ERROR()                                                                              \
    do {                                                                                                   \
        const Platform::DWORD fileError = Platform::GetLastError();                                        \
        KV_THROW(KVWin32::CWin32Exception, fileError,                                                      \
                 CString::Format(CResources::GetString(ResourceId::CannotUseFile).c_str(), m_name));        \
    } while (false)

CFileStream::CFileStream(CTextRef fileName, Platform::DWORD desiredAccess, Platform::DWORD shareMode,
                         Platform::SECURITY_ATTRIBUTES* securityAttributes, Platform::DWORD creationDisposition,
                         Platform::DWORD flagsAndAttributes) {
    // Null and empty names are told apart by exception class, and both are refused before anything
    // is opened.
    if (fileName.IsNull()) KV_THROW(CArgumentNullException, L"fileName", nullptr);
    if (fileName.IsEmpty()) KV_THROW(CArgumentException, L"fileName", nullptr);
    m_name = fileName.String();
    m_capabilities = StreamCapabilities::CanSeek;
    if (desiredAccess & kReadAccess) m_capabilities |= StreamCapabilities::CanRead;
    if (desiredAccess & kWriteAccess) m_capabilities |= StreamCapabilities::CanWrite;

    Platform::HANDLE handle = Platform::CreateFileW(m_name.c_str(), desiredAccess, shareMode, securityAttributes,
                                                    creationDisposition, flagsAndAttributes, nullptr);
    if (handle == Platform::INVALID_HANDLE_VALUE) {
        // Read at once, because loading and formatting the message text could replace the thread's
        // last error.
        const Platform::DWORD error = Platform::GetLastError();
        KV_THROW(KVWin32::CWin32Exception, error,
                 CString::Format(CResources::GetString(ResourceId::CannotCreateFileStream).c_str(), m_name));
    }
    // From here the member owns the handle, so later exits need no separate CloseHandle.
    m_handle.Attach(handle);
    // Reads and writes here pass no OVERLAPPED, which a handle opened with this flag requires. The
    // test follows the open, so an opening failure is reported ahead of it.
    if (flagsAndAttributes & Platform::FILE_FLAG_OVERLAPPED) {
        m_handle.CloseOwnedHandle();
        KV_THROW(CNotSupportedException, L"Overlapped file operations are not supported");
    }
}

// The capability bits are copied and stay in the source too, but GetCapabilities checks the handle
// first and so throws there.
CFileStream::CFileStream(CFileStream&& other) noexcept
    : CStream(std::move(other)),
      m_name(std::move(other.m_name)),
      m_handle(std::move(other.m_handle)),
      m_capabilities(other.m_capabilities) {}

CFileStream& CFileStream::operator=(CFileStream&& other) noexcept {
    // Moving a string onto itself leaves its value unspecified, so self-assignment is skipped.
    if (this != &other) {
        m_name = std::move(other.m_name);
        m_handle = std::move(other.m_handle);
        m_capabilities = other.m_capabilities;
    }
    return *this;
}

CFileStream::~CFileStream() = default;

void CFileStream::ThrowIfClosed() const {
    if (!m_handle) KV_THROW(CInvalidOperationException, CResources::GetString(ResourceId::InvalidHandle));
}

void CFileStream::Close() { m_handle.CloseOwnedHandle(); }

// FlushFileBuffers needs a handle with write access; on a read-only stream it fails and this
// throws.
void CFileStream::Flush() {
    ThrowIfClosed();
    if (!Platform::FlushFileBuffers(m_handle.Get())) KV_THROW_FILE_ERROR();
}

std::uint32_t CFileStream::GetCapabilities() {
    ThrowIfClosed();
    return m_capabilities;
}

std::int64_t CFileStream::GetLength() {
    ThrowIfClosed();
    Platform::LARGE_INTEGER size{};
    if (!Platform::GetFileSizeEx(m_handle.Get(), &size)) KV_THROW_FILE_ERROR();
    return size.QuadPart;
}

// Has no open check, so the name can still be read after Close.
std::wstring CFileStream::GetName() { return m_name; }

// A move of zero bytes from the current place changes nothing and reports the position.
std::int64_t CFileStream::GetPosition() { return Seek(0, SeekOrigin::Current); }

// Returns the bytes actually read, which can be fewer than `count`; at the end of the file that is
// 0 and no error. A bad buffer is reported before a closed stream.
std::uint32_t CFileStream::Read(void* buffer, std::uint32_t count) {
    ThrowIfNullBuffer(buffer, count);
    ThrowIfClosed();
    Platform::DWORD read = 0;
    if (!Platform::ReadFile(m_handle.Get(), buffer, count, &read, nullptr)) KV_THROW_FILE_ERROR();
    return read;
}

std::int64_t CFileStream::Seek(std::int64_t offset, SeekOrigin origin) {
    ThrowIfClosed();
    Platform::LARGE_INTEGER move{};
    move.QuadPart = offset;
    Platform::LARGE_INTEGER position{};
    // The origin is cast straight to the Win32 move method, so the SeekOrigin values must stay
    // equal to FILE_BEGIN, FILE_CURRENT and FILE_END.
    if (!Platform::SetFilePointerEx(m_handle.Get(), move, &position, static_cast<Platform::DWORD>(origin)))
        KV_THROW_FILE_ERROR();
    return position.QuadPart;
}

void CFileStream::Write(const void* buffer, std::uint32_t count) {
    ThrowIfNullBuffer(buffer, count);
    ThrowIfClosed();
    Platform::DWORD written = 0;
    if (!Platform::WriteFile(m_handle.Get(), buffer, count, &written, nullptr)) KV_THROW_FILE_ERROR();
}

void CFileStream::SetLength(std::int64_t length) {
    ThrowIfClosed();
    const std::int64_t position = GetPosition();
    // SetEndOfFile cuts or extends at the file pointer, so the pointer has to stand at `length`
    // first.
    if (position != length) Seek(length, SeekOrigin::Begin);
    if (!Platform::SetEndOfFile(m_handle.Get())) KV_THROW_FILE_ERROR();
    if (position != length) {
        // Puts the pointer back. With length 100, a position of 40 returns to 40, while one of 250
        // ends at 100, the new end.
        if (position < length) {
            Seek(position, SeekOrigin::Begin);
        } else {
            Seek(0, SeekOrigin::End);
        }
    }
}

void CFileStream::Lock(std::int64_t position, std::int64_t length) {
    ThrowIfNonPositive(length);
    ThrowIfClosed();
    Platform::OVERLAPPED overlapped = OverlappedAt(position);
    const auto bytes = static_cast<std::uint64_t>(length);
    // Without LOCKFILE_FAIL_IMMEDIATELY the call blocks until the range is free. The length is
    // split like the offset: 5 GiB (0x140000000) becomes low 0x40000000 and high 1.
    if (!Platform::LockFileEx(m_handle.Get(), Platform::LOCKFILE_EXCLUSIVE_LOCK, 0,
                              static_cast<Platform::DWORD>(bytes & 0xFFFFFFFFu), static_cast<Platform::DWORD>(bytes >> 32),
                              &overlapped))
        KV_THROW_FILE_ERROR();
}

// Windows releases only a range that matches a locked one exactly, so pass the same position and
// length as to Lock; part of a range cannot be unlocked.
void CFileStream::Unlock(std::int64_t position, std::int64_t length) {
    ThrowIfNonPositive(length);
    ThrowIfClosed();
    Platform::OVERLAPPED overlapped = OverlappedAt(position);
    const auto bytes = static_cast<std::uint64_t>(length);
    if (!Platform::UnlockFileEx(m_handle.Get(), 0, static_cast<Platform::DWORD>(bytes & 0xFFFFFFFFu),
                                static_cast<Platform::DWORD>(bytes >> 32), &overlapped))
        KV_THROW_FILE_ERROR();
}

}  // namespace KVCore::IO
