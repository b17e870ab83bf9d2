/*
 * Composes the text of a container failure from the stored message and the error code. The text is
 * built by GetMessage when first asked for and kept in a mutable member, so later calls return the
 * same string. With code 0 the stored message stands alone.
 */
#include "Lib/Opc/Opc.h"

#include <optional>

#include "Lib/Opc/OpcConstants.h"
#include "NativeFramework/KVCore/KVWin32/SystemMessages.h"

#include "NativeFramework/KVCore/KVCore/String.h"

namespace Opc {
namespace {

// What an archive extraction code means, for the operator who reads the refusal.
std::wstring DescribeZipError(std::int32_t code) {
    switch (code) {
        case Constants::ErrorFileNotFound:
            return L"the archive holds no such item";
        case Constants::ErrorFileTooLarge:
            return L"the item is larger than a part may be";
        default:
            break;
    }
    if (std::optional<std::wstring> text = KVWin32::FormatSystemMessage(static_cast<KVWin32::DWORD>(code))) {
        // The caller puts this text in parentheses and adds its own full stop, so a system text
        // such as "Access is denied.\r\n" is cut to "Access is denied".
        while (!text->empty() && (text->back() == L'\n' || text->back() == L'\r' || text->back() == L'.')) {
            text->pop_back();
        }
        return *text;
    }
    return L"an error this system has no text for";
}

}  // namespace

CContainerException::CContainerException(std::int32_t code, KVCore::CTextRef message,
                                         KVCore::Diagnostics::CStackTrace&& stackTrace, KVCore::CTextRef function,
                                         KVCore::CTextRef file, std::int32_t line)
    : CException(code, message.String(), std::move(stackTrace), function, file, line) {}

std::wstring CContainerException::GetMessage() const {
    if (m_cachedMessage.empty()) {
        const std::wstring codeText =
            GetCode() != 0 ? KVCore::CString::Format(L"Zip error: %lu (%s).", static_cast<unsigned long>(GetCode()),
                                                     DescribeZipError(GetCode()))
                           : std::wstring();
        const std::wstring& message = GetStoredMessage();
        // Code 2 with the message "M" gives "M: Zip error: 2 (the archive holds no such item).";
        // when one half is empty, the other is used without the separator.
        if (!message.empty() && !codeText.empty()) {
            m_cachedMessage = KVCore::CString::Format(L"%s: %s", message, codeText);
        } else {
            m_cachedMessage = message.empty() ? codeText : message;
        }
    }
    return m_cachedMessage;
}

}  // namespace Opc
