#pragma once
// The paths one process of the orchestrator can take, as states of the deployment context:
// handling the extended command line, then either servicing the sandboxes and relaunching from
// a new one (first run) or doing the deployment inside the sandbox (sandbox run). The entry
// point only calls the three operations of the current state.
#include <cstdint>
#include <string>

#include "Deployment/KVDeploy/DeployContext.h"
#include "NativeFramework/KVCore/KVCore/StateManager.h"

namespace KVDeploy {

class CKVBatchDeployer;

// Where first runs create sandboxes when the command line names no folder.
inline constexpr const wchar_t* kDefaultSandboxesRoot = L"C:\\Windows\\Nimbrotte\\Installation";
// Sandboxes this old or older are removed by the next first run: 5 days in 100-ns ticks.
inline constexpr std::int64_t kOldSandboxAgeTicks = 4'320'000'000'000;
inline constexpr std::int64_t kTicksPerDay = 864'000'000'000;
// How long a first run waits for another orchestrator process to let go of the machine.
inline constexpr std::int32_t kSingleInstanceLockMinutes = 60;

// The operations of every state; each raises KVCore::CInvalidOperationException with the
// state's name unless the state implements it.
class CDeployExeStatefulApi {
public:
    virtual ~CDeployExeStatefulApi() = default;
    virtual std::int32_t ProcessExtendedCmdLineArguments();
    virtual void ServiceDeploymentSandboxes();
    virtual std::int32_t DoStatefulRemediateActions();
    virtual std::wstring GetStateName() const = 0;
};

// A state of the deployment context.
class CDeployExeState : public KVCore::CBaseState<CDeployContext>, public CDeployExeStatefulApi {
protected:
    CDeployContext& Context() const { return GetStateManager()->GetContext(); }
};

class CExtendedCmdLineHandlingPackageDeploy final : public CDeployExeState {
public:
    std::int32_t ProcessExtendedCmdLineArguments() override;
    std::wstring GetStateName() const override { return L"ExtendedCmdLineHandlingPackageDeploy"; }
};

class CExtendedCmdLineHandlingBatchDeploy final : public CDeployExeState {
public:
    std::int32_t ProcessExtendedCmdLineArguments() override;
    std::wstring GetStateName() const override { return L"ExtendedCmdLineHandlingBatchDeploy"; }
};

class CInitialExecutionPackageDeploy final : public CDeployExeState {
public:
    void ServiceDeploymentSandboxes() override;
    std::int32_t DoStatefulRemediateActions() override;
    std::wstring GetStateName() const override { return L"InitialExecutionPackageDeploy"; }
};

class CInitialExecutionBatchDeploy final : public CDeployExeState {
public:
    CInitialExecutionBatchDeploy();
    ~CInitialExecutionBatchDeploy() override;
    void ServiceDeploymentSandboxes() override;
    std::int32_t DoStatefulRemediateActions() override;
    std::wstring GetStateName() const override { return L"InitialExecutionBatchDeploy"; }

private:
    std::unique_ptr<CKVBatchDeployer> m_batchDeployer;
};

class CRelaunchedExecutionPackageDeploy final : public CDeployExeState {
public:
    void ServiceDeploymentSandboxes() override {}
    std::int32_t DoStatefulRemediateActions() override;
    std::wstring GetStateName() const override { return L"RelaunchedExecutionPackageDeploy"; }
};

// Removes sandboxes 5 days old or older below the sandboxes root (the default one when the
// context names none), creates this deployment's sandbox and stores it in the context.
void ServiceDeploymentSandboxes(CDeployContext& context);
// One launch of the package deployer in the sandbox, with the context's folders and reason.
std::int32_t DoPackageDeployerRemediateActions(CDeployContext& context);

// The run of a process whose ".config" names no sandbox: under the single-instance lock the
// sandboxes are serviced and the initial log moved; then the executable goes into the new
// sandbox with a ".config" naming it, and the copy's exit code is returned.
std::int32_t RunFirstRunPhase(CDeployContext& context, const std::wstring& initialLogFilePath);
// The run of the copy in its sandbox: the configured folders win over the command line's.
std::int32_t RunSandboxPhase(CDeployContext& context, const std::wstring& sandboxPath, const std::wstring& logFilePath,
                             const std::wstring& patchStorePath);

}  // namespace KVDeploy
