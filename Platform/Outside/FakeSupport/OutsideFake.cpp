/*
 * Lets a fake be steered and observed through two files in one folder below the platform root. The
 * object's file name picks both: Configuration reads one afresh, LogCall appends to the other. A
 * call that must show up in the log has to be logged before KillIfConfigured, which does not
 * return when it fires. Tests work on the same files from the other side with
 * WriteFakeConfiguration and ReadFakeCalls, which are handed the root instead of taking it from
 * the environment.
 */
#include "Platform/Outside/FakeSupport/OutsideFake.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace Orvena::Outside {

namespace {

// An empty variable counts as unset, so it falls through to the next choice instead of giving a
// relative path.
std::filesystem::path Root() {
    if (const char* root = std::getenv("PLATFORM_ROOT"); root != nullptr && *root != '\0') return root;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path(home) / ".orvena" / "platform";
    }
    return "/var/tmp/orvena-platform";
}

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            // A signal that interrupts the write before any byte went out is no failure; the same
            // rest is tried again.
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

std::filesystem::path OutsideFolder() { return Root() / "outside"; }

COutsideFake::COutsideFake(std::string fileName) : m_fileName(std::move(fileName)) {}

nlohmann::json COutsideFake::Configuration() const {
    std::ifstream in(OutsideFolder() / (m_fileName + ".json"));
    if (!in) return nlohmann::json::object();
    // With exceptions off, malformed text comes back as a discarded value, so a bad file yields a
    // message and an empty object instead of throwing into the host process.
    nlohmann::json configuration = nlohmann::json::parse(in, nullptr, false);
    if (configuration.is_discarded() || !configuration.is_object()) {
        std::fprintf(stderr, "%s: unreadable fake configuration\n", m_fileName.c_str());
        return nlohmann::json::object();
    }
    return configuration;
}

void COutsideFake::LogCall(const nlohmann::json& call) const {
    std::error_code ec;
    std::filesystem::create_directories(OutsideFolder(), ec);
    const std::filesystem::path path = OutsideFolder() / (m_fileName + ".calls.jsonl");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // The line break is joined to the text first, so both go out in the same write. A failure is
    // only reported on standard error; the fake goes on answering.
    if (fd < 0 || !WriteAll(fd, call.dump() + "\n")) {
        std::fprintf(stderr, "%s: cannot log a call to %s\n", m_fileName.c_str(), path.c_str());
    }
    if (fd >= 0) ::close(fd);
}

void COutsideFake::KillIfConfigured(const nlohmann::json& configuration, const char* key, std::uint64_t call) const {
    const auto it = configuration.find(key);
    // Only a non-negative whole number in the file can match: with 3 under the key, the third call
    // dies; a missing key, a text or -1 never kills.
    if (it != configuration.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == call) {
        ::kill(::getpid(), SIGKILL);
    }
}

std::string COutsideFake::FileNameOf(const void* addressInside) {
    Dl_info info{};
    if (::dladdr(addressInside, &info) == 0 || info.dli_fname == nullptr) return "unknown";
    const std::string loaded = info.dli_fname;
    // An ordinary load path already ends in the file's name; a descriptor path would only yield
    // its number.
    if (!loaded.starts_with("/proc/self/fd/")) return std::filesystem::path(loaded).filename().string();
    // Mapped through an open descriptor, which is all the loader knows of it: the kernel still
    // names the mapped file ("<path> (deleted)" once another file has replaced it), or the
    // sealed memory file it was copied into, named after the file ("/memfd:<name> (deleted)").
    const auto address = reinterpret_cast<std::uintptr_t>(addressInside);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        int pathAt = 0;
        // Only the two addresses count towards sscanf's result, as skipped fields and %n do not.
        // The end address is exclusive. For a mapping without a path, pathAt lands on the
        // terminating NUL, which the test for '/' rejects just like "[heap]".
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %*s %*s %*s %*s %n", &start, &end, &pathAt) < 2 ||
            address < start || address >= end || pathAt <= 0 || line[static_cast<std::size_t>(pathAt)] != '/') {
            continue;
        }
        std::string path = line.substr(static_cast<std::size_t>(pathAt));
        constexpr std::string_view kDeleted = " (deleted)";
        // Cut before the name is taken, or it would become "libx.so (deleted)" and pick other
        // files.
        if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
        constexpr std::string_view kMemoryFile = "/memfd:";
        if (path.starts_with(kMemoryFile)) return path.substr(kMemoryFile.size());
        return std::filesystem::path(path).filename().string();
    }
    return "unknown";
}

void WriteFakeConfiguration(const std::filesystem::path& root, const std::string& fileName,
                            const nlohmann::json& configuration) {
    std::filesystem::create_directories(root / "outside");
    std::ofstream(root / "outside" / (fileName + ".json")) << configuration.dump(2);
}

// A log that does not exist gives an empty list, while a line that is not JSON throws and so fails
// the test.
std::vector<nlohmann::json> ReadFakeCalls(const std::filesystem::path& root, const std::string& fileName) {
    std::vector<nlohmann::json> calls;
    std::ifstream in(root / "outside" / (fileName + ".calls.jsonl"));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) calls.push_back(nlohmann::json::parse(line));
    }
    return calls;
}

std::string Utf8FromUtf16(const char16_t* text) {
    std::string out;
    if (text == nullptr) return out;
    for (const char16_t* p = text; *p != 0; ++p) {
        std::uint32_t c = *p;
        if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
            // Each half of a surrogate pair carries ten bits: D83D DE00 gives 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600, which is written below as F0 9F 98 80. Looking at p[1] stays
            // within the text, since at worst it is the terminator, which fails the range test.
            c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        // Lead byte, then six bits per continuation byte.
        const int continuations = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
        static constexpr unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0};
        out += static_cast<char>(kLead[continuations] | (c >> (6 * continuations)));
        for (int shift = 6 * (continuations - 1); shift >= 0; shift -= 6) {
            out += static_cast<char>(0x80 | ((c >> shift) & 0x3F));
        }
    }
    return out;
}

std::string ToHex(const void* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first, so the byte 0x1F becomes "1f".
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text;
}

}  // namespace Orvena::Outside
