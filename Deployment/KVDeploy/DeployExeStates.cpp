/*
 * Carries one orchestrator process through its deployment states: a command-line state checks the
 * arguments and swaps itself for an execution state, which RunFirstRunPhase or RunSandboxPhase
 * then drives. The first run creates a sandbox, puts the executable and its ".config" there and
 * returns the copy's exit code; the copy deploys through DoStatefulRemediateActions. States and
 * phases share the CDeployContext, which holds the sandbox, log and patch store paths.
 * ProcessExtendedCmdLineArguments must have succeeded before either phase, because the
 * command-line states raise an exception for the other two operations.
 */
#include "Deployment/KVDeploy/DeployExeStates.h"

#include "Deployment/KVDeploy/BatchDeployer.h"
#include "Deployment/KVDeploy/EntryPoint.h"
#include "Deployment/KVDeploy/KVDeployConfig.h"
#include "Deployment/KVDeploy/PackageDeployer.h"
#include "Deployment/KVDeploy/SingleInstanceLock.h"
#include "Deployment/KVDeployment/Sandbox.h"
#include "NativeFramework/KVCore/KVCore/DateTime.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "NativeFramework/KVCore/KVCore/IO/File.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVCore/TimeSpan.h"
#include "NativeFramework/KVCore/KVWin32/PEModule.h"
#include "NativeFramework/KVCore/KVWin32/Process.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Files/FileApi.h"

namespace KVDeploy {

namespace {

using KVCore::Diagnostics::TraceEventKind;
using KVCore::Diagnostics::TraceSources::Deploy;
using KVCore::IO::CPath;
using KVDeployment::CSandbox;

constexpr const wchar_t* kLogFileName = L"KVDeploy.log";

// Marked [[noreturn]] so that the default operations below can end here without returning a value.
// The name comes from the virtual GetStateName(), so the message tells which concrete state
// refused the call.
[[noreturn]] void ThrowNotInThisState(const wchar_t* format, const std::wstring& stateName) {
    KV_THROW(KVCore::CInvalidOperationException, KVCore::CString::Format(format, stateName));
}

// Ages are compared in 100-ns ticks. A sandbox of exactly 5 days (4,320,000,000,000 ticks) is
// already removed, because only a smaller age is skipped; a creation time in the future gives a
// negative age, so that folder stays.
void DeleteOldInstallationSandboxDirectories(const std::wstring& sandboxesRoot) {
    for (const std::wstring& folder : CSandbox::GetDeploymentSandboxes(sandboxesRoot)) {
        const std::optional<KVCore::CDateTime> created = CSandbox::GetSandboxCreationTime(folder);
        if (!created) {
            KV_TRACE(Deploy(), TraceEventKind::Warning,
                     L"Sandbox service: Can't determine creation time of directory '%s' - ignoring", folder);
            // Without a creation time the folder can't be judged old, so it is kept, and the loop
            // goes on to clean up the others.
            continue;
        }
        const std::int64_t age = (KVCore::CDateTime::UtcNow() - *created).GetTicks();
        if (age < kOldSandboxAgeTicks) continue;
        // The casts keep the fraction of a day: 5,616,000,000,000 ticks are logged as 6.5 days,
        // where integer division would give 6.
        KV_TRACE(Deploy(), TraceEventKind::Information, L"Sandbox service: removing old directory '%s', age '%f' days",
                 folder, static_cast<double>(age) / static_cast<double>(kTicksPerDay));
        CSandbox::SafeRemoveDirectory(folder);
    }
}

void WriteSandboxConfiguration(const std::wstring& configurationPath, const CKVDeployConfig& configuration) {
    // CREATE_ALWAYS replaces a file already under that name, and share mode 0 keeps others from
    // opening it while it is being written.
    KVCore::IO::CFileStream stream(configurationPath, Platform::GENERIC_WRITE, 0, nullptr, Platform::CREATE_ALWAYS,
                                   Platform::FILE_ATTRIBUTE_NORMAL);
    configuration.Save(stream);
    // The relaunched copy has to open this file, which share mode 0 would refuse as long as the
    // handle is open.
    stream.Close();
}

}  // namespace

std::int32_t CDeployExeStatefulApi::ProcessExtendedCmdLineArguments() {
    ThrowNotInThisState(L"Cannot perform ProcessExtendedCmdLineArguments() in state='%s'", GetStateName());
}

void CDeployExeStatefulApi::ServiceDeploymentSandboxes() {
    ThrowNotInThisState(L"Cannot perform ServiceDeploymentSandboxes() in state='%s'", GetStateName());
}

std::int32_t CDeployExeStatefulApi::DoStatefulRemediateActions() {
    ThrowNotInThisState(L"Cannot perform DoStatefulRemediateActions() in state='%s'", GetStateName());
}

// Without relaunchSandbox this is a first launch and the state becomes
// CInitialExecutionPackageDeploy; with it, relaunchReason is required too and the state becomes
// CRelaunchedExecutionPackageDeploy. A nonzero return leaves the state as it was, so the caller
// must not go on to the other operations.
std::int32_t CExtendedCmdLineHandlingPackageDeploy::ProcessExtendedCmdLineArguments() {
    KV_TRACE_SCOPE(Deploy());
    // Changing the state deletes this object: only locals are used after it.
    CDeployContext& context = Context();
    KVCore::CStateManager<CDeployContext>& manager = context.GetStateManager();
    const std::optional<std::wstring> relaunchSandbox = context.GetArgument(ArgumentId::RelaunchSandbox);
    if (!relaunchSandbox) {
        std::int32_t code = 0;
        // With neither folder argument the code stays 0, and the sandbox servicing later falls
        // back to the default root if the context names none.
        if (context.GetArgument(ArgumentId::BaseDir) || context.GetArgument(ArgumentId::SandboxesDir))
            code = SetRootPathsFromCmdLine(context);
        if (code == 0) manager.ChangeState(new CInitialExecutionPackageDeploy());
        return code;
    }
    const std::optional<std::wstring> relaunchReason = context.GetArgument(ArgumentId::RelaunchReason);
    if (!relaunchReason) {
        KV_TRACE(Deploy(), TraceEventKind::Error,
                 L"Invalid relaunch command line parameters. Either relaunchReason or relaunchSandbox was missing.");
        return kErrorInvalidParameter;
    }
    // The relaunch values are parsed before the state changes, so a bad value leaves the process
    // in the command-line state.
    const std::int32_t code = ParseRelaunchedKVDeployCmdLine(*relaunchSandbox, context, *relaunchReason);
    if (code != 0) return code;
    manager.ChangeState(new CRelaunchedExecutionPackageDeploy());
    return 0;
}

// Only the batch file is required here, and there is no relaunch branch as in the package state.
// The return value after ChangeState is a constant, since this object is gone by then.
std::int32_t CExtendedCmdLineHandlingBatchDeploy::ProcessExtendedCmdLineArguments() {
    CDeployContext& context = Context();
    if (!context.GetArgument(ArgumentId::BatchFile)) {
        KV_TRACE(Deploy(), TraceEventKind::Error, L"Invalid command line parameters. Batch file is missing.");
        return kErrorInvalidParameter;
    }
    context.GetStateManager().ChangeState(new CInitialExecutionBatchDeploy());
    return 0;
}

// The KVDeploy:: qualifier is needed: the member of the same name hides the free function, so an
// unqualified call with the context would not compile.
void CInitialExecutionPackageDeploy::ServiceDeploymentSandboxes() {
    KV_TRACE_SCOPE(Deploy());
    KVDeploy::ServiceDeploymentSandboxes(Context());
}

std::int32_t CInitialExecutionPackageDeploy::DoStatefulRemediateActions() {
    KV_TRACE_SCOPE(Deploy());
    return DoPackageDeployerRemediateActions(Context());
}

// Constructor and destructor are defined here because the header only forward-declares
// CKVBatchDeployer, and unique_ptr needs the complete type to delete it.
CInitialExecutionBatchDeploy::CInitialExecutionBatchDeploy() : m_batchDeployer(std::make_unique<CKVBatchDeployer>()) {}

CInitialExecutionBatchDeploy::~CInitialExecutionBatchDeploy() = default;

void CInitialExecutionBatchDeploy::ServiceDeploymentSandboxes() { KVDeploy::ServiceDeploymentSandboxes(Context()); }

std::int32_t CInitialExecutionBatchDeploy::DoStatefulRemediateActions() {
    CDeployContext& context = Context();
    // The batch file and the patch files beside it come into the sandbox from the folder the
    // batch file was given in, as a package's staged files do.
    return (*m_batchDeployer)(context.GetPackageFileName(), context.GetSandboxPath(), context.GetPackageFolder(),
                              context.GetRemoveStaging());
}

std::int32_t CRelaunchedExecutionPackageDeploy::DoStatefulRemediateActions() {
    KV_TRACE_SCOPE(Deploy());
    return DoPackageDeployerRemediateActions(Context());
}

// Old sandboxes go before the new one is created, so the clean-up doesn't meet the folder this run
// is about to use. The new path is handed on through the context, where RunFirstRunPhase reads it
// back.
void ServiceDeploymentSandboxes(CDeployContext& context) {
    const std::wstring root = context.GetSandboxesRoot().empty() ? kDefaultSandboxesRoot : context.GetSandboxesRoot();
    if (KVCore::IO::CDirectory::Exists(root)) DeleteOldInstallationSandboxDirectories(root);
    const std::wstring sandbox = CSandbox::CreateDeploymentSandbox(root);
    context.SetSandboxPath(sandbox);
    KV_TRACE(Deploy(), TraceEventKind::Verbose, L"Created new deployment sandbox at '%s'", sandbox);
}

// Serves both the initial and the relaunched package state. The patch store fallback stays in a
// local variable, so the context is not changed by it. The core log goes beside the main one:
// D:\Logs\KVDeploy.log gives D:\Logs\KVDeployerCore.log.
std::int32_t DoPackageDeployerRemediateActions(CDeployContext& context) {
    std::wstring patchStore = context.GetPatchStorePath();
    if (patchStore.empty()) {
        patchStore = context.GetSandboxPath();
        KV_TRACE(Deploy(), TraceEventKind::Information,
                 L"Patch store path was not specified. Defining patch store path to be '%s', the sandbox path",
                 patchStore);
    }
    const std::wstring deployerCoreLog =
        CPath::Combine(CPath::GetDirectoryName(context.GetLogFilePath()), L"KVDeployerCore.log");
    const CDeployLaunchContext launchContext = context.GetLaunchContext();
    KV_TRACE(Deploy(), TraceEventKind::Verbose,
             L"Invoking remediation manager processing: userSuppliedFileName='%s', userSuppliedPath='%s', "
             L"patchStorePath='%s', deployerCoreLogFilePath='%s', LaunchCount='%d', LaunchReason='%d', "
             L"currentDirectory='%s', sandboxDirectory='%s'",
             context.GetPackageFileName(), context.GetPackageFolder(), patchStore, deployerCoreLog,
             static_cast<std::int32_t>(launchContext.LaunchCount), launchContext.LaunchReason,
             KVCore::CEnvironment::GetCurrentDirectoryW(),
             KVCore::CEnvironment::GetEnvironmentVariableW(L"DEPLOYMENTSANDBOX"));
    const CKVPackageDeployer deployer;
    return deployer(context.GetPackageFileName(), context.GetPackageFolder(), patchStore, deployerCoreLog,
                    launchContext, context.GetRemoveStaging());
}

std::int32_t RunFirstRunPhase(CDeployContext& context, const std::wstring& initialLogFilePath) {
    {
        // The lock covers only the sandbox servicing and the log move. Its block ends before the
        // copy is launched, so another first run need not wait for the whole deployment.
        const CSingleInstanceLock lock(KVCore::CTimeSpan::FromMinutes(kSingleInstanceLockMinutes));
        // Has to come before the log path is chosen: the state stores the new sandbox in the
        // context, and sandboxLog is built from it.
        context.GetCurrentState().ServiceDeploymentSandboxes();
        const std::wstring sandbox = context.GetSandboxPath();
        const std::wstring sandboxLog = CPath::Combine(sandbox, kLogFileName);
        // A run that had to wait may share its permanent log with the one it waited for: it
        // keeps its own in its sandbox.
        std::wstring logFilePath = context.GetLogFilePath();
        if (logFilePath.empty() || lock.HadToWait()) logFilePath = sandboxLog;
        context.SetLogFilePath(logFilePath);
        MoveInitialTraceLogsToPermanantLogFile(initialLogFilePath, logFilePath, sandboxLog, context);
    }

    const std::wstring sandbox = context.GetSandboxPath();
    const std::wstring executable = KVWin32::CPEModule::GetModuleFileNameW();
    const std::wstring newExecutable = CPath::Combine(sandbox, CPath::GetFileName(executable));
    // Written before the launch, because the copy finds its sandbox, log and patch store paths
    // here. KVDeploy.exe gets KVDeploy.exe.config beside it.
    WriteSandboxConfiguration(newExecutable + L".config",
                              CKVDeployConfig(context.GetLogFilePath(), sandbox, context.GetPatchStorePath()));
    if (context.GetRemoveStaging())
        KVCore::IO::CFile::Move(executable, newExecutable);
    else
        KVCore::IO::CFile::Copy(executable, newExecutable);

    KV_TRACE(Deploy(), TraceEventKind::Information, L"Relaunching KVDeploy.exe to run out of a sandbox at '%s'.",
             sandbox);
    // The listeners are dropped after this run's last trace line and before the launch, so that
    // the copy can take over the log file.
    Deploy().ClearListeners();
    KVCore::CEnvironment::SetCurrentDirectoryW(sandbox);

    // An unquoted path with a space would be split, so that D:\My Box\KVDeploy.exe would give
    // D:\My as the first argument. The size check keeps a lone quote from counting as both the
    // opening and the closing one.
    const bool quoted = newExecutable.size() >= 2 && newExecutable.front() == L'"' && newExecutable.back() == L'"';
    std::wstring commandLine = quoted ? newExecutable : L"\"" + newExecutable + L"\"";
    commandLine += L" " + context.GetRelaunchArguments();
    try {
        // The copy's exit code becomes this run's result. The signed type turns a code with the
        // high bit set negative: 0x80070005 becomes -2147024891.
        return static_cast<std::int32_t>(
            KVWin32::CProcess::Run(newExecutable.c_str(), commandLine.c_str(), KVCore::CTimeSpan(), sandbox.c_str()));
    } catch (const KVWin32::CWin32Exception&) {
        // The copy that was to take the log over did not run (a sandbox on a file system that
        // runs no program, for one): the log is this run's again, for the failure's own line.
        std::wstring logFilePath = context.GetLogFilePath();
        StartInitialTraceLog(logFilePath);
        throw;
    }
}

// The current state must be one that implements DoStatefulRemediateActions, that is, an initial or
// relaunched execution state. An empty patchStorePath is accepted: the package states then use the
// sandbox path.
std::int32_t RunSandboxPhase(CDeployContext& context, const std::wstring& sandboxPath, const std::wstring& logFilePath,
                             const std::wstring& patchStorePath) {
    context.SetSandboxPath(sandboxPath);
    context.SetLogFilePath(logFilePath);
    context.SetPatchStorePath(patchStorePath);
    KV_TRACE(Deploy(), TraceEventKind::Information, L"%s is now executing out of a sandbox: '%s'.",
             KVWin32::CPEModule::GetModuleFileNameW(), context.GetSandboxPath());
    // Set before the state does its work, so that the deployer's trace line, and processes started
    // with this environment, can read the sandbox path.
    KVCore::CEnvironment::SetEnvironmentVariableW(L"DEPLOYMENTSANDBOX", context.GetSandboxPath());
    const std::int32_t code = context.GetCurrentState().DoStatefulRemediateActions();
    KV_TRACE(Deploy(), TraceEventKind::Information, L"Current remediation phase completed. Process exit code: %d.",
             code);
    return code;
}

}  // namespace KVDeploy
