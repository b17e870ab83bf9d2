/*
 * Declares the exception for configuration failures, such as a missing required property; every
 * instance is constructed with the same code, so only the message tells the causes apart.
 */
#pragma once
#include "NativeFramework/KVCore/KVCore/Exception.h"

namespace KVCore::Configuration {

class CConfigurationException : public CException {
public:
    static constexpr std::int32_t kCode = static_cast<std::int32_t>(0x80131501u);
    CConfigurationException(CTextRef message, Diagnostics::CStackTrace&& stackTrace, CTextRef function,
                            CTextRef file, std::int32_t line);
    KVCORE_EXCEPTION_COPY_OPERATIONS(CConfigurationException)
};

}  // namespace KVCore::Configuration
