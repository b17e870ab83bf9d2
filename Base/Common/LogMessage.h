#pragma once
// The agent's one log helper and the macros every log call goes through. The macros add the
// source file (a path from the top of the tree), the line and the calling function's qualified
// name without parameters.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "Platform/AgentCommon/Logger.h"

namespace Orvena::Common {

// Hands `message`, turned into text, to the process's logger; without one, the text alone goes
// to the static trace. Filtering by level is the logger's.
template <typename T>
void LogMessage(Logger::Level level, const T& message, const char* file, int line, const char* function) {
    std::stringstream stream;
    stream << message;
    Logger* logger = Logger::GetInstance();
    const std::string text = stream.str();
    if (logger != nullptr) {
        logger->Log(level, text, file, line, function);
    } else {
        Logger::Trace(text);
    }
}

// Whether a line at `level` would be written: the process's logger takes it at its level, and
// without a logger every line goes to the static trace. ORV_LOG asks it before it builds the
// line, so a line the level leaves out costs its caller nothing (an excerpt of a message is read
// only for a line that is written).
inline bool LogLevelWrites(Logger::Level level) {
    const Logger* logger = Logger::GetInstance();
    return logger == nullptr || static_cast<std::int32_t>(level) <= logger->GetLogLevel();
}

// The qualified name of a function from the compiler's pretty name: return type, parameter
// lists, qualifiers and template arguments of the signature dropped ("void A::B::F(int) const"
// gives "A::B::F"). Inside a lambda the enclosing function's name is followed by the lambda's
// own name and "::operator ()".
std::string QualifiedFunctionName(std::string_view prettyFunction);

}  // namespace Orvena::Common

// The function name is worked out once per call site; `message` is evaluated only when the level
// writes the line.
#define ORV_LOG(level, message)                                                                          \
    do {                                                                                                  \
        const auto orvLogLevel_ = static_cast<::Orvena::Common::Logger::Level>(level);                    \
        if (!::Orvena::Common::LogLevelWrites(orvLogLevel_)) break;                                      \
        static const std::string orvLogFunctionName_ = ::Orvena::Common::QualifiedFunctionName(__PRETTY_FUNCTION__); \
        ::Orvena::Common::LogMessage(orvLogLevel_, (message), __FILE__,                                   \
                                     __LINE__, orvLogFunctionName_.c_str());                              \
    } while (false)

#define LOG_FAT(message) ORV_LOG(::Orvena::Common::Logger::Fatal, message)
#define LOG_ERR(message) ORV_LOG(::Orvena::Common::Logger::Error, message)
#define LOG_WRN(message) ORV_LOG(::Orvena::Common::Logger::Warning, message)
#define LOG_INF(message) ORV_LOG(::Orvena::Common::Logger::Information, message)
#define LOG_DBG(message) ORV_LOG(::Orvena::Common::Logger::Debug, message)
#define LOG_VER(message) ORV_LOG(::Orvena::Common::Logger::Verbose, message)
#define LOG_DET(message) ORV_LOG(::Orvena::Common::Logger::Detail, message)
#define LOG_SYS(message) ORV_LOG(::Orvena::Common::Logger::System, message)

// Entry and exit markers of a function that traces its path.
#define LOG_ENTER(level) ORV_LOG(level, ">>")
#define LOG_EXIT(level) ORV_LOG(level, "<<")
