/*
 * Holds a loaded module and reads names and file versions of modules and processes. A CPEModule
 * either owns its module and frees it, or borrows one that stays loaded by other means; m_borrowed
 * records which, and Load, Free and the moves keep it in step with m_module. Looking up an export
 * or the module's own version needs a module to be held. The version is read from the module's
 * file, found through GetModuleFileNameW, and not from the loaded image. Failures are thrown with
 * the system's error code.
 */
#include "NativeFramework/KVCore/KVWin32/PEModule.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Files/FilePaths.h"
#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/Process/VersionResource.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"

namespace KVWin32 {
namespace {

// The loader's words name files as this machine keeps them, below the platform root: an
// operator reads the system's own path of each ("C:\..."), the requested file by the name it
// was asked for. A path ends where the loader's text goes on (": ", " (", ")" or the end).
std::wstring WithSystemPaths(std::wstring words, const std::wstring& requested) {
    const std::wstring root = Platform::FromUtf8(Platform::Root().string());
    if (root.empty()) return words;
    const std::wstring host = Platform::FromUtf8(Platform::MapPath(requested).string());
    // The requested file is replaced first, since the pass for the root would otherwise turn its
    // path into a system path and lose the name the caller used. An empty host path would match
    // everywhere, hence the guard. Stepping past the inserted text keeps it from being searched
    // again.
    for (std::size_t at = words.find(host); !host.empty() && at != std::wstring::npos; at = words.find(host, at)) {
        words.replace(at, host.size(), requested);
        at += requested.size();
    }
    for (std::size_t at = words.find(root); at != std::wstring::npos; at = words.find(root, at)) {
        std::size_t end = at + root.size();
        // With a root of "/r", the text "/r/x/a.so: cannot open" yields the path "/r/x/a.so" and
        // leaves ": cannot open" in place. The word " is " ends a path as well. Near the end of
        // the text compare simply sees fewer characters.
        while (end < words.size() && words[end] != L')' && words.compare(end, 2, L": ") != 0 &&
               words.compare(end, 2, L" (") != 0 && words.compare(end, 4, L" is ") != 0)
            ++end;
        const std::wstring system = Platform::UnmapPath(std::filesystem::path(Platform::ToUtf8(words.substr(at, end - at))));
        words.replace(at, end - at, system);
        at += system.size();
    }
    return words;
}

}  // namespace

// The executable's handle is looked up without adding a reference, so it is borrowed and must not
// be freed.
CPEModule::CPEModule() : m_module(Platform::GetModuleHandleW(nullptr)), m_borrowed(true) {}

CPEModule::~CPEModule() { Free(); }

// The source is left null and borrowed, the same state Free produces, so its destructor releases
// nothing.
CPEModule::CPEModule(CPEModule&& other) noexcept
    : m_module(std::exchange(other.m_module, nullptr)), m_borrowed(std::exchange(other.m_borrowed, true)) {}

CPEModule& CPEModule::operator=(CPEModule&& other) noexcept {
    // Without this test a self-assignment would free the module and then keep nothing.
    if (this != &other) {
        Free();
        m_module = std::exchange(other.m_module, nullptr);
        m_borrowed = std::exchange(other.m_borrowed, true);
    }
    return *this;
}

void CPEModule::Free() noexcept {
    if (m_module != nullptr && !m_borrowed) Platform::FreeLibrary(m_module);
    m_module = nullptr;
    m_borrowed = true;
}

void CPEModule::Load(const wchar_t* name, LoadMode mode) {
    // The old module goes first, so a failed load leaves the object empty and not with its earlier
    // module.
    Free();
    Platform::HMODULE module = nullptr;
    if (name != nullptr) {
        // LoadLibraryW adds a reference that Free must give back; GetModuleHandleW adds none,
        // which is why m_borrowed is set from the mode below.
        module = mode == LoadMode::LoadFile ? Platform::LoadLibraryW(name) : Platform::GetModuleHandleW(name);
    } else {
        // A null name makes no system call, so the error is set by hand for the shared failure
        // path.
        Platform::SetLastError(ERROR_INVALID_PARAMETER);
    }
    if (module == nullptr) {
        // Saved before the message is built, because the calls that fetch and rewrite the loader's
        // text may change the last error.
        const DWORD error = Platform::GetLastError();
        // The code alone leaves the cause unsaid (a dependency not found, no descriptor left):
        // the loader's words follow the name, and the file is what the system text's "%1" names.
        const std::wstring words =
            mode == LoadMode::LoadFile && name != nullptr ? WithSystemPaths(Platform::GetLastLoadFailureText(), name)
                                                          : std::wstring();
        std::wstring message = name != nullptr ? name : L"";
        if (!words.empty()) message += L" (" + words + L")";
        std::vector<std::wstring> inserts;
        if (name != nullptr) inserts.emplace_back(name);
        KV_THROW(CWin32Exception, error, message, std::move(inserts));
    }
    m_module = module;
    m_borrowed = mode == LoadMode::AlreadyLoaded;
}

void* CPEModule::GetProcAddress(const char* exportName) const {
    if (m_module == nullptr) KV_THROW(KVCore::CInvalidOperationException, nullptr);
    return Platform::GetProcAddress(m_module, exportName);
}

bool CPEModule::GetVersion(KVCore::CVersion& version) const {
    // An empty object has to be refused here: GetModuleFileNameW takes a null module for the
    // executable and would report that file's version.
    if (m_module == nullptr) KV_THROW(KVCore::CInvalidOperationException, nullptr);
    const std::wstring path = GetModuleFileNameW(m_module);
    return GetVersion(path.c_str(), version);
}

bool CPEModule::GetVersion(const wchar_t* filePath, KVCore::CVersion& version) {
    Platform::DWORD handle = 0;
    const Platform::DWORD size = Platform::GetFileVersionInfoSizeW(filePath, &handle);
    if (size == 0) {
        const DWORD error = Platform::GetLastError();
        // A file without version information is an ordinary answer, false with the output
        // untouched; other errors throw.
        if (error == static_cast<DWORD>(Platform::ERROR_RESOURCE_DATA_NOT_FOUND) ||
            error == static_cast<DWORD>(Platform::ERROR_RESOURCE_TYPE_NOT_FOUND)) {
            return false;
        }
        KV_THROW(CWin32Exception, error, filePath);
    }
    std::vector<std::uint8_t> block(size);
    if (!Platform::GetFileVersionInfoW(filePath, handle, size, block.data())) {
        KV_THROW(CWin32Exception, Platform::GetLastError(), filePath);
    }
    void* value = nullptr;
    Platform::UINT length = 0;
    // The path "\" asks for the block's root, the fixed file information.
    if (!Platform::VerQueryValueW(block.data(), L"\\", &value, &length) || length < sizeof(Platform::VS_FIXEDFILEINFO)) {
        return false;
    }
    // The file may come from anywhere: take the fixed information only from inside the block.
    const auto* at = static_cast<const std::uint8_t*>(value);
    const std::uint8_t* end = block.data() + block.size();
    // The pointer is compared with both ends before the subtraction, as a negative distance would
    // turn into a huge size and pass the test.
    if (at < block.data() || at > end || static_cast<std::size_t>(end - at) < sizeof(Platform::VS_FIXEDFILEINFO)) {
        return false;
    }
    const auto* info = static_cast<const Platform::VS_FIXEDFILEINFO*>(value);
    // Each 32-bit half packs two numbers, the higher one first: 0x000A0001 and 0x00020003 give
    // 10.1.2.3.
    version = KVCore::CVersion(static_cast<std::int32_t>(info->dwFileVersionMS >> 16),
                               static_cast<std::int32_t>(info->dwFileVersionMS & 0xFFFF),
                               static_cast<std::int32_t>(info->dwFileVersionLS >> 16),
                               static_cast<std::int32_t>(info->dwFileVersionLS & 0xFFFF));
    return true;
}

std::wstring CPEModule::GetModuleFileNameW(Platform::HMODULE module) {
    // The file layer names the executable by a null module.
    if (Platform::IsExecutableModule(module)) module = nullptr;
    constexpr Platform::DWORD kLargest = 32256;
    Platform::DWORD size = 260;
    for (;;) {
        std::vector<wchar_t> buffer(size);
        const Platform::DWORD length = Platform::GetModuleFileNameW(module, buffer.data(), size);
        if (length == 0) KV_THROW_LAST_ERROR();
        // A length equal to the size means the name was cut off, so only a shorter one is
        // accepted.
        if (length < size) return std::wstring(buffer.data(), length);
        // The size doubles from 260 to 16640; the next step, 33280, passes kLargest and throws,
        // which keeps the loop finite.
        size *= 2;
        if (size >= kLargest) KV_THROW(KVCore::CInvalidOperationException, nullptr);
    }
}

std::wstring CPEModule::GetProcessImageName(Platform::HANDLE process) {
    if (process == nullptr) process = Platform::GetCurrentProcess();
    Platform::DWORD size = 261;
    std::vector<wchar_t> buffer(size);
    // On success the call has replaced size with the length without the terminator, so just that
    // many characters are taken.
    if (Platform::QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) return std::wstring(buffer.data(), size);
    if (Platform::GetLastError() != static_cast<std::uint32_t>(Platform::ERROR_INSUFFICIENT_BUFFER)) KV_THROW_LAST_ERROR();
    size += 1;
    buffer.assign(size, L'\0');
    if (!Platform::QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) KV_THROW_LAST_ERROR();
    return std::wstring(buffer.data(), size);
}

}  // namespace KVWin32
