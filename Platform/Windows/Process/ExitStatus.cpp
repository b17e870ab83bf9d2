#include "Platform/Windows/Process/ExitStatus.h"

#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "Platform/Windows/System/PlatformRoot.h"

namespace Platform {
namespace {

std::string RecordName(int pid, std::uint64_t startTime) {
    return std::to_string(pid) + "." + std::to_string(startTime);
}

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

int ToExitStatus(std::int64_t code) {
    if (code == 0) return 0;
    const int low = static_cast<int>(static_cast<std::uint64_t>(code) & 0xFF);
    return low == 0 ? 1 : low;
}

std::filesystem::path ExitRecordsFolder() { return Root() / "processes" / "exit-codes"; }

std::optional<std::uint64_t> ProcessStartTime(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold blanks and parentheses itself: fields count from the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // After the name: state is field 3 of the line, the start time field 22.
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) return std::nullopt;
    }
    std::uint64_t ticks = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return ticks;
}

int PrepareExit(std::int64_t code) {
    const int status = ToExitStatus(code);
    const auto full = static_cast<DWORD>(code);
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
    std::optional<DWORD> code;
    const std::string own = RecordName(pid, startTime);
    const std::string prefix = std::to_string(pid) + ".";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (name == own && WIFEXITED(waitStatus)) {
            const auto recorded = ReadCode(it->path());
            // A record that does not agree with the status is not this exit's (the program was
            // ended some other way after writing it): the status holds.
            if (recorded && ToExitStatus(*recorded) == WEXITSTATUS(waitStatus)) code = recorded;
        }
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
