#pragma once
// What one process of the orchestrator knows about its run: its command line, the package (or
// batch file) it works on, its folders, why it was launched and the state machine that picks
// what it does. The environment variables it sets ("KVLOGSDIR", and "DEPLOYMENTSANDBOX" in the
// sandbox phase) are inherited by every process it starts.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Deployment/KVDeploy/DeployLaunchContext.h"
#include "NativeFramework/KVCore/KVCore/StateManager.h"

namespace KVDeploy {

class CDeployExeStatefulApi;

enum class ArgumentId : std::int32_t {
    Package = 0,
    BatchFile = 1,
    BaseDir = 2,
    SandboxesDir = 3,
    LogsDir = 4,
    PatchStore = 5,
    RelaunchSandbox = 6,
    RelaunchReason = 7,
    RemoveStaging = 8,
};

// Codes the command line ends with.
inline constexpr std::int32_t kErrorInvalidParameter = 87;   // ERROR_INVALID_PARAMETER
inline constexpr std::int32_t kErrorBadFormat = 11;          // ERROR_BAD_FORMAT
inline constexpr std::int32_t kErrorUnsupported = 1010;      // ERROR_BADKEY: an unsupported value
inline constexpr std::int32_t kErrorNotAdministrator = 1314;  // ERROR_PRIVILEGE_NOT_HELD

class CDeployContext {
public:
    // Keeps the arguments and parses them; a value whose %NAME% reference cannot be expanded
    // raises the expansion's KVCore::CArgumentException.
    CDeployContext(std::int32_t argc, const wchar_t* const* argv);
    CDeployContext(const CDeployContext&) = delete;
    CDeployContext& operator=(const CDeployContext&) = delete;

    // 0, or 1314 for a user who is not an administrator.
    std::int32_t VerifyUserPrivileges();
    // 0, or 87, 11 or 1010 after an Error trace; sets the initial state and hands over to its
    // extended handling.
    std::int32_t ProcessCmdLineArguments();

    // The value the command line gave (the last one when given twice), nothing when absent or
    // empty.
    std::optional<std::wstring> GetArgument(ArgumentId id) const;

    void SetSandboxPath(const std::wstring& path);
    // Also points "KVLOGSDIR" at the log file's folder.
    void SetLogFilePath(const std::wstring& path);
    void SetPatchStorePath(const std::wstring& path) { m_patchStorePath = path; }
    void SetSandboxesRoot(const std::wstring& path) { m_sandboxesRoot = path; }
    void SetLaunchContext(const CDeployLaunchContext& launchContext) { m_launchContext = launchContext; }

    std::int32_t GetArgumentCount() const { return m_argc; }
    const std::vector<std::wstring>& GetArguments() const { return m_argv; }
    bool GetRemoveStaging() const { return m_removeStaging; }
    const std::wstring& GetRelaunchArguments() const { return m_relaunchArguments; }
    const std::wstring& GetPackageFileName() const { return m_packageFileName; }
    const std::wstring& GetPackageFolder() const { return m_packageFolder; }
    const std::wstring& GetSandboxesRoot() const { return m_sandboxesRoot; }
    const std::wstring& GetSandboxPath() const { return m_sandboxPath; }
    const std::wstring& GetPatchStorePath() const { return m_patchStorePath; }
    const std::wstring& GetLogFilePath() const { return m_logFilePath; }
    const CDeployLaunchContext& GetLaunchContext() const { return m_launchContext; }

    KVCore::CStateManager<CDeployContext>& GetStateManager() { return m_stateManager; }
    // The current state's operations; "Initial state has not been set" before there is one.
    CDeployExeStatefulApi& GetCurrentState();

private:
    void ParseCommandLineArguments();
    std::wstring BuildRelaunchArguments() const;

    std::int32_t m_argc;
    std::vector<std::wstring> m_argv;
    bool m_removeStaging = false;
    std::wstring m_relaunchArguments;
    std::wstring m_packageFileName;
    std::wstring m_packageFolder;
    std::wstring m_sandboxesRoot;
    std::wstring m_sandboxPath;
    std::wstring m_patchStorePath;
    std::wstring m_logFilePath;
    std::map<ArgumentId, std::wstring> m_arguments;
    CDeployLaunchContext m_launchContext;
    KVCore::CStateManager<CDeployContext> m_stateManager;
};

// The folders of "baseDir=" (its "Logs", "Patches" and "Installation" created) or of
// "sandboxesDir=" with "logsDir=" and "patchStore="; 0, or 1010 when neither is given.
std::int32_t SetRootPathsFromCmdLine(CDeployContext& context);
// The sandbox and the reason of a relaunch ("onlineStatusRetry=1"); 0, 11 for a malformed
// reason or count, 1010 for an unknown key or a reboot count other than 1.
std::int32_t ParseRelaunchedKVDeployCmdLine(const std::wstring& relaunchSandbox, CDeployContext& context,
                                            const std::wstring& relaunchReason);
// The "Patches" folder beside the "Installation" folder that holds the sandbox, when the
// layout of "baseDir=" is complete there; empty otherwise.
std::wstring GetPatchStorePathFromSandboxPath(const std::wstring& sandboxPath);

// One argument quoted so that Windows argument splitting gives it back unchanged: backslashes
// before a quote, and before the closing quote, doubled, inner quotes escaped.
std::wstring QuoteCommandLineArgument(const std::wstring& argument);

}  // namespace KVDeploy
