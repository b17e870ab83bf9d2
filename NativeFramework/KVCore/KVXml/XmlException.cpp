/*
 * Supplies the text of an XML failure: the constructor passes code, message and call site on to
 * CException, and GetMessage builds the full text when first asked.
 */
#include "NativeFramework/KVCore/KVXml/XmlException.h"

#include "NativeFramework/KVCore/KVCore/Resources.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"

namespace KVXml {

CXmlException::CXmlException(KVWin32::HRESULT hr, KVCore::CTextRef message,
                             KVCore::Diagnostics::CStackTrace&& stackTrace, KVCore::CTextRef function,
                             KVCore::CTextRef file, std::int32_t line)
    : CException(hr, message.String(), std::move(stackTrace), function, file, line) {}

std::wstring CXmlException::GetMessage() const {
    // An empty cache means not built yet, so the text is composed once and then reused.
    if (m_messageCache.empty()) {
        const std::wstring text = KVWin32::GetErrorMessageText(static_cast<KVWin32::DWORD>(GetCode()), {});
        // Without a stored message the error text stands alone and the join format is not loaded.
        m_messageCache = GetStoredMessage().empty()
                             ? text
                             : KVCore::CString::Format(
                                   KVCore::CResources::GetString(KVCore::ResourceId::MessageJoin).c_str(),
                                   GetStoredMessage(), text);
    }
    return m_messageCache;
}

}  // namespace KVXml
