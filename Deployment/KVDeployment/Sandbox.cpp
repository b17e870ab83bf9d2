/*
 * Creates the time-stamped, access-restricted folders that deployments work in, finds them again
 * and cleans them up. A folder's name carries its UTC creation time, which is later parsed back
 * out of the path, so the writing and reading formats must agree. Files to be deleted are queued
 * by path in a text list inside the sandbox. Cleanup works from the subfolders upwards, deletes
 * the listed files and then the folder's own, and keeps the list when a listed file could not be
 * deleted. Deletion failures are traced rather than thrown, so one stubborn file does not end the
 * cleanup.
 */
#include "Deployment/KVDeployment/Sandbox.h"

#include <filesystem>
#include <algorithm>
#include <cwctype>
#include <system_error>

#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/File.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "NativeFramework/KVCore/KVCore/IO/FindFile.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVCore/OrchestratorConstants.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace KVDeployment {

using KVCore::Diagnostics::TraceEventKind;
namespace TraceSources = KVCore::Diagnostics::TraceSources;

namespace {

constexpr const wchar_t* kCleanupListName = L"ToDelete.txt";
// Both the names that SandboxName builds and the search pattern in GetDeploymentSandboxes start
// with this, so changing it hides the sandboxes that already exist.
constexpr const wchar_t* kSandboxPrefix = L"InstallationSandbox";
constexpr wchar_t kTimeSeparator = L'#';

// Call it straight after the failing API call, since any call in between may overwrite the last
// error.
[[noreturn]] void ThrowLastError() {
    KV_THROW(KVWin32::CWin32Exception, static_cast<KVWin32::DWORD>(Platform::GetLastError()), nullptr);
}

void RequireArgument(const std::wstring& value, const wchar_t* name) {
    if (value.empty()) KV_THROW(KVCore::CArgumentException, name, L"Cannot be empty");
}

// The zero-padded fields must match the format that GetSandboxCreationTime parses. Dividing the
// ticks gives whole units since the start of the calendar, and the remainder drops the larger
// units: 49 hours % 24 leaves hour 1.
std::wstring SandboxName(const KVCore::CDateTime& now) {
    const std::int64_t ticks = now.GetTicks();
    return KVCore::CString::Format(
        L"%s%c%04hd-%02hd-%02hd-T-%02hd-%02hd-%02hd", kSandboxPrefix, kTimeSeparator,
        static_cast<short>(now.GetYear()), static_cast<short>(now.GetMonth()), static_cast<short>(now.GetDay()),
        static_cast<short>((ticks / KVCore::CTimeSpan::TicksPerHour) % 24),
        static_cast<short>((ticks / KVCore::CTimeSpan::TicksPerMinute) % 60),
        static_cast<short>((ticks / KVCore::CTimeSpan::TicksPerSecond) % 60));
}

bool EqualsIgnoringCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    }
    return true;
}

// Looks at the last extension of the file name alone, so a dot in a folder name does not count.
// "setup.LOG" is a log file; "setup.log.bak" is not.
bool IsLogFile(const std::wstring& path) {
    const std::wstring name = KVCore::IO::CPath::GetFileName(path);
    const std::size_t point = name.find_last_of(L'.');
    return point != std::wstring::npos && EqualsIgnoringCase(name.substr(point), L".log");
}

// A link (to a folder or file anywhere) is never entered: cleaning up through it would empty
// whatever it names.
bool IsLink(const std::wstring& path) {
    std::error_code ec;
    return std::filesystem::is_symlink(Platform::MapPath(path), ec);
}

// Text made up only of blanks gives an empty string, which the list reader skips. Removing "\r"
// lets it accept lines that end in "\r\n".
std::string Trim(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(" \t\n\r");
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t\n\r") - begin + 1);
}

}  // namespace

// Only links the attributes to the descriptor buffer; the descriptor has no content until
// MakeSecurityAttributes has filled it.
CSandbox::SecurityAttributes::SecurityAttributes() {
    m_attributes.nLength = 12;
    m_attributes.lpSecurityDescriptor = m_descriptor.get();
    m_attributes.bInheritHandle = 0;
}

// Builds a descriptor owned by the Administrators group whose access list grants full access to
// Administrators and LocalSystem and names nobody else. The descriptor stores pointers to the SID
// and ACL buffers instead of copies, so the returned object has to stay alive while its attributes
// are in use.
std::unique_ptr<CSandbox::SecurityAttributes> CSandbox::MakeSecurityAttributes() {
    auto attributes = std::make_unique<SecurityAttributes>();
    Platform::DWORD size = Platform::SECURITY_MAX_SID_SIZE;
    if (!Platform::CreateWellKnownSid(Platform::WinBuiltinAdministratorsSid, nullptr, attributes->m_owner.get(), &size) ||
        !Platform::CreateWellKnownSid(Platform::WinLocalSystemSid, nullptr, attributes->m_system.get(), &size) ||
        !Platform::InitializeAcl(attributes->m_acl.get(), 1024, Platform::ACL_REVISION)) {
        ThrowLastError();
    }
    // With both flags, files and subfolders created later in the folder inherit the same access.
    constexpr Platform::DWORD inherit = Platform::OBJECT_INHERIT_ACE | Platform::CONTAINER_INHERIT_ACE;
    for (const Platform::SID* sid : {attributes->m_owner.get(), attributes->m_system.get()}) {
        if (!Platform::AddAccessAllowedAceEx(attributes->m_acl.get(), Platform::ACL_REVISION, inherit,
                                             Platform::GENERIC_ALL, sid)) {
            ThrowLastError();
        }
    }
    if (!Platform::InitializeSecurityDescriptor(attributes->m_descriptor.get(), Platform::SECURITY_DESCRIPTOR_REVISION) ||
        !Platform::SetSecurityDescriptorOwner(attributes->m_descriptor.get(), attributes->m_owner.get(), 0) ||
        !Platform::SetSecurityDescriptorDacl(attributes->m_descriptor.get(), 1, attributes->m_acl.get(), 0)) {
        ThrowLastError();
    }
    return attributes;
}

// Names are only exact to the second, so two deployments starting within the same second would get
// the same folder. In that case it waits one second and builds a new name from the new time.
std::wstring CSandbox::CreateDeploymentSandbox(const std::wstring& sandboxLocation) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    RequireArgument(sandboxLocation, L"sandboxLocation");
    std::wstring path;
    for (int attempt = 0; attempt < 2; ++attempt) {
        path = KVCore::IO::CPath::Combine(sandboxLocation, SandboxName(KVCore::CDateTime::UtcNow()));
        // The second name is used without another wait, even if it exists too; Create then decides
        // what happens.
        if (!KVCore::IO::CDirectory::Exists(path) || attempt == 1) break;
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning,
                 L"Another deployment has already created sandbox '%s'. Waiting one second.", path);
        Platform::GetClock().SleepFor(std::chrono::milliseconds(1000));
    }
    // The temporary attributes live until the end of this statement, and so for the whole Create
    // call. Keeping only the pointer from Get() would leave it dangling.
    KVCore::IO::CDirectory::Create(path, MakeSecurityAttributes()->Get());
    return path;
}

std::wstring CSandbox::CreateBaseDirectorySubFolder(const std::wstring& baseDirectory, const std::wstring& subFolder) {
    RequireArgument(baseDirectory, L"baseDirectory");
    RequireArgument(subFolder, L"subFolder");
    const std::wstring path = KVCore::IO::CPath::Combine(baseDirectory, subFolder);
    KVCore::IO::CDirectory::Create(path, MakeSecurityAttributes()->Get());
    return path;
}

std::vector<std::wstring> CSandbox::GetDeploymentSandboxes(const std::wstring& sandboxLocation) {
    RequireArgument(sandboxLocation, L"sandboxLocation");
    std::vector<std::wstring> sandboxes;
    KVCore::IO::CFindFile finder(sandboxLocation, std::wstring(kSandboxPrefix) + L"*", true, false);
    for (const std::wstring& path : finder) sandboxes.push_back(KVCore::IO::CPath::GetFullPath(path));
    return sandboxes;
}

// Gives nullopt, not an exception, for a path without a separator or with text after it that the
// parser rejects with CArgumentException.
std::optional<KVCore::CDateTime> CSandbox::GetSandboxCreationTime(const std::wstring& sandboxDirectory) {
    RequireArgument(sandboxDirectory, L"sandboxDirectory");
    // Searching from the end means that a '#' in a parent folder's name does no harm.
    const std::size_t separator = sandboxDirectory.find_last_of(kTimeSeparator);
    if (separator == std::wstring::npos) return std::nullopt;
    try {
        return KVCore::CDateTime::ParseExact(sandboxDirectory.substr(separator + 1).c_str(), L"yyyy-MM-dd-T-HH-mm-ss");
    } catch (const KVCore::CArgumentException& e) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning, L"Cannot determine create date from directory '%s': %s.",
                 sandboxDirectory, KVCore::GetReason(e));
        return std::nullopt;
    }
}

// The error_code overload reports file system errors without throwing, so a failure is only traced
// and callers are not told. A directory that does not exist is no error to remove_all.
void CSandbox::SafeRemoveDirectory(const std::wstring& directory) {
    std::error_code ec;
    std::filesystem::remove_all(Platform::MapPath(directory), ec);
    if (ec) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"Failed to delete the directory '%s': %S", directory,
                 ec.message());
    } else {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Deleted directory '%s'.", directory);
    }
}

// Opens the list with share mode 0, so nobody else can have it open during the append; if somebody
// already has, the open fails.
void CSandbox::QueueFileForTempFileCleanup(const std::wstring& sandboxDirectory, const std::wstring& filePath) {
    RequireArgument(sandboxDirectory, L"sandboxDirectory");
    RequireArgument(filePath, L"filePath");
    KVCore::IO::CFileStream list(KVCore::IO::CPath::Combine(sandboxDirectory, kCleanupListName),
                                 Platform::GENERIC_ALL, 0, nullptr, Platform::OPEN_ALWAYS, Platform::FILE_ATTRIBUTE_NORMAL);
    // A length of zero means the list is new. It needs the byte order mark because
    // ReadTempFileCleanupList treats a file without one as empty.
    if (list.GetLength() == 0) {
        list.Write(KVCore::Utf8ByteOrderMark.data(), static_cast<std::uint32_t>(KVCore::Utf8ByteOrderMark.size()));
    }
    // The line break goes before the path, so the text after the mark starts with an empty line:
    // "\na\nb" is read back as an empty piece, "a" and "b", and the empty one is dropped.
    std::string entry = "\n";
    entry += KVCore::CString::ToMultiByte(filePath);
    // OPEN_ALWAYS leaves the position at the start of an existing file, so without this seek the
    // entry would overwrite the mark and older entries.
    list.Seek(0, KVCore::IO::SeekOrigin::End);
    list.Write(entry.data(), static_cast<std::uint32_t>(entry.size()));
}

std::vector<std::wstring> CSandbox::ReadTempFileCleanupList(const std::wstring& directory) {
    const std::wstring path = KVCore::IO::CPath::Combine(directory, kCleanupListName);
    std::vector<std::wstring> files;
    if (!KVCore::IO::CFile::Exists(path)) return files;
    KVCore::IO::CFileStream list(path, Platform::GENERIC_READ, Platform::FILE_SHARE_READ, nullptr,
                                 Platform::OPEN_EXISTING, Platform::FILE_ATTRIBUTE_NORMAL);
    const auto& byteOrderMark = KVCore::Utf8ByteOrderMark;
    std::uint8_t mark[3] = {};
    if (list.GreedyRead(mark, sizeof mark) != sizeof mark || !std::equal(byteOrderMark.begin(), byteOrderMark.end(), mark)) {
        return files;
    }
    // The length is at least 3 here because the whole mark was read. The resize below cuts the
    // text to the bytes that actually arrived.
    std::string text(static_cast<std::size_t>(list.GetLength() - 3), '\0');
    text.resize(list.GreedyRead(text.data(), static_cast<std::uint32_t>(text.size())));
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        const std::string piece = Trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (!piece.empty()) files.push_back(KVCore::CString::FromUtf8(piece));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return files;
}

void CSandbox::CleanupSandboxTempFiles(bool preserveLogFiles, const std::wstring& topLevelCleanupDirectory,
                                       bool removeDirectory) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    RequireArgument(topLevelCleanupDirectory, L"topLevelCleanupDirectory");
    for (const std::wstring& subFolder : KVCore::IO::CFindFile(topLevelCleanupDirectory, L"*.*", true, false)) {
        if (IsLink(subFolder)) {
            std::error_code ec;
            // Removes the link itself and leaves its target alone. An error is ignored and the
            // cleanup goes on.
            std::filesystem::remove(Platform::MapPath(subFolder), ec);
            continue;
        }
        // Passes false for preserveLogFiles, so logs are only kept in the top folder, never in
        // subfolders.
        CleanupSandboxTempFiles(false, subFolder, true);
    }
    CleanupContext context{preserveLogFiles, true};
    // The list has to be read before the folder's own files are deleted, because it is one of
    // them.
    for (const std::wstring& listed : ReadTempFileCleanupList(topLevelCleanupDirectory)) {
        DeleteSandboxFile(listed, true, context);
    }
    std::vector<std::wstring> files = KVCore::IO::CDirectory::GetFiles(topLevelCleanupDirectory, L"*.*");
    // Takes the list out of the files to delete, so that a later cleanup can read it and try
    // again.
    if (!context.allDeleted) {
        const std::wstring list = KVCore::IO::CPath::Combine(topLevelCleanupDirectory, kCleanupListName);
        std::erase_if(files, [&](const std::wstring& file) { return EqualsIgnoringCase(file, list); });
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
                 L"DoSandboxCleanup: Preserving '%s' for retry because not all listed files were successfully deleted.",
                 list);
    }
    for (const std::wstring& file : files) DeleteSandboxFile(file, false, context);
    // This removes the whole tree, so logs and a list kept above are only sure to remain when
    // removeDirectory is false.
    if (removeDirectory) SafeRemoveDirectory(topLevelCleanupDirectory);
}

// A log that is kept does not count as a failed deletion and so does not hold the list back.
void CSandbox::DeleteSandboxFile(const std::wstring& filePath, bool listed, CleanupContext& context) {
    if (context.preserveLogFiles && IsLogFile(filePath)) return;
    try {
        KVCore::IO::CFile::Delete(filePath, false);
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose, L"DoSandboxCleanup: file='%s', has been removed.", filePath);
    } catch (const KVWin32::CWin32Exception& e) {
        if (e.GetCode() == Platform::ERROR_ACCESS_DENIED) {
            // With no target name this flag asks Windows to delete the file at the next start;
            // nothing is removed now.
            if (Platform::MoveFileExW(filePath.c_str(), nullptr, Platform::MOVEFILE_DELAY_UNTIL_REBOOT)) {
                KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
                         L"DoSandboxCleanup: Cannot delete filename='%s', file in use. Scheduled delete at next bootup.",
                         filePath);
            } else {
                KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error,
                         L"DoSandboxCleanup: Unable to schedule delete of filename='%s' at next bootup. error=%lu.",
                         filePath, static_cast<unsigned long>(Platform::GetLastError()));
            }
        } else {
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error,
                     L"DoSandboxCleanup: Exception attempting to delete filename = '%s', msg = '%s'", filePath,
                     KVCore::GetReason(e));
        }
        // Also applies when the delete was merely scheduled, since the file is still there.
        // Failures on files that were not listed do not keep the list.
        if (listed) context.allDeleted = false;
    }
}

}  // namespace KVDeployment
