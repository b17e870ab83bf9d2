#pragma once
// Exit codes across this platform's 8-bit exit status.
//
// A Linux exit status keeps 8 bits of a program's code, while Windows codes such as 1603 or
// 3010 need 32. A program of ours that ends with a code the status cannot carry writes the
// full code to an exit record under the platform root, named by its process id and start time,
// and exits with ToExitStatus(code). A parent that started it through the process layer
// (CreateProcessW) reads the record in GetExitCodeProcess when the record belongs to that child
// and agrees with its status, and removes it. Anyone else (a shell, say) sees the 8-bit status,
// which is never 0 for a failure.
//
// Records are small text files in <root>/processes/exit-codes, "<pid>.<start time>" holding
// the code in decimal; the start time is the process's start in clock ticks after boot
// (/proc/<pid>/stat), so a record outlives no reuse of its process id.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

// Codes that fit (0..255) pass as they are; a larger code, or a negative one read as its 32
// bits (-1 as 0xFFFFFFFF), keeps its low byte, and one whose low byte is 0 (1280, say) becomes
// 1, so that a failure never reads as success.
int ToExitStatus(std::int64_t code);

// The status to exit with for `code`, after writing the calling process's exit record when the
// status cannot carry the code. Call it right before the process exits, and log the full code.
int PrepareExit(std::int64_t code);

// The folder of the current root's exit records.
std::filesystem::path ExitRecordsFolder();

// The start time of a running (or not yet reaped) process, as records are named; nothing when
// the process is gone.
std::optional<std::uint64_t> ProcessStartTime(int pid);

// Clock ticks after boot at this moment, on the clock that /proc's start times count.
std::uint64_t BootTicksNow();

// The start times a child may have: exactly its own when its stat could be read, else the
// ticks before and after the call that made it (no earlier holder of its id started in
// between, as the id was free when the child took it).
struct StartTimeWindow {
    std::uint64_t earliest = 0;
    std::uint64_t latest = 0;
};

// For the process layer: the full code of the child `pid` that started at `startTime` and
// ended with the wait status `waitStatus`, from its record in `folder` when it has one that
// agrees with the status. Every record under `pid` is removed: the child's own, and those of
// earlier processes that had its id (they are dead, since the id is the child's now).
std::optional<DWORD> TakeExitRecord(const std::filesystem::path& folder, int pid, std::uint64_t startTime,
                                    int waitStatus);
// The same for a child known only to have started within `started`.
std::optional<DWORD> TakeExitRecord(const std::filesystem::path& folder, int pid, StartTimeWindow started,
                                    int waitStatus);

// Removes every record nobody read; the machine's simulated boot calls it, as no process of
// before the boot is alive after it.
void RemoveExitRecords();

}  // namespace Platform
