#pragma once
// Win32 and COM failures as exceptions of the framework's family.
#include <optional>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVWin32/WinTypes.h"
#include "Platform/Windows/System/LastError.h"

namespace KVWin32 {

// "Error <code>: <system text>", or "Unknown error: <code>" when the system has no text.
// Inserts such as "%1" stay in the text.
std::wstring GetErrorMessageText(DWORD code);
// The same with the inserts filled (FillMessageInserts): what a person reads.
std::wstring GetErrorMessageText(DWORD code, const std::vector<std::wstring>& inserts);

class CWin32Exception : public KVCore::CException {
public:
    // The code is the Win32 error as given, not turned into an HRESULT.
    CWin32Exception(DWORD errorCode, KVCore::CTextRef message, KVCore::Diagnostics::CStackTrace&& stackTrace,
                    KVCore::CTextRef function, KVCore::CTextRef file, std::int32_t line);
    // With what the system text's inserts stand for ("%1": the file of a load that failed).
    CWin32Exception(DWORD errorCode, KVCore::CTextRef message, std::vector<std::wstring> inserts,
                    KVCore::Diagnostics::CStackTrace&& stackTrace, KVCore::CTextRef function, KVCore::CTextRef file,
                    std::int32_t line);
    KVCORE_EXCEPTION_COPY_OPERATIONS(CWin32Exception)

    // The error text alone for an empty message, else "<message>: <error text>".
    std::wstring GetMessage() const override;
    // The text of the code with its inserts filled; classes of other components override it
    // with their own texts.
    virtual std::wstring GetErrorText() const;

private:
    std::vector<std::wstring> m_inserts;
    mutable std::wstring m_messageCache;
};

// What a COM call reports on failure: the HRESULT and, when the failing object supplied one,
// its error description.
class CComError {
public:
    explicit CComError(HRESULT hr, std::optional<std::wstring> description = std::nullopt)
        : m_hr(hr), m_description(std::move(description)) {}
    HRESULT Error() const { return m_hr; }
    // The description, else the system's text for the HRESULT, else "IDispatch error #n" or
    // "Unknown error 0x...".
    std::wstring ErrorMessage() const;

private:
    HRESULT m_hr;
    std::optional<std::wstring> m_description;
};

class CComException : public KVCore::CException {
public:
    CComException(HRESULT hr, KVCore::CTextRef message, KVCore::Diagnostics::CStackTrace&& stackTrace,
                  KVCore::CTextRef function, KVCore::CTextRef file, std::int32_t line);
    CComException(const CComError& error, KVCore::CTextRef message, KVCore::Diagnostics::CStackTrace&& stackTrace,
                  KVCore::CTextRef function, KVCore::CTextRef file, std::int32_t line);
    KVCORE_EXCEPTION_COPY_OPERATIONS(CComException)
};

// The failure hook of the ATL-style helpers: throws CWin32Exception with the HRESULT as code,
// the message "ATL originated", no function, no file and line 0.
[[noreturn]] void AtlThrow(HRESULT hr);

// Throws CWin32Exception with the calling thread's last error and no message.
#define KV_THROW_LAST_ERROR() KV_THROW(::KVWin32::CWin32Exception, ::Platform::GetLastError(), nullptr)

}  // namespace KVWin32
