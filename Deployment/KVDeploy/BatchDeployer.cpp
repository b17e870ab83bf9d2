/*
 * Runs a deployment batch file from a sandbox folder and turns the status frames sent back through
 * a mailslot into one result code. The call operator brings in staged files, lets PrepareBatchFile
 * rewrite the script and extract its deployment ID, opens a CDeployStatusReader on the slot named
 * after that ID, runs the script, then waits for the final frame. The reader must exist before the
 * script starts, or early frames would find no listener. Frames arrive on pool threads and share
 * the code and the final flag with the waiting thread under one mutex. The interpreter's own exit
 * code is traced but does not affect the result.
 */
#include "Deployment/KVDeploy/BatchDeployer.h"

#include <chrono>
#include <string_view>

#include "Deployment/KVDeploy/PackageDeployer.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Handle.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "NativeFramework/KVCore/KVWin32/WinTypes.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Ipc/Mailslot.h"
#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/Process/Synchronization.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"

namespace KVDeploy {

using KVCore::CString;
using KVCore::Diagnostics::TraceEventKind;
namespace TraceSources = KVCore::Diagnostics::TraceSources;

namespace {

constexpr std::string_view kDeploymentIdLine = "Set DEPLOYMENTID=";
constexpr std::string_view kPathToFixesLine = "Set PATHTOFIXES=";
constexpr std::string_view kPathToFixesHere = "Set PATHTOFIXES=.\\\r\n";
// The value takes bytes 36 to 39, so kMinimumStatusFrameSize must be at least 40 for the read to
// stay inside the message.
constexpr std::size_t kStatusValueOffset = 36;

// Does no bounds check: the caller makes sure that offset + 3 lies inside `bytes`. The bytes 63 00
// 00 00 (hex) give 99. Widening before the shift keeps a high top byte out of the sign bit of an
// int.
std::uint32_t LittleEndian32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// The rest of the first "Set DEPLOYMENTID=" line that has at least one character after it.
std::optional<std::string> FindDeploymentId(const std::string& text) {
    // A line with nothing after the equals sign is passed over: "Set DEPLOYMENTID=" CR LF "Set
    // DEPLOYMENTID=A1" yields "A1". The search is case-sensitive, and a last line without a line
    // end runs to the end of the text.
    for (std::size_t at = text.find(kDeploymentIdLine); at != std::string::npos;
         at = text.find(kDeploymentIdLine, at + 1)) {
        const std::size_t start = at + kDeploymentIdLine.size();
        const std::size_t end = text.find_first_of("\r\n", start);
        const std::size_t length = (end == std::string::npos ? text.size() : end) - start;
        if (length > 0) return text.substr(start, length);
    }
    return std::nullopt;
}

// Only the exact form (a point, a backslash, CR LF) is rewritten: the interpreter reads the
// variable as written, so any other spelling is the author's own path.
std::string PointPathToFixesAt(const std::string& text, const std::string& sandbox) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at = text.find(kPathToFixesHere); at != std::string::npos;
         at = text.find(kPathToFixesHere, from)) {
        // Copies the untouched text between two matches, then the new line. With the sandbox
        // C:\Box, "Set PATHTOFIXES=.\" becomes "Set PATHTOFIXES=C:\Box\", with CR LF kept. The
        // search stays in the original text, so inserted paths are never scanned.
        out.append(text, from, at - from);
        out.append(kPathToFixesLine).append(sandbox).append("\\\r\n");
        from = at + kPathToFixesHere.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

// A patch frame never ends the run, while a machine frame does whatever its value. MessageReceived
// skips CalculateStatusCode once 3010 is recorded; from then on the throw below is what refuses an
// unknown frame type.
bool IsFinalStatus(std::uint32_t frameType, std::uint32_t statusValue) {
    if (frameType == kPatchStatusFrame || frameType == kPatchStatusFrame2) return false;
    if (frameType == kMachineStatusFrame) return true;
    KV_THROW(KVCore::CArgumentOutOfRangeException, L"statusFrame", std::to_wstring(statusValue),
             L"Unrecognized message type");
}

}  // namespace

std::wstring BatchMailSlotName(const std::optional<std::wstring>& deploymentId) {
    // The ID "A1" gives "KVPatchStatusIPC_A1"; a script without an ID gives
    // "KVPatchStatusIPC_global".
    return CString::Format(L"KVPatchStatusIPC_%s", deploymentId ? *deploymentId : std::wstring(L"global"));
}

// Maps a frame to 0 for success, 3010 for success with a reboot needed (the usual Windows
// installer code), or kBatchInstallFailure. An unlisted patch status counts as a failure, whereas
// an unlisted machine status or an unknown frame type throws.
std::int32_t CalculateStatusCode(std::uint32_t frameType, std::uint32_t statusValue) {
    if (frameType == kPatchStatusFrame || frameType == kPatchStatusFrame2) {
        switch (statusValue) {
            case 4:  // Executing
            case 5:  // Executed
                return 0;
            case 6:  // PendingReboot
                return 3010;
            default:
                return kBatchInstallFailure;
        }
    }
    if (frameType == kMachineStatusFrame) {
        switch (statusValue) {
            case 34:  // VorlentaPending
            case 99:  // Finished
                return 0;
            case 35:  // ExternalRebootRequested
                return 3010;
            default:
                KV_THROW(KVCore::CArgumentOutOfRangeException, L"statusFrame", std::to_wstring(statusValue),
                         L"Unrecognized machine status");
        }
    }
    KV_THROW(KVCore::CArgumentOutOfRangeException, L"statusFrame", std::to_wstring(statusValue),
             L"Unrecognized message type");
}

std::optional<std::wstring> PrepareBatchFile(const std::wstring& batchFileName, const std::wstring& sandboxFolder) {
    // The file must already exist, and while it is open here others may read it but not write to
    // it.
    KVCore::IO::CFileStream file(KVCore::IO::CPath::Combine(sandboxFolder, batchFileName),
                                 Platform::GENERIC_READ | Platform::GENERIC_WRITE, Platform::FILE_SHARE_READ, nullptr,
                                 Platform::OPEN_EXISTING, 0);
    std::string text(static_cast<std::size_t>(file.GetLength()), '\0');
    // Cuts the buffer to the bytes actually read, so that no padding zeros are written back into
    // the script.
    text.resize(file.GreedyRead(text.data(), static_cast<std::uint32_t>(text.size())));

    std::optional<std::wstring> deploymentId;
    if (const auto id = FindDeploymentId(text)) {
        deploymentId = CString::ToWideChar(id->data(), static_cast<int>(id->size()), KVWin32::CP_UTF8);
    }
    // The script is handled as bytes, so the folder is converted to a narrow string and the rest
    // of the text passes through unchanged.
    const std::string rewritten = PointPathToFixesAt(text, CString::ToMultiByte(sandboxFolder));
    file.Seek(0, KVCore::IO::SeekOrigin::Begin);
    // Emptied before the write, so no old bytes can remain behind the new text, whatever its
    // length. The file is written back even when no line matched.
    file.SetLength(0);
    file.Write(rewritten.data(), static_cast<std::uint32_t>(rewritten.size()));
    file.Close();
    return deploymentId;
}

void RunCommand(const std::wstring& batchFileName, const std::wstring& sandboxFolder) {
    if (batchFileName.empty()) KV_THROW(KVCore::CInvalidOperationException, L"Missing batch file");
    // "/D": no AutoRun commands of the interpreter's own configuration run before the file.
    const std::wstring commandLine = L"cmd.exe /D /C \"" + batchFileName + L"\"";
    // CreateProcessW gets no directory below, so the interpreter inherits this one and finds the
    // batch file by its bare name. The setting holds for the whole process, not just for this
    // call.
    KVCore::CEnvironment::SetCurrentDirectoryW(sandboxFolder);
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Running script.");

    Platform::STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // CreateProcessW may write into its command line, so it gets a mutable, null-terminated copy
    // instead of the constant string.
    std::vector<wchar_t> commandBuffer(commandLine.begin(), commandLine.end());
    commandBuffer.push_back(L'\0');
    Platform::PROCESS_INFORMATION information{};
    if (!Platform::CreateProcessW(nullptr, commandBuffer.data(), nullptr, nullptr, 0, Platform::CREATE_NO_WINDOW,
                                  nullptr, nullptr, &startup, &information)) {
        KV_THROW(KVWin32::CWin32Exception, static_cast<KVWin32::DWORD>(Platform::GetLastError()),
                 CString::Format(L"Unable to start '%s'.", commandLine));
    }
    // Both handles are owned from here on, so they are closed on the throwing path below as well.
    const KVWin32::CHandle process(information.hProcess);
    const KVWin32::CHandle thread(information.hThread);
    Platform::DWORD exitCode = 0;
    // Waits without a time limit, so a script that never ends holds the caller here. The exit code
    // is read after the wait because a running process has no final one yet.
    if (Platform::WaitForSingleObject(process.Get(), Platform::INFINITE) != Platform::WAIT_OBJECT_0 ||
        !Platform::GetExitCodeProcess(process.Get(), &exitCode)) {
        KV_THROW(KVWin32::CWin32Exception, static_cast<KVWin32::DWORD>(Platform::GetLastError()),
                 L"Unable to read the script interpreter's exit code.");
    }
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Script interpreter returned '%lu'.",
             static_cast<unsigned long>(exitCode));
}

// The listener receives `this` and may deliver a frame as soon as it exists, so the members that
// MessageReceived uses have to be initialised before m_listener.
CDeployStatusReader::CDeployStatusReader(const std::wstring& mailSlotName)
    : m_listener(std::make_unique<KVCore::IO::MailSlot::CMailSlotListener>(mailSlotName.c_str(), this, nullptr)) {
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Listening on '%s'.", mailSlotName);
}

CDeployStatusReader::~CDeployStatusReader() {
    // No callback may run into a half-destroyed reader.
    m_listener.reset();
}

void CDeployStatusReader::MessageReceived(const std::vector<std::uint8_t>& message) {
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Received '%Iu' bytes.", message.size());
    // Must come before the reads below, as LittleEndian32 does not check the length itself.
    if (message.size() < kMinimumStatusFrameSize) {
        KV_THROW(KVCore::CArgumentException, L"message", L"Message too short");
    }
    const std::uint32_t frameType = LittleEndian32(message, 0);
    const std::uint32_t statusValue = LittleEndian32(message, kStatusValueOffset);
    // Once 3010 is recorded it stays: patch status 6 followed by machine status 99 leaves 3010,
    // although 99 alone gives 0. If the mapping throws, neither the code nor the final flag
    // changes.
    std::lock_guard lock(m_mutex);
    // Frames come from several pool threads; the code and the final flag change together.
    if (m_exitCode != 3010) m_exitCode = CalculateStatusCode(frameType, statusValue);
    if (IsFinalStatus(frameType, statusValue)) {
        m_final = true;
        m_finalHandled.notify_all();
    }
}

std::int32_t CDeployStatusReader::WaitForFinalCode(std::uint32_t timeoutMilliseconds) {
    {
        std::unique_lock lock(m_mutex);
        // The predicate makes a final frame that came before this call count: m_final is already
        // set and the wait returns at once. The timeout runs on the process clock.
        if (!Platform::GetClock().WaitFor(m_finalHandled, lock, std::chrono::milliseconds(timeoutMilliseconds),
                                          [this] { return m_final; })) {
            KV_THROW(KVCore::CInvalidOperationException, L"Timed out waiting for final status");
        }
    }
    // The lock is released by now, so a callback still waiting for m_mutex can finish while the
    // listener shuts down. With the listener gone, no callback can change m_exitCode, and it is
    // read without the lock. The reader receives nothing after this call.
    m_listener.reset();
    return m_exitCode;
}

std::int32_t CKVBatchDeployer::operator()(const std::wstring& batchFileName, const std::wstring& sandboxFolder,
                                          const std::wstring& stagingDirectory, bool removeStaging) const {
    // Starts as failure, so a path that ends before a final code is read returns
    // kBatchInstallFailure.
    std::int32_t result = kBatchInstallFailure;
    // The status frames come through a mailslot below the machine root: a root too long for its
    // socket path ends the run here, in words, rather than at the mailslot with a bare error code.
    if (const std::string root = Platform::Root().string(); root.size() > Platform::kLongestMailslotRoot) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error,
                 L"The machine root '%s' is %s bytes long: a batch run needs one of at most %s bytes, as the socket "
                 L"path of its status mailslot below the root must stay under 108 bytes. Set PLATFORM_ROOT to a "
                 L"shorter folder.",
                 Platform::FromUtf8(root), std::to_wstring(root.size()), std::to_wstring(Platform::kLongestMailslotRoot));
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Returning '%d' to caller.", result);
        return result;
    }
    try {
        // Comes first, since the batch file opened in the next step may itself be one of the
        // staged files.
        if (!stagingDirectory.empty()) BringStagedFilesIntoSandbox(stagingDirectory, sandboxFolder, removeStaging);
        const std::optional<std::wstring> deploymentId = PrepareBatchFile(batchFileName, sandboxFolder);
        // Opened between the two steps on purpose: the name needs the ID from the script, and the
        // slot must be listening before RunCommand starts it.
        CDeployStatusReader reader(BatchMailSlotName(deploymentId));
        RunCommand(batchFileName, sandboxFolder);
        // RunCommand returns after the interpreter has ended, so the grace period covers just the
        // time from then until the final frame.
        result = reader.WaitForFinalCode(kFinalFrameGraceMilliseconds);
    } catch (const KVCore::CException& e) {
        // Failures of the steps above that are a CException end here as traces and the failure
        // code; other exception types pass on to the caller.
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"%s", KVCore::GetReason(e));
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose, L"Failure details: %s", e.ToString());
    }
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Returning '%d' to caller.", result);
    return result;
}

}  // namespace KVDeploy
