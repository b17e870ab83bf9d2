/*
 * Turns the command line of one process into the paths, state and launch reason its run works
 * with. The constructor stores recognised arguments by id; ProcessCmdLineArguments then checks
 * their combination, resolves the package or batch path, installs the matching initial state and
 * lets that state continue. SetRootPathsFromCmdLine and ParseRelaunchedKVDeployCmdLine write
 * folders and relaunch data back into the same context. Rejected input is traced as an error and
 * returned as a code, with 0 for success. GetCurrentState is usable once the initial state has
 * been set.
 */
#include "Deployment/KVDeploy/DeployContext.h"

#include <wchar.h>

#include <iterator>

#include "Deployment/KVDeploy/DeployExeStates.h"
#include "Deployment/KVDeployment/Sandbox.h"
#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "NativeFramework/KVCore/KVCore/IO/File.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"

namespace KVDeploy {

namespace {

using KVCore::Diagnostics::TraceEventKind;
using KVCore::Diagnostics::TraceSources::Deploy;
using KVCore::IO::CDirectory;
using KVCore::IO::CPath;

// Rows marked for expansion have %NAME% references replaced before the value is stored; the values
// of the others are stored as typed.
struct ArgumentPrefix {
    const wchar_t* prefix;
    ArgumentId id;
    bool expandEnvironment;
};

// Searched in this order; the first prefix that matches wins.
constexpr ArgumentPrefix kArgumentPrefixes[] = {
    {L"package=", ArgumentId::Package, true},
    {L"removeStaging=", ArgumentId::RemoveStaging, false},
    {L"baseDir=", ArgumentId::BaseDir, true},
    {L"sandboxesDir=", ArgumentId::SandboxesDir, true},
    {L"logsDir=", ArgumentId::LogsDir, true},
    {L"patchStore=", ArgumentId::PatchStore, true},
    {L"relaunchReason=", ArgumentId::RelaunchReason, false},
    {L"relaunchSandbox=", ArgumentId::RelaunchSandbox, false},
    {L"batchFile=", ArgumentId::BatchFile, true},
};

constexpr const wchar_t* kLogFileName = L"KVDeploy.log";

// Case is ignored, so "PACKAGE=" and "package=" select the same argument.
bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix) {
    const std::size_t length = ::wcslen(prefix);
    return text.size() >= length && ::wcsncasecmp(text.c_str(), prefix, length) == 0;
}

// Each format takes two strings in a fixed order: the whole relaunch reason text, then the reason
// from the exception. A new row must keep both places, as the fallback message does.
struct RelaunchCountMessages {
    std::int32_t reason;
    const wchar_t* formatMessage;
};

constexpr RelaunchCountMessages kRelaunchCountMessages[] = {
    {PreDeploymentReboot, L"Invalid preDeploymentReboot format '%s'; exception '%s'. Expecting an unsigned int 1"},
    {NextBootDownloadRetry, L"Invalid nextDownloadRetry format '%s'; exception '%s'. Expecting an unsigned int"},
    {ProgressiveDownloadRetry,
     L"Invalid progressiveDownloadRetry format '%s'; exception '%s'. Expecting an unsigned int"},
    {OnlineStatusRetry, L"Invalid onlineStatusRetry format '%s'; exception '%s'. Expecting an unsigned int"},
    {AfterPostDeploymentReboot,
     L"Invalid afterPostDeploymentReboot format '%s'; exception '%s'. Expecting an unsigned int"},
    {FinalStatusRetry, L"Invalid finalStatusRetry format '%s'; exception '%s'. Expecting an unsigned int"},
};

const wchar_t* RelaunchCountFormatMessage(std::int32_t reason) {
    for (const RelaunchCountMessages& entry : kRelaunchCountMessages)
        if (entry.reason == reason) return entry.formatMessage;
    return L"Invalid relaunch count '%s'; exception '%s'.";
}

// Lets a failed check trace its message and return its code in one statement.
std::int32_t Reject(std::int32_t code, const std::wstring& message) {
    KV_TRACE(Deploy(), TraceEventKind::Error, L"%s", message);
    return code;
}

}  // namespace

// Backslashes are counted first and written once the next character shows whether they need
// doubling. For x\"y the single backslash before the quote becomes three, giving "x\\\"y". An
// empty argument becomes "", so it still counts as an argument.
std::wstring QuoteCommandLineArgument(const std::wstring& argument) {
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them.
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, L'\\');
    quoted += L'"';
    return quoted;
}

CDeployContext::CDeployContext(std::int32_t argc, const wchar_t* const* argv) : m_argc(argc), m_stateManager(*this) {
    // A null entry becomes an empty string, so positions in m_argv still match those in argv.
    for (std::int32_t i = 0; i < argc; ++i) m_argv.emplace_back(argv[i] ? argv[i] : L"");
    ParseCommandLineArguments();
}

void CDeployContext::ParseCommandLineArguments() {
    // Entry 0 is the program name and is skipped. An argument that matches no prefix is ignored
    // here but stays in m_argv, and so still reaches the relaunch text.
    for (std::size_t i = 1; i < m_argv.size(); ++i) {
        const std::wstring& argument = m_argv[i];
        for (const ArgumentPrefix& row : kArgumentPrefixes) {
            if (!StartsWithNoCase(argument, row.prefix)) continue;
            std::wstring value = argument.substr(::wcslen(row.prefix));
            // An empty value is not stored, so "logsDir=" counts as absent and does not clear a
            // value given earlier.
            if (!value.empty()) {
                if (row.expandEnvironment) value = KVCore::CEnvironment::ExpandEnvironmentVariables(value.c_str());
                m_arguments[row.id] = std::move(value);
            }
            break;
        }
    }
}

std::optional<std::wstring> CDeployContext::GetArgument(ArgumentId id) const {
    const auto found = m_arguments.find(id);
    // A stored value can still be empty when environment expansion left nothing of it.
    if (found == m_arguments.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

std::int32_t CDeployContext::VerifyUserPrivileges() {
    if (KVCore::CEnvironment::IsUserAdministrator()) return 0;
    return Reject(kErrorNotAdministrator, L"Insufficient system privileges. User is not an administrator.");
}

// The checks run in order and the first failure decides the message and code. No member is changed
// until they have passed, so a rejected command line leaves the context as the constructor built
// it.
std::int32_t CDeployContext::ProcessCmdLineArguments() {
    if (m_argc < 2)
        return Reject(kErrorInvalidParameter,
                      KVCore::CString::Format(L"Invalid number of command line parameters '%d'. Expecting  at least 2",
                                              m_argc));
    const std::optional<std::wstring> package = GetArgument(ArgumentId::Package);
    const std::optional<std::wstring> batchFile = GetArgument(ArgumentId::BatchFile);
    if (!package && !batchFile)
        return Reject(kErrorInvalidParameter,
                      L"Invalid command line parameters. 'package' or 'batchFile' were expected but not found.");
    if (package && batchFile)
        return Reject(kErrorInvalidParameter,
                      L"Invalid command line parameters. 'package' and 'batchFile' mode cannot be used at the same time.");
    const std::wstring& path = package ? *package : *batchFile;
    // A folder is accepted as well as a file, in both modes.
    if (!KVCore::IO::CFile::Exists(path) && !CDirectory::Exists(path))
        return Reject(kErrorInvalidParameter, KVCore::CString::Format(L"Package file path '%s' does not exist.", path));
    const bool logsOrPatchStore = GetArgument(ArgumentId::LogsDir) || GetArgument(ArgumentId::PatchStore);
    if (batchFile && logsOrPatchStore)
        return Reject(kErrorInvalidParameter, L"Cannot specify logsDir or patchStore in batchFile mode.");
    // Together with the next check this ties logsDir and patchStore to sandboxesDir: baseDir
    // excludes all three, and without either root they are refused. A command line with no
    // directory argument at all passes here.
    if (GetArgument(ArgumentId::BaseDir) && (GetArgument(ArgumentId::SandboxesDir) || logsOrPatchStore))
        return Reject(kErrorInvalidParameter, L"Cannot specify baseDir and any other directory control argument.");
    if (!GetArgument(ArgumentId::BaseDir) && !GetArgument(ArgumentId::SandboxesDir) && logsOrPatchStore)
        return Reject(kErrorInvalidParameter, L"Cannot specify logsDir or patchStore requires sandboxDir to be set.");

    // The full path resolves "." and ".." as well.
    const std::wstring fullPath = CPath::GetFullPath(path);
    m_packageFileName = CPath::GetFileName(fullPath);
    m_packageFolder = CPath::GetDirectoryName(fullPath);

    // Just "yes", in any case, turns this on; other values leave it false.
    if (const std::optional<std::wstring> removeStaging = GetArgument(ArgumentId::RemoveStaging))
        m_removeStaging = ::wcscasecmp(removeStaging->c_str(), L"yes") == 0;

    // The state must be installed before GetCurrentState is called at the end of this method.
    if (package)
        m_stateManager.SetInitialState(new CExtendedCmdLineHandlingPackageDeploy());
    else
        m_stateManager.SetInitialState(new CExtendedCmdLineHandlingBatchDeploy());

    // Uses the package folder and file name, so it has to come after they are resolved above.
    m_relaunchArguments = BuildRelaunchArguments();
    KV_TRACE(Deploy(), TraceEventKind::Verbose, L"KVDeploy.exe command line args: '%s'", m_relaunchArguments);
    return GetCurrentState().ProcessExtendedCmdLineArguments();
}

// Rebuilds the arguments for starting the program again. The package or batch path is written in
// full, so it does not depend on the new process's current directory: package=p.exe given in C:\d
// becomes package="C:\d\p.exe". The other arguments are taken from m_argv as typed, quoted whole
// with their prefix, and keep unexpanded %NAME% references.
std::wstring CDeployContext::BuildRelaunchArguments() const {
    const std::wstring resolvedPath = CPath::Combine(m_packageFolder, m_packageFileName);
    std::wstring text;
    for (std::size_t i = 1; i < m_argv.size(); ++i) {
        const std::wstring& argument = m_argv[i];
        if (!text.empty()) text += L' ';
        if (StartsWithNoCase(argument, L"package="))
            text += L"package=" + QuoteCommandLineArgument(resolvedPath);
        else if (StartsWithNoCase(argument, L"batchFile="))
            text += L"batchFile=" + QuoteCommandLineArgument(resolvedPath);
        else
            text += QuoteCommandLineArgument(argument);
    }
    return text;
}

CDeployExeStatefulApi& CDeployContext::GetCurrentState() {
    // Every state of the orchestrator implements the operations.
    return dynamic_cast<CDeployExeStatefulApi&>(*m_stateManager.operator->());
}

void CDeployContext::SetSandboxPath(const std::wstring& path) {
    m_sandboxPath = path;
    // A patch store that is already set wins; the sandbox path only fills the gap. When nothing
    // can be derived the path stays empty.
    if (m_patchStorePath.empty()) {
        std::wstring patchStore = GetPatchStorePathFromSandboxPath(path);
        if (!patchStore.empty()) m_patchStorePath = std::move(patchStore);
    }
}

void CDeployContext::SetLogFilePath(const std::wstring& path) {
    m_logFilePath = path;
    KVCore::CEnvironment::SetEnvironmentVariableW(L"KVLOGSDIR", CPath::GetDirectoryName(path));
}

// sandboxesDir is tried first. With sandboxesDir=D:\S alone, the log becomes D:\S\KVDeploy.log and
// the patch store D:\S; this branch creates no folders itself, unlike the one for baseDir.
std::int32_t SetRootPathsFromCmdLine(CDeployContext& context) {
    const std::optional<std::wstring> baseDir = context.GetArgument(ArgumentId::BaseDir);
    const std::optional<std::wstring> sandboxesDir = context.GetArgument(ArgumentId::SandboxesDir);
    const std::optional<std::wstring> logsDir = context.GetArgument(ArgumentId::LogsDir);
    const std::optional<std::wstring> patchStore = context.GetArgument(ArgumentId::PatchStore);
    if (sandboxesDir) {
        context.SetSandboxesRoot(*sandboxesDir);
        context.SetLogFilePath(CPath::Combine(logsDir ? *logsDir : *sandboxesDir, kLogFileName));
        context.SetPatchStorePath(patchStore ? *patchStore : *sandboxesDir);
        return 0;
    }
    if (baseDir) {
        const std::wstring base = CPath::AddBackslash(*baseDir);
        // Up to and including the value's last backslash: for "C:\KV" that is "C:\", the folder
        // holding the base; a value without a backslash leaves nothing, which Create refuses.
        const std::size_t lastBackslash = baseDir->find_last_of(L'\\');
        const std::wstring parent = lastBackslash == std::wstring::npos ? std::wstring() : baseDir->substr(0, lastBackslash + 1);
        // The parent has to exist before the three subfolders are created under the base.
        CDirectory::Create(parent, nullptr);
        const std::wstring logs = KVDeployment::CSandbox::CreateBaseDirectorySubFolder(base, L"Logs");
        const std::wstring patches = KVDeployment::CSandbox::CreateBaseDirectorySubFolder(base, L"Patches");
        const std::wstring installation = KVDeployment::CSandbox::CreateBaseDirectorySubFolder(base, L"Installation");
        context.SetLogFilePath(CPath::Combine(logs, kLogFileName));
        context.SetPatchStorePath(patches);
        context.SetSandboxesRoot(installation);
        return 0;
    }
    return Reject(kErrorUnsupported,
                  L"Unsupported deployment root type specified on command line. Expecting 'baseDir=value' or "
                  L"'sandboxDir=value', but neither was found.");
}

// Reads a reason such as "onlineStatusRetry=1" as key and count. The sandbox path is set before
// any check and stays set after a rejection, whereas the launch context is replaced only when key
// and count are both accepted.
std::int32_t ParseRelaunchedKVDeployCmdLine(const std::wstring& relaunchSandbox, CDeployContext& context,
                                            const std::wstring& relaunchReason) {
    context.SetSandboxPath(relaunchSandbox);
    const std::vector<std::wstring> parts = KVCore::CString::Split(relaunchReason, L"=");
    // Exactly one key and one count are expected, so "onlineStatusRetry" or
    // "onlineStatusRetry=1=2" is a format error.
    if (parts.size() != 2)
        return Reject(kErrorBadFormat,
                      KVCore::CString::Format(L"Invalid relaunchReason format '%s'. Expecting, e.g., preDeployReboot=done",
                                              relaunchReason));
    std::int32_t reason = InitialLaunch;
    if (!LaunchReasonFromKey(parts[0].c_str(), reason))
        return Reject(kErrorUnsupported, KVCore::CString::Format(L"Unsupported relaunchReason '%s'.", relaunchReason));
    std::uint32_t count = 0;
    // Argument errors from the conversion become a return code; an exception of another type goes
    // on to the caller.
    try {
        count = KVCore::CConvert::ToUInt32(parts[1]);
    } catch (const KVCore::CArgumentException& e) {
        return Reject(kErrorBadFormat,
                      KVCore::CString::Format(RelaunchCountFormatMessage(reason), relaunchReason, KVCore::GetReason(e)));
    }
    // The two reboot reasons allow just the count 1. For the retry reasons this function sets no
    // limit, so 0 passes too.
    if ((reason == PreDeploymentReboot || reason == AfterPostDeploymentReboot) && count != 1) {
        const wchar_t* message = reason == PreDeploymentReboot ? L"Unsupported preDeploymentReboot count '%s'."
                                                               : L"Unsupported afterPostDeploymentReboot count '%s'.";
        return Reject(kErrorUnsupported, KVCore::CString::Format(message, parts[1]));
    }
    context.SetLaunchContext(CDeployLaunchContext{reason, count});
    return 0;
}

std::wstring GetPatchStorePathFromSandboxPath(const std::wstring& sandboxPath) {
    const std::wstring parent = CPath::SplitAtLastSeparator(sandboxPath).leadingPart;
    // 12 is the length of "Installation"; a shorter parent cannot contain it. The match is
    // case-sensitive.
    if (parent.size() < 12 || parent.find(L"Installation") == std::wstring::npos) return {};
    // The parent ends in a separator, which is cut off first; otherwise the split would stop at
    // that same separator and not move up a level.
    const std::wstring root = CPath::SplitAtLastSeparator(parent.substr(0, parent.size() - 1)).leadingPart;
    // The empty entry tests the root itself. One missing folder is enough to return an empty path,
    // which SetSandboxPath takes as no patch store.
    for (const wchar_t* folder : {L"", L"Patches", L"Logs", L"Installation"})
        if (!CDirectory::Exists(root + folder)) return {};
    return root + L"Patches";
}

}  // namespace KVDeploy
