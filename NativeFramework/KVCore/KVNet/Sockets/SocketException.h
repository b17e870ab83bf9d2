#pragma once
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"

namespace KVNet::Sockets {

// A Winsock failure; the code is the socket error (10000 and above).
class CSocketException : public KVWin32::CWin32Exception {
public:
    CSocketException(KVWin32::DWORD errorCode, KVCore::CTextRef message, KVCore::Diagnostics::CStackTrace&& stackTrace,
                     KVCore::CTextRef function, KVCore::CTextRef file, std::int32_t line);
    KVCORE_EXCEPTION_COPY_OPERATIONS(CSocketException)
};

}  // namespace KVNet::Sockets
