/*
 * Carries 32-bit exit codes past the 8-bit exit status by way of small record files. The ending
 * process calls PrepareExit, which writes a record only when the status would lose part of the
 * code. The parent then calls TakeExitRecord, which finds the record by process id and start time,
 * checks it against the wait status and deletes it. Writing is best effort: if it fails, the
 * caller still gets a usable status.
 */
#include "Platform/Windows/Process/ExitStatus.h"

#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <ctime>
#include <string>
#include <system_error>

#include "Platform/Windows/Process/ProcessFiles.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace Platform {
namespace {

std::string RecordName(int pid, std::uint64_t startTime) {
    return std::to_string(pid) + "." + std::to_string(startTime);
}

// The first word must be a decimal number that fits 32 bits, to its last character: "1603x", "-1"
// or an empty file gives nothing.
std::optional<DWORD> ReadCode(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text)) return std::nullopt;
    DWORD code = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), code);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return code;
}

}  // namespace

// For example 1603 gives 67 (1603 - 6 * 256), 3010 gives 194 and -1 gives 255.
int ToExitStatus(std::int64_t code) {
    if (code == 0) return 0;
    const int low = static_cast<int>(static_cast<std::uint64_t>(code) & 0xFF);
    return low == 0 ? 1 : low;
}

std::filesystem::path ExitRecordsFolder() { return Root() / "processes" / "exit-codes"; }

std::optional<std::uint64_t> ProcessStartTime(int pid) {
    const auto stat = ReadProcessStat(static_cast<pid_t>(pid));
    if (!stat) return std::nullopt;
    return stat->startTime;
}

// At 100 ticks a second a tick is 10,000,000 ns, so 12 s and 345,678,901 ns give 1200 + 34 = 1234.
std::uint64_t BootTicksNow() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    static const long perSecond = ::sysconf(_SC_CLK_TCK);
    const auto ticks = static_cast<std::uint64_t>(perSecond > 0 ? perSecond : 100);
    // Whole ticks, rounded down as the kernel rounds a start time down.
    return static_cast<std::uint64_t>(now.tv_sec) * ticks +
           static_cast<std::uint64_t>(now.tv_nsec) / (1'000'000'000ULL / ticks);
}

int PrepareExit(std::int64_t code) {
    const int status = ToExitStatus(code);
    const auto full = static_cast<DWORD>(code);
    // Compared as 32 bits: 255 fits and needs no record, while -1 becomes 0xFFFFFFFF, differs from
    // its status 255 and gets one.
    if (static_cast<DWORD>(status) == full) return status;
    const auto startTime = ProcessStartTime(static_cast<int>(getpid()));
    if (!startTime) return status;
    std::error_code ec;
    const auto folder = ExitRecordsFolder();
    std::filesystem::create_directories(folder, ec);
    const auto name = RecordName(static_cast<int>(getpid()), *startTime);
    // Whole or not at all: the parent may look the moment this process ends.
    const auto temporary = folder / ("." + name + ".tmp");
    {
        // The leading dot of the temporary name keeps it from matching the "<pid>." prefix a
        // reader looks for. The block closes the file before it is renamed.
        std::ofstream out(temporary, std::ios::trunc);
        out << full << '\n';
        if (!out.flush()) return status;
    }
    std::filesystem::rename(temporary, folder / name, ec);
    if (ec) std::filesystem::remove(temporary, ec);
    return status;
}

std::optional<DWORD> TakeExitRecord(const std::filesystem::path& folder, int pid, std::uint64_t startTime,
                                    int waitStatus) {
    return TakeExitRecord(folder, pid, StartTimeWindow{startTime, startTime}, waitStatus);
}

std::optional<DWORD> TakeExitRecord(const std::filesystem::path& folder, int pid, StartTimeWindow started,
                                    int waitStatus) {
    std::optional<DWORD> code;
    // The dot is part of the prefix so that process 41 does not take the records of 412.
    const std::string prefix = std::to_string(pid) + ".";
    std::error_code ec;
    // A folder that does not exist sets ec, which ends the loop at once with no code.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        std::uint64_t recordStart = 0;
        const std::string_view suffix = std::string_view(name).substr(prefix.size());
        const auto [last, error] = std::from_chars(suffix.data(), suffix.data() + suffix.size(), recordStart);
        const bool own = error == std::errc() && last == suffix.data() + suffix.size() &&
                         recordStart >= started.earliest && recordStart <= started.latest;
        // A child ended by a signal has no exit code to recover, but its record is still removed
        // below. For a normal exit, a record of 1603 is accepted only with status 67.
        if (own && WIFEXITED(waitStatus)) {
            const auto recorded = ReadCode(it->path());
            // A record that does not agree with the status is not this exit's (the program was
            // ended some other way after writing it): the status holds.
            if (recorded && ToExitStatus(*recorded) == WEXITSTATUS(waitStatus)) code = recorded;
        }
        // Kept apart from ec, so that a file that cannot be removed does not stop the walk over
        // the rest.
        std::error_code ignored;
        std::filesystem::remove(it->path(), ignored);
    }
    return code;
}

void RemoveExitRecords() {
    std::error_code ec;
    std::filesystem::remove_all(ExitRecordsFolder(), ec);
}

}  // namespace Platform
