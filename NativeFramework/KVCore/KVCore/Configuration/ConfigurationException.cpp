/*
 * Forwards a throw site's details to CException, adding the class's fixed code and turning the
 * message reference into a string.
 */
#include "NativeFramework/KVCore/KVCore/Configuration/ConfigurationException.h"

namespace KVCore::Configuration {

CConfigurationException::CConfigurationException(CTextRef message, Diagnostics::CStackTrace&& stackTrace,
                                                 CTextRef function, CTextRef file, std::int32_t line)
    : CException(kCode, message.String(), std::move(stackTrace), function, file, line) {}

}  // namespace KVCore::Configuration
