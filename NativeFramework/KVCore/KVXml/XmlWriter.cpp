/*
 * Builds UTF-8 XML text in a memory buffer and passes it to the borrowed stream in pieces.
 * WriteStartElement leaves its tag unfinished so that attributes can still be added; a child
 * element then completes it with ">", while WriteEndElement turns it into the self-closing form. A
 * stack of open element names supplies the end tags, and three flags record whether output has
 * begun, whether a tag is unfinished and whether the root has ended. Arguments and call order are
 * checked before the buffer is touched, so a call refused by those checks adds no output.
 */
#include "NativeFramework/KVCore/KVXml/XmlWriter.h"

#include <algorithm>

#include "NativeFramework/KVCore/KVXml/LibXmlSupport.h"
#include "NativeFramework/KVCore/KVXml/XmlErrors.h"
#include "NativeFramework/KVCore/KVXml/XmlException.h"

namespace KVXml {
namespace {

// Output is handed to the stream in pieces of about this size.
constexpr std::size_t kFlushThreshold = 16 * 1024;

// Appended as a C string, so the terminating NUL stays out and three bytes are added.
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// The gap from 0xD800 to 0xDFFF keeps lone surrogates out. Control characters other than tab, line
// feed and carriage return are refused too: 0x1F fails, 0x20 passes.
bool IsXmlChar(wchar_t c) {
    const auto u = static_cast<std::uint32_t>(c);
    return u == 0x9 || u == 0xA || u == 0xD || (u >= 0x20 && u <= 0xD7FF) || (u >= 0xE000 && u <= 0xFFFD) ||
           (u >= 0x10000 && u <= 0x10FFFF);
}

// The colon is left out of these ranges, which is what makes a prefixed name such as "p:root"
// fail. 0xD7 and 0xF7, the multiplication and division signs, fall in the gaps between letters.
bool IsNameStartChar(wchar_t c) {
    const auto u = static_cast<std::uint32_t>(c);
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || (u >= 0xC0 && u <= 0xD6) ||
           (u >= 0xD8 && u <= 0xF6) || (u >= 0xF8 && u <= 0x2FF) || (u >= 0x370 && u <= 0x37D) ||
           (u >= 0x37F && u <= 0x1FFF) || (u >= 0x200C && u <= 0x200D) || (u >= 0x2070 && u <= 0x218F) ||
           (u >= 0x2C00 && u <= 0x2FEF) || (u >= 0x3001 && u <= 0xD7FF) || (u >= 0xF900 && u <= 0xFDCF) ||
           (u >= 0xFDF0 && u <= 0xFFFD) || (u >= 0x10000 && u <= 0xEFFFF);
}

// Digits, "-" and "." are allowed after the first character only: "a-1" passes, "-a" does not.
bool IsNameChar(wchar_t c) {
    const auto u = static_cast<std::uint32_t>(c);
    return IsNameStartChar(c) || u == '-' || u == '.' || (u >= '0' && u <= '9') || u == 0xB7 ||
           (u >= 0x300 && u <= 0x36F) || (u >= 0x203F && u <= 0x2040);
}

// A local name: an XML name without a colon, since no prefix is ever written.
bool IsLocalName(std::wstring_view name) {
    // The empty test must come first, since front() and begin() + 1 need at least one character.
    if (name.empty() || !IsNameStartChar(name.front())) return false;
    return std::all_of(name.begin() + 1, name.end(), IsNameChar);
}

}  // namespace

CXmlWriter::CXmlWriter(KVCore::IO::CStream& stream) : m_stream(&stream) {}

// Elements still open are not closed here; the stream gets the text as far as it was written.
CXmlWriter::~CXmlWriter() {
    try {
        FlushBuffer();
    } catch (...) {
        // Nothing can report from here; WriteEndDocument raises the same failure.
    }
}

void CXmlWriter::WriteStartDocument(XmlStandalone standalone) {
    // WriteStartElement sets the same flag, so a declaration is refused after an element as well
    // as after another declaration.
    if (m_started) KV_THROW(CXmlException, XmlErrors::WR_E_INVALIDACTION, nullptr);
    m_started = true;
    m_buffer.append(kByteOrderMark);
    m_buffer.append(R"(<?xml version="1.0" encoding="UTF-8")");
    if (standalone == XmlStandalone::Yes) m_buffer.append(R"( standalone="yes")");
    m_buffer.append("?>");
}

void CXmlWriter::WriteStartElement(KVCore::CTextRef localName) {
    // Tested ahead of IsLocalName, which would also refuse an empty name but with the code for a
    // bad character.
    if (localName.IsEmpty()) KV_THROW(CXmlException, KVWin32::E_INVALIDARG, nullptr);
    if (!IsLocalName(localName.View())) KV_THROW(CXmlException, XmlErrors::WC_E_NAMECHARACTER, nullptr);
    // Set when the last open element ends, so a second root cannot be started.
    if (m_rootClosed) KV_THROW(CXmlException, XmlErrors::WR_E_INVALIDACTION, nullptr);
    if (!m_started) {
        m_started = true;
        m_buffer.append(kByteOrderMark);
    }
    // The parent's tag must get its ">" before the child's "<" is appended: "<a" becomes "<a><b".
    CloseStartTag();
    std::string name = Detail::ToXml(localName.View());
    m_buffer.push_back('<');
    m_buffer.append(name);
    // The converted name is kept so that the end tag repeats the same bytes.
    m_openElements.push_back(std::move(name));
    m_startTagOpen = true;
    m_attributeNames.clear();
    // Flushing in the middle of a start tag does no harm, because later calls only append.
    if (m_buffer.size() >= kFlushThreshold) FlushBuffer();
}

void CXmlWriter::WriteAttribute(KVCore::CTextRef localName, KVCore::CTextRef value) {
    if (value.IsNull()) KV_THROW(KVCore::CArgumentNullException, L"value", nullptr);
    if (localName.IsEmpty()) KV_THROW(CXmlException, KVWin32::E_INVALIDARG, nullptr);
    if (!IsLocalName(localName.View())) KV_THROW(CXmlException, XmlErrors::WC_E_NAMECHARACTER, nullptr);
    if (!m_startTagOpen) KV_THROW(CXmlException, XmlErrors::WR_E_INVALIDACTION, nullptr);
    const std::wstring_view text = value.View();
    // The whole value is checked before anything is appended, so a bad character cannot leave half
    // an attribute behind.
    if (!std::all_of(text.begin(), text.end(), IsXmlChar)) {
        KV_THROW(CXmlException, XmlErrors::WC_E_XMLCHARACTER, nullptr);
    }
    std::string name = Detail::ToXml(localName.View());
    // Names are compared byte for byte, so "a" and "A" may stand on one element.
    if (std::find(m_attributeNames.begin(), m_attributeNames.end(), name) != m_attributeNames.end()) {
        KV_THROW(CXmlException, XmlErrors::WR_E_DUPLICATEATTRIBUTE, nullptr);
    }

    m_buffer.push_back(' ');
    m_buffer.append(name);
    m_buffer.append("=\"");
    // Line breaks and tabs are written as references so that a reader gets them back
    // instead of blanks (attribute values are normalised when read).
    std::wstring escaped;
    escaped.reserve(text.size());
    // One pass over the source text keeps the "&" of a new reference from being escaped again: "<"
    // gives "&lt;", not "&amp;lt;".
    for (const wchar_t c : text) {
        switch (c) {
            case L'&': escaped.append(L"&amp;"); break;
            case L'<': escaped.append(L"&lt;"); break;
            case L'>': escaped.append(L"&gt;"); break;
            case L'"': escaped.append(L"&quot;"); break;
            case L'\t': escaped.append(L"&#x9;"); break;
            case L'\n': escaped.append(L"&#xA;"); break;
            case L'\r': escaped.append(L"&#xD;"); break;
            default: escaped.push_back(c); break;
        }
    }
    m_buffer.append(Detail::ToXml(escaped));
    m_buffer.push_back('"');
    m_attributeNames.push_back(std::move(name));
    if (m_buffer.size() >= kFlushThreshold) FlushBuffer();
}

void CXmlWriter::WriteEndElement() {
    if (m_openElements.empty()) KV_THROW(CXmlException, XmlErrors::WR_E_INVALIDACTION, nullptr);
    // A tag still unfinished here means that the element had no child, so no separate end tag is
    // needed.
    if (m_startTagOpen) {
        m_buffer.append(" />");
        m_startTagOpen = false;
        m_attributeNames.clear();
    } else {
        m_buffer.append("</");
        m_buffer.append(m_openElements.back());
        m_buffer.push_back('>');
    }
    m_openElements.pop_back();
    if (m_openElements.empty()) m_rootClosed = true;
    if (m_buffer.size() >= kFlushThreshold) FlushBuffer();
}

void CXmlWriter::WriteEndDocument() {
    while (!m_openElements.empty()) WriteEndElement();
    FlushBuffer();
}

void CXmlWriter::CloseStartTag() {
    if (!m_startTagOpen) return;
    m_buffer.push_back('>');
    m_startTagOpen = false;
    m_attributeNames.clear();
}

void CXmlWriter::FlushBuffer() {
    if (m_buffer.empty()) return;
    // The text is taken out of the buffer before the write. If the stream raises, the destructor
    // finds the buffer empty and does not send the same piece a second time.
    std::string pending;
    pending.swap(m_buffer);
    m_stream->Write(pending.data(), static_cast<std::uint32_t>(pending.size()));
}

}  // namespace KVXml
