/*
 * Prints the command-line help, reports the executable's version and carries the trace log from
 * its first file to its lasting one. StartInitialTraceLog gives the log a path and a listener, and
 * hands that path back through its argument. MoveInitialTraceLogsToPermanantLogFile then detaches
 * the listener, has AppendTraceLogFile copy what was written so far, and attaches a listener for
 * the file where logging goes on. The functions share the listeners and level of the one Deploy
 * trace source, so the order of detaching, copying and attaching decides which file an event
 * reaches.
 */
#include "Deployment/KVDeploy/EntryPoint.h"

#include <cstdio>
#include <cwchar>
#include <vector>

#include "Deployment/KVDeploy/DeployContext.h"
#include "Deployment/KVDeployment/Sandbox.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceListener.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/IO/File.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVCore/Version.h"
#include "NativeFramework/KVCore/KVWin32/PEModule.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Files/FileApi.h"

namespace KVDeploy {

namespace {

using KVCore::Diagnostics::CTraceListenerManager;
using KVCore::Diagnostics::SourceLevels;
using KVCore::Diagnostics::TraceEventKind;
using KVCore::Diagnostics::TraceSources::Deploy;
using KVCore::IO::CFileStream;
using KVCore::IO::CPath;

// One entry is one output line, without its line break; an empty entry gives a blank line.
// PrintUsage adds the breaks, so an entry should not carry one of its own.
constexpr const wchar_t* kUsageLines[] = {
    L"KVDeploy.exe - Patch installation orchestrator",
    L"",
    L"Usage: KVDeploy.exe package=deployment_package [options]",
    L"Where:",
    L"    deployment_package is the package zip file created by the packaging",
    L"                       component for one or more patches",
    L"",
    L"Options:",
    L"    removeStaging=[yes|no] - If 'yes' KVDeploy will move files from the directory",
    L"                             it was launched from to a sandbox, then it will",
    L"                             delete the launch directory and its contents.",
    L"                             If 'no' KVDeploy will only copy files to a sandbox",
    L"                             directory.",
    L"                             The default value is no.",
    L"",
    L"The following options control the locations of directories used for deployment.",
    L"",
    L"    baseDir=base_directory - This creates the following directory hierachy:",
    L"                              base_directory",
    L"                                 |-Logs  - where log files will be placed",
    L"                                 |-Patches - where patch files are located",
    L"                                 |-Installation - the sandbox root directory",
    L"                                      |-<sandbox folder> - deployment run files",
    L"",
    L"Each directory can be specified individually with the following options:",
    L"",
    L"    sandboxesDir=sandbox_root - The sandbox root directory",
    L"                               This is required if directories are set explicitly",
    L"",
    L"    logsDir=log_directory - The location to write log files",
    L"                            The default is sandbox_root",
    L"",
    L"    patchStore=patch_store_directory - The location of patch files",
    L"                                       The default is sandbox_root",
    L"",
    L"    If baseDir is used individual directory specifications will be ignored.",
    L"",
    L"If no directory options are set the default will be baseDir=%WINDIR%\\Nimbrotte",
    L"",
    L"This program must be run with administrative rights.",
};

constexpr const wchar_t* kLogFileName = L"KVDeploy.log";

// Adds a listener and leaves existing ones in place, so a caller that wants to switch files has to
// clear the listeners first.
void AttachLogListener(const std::wstring& logFilePath) {
    Deploy().AddListener(CTraceListenerManager::GetTraceListener(logFilePath));
}

void OpenEveryLevel() { Deploy().GetSwitch()->SetLevel(SourceLevels::All); }

}  // namespace

void PrintUsage() {
    for (const wchar_t* line : kUsageLines) {
        // The program's standard output is byte-oriented: the text goes out as UTF-8.
        const std::string bytes = KVCore::CString::ToMultiByte(line);
        // Writing by byte count sends the text as it stands. The usage text contains "%WINDIR%",
        // which a printf-style call would take for a format conversion.
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        std::fputs("\n", stdout);
        std::fflush(stdout);
    }
}

// The path is both input and output: a path given by the caller is used unchanged, and an empty
// one is replaced so that the caller knows where the log went.
void StartInitialTraceLog(std::wstring& path) {
    if (path.empty()) {
        // The folder comes from the executable's own path, not from the current directory:
        // C:\Deploy\KVDeploy.exe gives C:\Deploy\KVDeploy.log.
        const std::wstring folder = CPath::GetDirectoryName(KVWin32::CPEModule::GetModuleFileNameW());
        path = CPath::GetFullPath(CPath::Combine(folder, kLogFileName));
    }
    AttachLogListener(path);
    OpenEveryLevel();
}

std::wstring GetExecutableVersionText() {
    KVCore::CVersion version;
    if (!KVWin32::CPEModule().GetVersion(version)) return L"unknown";
    return version.ToString();
}

// An empty result means success, also for an empty source. Only Win32 failures become text; other
// exceptions pass through to the caller.
std::optional<std::wstring> AppendTraceLogFile(const std::wstring& source, const std::wstring& target) {
    try {
        // The attributes object is kept in a local because Create receives a pointer obtained from
        // it. Folders are made before either file is opened, so they can remain even when the
        // source turns out to be missing.
        const auto security = KVDeployment::CSandbox::MakeSecurityAttributes();
        KVCore::IO::CDirectory::Create(CPath::GetDirectoryName(target), security->Get());
        // Sharing for reading only means the open fails while another handle has the source open
        // for writing.
        CFileStream input(source, Platform::GENERIC_READ, Platform::FILE_SHARE_READ, nullptr, Platform::OPEN_EXISTING,
                          Platform::FILE_ATTRIBUTE_NORMAL);
        // OPEN_ALWAYS keeps the content of an existing target and creates a missing one, so the
        // target exists afterwards even if the source is empty. A target that another handle holds
        // open for writing makes this fail, which the caller receives as error text.
        CFileStream output(target, Platform::GENERIC_WRITE, Platform::FILE_SHARE_READ, nullptr, Platform::OPEN_ALWAYS,
                           Platform::FILE_ATTRIBUTE_NORMAL);
        const std::int64_t length = input.GetLength();
        if (length > 0) {
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
            // The count actually read, not the length asked for earlier, decides how much is
            // written below.
            const std::uint32_t read = input.GreedyRead(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
            // Two processes moving their initial logs into one permanent log append in turn.
            output.Lock(0, 1);
            // The stream opens at position 0, so without this seek the old log would be
            // overwritten from its start. Seeking under the lock finds the end as it is at the
            // moment of writing.
            output.Seek(0, KVCore::IO::SeekOrigin::End);
            output.Write(bytes.data(), read);
            output.Unlock(0, 1);
        }
        return std::nullopt;
    } catch (const KVWin32::CWin32Exception& e) {
        return KVCore::GetReason(e);
    }
}

// Tries the permanent log first and falls back to the sandbox log if the copy reports an error. In
// either case the copy comes before the new listener, so the earlier events precede the later ones
// in the file.
void MoveInitialTraceLogsToPermanantLogFile(const std::wstring& initialLogFilePath,
                                            const std::wstring& permanentLogFilePath,
                                            const std::wstring& sandboxLogFilePath, CDeployContext& context) {
    KV_TRACE(Deploy(), TraceEventKind::Verbose,
             L"initialLogFilePath='%s' permanentLogFilePath='%s' sandboxLogFilePath='%s'", initialLogFilePath,
             permanentLogFilePath, sandboxLogFilePath);
    // With equal paths there is nothing to move, and going on would append the log to itself. The
    // listener already attached stays. The comparison is exact, so two spellings of one file count
    // as different.
    if (initialLogFilePath == permanentLogFilePath) {
        KV_TRACE(Deploy(), TraceEventKind::Information,
                 L"'%s' == '%s': Not moving initial trace logs to the permanent logfile.", initialLogFilePath,
                 permanentLogFilePath);
        return;
    }
    KV_TRACE(Deploy(), TraceEventKind::Information,
             L"Preparing to Move initial trace logs to the permanent logfile at '%s'.", permanentLogFilePath);
    // Detaching first keeps events from being sent to the initial log while it is copied. Anything
    // traced between here and the next AttachLogListener has no listener on this source, which is
    // why the outcome is traced only after attaching.
    Deploy().ClearListeners();

    const std::optional<std::wstring> error = AppendTraceLogFile(initialLogFilePath, permanentLogFilePath);
    if (!error) {
        AttachLogListener(permanentLogFilePath);
        KV_TRACE(Deploy(), TraceEventKind::Information, L"Trace logging transferred from '%s'.", initialLogFilePath);
    } else {
        // The fallback needs a second file: if the sandbox log were the initial log, the copy
        // below would read and append to the same file.
        if (sandboxLogFilePath == initialLogFilePath)
            KV_THROW(KVCore::CInvalidOperationException,
                     L"Permanent log file in use by another instance. Initial file path must be distinct from sandbox "
                     L"path");
        AppendTraceLogFile(initialLogFilePath, sandboxLogFilePath);
        // The context has to follow the fallback, because the closing trace, like other users of
        // the context, takes the log path from it.
        context.SetLogFilePath(sandboxLogFilePath);
        AttachLogListener(sandboxLogFilePath);
        KV_TRACE(Deploy(), TraceEventKind::Error,
                 L"Failed to move initial trace log to permanent log: error='%s'. As a fallback, logging continues in "
                 L"file='%s'.",
                 *error, sandboxLogFilePath);
    }
    // Both branches arrive here with a new listener attached. The level is opened before the last
    // event because that event is Verbose and a stricter level would drop it.
    OpenEveryLevel();
    KV_TRACE(Deploy(), TraceEventKind::Verbose, L"Moved initial trace logs to the logfile at '%s'.",
             context.GetLogFilePath());
}

}  // namespace KVDeploy
