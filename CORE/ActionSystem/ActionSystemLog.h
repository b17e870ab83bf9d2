#pragma once
// Log helpers of the action runtime's hot paths. An action passes a dozen trace and detail
// lines on its way through the runtime; testing the level first keeps their formatting off the
// path of every action while those levels are not written.
#include "Base/Common/LogMessage.h"

namespace Orvena::CORE::ActionSystemLog {

inline bool Enabled(Common::Logger::Level level) {
    const Common::Logger* logger = Common::Logger::GetInstance();
    return logger == nullptr || static_cast<std::int32_t>(level) <= logger->GetLogLevel();
}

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
#define AS_ENTER(level) AS_LOG(level, ">>")
#define AS_EXIT(level) AS_LOG(level, "<<")
