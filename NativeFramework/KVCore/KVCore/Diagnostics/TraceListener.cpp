#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceListener.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cwctype>
#include <iterator>
#include <map>
#include <system_error>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Configuration/ConfigurationException.h"
#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/Configuration/DiagnosticsSections.h"
#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "NativeFramework/KVCore/KVCore/Guid.h"
#include "NativeFramework/KVCore/KVCore/IO/File.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVCore/Resources.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/System/EventTrace.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Files/FilePaths.h"

namespace KVCore::Diagnostics {
namespace {

// Appends the whole of `bytes`; 0, or the errno of the failed write.
int AppendWhole(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// The program's own file listener, when the configuration does not name one.
constexpr const wchar_t* kDefaultListenerName = L"KVDeploy";
constexpr std::int64_t kDefaultMaximumFileSize = 5'242'880;
constexpr std::uint32_t kDefaultMaximumNumberOfFiles = 2;

bool EqualsIgnoringCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i]))) return false;
    }
    return true;
}

// "account@domain" of the process's user; a user without a name gives "@". Local accounts
// belong to the machine's own domain.
std::wstring UserAccountName() {
    std::wstring account;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        account = CString::FromUtf8(found->pw_name);
    }
    if (account.empty()) return L"@";
    return account + L"@" + CEnvironment::GetMachineName(KVWin32::ComputerNameNetBIOS);
}

// The extension of the path's last component, from its last '.'; empty without one.
std::wstring GetExtension(const std::wstring& path) {
    const std::size_t separator = path.find_last_of(L"\\/:");
    const std::size_t dot = path.rfind(L'.');
    if (dot == std::wstring::npos || (separator != std::wstring::npos && dot < separator)) return {};
    return path.substr(dot);
}

std::wstring ChangeExtension(const std::wstring& path, const std::wstring& extension) {
    return path.substr(0, path.size() - GetExtension(path).size()) + extension;
}

}  // namespace

// Base.

CTraceListener::CTraceListener(CTextRef name) {
    if (name.IsNull()) KV_THROW(CArgumentNullException, L"listenerName", nullptr);
    m_name = name.String();
}

CTraceListener::~CTraceListener() = default;

void CTraceListener::TraceEvent(const CTraceEventInfo& event, std::wstring_view sourceName, TraceEventKind kind,
                                std::int32_t id, std::wstring_view message) {
    WriteEvent(event, sourceName, kind, id, message);
}

// The rolling file listener.

CLogWriterTraceListener::CLogWriterTraceListener(CTextRef initializeData, CTextRef name, std::int64_t maximumFileSize,
                                                 std::uint32_t maximumNumberOfFiles)
    : CTraceListener(name), m_maximumFileSize(maximumFileSize), m_maximumNumberOfFiles(maximumNumberOfFiles) {
    if (!initializeData.IsNull()) m_fileName = ParseFileName(initializeData);
    if (maximumFileSize <= 0 && maximumFileSize != -1) {
        KV_THROW(CArgumentOutOfRangeException, L"maximumFileSizem", CConvert::ToString(maximumFileSize), nullptr);
    }
    if (maximumNumberOfFiles == 0) {
        KV_THROW(CArgumentOutOfRangeException, L"maximumNumberOfFiles", CConvert::ToString(maximumNumberOfFiles),
                 nullptr);
    }
}

CLogWriterTraceListener::~CLogWriterTraceListener() { CloseFile(); }

std::wstring CLogWriterTraceListener::ParseFileName(CTextRef fileName) {
    if (fileName.IsNull()) return {};
    const std::wstring original = fileName.String();
    std::wstring text = original;
    const bool ended = Configuration::ReplaceBarTokens(text, [&original](const std::wstring& token) -> std::wstring {
        if (token == L"LOGDIRECTORY") return Configuration::GetKVDiagnosticsSection().GetLogDirectoryExpanded();
        if (EqualsIgnoringCase(token, L"USERNAME")) return UserAccountName();
        std::wstring value = token.empty() ? std::wstring() : CEnvironment::GetEnvironmentVariableW(token.c_str());
        if (value.empty()) {
            KV_THROW(CArgumentException, L"fileName",
                     CString::Format(L"Invalid token '%s' in file name '%s'.", token, original));
        }
        return value;
    });
    if (!ended) {
        KV_THROW(CArgumentException, L"fileName",
                 CString::Format(L"Tokens in file name '%s' expand without end.", original));
    }
    return text;
}

std::wstring CLogWriterTraceListener::GetFileName() {
    std::lock_guard guard(m_lock);
    return m_fileName;
}

void CLogWriterTraceListener::Close() {
    std::lock_guard guard(m_lock);
    Disable();
}

void CLogWriterTraceListener::CloseFile() {
    if (m_appendFd >= 0) ::close(m_appendFd);
    m_appendFd = -1;
    m_file.reset();
}

void CLogWriterTraceListener::Disable() {
    CloseFile();
    m_fileName.clear();
    ++m_opened;
}

void CLogWriterTraceListener::WriteEvent(const CTraceEventInfo& event, std::wstring_view sourceName,
                                         TraceEventKind kind, std::int32_t id, std::wstring_view message) {
    const std::wstring line = m_formatter.Format(event, sourceName, kind, id, message);
    std::string bytes = CString::ToMultiByte(line);
    bytes.append("\r\n");
    const auto size = static_cast<std::int64_t>(bytes.size());

    // Threads tracing at once write their lines side by side: each line is one system call that
    // appends it whole, and the call returns only once its line is in the file (a crash of the
    // process after that loses nothing). A lock of ours held over the writes made the threads
    // spin or sleep in turn; the kernel orders the appends among themselves at far less cost.
    for (;;) {
        std::uint64_t opened = 0;
        int error = 0;
        {
            std::shared_lock shared(m_lock);
            if (m_fileName.empty()) return;
            opened = m_opened;
            if (m_appendFd >= 0) {
                // The length before this line decides, as if the lines came one by one in the
                // order of this counter: the file rolls over before the first line that finds
                // it at or above its maximum size, and every line before that one is written.
                const std::int64_t before = m_length.fetch_add(size);
                if (!RollsOverBefore(before)) {
                    error = AppendWhole(m_appendFd, bytes);
                    if (error == 0) return;
                }
            }
        }
        // No file yet, a full one or a failed write: settled by one thread while no line is
        // being written. Whoever comes second finds the file changed and tries again.
        std::lock_guard exclusive(m_lock);
        if (m_opened != opened) continue;
        if (error != 0) {
            // The caller is tracing, not writing a file: the listener stops, says so once, and
            // the caller carries on.
            const std::string report = CString::ToMultiByte(
                CString::Format(L"Trace listener '%s' stopped writing to '%s': %s\n", GetName(), m_fileName,
                                CString::FromUtf8(std::error_code(error, std::generic_category()).message())));
            std::fwrite(report.data(), 1, report.size(), stderr);
            std::fflush(stderr);
            Disable();
            return;
        }
        if (!EnsureOpen()) return;
    }
}

bool CLogWriterTraceListener::EnsureOpen() {
    if (m_fileName.empty()) return false;
    if (!m_file) return Open();
    return EnforceRetentionPolicy();
}

bool CLogWriterTraceListener::Open() {
    try {
        CloseFile();
        auto file = std::make_unique<IO::CFileStream>(m_fileName, Platform::GENERIC_WRITE, Platform::FILE_SHARE_READ,
                                                      nullptr, Platform::OPEN_ALWAYS, Platform::FILE_ATTRIBUTE_NORMAL);
        std::int64_t length = file->Seek(0, IO::SeekOrigin::End);
        if (length == 0) {
            file->Write(kByteOrderMark, 3);
            length = 3;
        }
        Platform::ResolvedPath path;
        if (Platform::ResolvePath(m_fileName, path) != 0 || !path.exists) {
            Disable();
            return false;
        }
        m_appendFd = ::open(path.host.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
        if (m_appendFd < 0) {
            Disable();
            return false;
        }
        m_file = std::move(file);
        m_length = length;
        ++m_opened;
        return true;
    } catch (const CException&) {
        Disable();
        return false;
    }
}

bool CLogWriterTraceListener::RollsOverBefore(std::int64_t length) const {
    return m_maximumNumberOfFiles != 1 && m_maximumFileSize != -1 && length >= m_maximumFileSize;
}

bool CLogWriterTraceListener::EnforceRetentionPolicy() {
    if (!RollsOverBefore(m_length)) return true;
    try {
        const std::wstring extension = GetExtension(m_fileName);
        std::wstring directory = IO::CPath::GetDirectoryName(m_fileName);
        if (directory.empty()) directory = L".";
        const std::wstring pattern = IO::CPath::GetFileName(ChangeExtension(m_fileName, L".*"));

        // Archives by number; a name whose extension is no number is not an archive.
        std::map<std::int32_t, std::wstring> archives;
        for (const std::wstring& path : IO::CDirectory::GetFiles(directory, pattern)) {
            const std::wstring archiveExtension = GetExtension(path);
            if (archiveExtension.empty() || EqualsIgnoringCase(archiveExtension, extension)) continue;
            try {
                archives.emplace(CConvert::ToInt32(archiveExtension.substr(1)), path);
            } catch (const CArgumentException&) {
            }
        }

        // Keep archives 1 to maximum - 2, which become 2 to maximum - 1. Number 0 goes too:
        // left in place it would take the ".1" the current file is about to get.
        for (auto it = archives.begin(); it != archives.end();) {
            if (it->first <= 0 || static_cast<std::uint32_t>(it->first) > m_maximumNumberOfFiles - 2) {
                IO::CFile::Delete(it->second, true);
                it = archives.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = archives.rbegin(); it != archives.rend(); ++it) {
            IO::CFile::Move(it->second, ChangeExtension(it->second, L"." + CConvert::ToString(it->first + 1)));
        }
        CloseFile();
        IO::CFile::Move(m_fileName, ChangeExtension(m_fileName, L".1"));
        return Open();
    } catch (const CException&) {
        Disable();
        return false;
    }
}

// The event-provider listener.

struct CEventProviderTraceListener::impl {
    std::atomic<Platform::REGHANDLE> handle{0};
    CTraceFormatter formatter;
};

CEventProviderTraceListener::CEventProviderTraceListener(CTextRef initializeData, CTextRef name)
    : CTraceListener(name), m_impl(std::make_unique<impl>()) {
    const CGuid id = CGuid::Parse(initializeData.Get());
    const KVWin32::GUID& guid = id.Get();
    Platform::GUID provider{guid.Data1, guid.Data2, guid.Data3, {}};
    std::copy(std::begin(guid.Data4), std::end(guid.Data4), std::begin(provider.Data4));
    Platform::REGHANDLE handle = 0;
    const Platform::ULONG status = Platform::EventRegister(&provider, nullptr, nullptr, &handle);
    if (status != 0) KV_THROW(KVWin32::CWin32Exception, status, nullptr);
    m_impl->handle = handle;
}

CEventProviderTraceListener::~CEventProviderTraceListener() { Close(); }

void CEventProviderTraceListener::Close() {
    const Platform::REGHANDLE handle = m_impl->handle.exchange(0);
    if (handle != 0) Platform::EventUnregister(handle);
}

void CEventProviderTraceListener::WriteEvent(const CTraceEventInfo& event, std::wstring_view sourceName,
                                             TraceEventKind kind, std::int32_t id, std::wstring_view message) {
    const std::wstring line = m_impl->formatter.Format(event, sourceName, kind, id, message);
    Platform::EventWriteString(m_impl->handle.load(), 0, 0, line.c_str());
}

// The console listener.

CConsoleTraceListener::CConsoleTraceListener(CTextRef name) : CTraceListener(name) {}

void CConsoleTraceListener::WriteEvent(const CTraceEventInfo& event, std::wstring_view sourceName,
                                       TraceEventKind kind, std::int32_t id, std::wstring_view message) {
    std::string line = CString::ToMultiByte(m_formatter.Format(event, sourceName, kind, id, message));
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The registry.

namespace {

struct ListenerRegistry {
    std::mutex lock;
    std::map<std::wstring, std::weak_ptr<CTraceListener>> listeners;
};

ListenerRegistry& GetRegistry() {
    static ListenerRegistry registry;
    return registry;
}

}  // namespace

std::shared_ptr<CTraceListener> CTraceListenerManager::GetTraceListener(ListenerName listenerName) {
    if (listenerName.value.IsNull()) KV_THROW(CArgumentNullException, L"listenerName", nullptr);
    const std::wstring name = listenerName.value.String();
    ListenerRegistry& registry = GetRegistry();
    std::lock_guard guard(registry.lock);
    if (auto live = registry.listeners[name].lock()) return live;
    std::shared_ptr<CTraceListener> listener = CreateTraceListener(name);
    registry.listeners[name] = listener;
    return listener;
}

std::shared_ptr<CTraceListener> CTraceListenerManager::GetTraceListener(CTextRef initializeData) {
    if (initializeData.IsNull()) KV_THROW(CArgumentNullException, L"initializeData", nullptr);
    ListenerRegistry& registry = GetRegistry();
    std::lock_guard guard(registry.lock);
    if (auto live = registry.listeners[kDefaultListenerName].lock()) return live;
    // Sources that name the listener in the ".config" get the configured one: a second listener
    // of the same name would write the same file beside it.
    const bool configured =
        Configuration::GetSystemDiagnosticsSection().GetSharedListeners().Find(kDefaultListenerName) != nullptr;
    std::shared_ptr<CTraceListener> listener =
        configured ? CreateTraceListener(kDefaultListenerName)
                   : CreateListener(kDefaultListenerName, L"FileLog", initializeData, kDefaultMaximumFileSize,
                                    kDefaultMaximumNumberOfFiles);
    registry.listeners[kDefaultListenerName] = listener;
    return listener;
}

std::shared_ptr<CTraceListener> CTraceListenerManager::CreateTraceListener(CTextRef listenerName) {
    const std::wstring name = listenerName.String();
    const auto element = Configuration::GetSystemDiagnosticsSection().GetSharedListeners().Find(name);
    if (!element) {
        KV_THROW(KVCore::Configuration::CConfigurationException,
                 CString::Format(CResources::GetString(ResourceId::SharedListenerNotFound).c_str(), name));
    }
    return CreateListener(name, element->GetType(), element->GetInitializeData(), element->GetMaximumFileSize(),
                          element->GetMaximumNumberOfFiles());
}

std::shared_ptr<CTraceListener> CTraceListenerManager::CreateListener(CTextRef name, const std::wstring& type,
                                                                      CTextRef initializeData,
                                                                      std::int64_t maximumFileSize,
                                                                      std::uint32_t maximumNumberOfFiles) {
    if (type == L"FileLog") {
        return std::make_shared<CLogWriterTraceListener>(initializeData, name, maximumFileSize, maximumNumberOfFiles);
    }
    if (type == L"EventProvider") return std::make_shared<CEventProviderTraceListener>(initializeData, name);
    return std::make_shared<CConsoleTraceListener>(name);
}

}  // namespace KVCore::Diagnostics
