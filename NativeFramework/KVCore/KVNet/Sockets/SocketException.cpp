#include "NativeFramework/KVCore/KVNet/Sockets/SocketException.h"

namespace KVNet::Sockets {

CSocketException::CSocketException(KVWin32::DWORD errorCode, KVCore::CTextRef message,
                                   KVCore::Diagnostics::CStackTrace&& stackTrace, KVCore::CTextRef function,
                                   KVCore::CTextRef file, std::int32_t line)
    : CWin32Exception(errorCode, message, std::move(stackTrace), function, file, line) {}

}  // namespace KVNet::Sockets
