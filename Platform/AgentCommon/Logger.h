#pragma once
// The agent's log. One instance per process; every thread logs through it.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace Orvena::Common {

class Logger {
public:
    enum Level : std::int32_t {
        Fatal = 1,
        Error = 2,
        Warning = 3,
        Information = 4,
        Debug = 5,
        Verbose = 6,
        Detail = 7,
        System = 8,
    };

    // Level used when the level file is missing or holds no digit.
    static constexpr std::int32_t kDefaultLevel = Information;
    // Lines logged before the log file is known are kept, up to this many, and written first.
    static constexpr std::size_t kMaxPendingLines = 10000;

    // The process's logger; created on first use, null once it has been destroyed.
    static Logger* GetInstance();
    // Destroys the process's logger (after this GetInstance returns null).
    static void DestroyInstance();
    // Tests: a fresh instance in place of a destroyed or existing one.
    static Logger* ResetInstance();

    // Writes a line without a level; needs no instance. Goes to the instance's log file when
    // there is one, else to the trace sink (standard error unless a test set another).
    static void Trace(std::string_view text);
    static void Trace(std::wstring_view text);
    // Tests: where traces go when there is no instance; an empty function restores stderr.
    static void SetTraceSink(std::function<void(std::string_view)> sink);

    // Banner text: `text` centred in a line of `width` characters padded with `fill`.
    static std::string CenteredMessage(const std::string& text, std::size_t width = 150, char fill = '*');

    Logger();
    virtual ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    virtual void Log(Level level, const std::string& text, const char* file, int line, const char* function);

    // The five-character tag of a level ("ERR  "); std::out_of_range outside 1..8.
    std::string LogLevelToString(const Level& level) const {
        const std::map<Level, std::string> tags{{Fatal, "FAT  "},   {Error, "ERR  "},  {Warning, "WRN  "},
                                                {Information, "INF  "}, {Debug, "DBG  "}, {Verbose, "VER  "},
                                                {Detail, "DET  "},  {System, "SYS  "}};
        return tags.at(level);
    }

    void RegisterThreadName(std::thread::id thread, const std::string& name);
    std::string ThreadName(std::thread::id thread) const;

    // Takes the log file (the name in the log folder) and the level from the level file
    // "LogLevel.log" in the same folder; lines kept so far are written first.
    void SetLogNameAndLevel(const std::string& fileName = "Orvena.Agent.log");
    // Changes the log file (a name in the log folder or an absolute path) and keeps the level.
    void SetLogName(const std::string& fileName);
    // Secondary processes (user session, inventory run) share the folder with the service.
    void SetMode(bool secondaryProcess);
    std::int32_t GetLogLevel() const;
    void SetLogLevel(std::int32_t level);
    // Reads the level file again.
    void ResetLogLevel();
    // Writes the default level into the level file and takes it.
    void ResetLogLevelFile();
    // "<path of the log file>|<level>".
    std::string GetLogInfo() const;
    // The descriptor of the current instance's log file, or -1; read by crash handlers.
    static int CrashDescriptor();
    // The log file's full path; empty before a name is set.
    std::string LogFilePath() const;

private:
    void WriteLine(const std::string& line);
    void OpenLogFile(const std::string& path);
    std::string FormatLine(Level level, const std::string& text, const char* file, int line, const char* function) const;

    std::string _logName;
    std::int32_t _logLevel = kDefaultLevel;
    mutable std::mutex _mutex;
    std::string _logFilePath;
    std::map<std::thread::id, std::string> _threadNames;
    std::int32_t _secondaryProcess = 0;
    std::deque<std::string> _pendingLines;
    int _fd = -1;  // the open log file, appended to line by line
};

}  // namespace Orvena::Common
