#pragma once
// Running a deployment batch file in the sandbox: the file is adapted to the sandbox, run
// through the command interpreter, and the status frames that the programs it starts send to
// the deployment's mailslot decide the exit code.
#include <cstdint>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/IO/MailSlot/MailSlotListener.h"

namespace KVDeploy {

inline constexpr std::int32_t kBatchInstallFailure = 1603;
inline constexpr std::size_t kMinimumStatusFrameSize = 54;

// The status frame's fields (little-endian): type at 0, status value at 36.
inline constexpr std::uint32_t kPatchStatusFrame = 1;
inline constexpr std::uint32_t kPatchStatusFrame2 = 2;
inline constexpr std::uint32_t kMachineStatusFrame = 5;

// "KVPatchStatusIPC_" and the deployment id, or "global" without one.
std::wstring BatchMailSlotName(const std::optional<std::wstring>& deploymentId);

// The exit code a frame stands for; a frame that says nothing known throws
// KVCore::CArgumentOutOfRangeException ("statusFrame").
std::int32_t CalculateStatusCode(std::uint32_t frameType, std::uint32_t statusValue);

// Reads the batch file in the sandbox, returns its deployment id (the first
// "Set DEPLOYMENTID=" line) and points every "Set PATHTOFIXES=.\" line (ended by CR LF) at the
// sandbox. The file is rewritten in place. File errors throw KVWin32::CWin32Exception.
std::optional<std::wstring> PrepareBatchFile(const std::wstring& batchFileName, const std::wstring& sandboxFolder);

// Runs "cmd.exe /D /C "<batch file>"" in the sandbox and waits for it; the interpreter's exit
// code is only traced.
void RunCommand(const std::wstring& batchFileName, const std::wstring& sandboxFolder);

// Turns the frames of one batch run into its exit code. Frames arrive on the listener's
// thread-pool threads while the main thread waits for the batch file.
class CDeployStatusReader : public KVCore::IO::MailSlot::IMailSlotEventSink {
public:
    // Listens on "\\.\mailslot\<mailSlotName>" from construction.
    explicit CDeployStatusReader(const std::wstring& mailSlotName);
    ~CDeployStatusReader() override;

    // A frame under 54 bytes throws KVCore::CArgumentException ("message"); an unknown type or
    // machine status KVCore::CArgumentOutOfRangeException ("statusFrame"). Neither changes
    // the code.
    void MessageReceived(const std::vector<std::uint8_t>& message) override;

    // The code once the final (machine) frame was handled, waiting up to `timeoutMilliseconds`
    // for it; KVCore::CInvalidOperationException "Timed out waiting for final status" when it
    // has not come. Stops listening before it reads the code.
    std::int32_t WaitForFinalCode(std::uint32_t timeoutMilliseconds);

private:
    std::mutex m_mutex;
    std::condition_variable m_finalHandled;
    bool m_final = false;
    std::int32_t m_exitCode = 0;
    std::unique_ptr<KVCore::IO::MailSlot::CMailSlotListener> m_listener;
};

class CKVBatchDeployer {
public:
    // How long the final frame may still be in flight once the interpreter has ended.
    static constexpr std::uint32_t kFinalFrameGraceMilliseconds = 5000;

    // The batch run's exit code: 0, 3010, or 1603 when no final status arrived or anything
    // failed (traced). The files of `stagingDirectory`, when given, are first brought into the
    // sandbox as a package's are, so the batch file and the patch files beside it are there.
    std::int32_t operator()(const std::wstring& batchFileName, const std::wstring& sandboxFolder,
                            const std::wstring& stagingDirectory = {}, bool removeStaging = false) const;
};

}  // namespace KVDeploy
