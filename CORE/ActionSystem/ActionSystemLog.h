#pragma once
// Log helpers of the action runtime's hot paths. An action passes a dozen trace and detail
// lines on its way through the runtime; testing the level first keeps their formatting off the
// path of every action while those levels are not written, and a traced function tests it once
// for both of its lines.
#include <string>

#include "Base/Common/LogMessage.h"

namespace Orvena::CORE::ActionSystemLog {

inline bool Enabled(Common::Logger::Level level) {
    const Common::Logger* logger = Common::Logger::GetInstance();
    return logger == nullptr || static_cast<std::int32_t>(level) <= logger->GetLogLevel();
}

// Writes ">>" when made and "<<" when the function is left, by any path.
class TraceScope {
public:
    TraceScope(Common::Logger::Level level, const std::string& function, const char* file, int line)
        : _enabled(Enabled(level)), _level(level), _function(function), _file(file), _line(line) {
        if (_enabled) Common::LogMessage(_level, ">>", _file, _line, _function.c_str());
    }
    ~TraceScope() {
        if (_enabled) Common::LogMessage(_level, "<<", _file, _line, _function.c_str());
    }
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

private:
    const bool _enabled;
    const Common::Logger::Level _level;
    const std::string& _function;
    const char* _file;
    const int _line;
};

}  // namespace Orvena::CORE::ActionSystemLog

#define AS_LOG(level, message)                                                       \
    do {                                                                             \
        if (::Orvena::CORE::ActionSystemLog::Enabled(level)) ORV_LOG(level, message); \
    } while (false)

#define AS_ERR(message) AS_LOG(::Orvena::Common::Logger::Error, message)
#define AS_WRN(message) AS_LOG(::Orvena::Common::Logger::Warning, message)
#define AS_INF(message) AS_LOG(::Orvena::Common::Logger::Information, message)
#define AS_DBG(message) AS_LOG(::Orvena::Common::Logger::Debug, message)
#define AS_VER(message) AS_LOG(::Orvena::Common::Logger::Verbose, message)
#define AS_DET(message) AS_LOG(::Orvena::Common::Logger::Detail, message)
#define AS_SYS(message) AS_LOG(::Orvena::Common::Logger::System, message)

// Entry and exit lines of the enclosing function, at `level`.
#define AS_TRACE(level)                                                                                         \
    static const std::string orvTraceFunctionName_ = ::Orvena::Common::QualifiedFunctionName(__PRETTY_FUNCTION__); \
    const ::Orvena::CORE::ActionSystemLog::TraceScope orvTraceScope_((level), orvTraceFunctionName_, __FILE__, __LINE__)
