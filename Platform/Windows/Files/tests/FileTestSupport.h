/*
 * Lets tests write, read and look for files by Windows path in one call, and undo a change of
 * current directory. Put and Get both go through Open and hold the result in a Handle, so the file
 * is closed again before they return and the next call can open it.
 */
#pragma once
// Small helpers shared by the file layer's tests.
#include <filesystem>
#include <string>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/System/WideText.h"

namespace FileTests {

// Closes the handle at the end of the scope.
class Handle {
public:
    explicit Handle(Platform::HANDLE handle = Platform::INVALID_HANDLE_VALUE) : _handle(handle) {}
    ~Handle() { Reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Platform::HANDLE get() const { return _handle; }
    // Both null and INVALID_HANDLE_VALUE count as holding nothing, so neither reaches CloseHandle.
    bool valid() const { return _handle != Platform::INVALID_HANDLE_VALUE && _handle != nullptr; }
    void Reset() {
        if (valid()) Platform::CloseHandle(_handle);
        // Marks the handle as gone, so the destructor doesn't close it a second time after an
        // explicit Reset.
        _handle = Platform::INVALID_HANDLE_VALUE;
    }

private:
    Platform::HANDLE _handle;
};

// The caller owns the returned handle and normally wraps it in Handle; a failed open comes back as
// INVALID_HANDLE_VALUE.
inline Platform::HANDLE Open(const std::wstring& path, Platform::DWORD access, Platform::DWORD share,
                             Platform::DWORD disposition = Platform::OPEN_EXISTING, Platform::DWORD flags = 0) {
    return Platform::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

// Writes `content` to the Windows path through the layer itself.
inline void Put(const std::wstring& path, const std::string& content) {
    Handle file(Open(path, Platform::GENERIC_WRITE, 0, Platform::CREATE_ALWAYS));
    if (!file.valid()) throw std::runtime_error("cannot create " + Platform::ToUtf8(path));
    Platform::DWORD written = 0;
    Platform::WriteFile(file.get(), content.data(), static_cast<Platform::DWORD>(content.size()), &written, nullptr);
}

// A failed open gives the text <missing> instead of throwing, so a comparison in a test shows it
// directly. One read fetches at most 65,536 bytes, and the string is then cut to the count read.
inline std::string Get(const std::wstring& path) {
    Handle file(Open(path, Platform::GENERIC_READ, Platform::FILE_SHARE_READ));
    if (!file.valid()) return "<missing>";
    std::string content(1 << 16, '\0');
    Platform::DWORD read = 0;
    Platform::ReadFile(file.get(), content.data(), static_cast<Platform::DWORD>(content.size()), &read, nullptr);
    content.resize(read);
    return content;
}

// True for folders as well as files, since both have attributes.
inline bool Exists(const std::wstring& path) {
    return Platform::GetFileAttributesW(path.c_str()) != Platform::INVALID_FILE_ATTRIBUTES;
}

// Restores the process's current directory (and the layer's) at the end of the scope.
class ScopedCurrentDirectory {
public:
    ScopedCurrentDirectory() : _saved(std::filesystem::current_path()) {}
    ~ScopedCurrentDirectory() {
        std::filesystem::current_path(_saved);
        // The layer reports its own text for the current directory, so it is set too, using the
        // saved host path.
        Platform::SetCurrentDirectoryW(Platform::FromUtf8(_saved.string()).c_str());
    }

private:
    std::filesystem::path _saved;
};

}  // namespace FileTests
