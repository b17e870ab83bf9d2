/*
 * Builds the message texts of the Win32 and COM exceptions from an error code, the system's text
 * for it and the caller's own message. CWin32Exception keeps code, message and inserts and joins
 * them when the message is first asked for, so an overridden error text takes part. CComException
 * has its text made by CComError and joined before the base class is constructed, so its message
 * is fixed from then on.
 */
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"

#include "NativeFramework/KVCore/KVCore/Resources.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/SystemMessages.h"

namespace KVWin32 {
namespace {

using KVCore::CResources;
using KVCore::CString;
namespace ResourceId = KVCore::ResourceId;

// Runs while the base class of CComException is being initialised, so it works from its arguments
// alone.
std::wstring ComMessage(const CComError& error, KVCore::CTextRef message) {
    if (message.IsEmpty()) return error.ErrorMessage();
    return CString::Format(CResources::GetString(ResourceId::MessageJoin).c_str(), message.String(),
                           error.ErrorMessage());
}

}  // namespace

std::wstring GetErrorMessageText(DWORD code) {
    std::optional<std::wstring> text = FormatSystemMessage(code);
    // A code without system text still gives a readable message that carries its number.
    if (!text) return CString::Format(CResources::GetString(ResourceId::UnknownError).c_str(), code);
    while (!text->empty() && (text->back() == L'\r' || text->back() == L'\n')) text->pop_back();
    return CString::Format(CResources::GetString(ResourceId::ErrorText).c_str(), code, *text);
}

std::wstring GetErrorMessageText(DWORD code, const std::vector<std::wstring>& inserts) {
    // Filling comes after the "Error <code>: " wrapping, so the inserts are replaced in the
    // finished line.
    return FillMessageInserts(GetErrorMessageText(code), code, inserts);
}

// Leaves m_inserts empty, so inserts in the system text are filled from the message table alone. A
// code above 0x7FFFFFFF is stored as a negative number, and GetErrorText casts it back to the same
// bits.
CWin32Exception::CWin32Exception(DWORD errorCode, KVCore::CTextRef message,
                                 KVCore::Diagnostics::CStackTrace&& stackTrace, KVCore::CTextRef function,
                                 KVCore::CTextRef file, std::int32_t line)
    : CException(static_cast<std::int32_t>(errorCode), message.String(), std::move(stackTrace), function, file, line) {}

CWin32Exception::CWin32Exception(DWORD errorCode, KVCore::CTextRef message, std::vector<std::wstring> inserts,
                                 KVCore::Diagnostics::CStackTrace&& stackTrace, KVCore::CTextRef function,
                                 KVCore::CTextRef file, std::int32_t line)
    : CException(static_cast<std::int32_t>(errorCode), message.String(), std::move(stackTrace), function, file, line),
      m_inserts(std::move(inserts)) {}

std::wstring CWin32Exception::GetMessage() const {
    // An empty cache means the text is not built yet. The first call writes it although the method
    // is const, and later calls return that text.
    if (m_messageCache.empty()) {
        // This virtual call must stay out of the constructors, where an override in a derived
        // class would not be reached yet.
        const std::wstring text = GetErrorText();
        m_messageCache = GetStoredMessage().empty()
                             ? text
                             : CString::Format(CResources::GetString(ResourceId::MessageJoin).c_str(),
                                               GetStoredMessage(), text);
    }
    return m_messageCache;
}

std::wstring CWin32Exception::GetErrorText() const {
    return GetErrorMessageText(static_cast<DWORD>(GetCode()), m_inserts);
}

std::wstring CComError::ErrorMessage() const {
    // The failing object's own description wins and is returned as it stands, with no trimming or
    // filling of inserts.
    if (m_description && !m_description->empty()) return *m_description;
    if (std::optional<std::wstring> text = FormatSystemMessage(static_cast<DWORD>(m_hr))) {
        // One trailing line feed goes, with the carriage return before it.
        if (!text->empty() && text->back() == L'\n') {
            text->pop_back();
            if (!text->empty() && text->back() == L'\r') text->pop_back();
        }
        return FillMessageInserts(std::move(*text), static_cast<DWORD>(m_hr));
    }
    // The unsigned form is needed for the range test, because a failing HRESULT is negative.
    const auto value = static_cast<DWORD>(m_hr);
    // The number counts from 0x80040200, so 0x80040201 gives "IDispatch error #1". 0x80040200
    // itself is outside the range and reads "Unknown error 0x80040200".
    if (value >= 0x80040201u && value <= 0x8004FFFFu) {
        return CString::Format(L"IDispatch error #%d", static_cast<int>(value - 0x80040200u));
    }
    return CString::Format(L"Unknown error 0x%0lX", value);
}

// Wraps the bare HRESULT in a CComError without a description, so the text comes from the system
// or the numeric fallbacks.
CComException::CComException(HRESULT hr, KVCore::CTextRef message, KVCore::Diagnostics::CStackTrace&& stackTrace,
                             KVCore::CTextRef function, KVCore::CTextRef file, std::int32_t line)
    : CComException(CComError(hr), message, std::move(stackTrace), function, file, line) {}

CComException::CComException(const CComError& error, KVCore::CTextRef message,
                             KVCore::Diagnostics::CStackTrace&& stackTrace, KVCore::CTextRef function,
                             KVCore::CTextRef file, std::int32_t line)
    : CException(error.Error(), ComMessage(error, message), std::move(stackTrace), function, file, line) {}

void AtlThrow(HRESULT hr) {
    throw CWin32Exception(static_cast<DWORD>(hr), L"ATL originated", KVCore::Diagnostics::CStackTrace(), nullptr,
                          nullptr, 0);
}

}  // namespace KVWin32
