#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceListener.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cwctype>
#include <iterator>
#include <map>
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

namespace KVCore::Diagnostics {
namespace {

// Takes a lock that is held for one write at a time. A thread that finds it taken spins for a
// few microseconds before it sleeps: several threads tracing at once queue on it, and putting a
// thread to sleep and waking it again costs more than the writes it waits for.
void LockSpinningFirst(std::mutex& lock) {
    if (lock.try_lock()) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    do {
        for (int pause = 0; pause < 16; ++pause) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        if (lock.try_lock()) return;
    } while (std::chrono::steady_clock::now() < until);
    lock.lock();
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

CLogWriterTraceListener::~CLogWriterTraceListener() { m_file.reset(); }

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

void CLogWriterTraceListener::Disable() {
    m_file.reset();
    m_fileName.clear();
}

void CLogWriterTraceListener::WriteEvent(const CTraceEventInfo& event, std::wstring_view sourceName,
                                         TraceEventKind kind, std::int32_t id, std::wstring_view message) {
    const std::wstring line = m_formatter.Format(event, sourceName, kind, id, message);
    std::string bytes = CString::ToMultiByte(line);
    bytes.append("\r\n");

    LockSpinningFirst(m_lock);
    std::lock_guard guard(m_lock, std::adopt_lock);
    if (!EnsureOpen()) return;
    try {
        // One write per line, so that a failure never leaves half a line behind a good one.
        m_file->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        m_length += static_cast<std::int64_t>(bytes.size());
    } catch (const CException& e) {
        // The caller is tracing, not writing a file: the listener stops, says so once, and the
        // caller carries on.
        const std::string report = CString::ToMultiByte(CString::Format(
            L"Trace listener '%s' stopped writing to '%s': %s\n", GetName(), m_fileName, e.GetMessage()));
        std::fwrite(report.data(), 1, report.size(), stderr);
        std::fflush(stderr);
        Disable();
    }
}

bool CLogWriterTraceListener::EnsureOpen() {
    if (!m_file && (m_fileName.empty() || !Open())) return false;
    return EnforceRetentionPolicy();
}

bool CLogWriterTraceListener::Open() {
    try {
        m_file.reset();
        auto file = std::make_unique<IO::CFileStream>(m_fileName, Platform::GENERIC_WRITE, Platform::FILE_SHARE_READ,
                                                      nullptr, Platform::OPEN_ALWAYS, Platform::FILE_ATTRIBUTE_NORMAL);
        m_length = file->Seek(0, IO::SeekOrigin::End);
        if (m_length == 0) {
            file->Write(kByteOrderMark, 3);
            m_length = 3;
        }
        m_file = std::move(file);
        return true;
    } catch (const CException&) {
        Disable();
        return false;
    }
}

bool CLogWriterTraceListener::EnforceRetentionPolicy() {
    if (m_maximumNumberOfFiles == 1 || m_maximumFileSize == -1) return true;
    try {
        if (m_length < m_maximumFileSize) return true;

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
        m_file.reset();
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
