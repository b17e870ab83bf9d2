#include "Lib/Opc/Opc.h"

#include "NativeFramework/KVCore/KVCore/String.h"

namespace Opc {

CContainerException::CContainerException(std::int32_t code, KVCore::CTextRef message,
                                         KVCore::Diagnostics::CStackTrace&& stackTrace, KVCore::CTextRef function,
                                         KVCore::CTextRef file, std::int32_t line)
    : CException(code, message.String(), std::move(stackTrace), function, file, line) {}

std::wstring CContainerException::GetMessage() const {
    if (m_cachedMessage.empty()) {
        const std::wstring codeText =
            GetCode() != 0 ? KVCore::CString::Format(L"Zip error: %lu.", static_cast<unsigned long>(GetCode()))
                           : std::wstring();
        const std::wstring& message = GetStoredMessage();
        if (!message.empty() && !codeText.empty()) {
            m_cachedMessage = KVCore::CString::Format(L"%s: %s", message, codeText);
        } else {
            m_cachedMessage = message.empty() ? codeText : message;
        }
    }
    return m_cachedMessage;
}

}  // namespace Opc
