#pragma once
// Private to the XML services: libxml2's one-time set-up, its errors as HRESULTs, and text
// conversion between libxml2's UTF-8 and the framework's wide text.
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <string>
#include <string_view>

#include "NativeFramework/KVCore/KVWin32/WinTypes.h"

namespace KVXml::Detail {

// Initialises libxml2 once per process and installs an external-entity loader that loads
// nothing, so no document can make the parser open a file or a URL. Called before every parse:
// it also keeps libxml2 from writing to standard error on the calling thread.
void EnsureLibXml();

// The first error a parse reports; later errors are consequences of the first.
struct CapturedError {
    KVWin32::HRESULT hr = 0;
    std::wstring message;
    // The parser stopped on a NUL character of the input (it takes one for the end of its data).
    bool nullCharacter = false;
    // A reader parses while its stream is still delivering; only once the stream has ended
    // does a parser at the end of its data mean that the input ended early.
    bool streaming = false;
    bool inputEnded = false;

    bool IsSet() const { return hr != 0; }
    void Set(KVWin32::HRESULT code, std::wstring text) {
        if (IsSet()) return;
        hr = code;
        message = std::move(text);
    }
};

// A structured error handler; `userData` is the CapturedError. Warnings are ignored.
void CaptureFirstError(void* userData, xmlErrorPtr error);

// The HRESULT of a libxml2 parser error code.
KVWin32::HRESULT ToHResult(int xmlErrorCode);
// The HRESULT of an error as the parser reports it, looking at the parser's state: anything
// after a document type declaration counts as the declaration's refusal, a NUL character is a
// syntax error, and running out of input is the end of input whatever construct was open.
KVWin32::HRESULT Classify(xmlErrorPtr error, bool inputEnded);
// Whether the parser reporting `error` stands on a NUL character of its input.
bool StoppedAtNullCharacter(xmlErrorPtr error);

std::wstring FromXml(const xmlChar* text);
std::string ToXml(std::wstring_view text);

// The message of a DTD refusal.
inline constexpr const wchar_t* kDtdProhibitedMessage = L"Document type definitions are not allowed";

}  // namespace KVXml::Detail
