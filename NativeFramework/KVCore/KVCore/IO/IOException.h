#pragma once
#include "NativeFramework/KVCore/KVCore/Exception.h"

namespace KVCore::IO {

class CIOException : public CException {
public:
    // The message becomes "<message>: '<code>'" (the code in signed decimal).
    CIOException(std::int32_t code, CTextRef message, Diagnostics::CStackTrace&& stackTrace, CTextRef function,
                 CTextRef file, std::int32_t line);
    // The message becomes "<meaning> (<message>)": the code in words, the thrower's detail after
    // them, and no bare number for an operator to read (GetCode keeps it).
    CIOException(std::int32_t code, CTextRef message, CTextRef meaning, Diagnostics::CStackTrace&& stackTrace,
                 CTextRef function, CTextRef file, std::int32_t line);
    KVCORE_EXCEPTION_COPY_OPERATIONS(CIOException)
};

}  // namespace KVCore::IO
