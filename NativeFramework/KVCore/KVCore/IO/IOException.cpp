/*
 * Builds the message text of an I/O exception and passes it, with the code and the place of the
 * throw, to CException.
 */
#include "NativeFramework/KVCore/KVCore/IO/IOException.h"

#include "NativeFramework/KVCore/KVCore/String.h"

namespace KVCore::IO {

// Code 5 with the message "Read" gives "Read: '5'".
CIOException::CIOException(std::int32_t code, CTextRef message, Diagnostics::CStackTrace&& stackTrace,
                           CTextRef function, CTextRef file, std::int32_t line)
    : CException(code, CString::Format(L"%s: '%d'", message.Get(), code), std::move(stackTrace), function, file,
                 line) {}

// The meaning comes first: "Access denied" with the message "Read" gives "Access denied (Read)".
CIOException::CIOException(std::int32_t code, CTextRef message, CTextRef meaning,
                           Diagnostics::CStackTrace&& stackTrace, CTextRef function, CTextRef file, std::int32_t line)
    : CException(code, CString::Format(L"%s (%s)", meaning.Get(), message.Get()), std::move(stackTrace), function, file,
                 line) {}

}  // namespace KVCore::IO
