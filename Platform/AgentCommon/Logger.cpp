#include "Platform/AgentCommon/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "Platform/AgentCommon/LogSanitizer.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/Windows/Net/NameResolver.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::Common {
namespace {

constexpr const char* kLevelFileName = "LogLevel.log";
// The size a log file may reach before it is moved aside as the previous file: one is kept,
// "<name>.1.log" beside it, so the log folder holds at most about twice this. The level file may
// set another size with a line "MaxLogSizeMB=<n>" (n at least 1).
constexpr std::uint64_t kDefaultMaxFileBytes = 10ull * 1024 * 1024;
constexpr std::string_view kMaxSizeSetting = "MaxLogSizeMB=";
// One logger per process: the size applies to the file it writes.
std::atomic<std::uint64_t> g_maxFileBytes{kDefaultMaxFileBytes};
constexpr const char* kTraceTag = "     ";

std::atomic<Logger*> g_instance{nullptr};
std::atomic<bool> g_destroyed{false};
std::mutex g_instanceMutex;

std::atomic<int> g_crashFd{-1};

std::mutex g_traceSinkMutex;
std::function<void(std::string_view)> g_traceSink;

std::string TimeStamp() {
    const auto now = Platform::GetClock().Now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis < 0 ? 0 : millis));
    return buffer;
}

std::string LogFolder() { return Paths(Paths::Logs, true).AppData(); }

// The level the level file holds: its first byte when that is a digit.
std::optional<std::int32_t> ReadLevelFile(const std::string& folder) {
    std::ifstream in(std::filesystem::path(folder) / kLevelFileName, std::ios::binary);
    char c = 0;
    if (in && in.get(c) && std::isdigit(static_cast<unsigned char>(c))) return c - '0';
    return std::nullopt;
}

// The size the level file sets, in bytes, when it sets one.
std::optional<std::uint64_t> ReadSizeSetting(const std::string& folder) {
    std::ifstream in(std::filesystem::path(folder) / kLevelFileName, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        const std::string_view key = kMaxSizeSetting;
        if (line.compare(0, key.size(), key) != 0) continue;
        std::uint64_t megabytes = 0;
        std::size_t at = key.size();
        for (; at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])) && megabytes < 1024 * 1024; ++at) {
            megabytes = megabytes * 10 + static_cast<std::uint64_t>(line[at] - '0');
        }
        if (megabytes == 0) return std::nullopt;
        return megabytes * 1024 * 1024;
    }
    return std::nullopt;
}

// The size setting line of the level file, to be kept when the level is reset.
std::string SizeSettingLine(const std::string& folder) {
    std::ifstream in(std::filesystem::path(folder) / kLevelFileName, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, kMaxSizeSetting.size(), kMaxSizeSetting) == 0) return line;
    }
    return {};
}

// The previous log file of `path` ("a/Orvena.Agent.log" gives "a/Orvena.Agent.1.log"). It keeps
// the extension, so whatever picks up the log folder's logs picks it up too.
std::string PreviousLogPath(const std::string& path) {
    const std::filesystem::path file(path);
    return (file.parent_path() / (file.stem().string() + ".1" + file.extension().string())).string();
}

// Where something at a log file's path that is not the agent's own log is moved: beside it, and
// not named like a log, so that nothing that collects the folder's logs ever sends it on (a hard
// link to another file of the service's account would otherwise leave with them).
std::string RefusedLogPath(const std::string& path) { return path + ".refused"; }

// Whether the open file is a log the agent may write: a regular file (a FIFO would block the
// logger), of this account (a file another account placed there stays theirs to read), and
// with one link (a second name for it may be a file elsewhere that the lines would fill).
bool IsOwnLogFile(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1;
}

// The current log file opened for appending, or -1 with `error` set. A link at its path is never
// followed (an account that may write in the log folder would otherwise point the service's
// lines at a file of its choice), nor is anything written that is not the agent's own log: it is
// moved aside and a fresh log made in its place.
int OpenCurrentLog(const std::string& path, int& error) {
    // Twice at most: the move aside is followed by one more open, which makes the file; anything
    // placed at the path again in between is not chased further.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd >= 0 && IsOwnLogFile(fd)) {
            // Writes to the file block as they always do; only the open was not to wait.
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            return fd;
        }
        error = fd >= 0 ? EPERM : errno;
        if (fd >= 0) ::close(fd);
        // A missing folder or a path that names no file cannot be mended by a move.
        if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG) return -1;
        if (::rename(path.c_str(), RefusedLogPath(path).c_str()) != 0) {
            error = errno;
            return -1;
        }
    }
    return -1;
}

int OpenCurrentLog(const std::string& path) {
    int error = 0;
    return OpenCurrentLog(path, error);
}

// Says on the standard error stream that the log cannot be written, in words: the lines that
// follow are held in memory only, and nothing else would tell.
void ReportUnopenedLog(const std::string& path, int error) {
    const std::string text = "The agent's log " + path + " cannot be opened (" + std::strerror(error) +
                             "); its lines are held in memory and lost beyond " +
                             std::to_string(Logger::kMaxPendingLines) + "\n";
    (void)!::write(2, text.data(), text.size());
}

// With the logger's lock held: the descriptor to write `adding` bytes to. A full file is moved
// aside and a fresh one opened in its place.
int RotateIfFull(int fd, const std::string& path, std::size_t adding) {
    struct stat own {};
    if (::fstat(fd, &own) != 0 || static_cast<std::uint64_t>(own.st_size) + adding <= g_maxFileBytes.load()) return fd;
    // Processes of the agent share the file: the first to find it full moves it aside; the
    // others find another file at the path and only follow it there.
    struct stat current {};
    if (::stat(path.c_str(), &current) == 0 && current.st_ino == own.st_ino && current.st_dev == own.st_dev) {
        if (::rename(path.c_str(), PreviousLogPath(path).c_str()) != 0) return fd;
    }
    const int fresh = OpenCurrentLog(path);
    if (fresh < 0) return fd;  // the full file goes on taking lines rather than losing them
    int expected = fd;
    g_crashFd.compare_exchange_strong(expected, fresh);
    ::close(fd);
    return fresh;
}

// Takes every right of other accounts off a log file of this account's (a regular file; a link
// is never opened to get here: both files are opened with O_NOFOLLOW).
void KeepOwnerOnly(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        (void)::fchmod(fd, 0600);
    }
}

std::string ThreadIdText(std::thread::id id) {
    std::ostringstream text;
    text << id;
    return text.str();
}

// The resolver's notices (every thread of its set busy, names waiting) go to the agent's log.
[[maybe_unused]] const bool g_resolverNoticesLogged = [] {
    Platform::NameResolver::SetNoticeSink([](const std::string& text) {
        if (Logger* instance = Logger::GetInstance()) instance->Log(Logger::Warning, text, __FILE__, __LINE__, "NameResolver");
    });
    return true;
}();

}  // namespace

Logger* Logger::GetInstance() {
    Logger* instance = g_instance.load(std::memory_order_acquire);
    if (instance != nullptr || g_destroyed.load(std::memory_order_acquire)) return instance;
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    instance = g_instance.load(std::memory_order_acquire);
    if (instance == nullptr && !g_destroyed.load(std::memory_order_acquire)) {
        instance = new Logger();
        g_instance.store(instance, std::memory_order_release);
    }
    return instance;
}

void Logger::DestroyInstance() {
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    g_destroyed.store(true, std::memory_order_release);
    delete g_instance.exchange(nullptr, std::memory_order_acq_rel);
}

Logger* Logger::ResetInstance() {
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    delete g_instance.exchange(nullptr, std::memory_order_acq_rel);
    g_destroyed.store(false, std::memory_order_release);
    Logger* instance = new Logger();
    g_instance.store(instance, std::memory_order_release);
    return instance;
}

void Logger::SetTraceSink(std::function<void(std::string_view)> sink) {
    std::lock_guard<std::mutex> guard(g_traceSinkMutex);
    g_traceSink = std::move(sink);
}

void Logger::Trace(std::string_view raw) {
    // A trace may quote outside bytes (the text of an exception that escaped a thread): UTF-8
    // like every other line, wherever it goes.
    const std::string valid = LogSanitizer::IsValidUtf8(raw) ? std::string(raw) : LogSanitizer::ValidUtf8(raw);
    const std::string_view text = valid;
    if (Logger* instance = GetInstance()) {
        std::string line = TimeStamp() + " " + kTraceTag + "[" + instance->ThreadName(std::this_thread::get_id()) +
                           "] " + valid + "\n";
        instance->WriteLine(line);
        return;
    }
    std::lock_guard<std::mutex> guard(g_traceSinkMutex);
    if (g_traceSink) {
        g_traceSink(text);
    } else {
        std::string line(text);
        line += '\n';
        (void)!::write(2, line.data(), line.size());
    }
}

void Logger::Trace(std::wstring_view text) { Trace(std::string_view(WstringToUtf8_Deprecated(std::wstring(text)))); }

std::string Logger::CenteredMessage(const std::string& text, std::size_t width, char fill) {
    std::string padded = " " + text + " ";
    if (padded.size() >= width) return padded;
    const std::size_t left = (width - padded.size()) / 2;
    return std::string(left, fill) + padded + std::string(width - padded.size() - left, fill);
}

Logger::Logger() = default;

Logger::~Logger() {
    if (_fd >= 0) {
        int expected = _fd;
        g_crashFd.compare_exchange_strong(expected, -1);
        ::close(_fd);
    }
}

int Logger::CrashDescriptor() { return g_crashFd.load(); }

void Logger::Log(Level level, const std::string& text, const char* file, int line, const char* function) {
    if (static_cast<std::int32_t>(level) > GetLogLevel()) return;
    // Lines quote outside text (an exception's words about a message, a peer's error): the file
    // stays UTF-8 whatever bytes they carried.
    if (!LogSanitizer::IsValidUtf8(text)) {
        WriteLine(FormatLine(level, LogSanitizer::ValidUtf8(text), file, line, function));
        return;
    }
    WriteLine(FormatLine(level, text, file, line, function));
}

std::string Logger::FormatLine(Level level, const std::string& text, const char* file, int line,
                               const char* function) const {
    std::string tag;
    try {
        tag = LogLevelToString(level);
    } catch (const std::out_of_range&) {
        tag = "???  ";
    }
    std::string out = TimeStamp();
    out += ' ';
    out += tag;
    if (_secondaryProcess) {
        out += '(';
        out += std::to_string(::getpid());
        out += ") ";
    }
    out += '[';
    out += ThreadName(std::this_thread::get_id());
    out += "] ";
    out += file != nullptr ? file : "";
    out += ':';
    out += std::to_string(line);
    out += ' ';
    out += function != nullptr ? function : "";
    out += ": ";
    out += text;
    out += '\n';
    return out;
}

void Logger::WriteLine(const std::string& line) {
    std::lock_guard<std::mutex> guard(_mutex);
    if (_fd < 0) {
        if (_pendingLines.size() >= kMaxPendingLines) _pendingLines.pop_front();
        _pendingLines.push_back(line);
        return;
    }
    _fd = RotateIfFull(_fd, _logFilePath, line.size());
    // One write per line on an O_APPEND descriptor: lines of processes sharing the file never
    // interleave within a line.
    (void)!::write(_fd, line.data(), line.size());
}

void Logger::OpenLogFile(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // The log tells a lot about the machine and the agent's peers: the service account's alone,
    // also when an earlier run left it open, and so is the previous file beside it.
    int error = 0;
    int fd = OpenCurrentLog(path, error);
    if (fd >= 0) KeepOwnerOnly(fd);
    const std::string previousPath = PreviousLogPath(path);
    const int previous = ::open(previousPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (previous >= 0) {
        // The previous file goes where the logs go, like the current one: only the agent's own.
        if (IsOwnLogFile(previous)) KeepOwnerOnly(previous);
        else (void)::rename(previousPath.c_str(), RefusedLogPath(previousPath).c_str());
        ::close(previous);
    } else if (errno == ELOOP) {
        (void)::rename(previousPath.c_str(), RefusedLogPath(previousPath).c_str());
    }
    std::lock_guard<std::mutex> guard(_mutex);
    if (_fd >= 0) ::close(_fd);
    _fd = fd;
    g_crashFd.store(fd);
    _logFilePath = path;
    if (_fd < 0) {
        ReportUnopenedLog(path, error);
        return;
    }
    for (const auto& pending : _pendingLines) (void)!::write(_fd, pending.data(), pending.size());
    _pendingLines.clear();
}

void Logger::RegisterThreadName(std::thread::id thread, const std::string& name) {
    std::lock_guard<std::mutex> guard(_mutex);
    _threadNames[thread] = name;
}

std::string Logger::ThreadName(std::thread::id thread) const {
    std::lock_guard<std::mutex> guard(_mutex);
    auto it = _threadNames.find(thread);
    return it != _threadNames.end() ? it->second : ThreadIdText(thread);
}

void Logger::SetLogNameAndLevel(const std::string& fileName) {
    const std::string folder = LogFolder();
    SetLogLevel(ReadLevelFile(folder).value_or(kDefaultLevel));
    g_maxFileBytes = ReadSizeSetting(folder).value_or(kDefaultMaxFileBytes);
    SetLogName(fileName);
}

void Logger::SetLogName(const std::string& fileName) {
    std::filesystem::path path(fileName);
    if (path.is_relative()) path = std::filesystem::path(LogFolder()) / path;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _logName = fileName;
    }
    OpenLogFile(path.string());
}

void Logger::SetMode(bool secondaryProcess) {
    std::lock_guard<std::mutex> guard(_mutex);
    _secondaryProcess = secondaryProcess ? 1 : 0;
}

std::int32_t Logger::GetLogLevel() const {
    std::lock_guard<std::mutex> guard(_mutex);
    return _logLevel;
}

void Logger::SetLogLevel(std::int32_t level) {
    std::lock_guard<std::mutex> guard(_mutex);
    _logLevel = level;
}

void Logger::ResetLogLevel() {
    const std::string folder = LogFolder();
    SetLogLevel(ReadLevelFile(folder).value_or(kDefaultLevel));
    g_maxFileBytes = ReadSizeSetting(folder).value_or(kDefaultMaxFileBytes);
}

void Logger::ResetLogLevelFile() {
    const std::filesystem::path folder(LogFolder());
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string size = SizeSettingLine(folder.string());
    std::ofstream out(folder / kLevelFileName, std::ios::binary | std::ios::trunc);
    out << static_cast<char>('0' + kDefaultLevel);
    if (!size.empty()) out << '\n' << size << '\n';
    SetLogLevel(kDefaultLevel);
}

std::string Logger::GetLogInfo() const {
    std::lock_guard<std::mutex> guard(_mutex);
    return _logFilePath + "|" + std::to_string(_logLevel);
}

std::string Logger::LogFilePath() const {
    std::lock_guard<std::mutex> guard(_mutex);
    return _logFilePath;
}

}  // namespace Orvena::Common
