#pragma once
// The states a status report carries, with the names r2.txt and PostBootTasks.xml store and
// whether each one reports a failure. The numbers are what the status handler receives.
#include <cstdint>
#include <string>

namespace KVDeployment {

enum class PatchStateTarget : std::int32_t {
    Failed = 1,
    Executing = 4,
    Executed = 5,
    PendingReboot = 6,
    Canceled = 10,
    FileDownloading = 38,
    FileDownloadFailed = 39,
    FileDownloadCompleted = 40,
    Finished = 99,
    Uninstalled = 100,
    LanguageDownloadNotAvailable = 191,
    FileValidationFailed = 192,
    FileIsMissing = 193,
};

enum class MachineStateTarget : std::int32_t {
    Failed = 1,
    Canceled = 10,
    VorlentaPending = 34,
    ExternalRebootRequested = 35,
    Rebooted = 36,
    DownloadingFiles = 37,
    FileDownloadsComplete = 41,
    FileDownloadsFailed = 42,
    Installing = 43,
    Finished = 99,
};

struct PatchStateTargetExt {
    // A value outside the table throws CArgumentOutOfRangeException ("status").
    static const wchar_t* ToString(PatchStateTarget status);
    // The exact, case-sensitive name; anything else CArgumentOutOfRangeException ("value").
    static PatchStateTarget Parse(const wchar_t* value);
    static bool IsFailure(PatchStateTarget status);
};

struct MachineStateTargetExt {
    static const wchar_t* ToString(MachineStateTarget status);
    static MachineStateTarget Parse(const wchar_t* value);
    static bool IsFailure(MachineStateTarget status);
};

}  // namespace KVDeployment
