#include "NativeFramework/KVCore/KVXml/LibXmlSupport.h"

#include <libxml/parserInternals.h>
#include <libxml/globals.h>
#include <libxml/tree.h>

#include <mutex>

#include "NativeFramework/KVCore/KVCore/Unicode.h"
#include "NativeFramework/KVCore/KVXml/XmlErrors.h"

namespace KVXml::Detail {
namespace {

// Every document the orchestrator reads comes from a package, a download or the machine; none
// may make the parser read another resource, whatever its options say.
xmlParserInputPtr RefuseExternalEntity(const char* /*url*/, const char* /*id*/, xmlParserCtxtPtr /*context*/) {
    return nullptr;
}

// Messages libxml2 reports outside any parse context (encoding failures of its input layer)
// would otherwise go to standard error; the parse itself still fails and is reported.
void IgnoreGenericError(void*, const char*, ...) {}

std::wstring WithoutTrailingLineBreaks(std::wstring text) {
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
    return text;
}

}  // namespace

void EnsureLibXml() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(RefuseExternalEntity);
        xmlThrDefSetGenericErrorFunc(nullptr, IgnoreGenericError);
    });
    // The handler is per thread; threads that existed before the default was set keep theirs.
    thread_local const bool silenced = [] {
        xmlSetGenericErrorFunc(nullptr, IgnoreGenericError);
        return true;
    }();
    (void)silenced;
}

void CaptureFirstError(void* userData, xmlErrorPtr error) {
    if (userData == nullptr || error == nullptr || error->level < XML_ERR_ERROR) return;
    auto* captured = static_cast<CapturedError*>(userData);
    const KVWin32::HRESULT hr = Classify(error, !captured->streaming || captured->inputEnded);
    if (hr == XmlErrors::WC_E_DTDPROHIBITED) {
        captured->Set(hr, kDtdProhibitedMessage);
        return;
    }
    if (captured->IsSet()) return;
    std::wstring message = WithoutTrailingLineBreaks(FromXml(reinterpret_cast<const xmlChar*>(error->message)));
    // The parser reports a text node past its size limit as a failed allocation, which it is not.
    if (error->code == XML_ERR_NO_MEMORY && message.find(L"huge text node") != std::wstring::npos) {
        message = L"A text node is larger than the XML parser accepts (10,000,000 bytes)";
    }
    captured->Set(hr, std::move(message));
    captured->nullCharacter = StoppedAtNullCharacter(error);
}

bool StoppedAtNullCharacter(xmlErrorPtr error) {
    if (error->domain != XML_FROM_PARSER && error->domain != XML_FROM_NAMESPACE) return false;
    const auto* context = static_cast<const xmlParserCtxt*>(error->ctxt);
    if (context == nullptr) return false;
    const xmlParserInput* input = context->input;
    return input != nullptr && input->cur != nullptr && input->cur < input->end && *input->cur == 0;
}

KVWin32::HRESULT ToHResult(int xmlErrorCode) {
    switch (xmlErrorCode) {
        case XML_ERR_DOCUMENT_EMPTY:
        case XML_ERR_TAG_NOT_FINISHED:
            return XmlErrors::MX_E_INPUTEND;
        case XML_ERR_UNKNOWN_ENCODING:
        case XML_ERR_UNSUPPORTED_ENCODING:
        case XML_ERR_INVALID_ENCODING:
            return XmlErrors::MX_E_ENCODING;
        case XML_ERR_TAG_NAME_MISMATCH:
            return XmlErrors::WC_E_ELEMENTMATCH;
        case XML_ERR_ATTRIBUTE_REDEFINED:
            return XmlErrors::WC_E_UNIQUEATTRIBUTE;
        case XML_ERR_UNDECLARED_ENTITY:
        case XML_WAR_UNDECLARED_ENTITY:
            return XmlErrors::WC_E_UNDECLAREDENTITY;
        default:
            // Invalid characters (a NUL among them) and every other well-formedness error.
            return XmlErrors::WC_E_SYNTAX;
    }
}

KVWin32::HRESULT Classify(xmlErrorPtr error, bool inputEnded) {
    const bool fromParser = error->domain == XML_FROM_PARSER || error->domain == XML_FROM_NAMESPACE;
    const auto* context = fromParser ? static_cast<const xmlParserCtxt*>(error->ctxt) : nullptr;
    if (context != nullptr) {
        const xmlDoc* document = context->myDoc;
        if (document != nullptr && (document->intSubset != nullptr || document->extSubset != nullptr)) {
            return XmlErrors::WC_E_DTDPROHIBITED;
        }
        const xmlParserInput* input = context->input;
        const bool atEnd = input == nullptr || input->cur == nullptr || input->cur >= input->end;
        // The parser takes a NUL for the end of its data.
        if (StoppedAtNullCharacter(error)) return XmlErrors::WC_E_SYNTAX;
        if (error->code == XML_ERR_DOCUMENT_END) {
            const bool noRoot = document == nullptr || xmlDocGetRootElement(document) == nullptr;
            return context->nameNr > 0 || noRoot ? XmlErrors::MX_E_INPUTEND : XmlErrors::WC_E_SYNTAX;
        }
        const KVWin32::HRESULT hr = ToHResult(error->code);
        // A construct cut off by the end of the input is reported as whatever the parser
        // expected next; what the caller needs to know is that the input ended.
        if (hr == XmlErrors::WC_E_SYNTAX && inputEnded && atEnd) return XmlErrors::MX_E_INPUTEND;
        return hr;
    }
    return ToHResult(error->code);
}

std::wstring FromXml(const xmlChar* text) {
    std::wstring result;
    if (text != nullptr) KVCore::Text::AppendUtf8AsWide(result, reinterpret_cast<const char*>(text));
    return result;
}

std::string ToXml(std::wstring_view text) {
    std::string result;
    KVCore::Text::AppendWideAsUtf8(result, text);
    return result;
}

}  // namespace KVXml::Detail
