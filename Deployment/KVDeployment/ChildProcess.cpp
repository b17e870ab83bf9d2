/*
 * Starts a command through the command interpreter and waits for it under a time limit. The
 * constructor works out the interpreter's path, MakeEnvironmentString builds the block the command
 * will see, and RunCmdCommand takes that block, starts the process and hands its handle to
 * WaitForProcessExitCode. Outcomes travel two ways: the exit code or kTimedOut is returned, and
 * the caller's error handler hears of start failures, time-outs and exits alike. The time limit is
 * the one piece of state shared between runs, an atomic that tests may shorten.
 */
#include "Deployment/KVDeployment/ChildProcess.h"

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <vector>

#include "Lib/FileUtilities/FileUtilities.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/File.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Handle.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/Process/Synchronization.h"
#include "Platform/Windows/System/LastError.h"

namespace KVDeployment {

using KVCore::Diagnostics::TraceEventKind;
namespace TraceSources = KVCore::Diagnostics::TraceSources;

namespace {

constexpr const wchar_t* kSystem32 = L"\\system32";
constexpr const wchar_t* kSysNative = L"\\sysnative";
constexpr const wchar_t* kPostBootTasksFile = L"PostBootTasks.xml";

// Zero: ProcessTimeout.
std::atomic<std::int64_t> g_timeoutForTestingMs{0};

// Only a positive test value counts; zero or less falls back to ProcessTimeout. Its
// 432,000,000,000 ticks, at 10,000 a millisecond, are 43,200,000 ms or 12 hours, which fits the 32
// bits the wait takes.
std::uint32_t TimeoutMilliseconds() {
    const std::int64_t forTesting = g_timeoutForTestingMs.load();
    if (forTesting > 0) return static_cast<std::uint32_t>(forTesting);
    return static_cast<std::uint32_t>(CChildProcess::ProcessTimeout.GetTicks() / KVCore::CTimeSpan::TicksPerMillisecond);
}

std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

// The entry is cut at its first '=' and lowered, so "Path=C:\bin" and "PATH=D:\bin" both give
// "path". An entry without '=' is taken whole as its name.
std::wstring NameOf(const std::wstring& entry) { return Lower(entry.substr(0, entry.find(L'='))); }

}  // namespace

CChildProcess::CChildProcess() {
    const std::wstring comSpec = KVCore::CEnvironment::GetEnvironmentVariableW(L"COMSPEC");
    const std::wstring windir = KVCore::CEnvironment::GetEnvironmentVariableW(L"windir");
    m_interpreterPath = comSpec;
    // The search runs on lowered copies, but lowering goes character by character and keeps the
    // length, so `found` is also the right offset in comSpec as spelled.
    const std::size_t found = Lower(comSpec).find(Lower(windir) + kSystem32);
    if (found == std::wstring::npos) return;
    std::wstring candidate = comSpec;
    // With windir "C:\Windows" and COMSPEC "C:\Windows\system32\cmd.exe", found is 0 and the 9
    // characters at offset 10 are swapped, giving "C:\Windows\sysnative\cmd.exe".
    candidate.replace(found + windir.size(), std::wstring(kSystem32).size(), kSysNative);
    // Windows offers sysnative only to 32-bit processes on a 64-bit system, where system32 is
    // redirected. Elsewhere the file is not found and COMSPEC stands as it was.
    if (KVCore::IO::CFile::Exists(candidate)) m_interpreterPath = candidate;
}

std::wstring CChildProcess::MakeEnvironmentString(const std::wstring& fixesFolder, const std::wstring& patchFilePath,
                                                  const KVCore::CGuid& deploymentId) {
    std::vector<std::wstring> added{
        L"PATHTOFIXES=" + fixesFolder + L"\\",
        L"DEPLOYMENTID=" + deploymentId.ToString(L"D"),
        L"POSTBOOTXML=" + KVCore::IO::CPath::Combine(fixesFolder, kPostBootTasksFile),
    };
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"PATHTOFIXES=%s\\", fixesFolder);
    if (!patchFilePath.empty()) {
        std::wstring drive, directory, fileName, extension;
        FileUtilities::splitPathEx(patchFilePath, drive, directory, fileName, extension);
        added.push_back(L"LSFN=" + patchFilePath);
        // A relative folder named after the file name part alone: "C:\fixes\p.exe" gives
        // "EXTRACTDIR=p.dir\".
        added.push_back(L"EXTRACTDIR=" + fileName + L".dir\\");
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"EXTRACTDIR=%s.dir\\; LSFN=%s", fileName,
                 patchFilePath);
    }
    // Gathered only after the patch file's two entries have joined the list, so inherited copies
    // of those are dropped as well.
    std::vector<std::wstring> names;
    for (const std::wstring& entry : added) names.push_back(NameOf(entry));
    std::wstring block;
    // An inherited variable of the same name would stand beside ours, and a command could find
    // the stale one.
    for (const std::wstring& entry : KVCore::CEnvironment::GetEnvironmentStrings()) {
        if (std::find(names.begin(), names.end(), NameOf(entry)) != names.end()) continue;
        block += entry;
        block += L'\0';
    }
    for (const std::wstring& entry : added) {
        block += entry;
        block += L'\0';
    }
    // Each entry brings its own NUL. The extra one that ends the block is the terminator c_str()
    // supplies when RunCmdCommand passes the string on.
    return block;
}

std::uint32_t CChildProcess::RunCmdCommand(RunRequest request, const std::wstring& commandLine,
                                           const std::wstring& environment) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    // Checked before anything starts: a child started without anyone to wait for it would run on
    // unattended.
    if (!request.errorHandler) {
        KV_THROW(KVCore::CArgumentException, L"errorHandler", L"No error handler specified.");
    }
    const CChildProcess child;
    const std::wstring& interpreter = child.GetInterpreterPath();
    Platform::STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = Platform::STARTF_USESHOWWINDOW;
    startup.wShowWindow = request.hidden ? Platform::SW_HIDE : Platform::SW_SHOWNORMAL;
    // The block is wide text; without CREATE_UNICODE_ENVIRONMENT, CreateProcessW would read it as
    // ANSI.
    const Platform::DWORD flags = (request.hidden ? Platform::CREATE_NO_WINDOW : Platform::CREATE_NEW_CONSOLE) |
                                  Platform::CREATE_UNICODE_ENVIRONMENT;
    // CreateProcessW may write into its command line, so it gets a mutable copy with its own
    // terminator.
    std::vector<wchar_t> commandBuffer(commandLine.begin(), commandLine.end());
    commandBuffer.push_back(L'\0');
    Platform::PROCESS_INFORMATION information{};
    if (!Platform::CreateProcessW(interpreter.c_str(), commandBuffer.data(), nullptr, nullptr, 0, flags,
                                  const_cast<wchar_t*>(environment.c_str()),
                                  request.currentDirectory.empty() ? nullptr : request.currentDirectory.c_str(),
                                  &startup, &information)) {
        // Read before the formatting and the handler, whose own calls could overwrite the thread's
        // last error.
        const auto error = static_cast<KVWin32::DWORD>(Platform::GetLastError());
        const std::wstring message = KVCore::CString::Format(L"Error %lu trying to start %s %s.",
                                                             static_cast<unsigned long>(error), interpreter, commandLine);
        request.errorHandler(message, 2, 1, static_cast<std::int32_t>(error));
        KV_THROW(KVWin32::CWin32Exception, error, message, std::vector<std::wstring>{interpreter});
    }
    // Both handles are owned from here and closed on return as well as on a throw. Closing them
    // does not end the process.
    const KVWin32::CHandle process(information.hProcess);
    const KVWin32::CHandle thread(information.hThread);
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Started %s %s", interpreter, commandLine);
    return WaitForProcessExitCode(request.errorHandler, process.Get());
}

std::uint32_t CChildProcess::WaitForProcessExitCode(const ErrorHandler& errorHandler, Platform::HANDLE process) {
    if (!errorHandler) KV_THROW(KVCore::CArgumentException, L"errorHandler", L"No error handler specified.");
    const Platform::DWORD waited = Platform::WaitForSingleObject(process, TimeoutMilliseconds());
    if (waited == Platform::WAIT_OBJECT_0) {
        Platform::DWORD exitCode = 0;
        if (!Platform::GetExitCodeProcess(process, &exitCode)) {
            KV_THROW(KVWin32::CWin32Exception, static_cast<KVWin32::DWORD>(Platform::GetLastError()),
                     KVCore::CString::Format(L"Failed to get exit code from process handle %p.", process));
        }
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose, L"Process handle %p returned '%lu'.", process,
                 static_cast<unsigned long>(exitCode));
        // The handler gets the code as a signed number, the caller as an unsigned one: 0xC0000005
        // is reported as -1073741819 but returned as 3221225477.
        errorHandler(L"Process exit code", 4, 5, static_cast<std::int32_t>(exitCode));
        return exitCode;
    }
    if (waited == Platform::WAIT_TIMEOUT) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"Timed out waiting for process to exit");
        errorHandler(L"Process execution timeout", 2, 1, static_cast<std::int32_t>(kTimedOut));
        return kTimedOut;
    }
    // The wait itself failed. The handler is not called for this; only the exception reports it.
    KV_THROW(KVWin32::CWin32Exception, static_cast<KVWin32::DWORD>(Platform::GetLastError()),
             KVCore::CString::Format(L"Failed wait on process handle %p.", process));
}

void CChildProcess::SetTimeoutForTesting(std::chrono::milliseconds timeout) { g_timeoutForTestingMs = timeout.count(); }

}  // namespace KVDeployment
