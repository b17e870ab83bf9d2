#pragma once
// What the service's upload and log actions share: their action codes, the limits and ages
// they apply, the folders the server may ask for, and the wait after a failed outbox upload.
#include <chrono>
#include <cstdint>

#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE::ServiceUploads {

// Action codes.
inline constexpr std::uint32_t kSendFiles = 506;          // periodic outbox upload
inline constexpr std::uint32_t kSendFilesRequested = 32015;  // the server asks for it now
inline constexpr std::uint32_t kSendMessagesInQueue = 507;
inline constexpr std::uint32_t kDeleteOldInventories = 524;
inline constexpr std::uint32_t kSendAgentLogs = 32032;
inline constexpr std::uint32_t kSendOgxLogs = 32033;

// The server refuses larger uploads; checked on the packed folder before it is encrypted.
inline constexpr std::uintmax_t kMaxCompressedBytes = 150ull * 1024 * 1024;
// A 506 that finds less than one retry step left runs again this long after the wait ends, so
// the upload does not wait for the next periodic run.
inline constexpr std::int64_t kRescheduleMarginSeconds = 5;

// Old files of the data folder: diagnosis bundles after 15 days, inventories after 30.
inline constexpr const char* kDiagnosisFolder = "Diagnosis";
inline constexpr std::int32_t kDiagnosisMaxAgeMinutes = 21'600;
inline constexpr const char* kInventoriesFolder = "OYRInventories";
inline constexpr std::int32_t kInventoriesMaxAgeMinutes = 43'200;

// The remote-control product's workstation folder and the folders of it the server may ask for.
inline constexpr const char* kOgxWorkstationFolder = "C:\\Program Files\\Orvena\\Orvena Remote Control\\Workstation";
inline constexpr const char* kOgxLogsFolder = "Logs";
inline constexpr const char* kOgxDataFolder = "Data";

// The packed folder's names in the data folder: "<name>.zip" while packed, "<name>.zipcore"
// once encrypted, then "<name>_<size>.zipcore" on its way to the outbox.
inline constexpr const char* kZipExtension = ".zip";
inline constexpr const char* kEncryptedExtension = ".zipcore";
// A request id names files: a plain token of at most this length.
inline constexpr std::size_t kMaxRequestIdLength = 128;

// The wait after failed outbox uploads: one step more after each failure, up to the maximum;
// a success ends it. Measured on the platform clock's steady time, so a change of the wall
// clock neither ends nor stretches it. Not thread-safe: its owner guards it.
class UploadRetryDelay {
public:
    using Milliseconds = std::chrono::milliseconds;
    static constexpr Milliseconds kStep{3 * 60'000};
    static constexpr Milliseconds kMaximum{60 * 60'000};

    bool Waiting() const;
    // What is left of the wait; 0 when not waiting.
    Milliseconds Remaining() const;
    Milliseconds Current() const { return _current; }
    // An upload failed now: the wait grows by a step (up to the maximum) and starts now.
    void Failure();
    // An upload succeeded: no wait.
    void Reset();

private:
    static constexpr Platform::Clock::SteadyTime kIdle = Platform::Clock::SteadyTime::min();
    Milliseconds _current{0};
    Platform::Clock::SteadyTime _deadline = kIdle;
};

}  // namespace Orvena::CORE::ServiceUploads
