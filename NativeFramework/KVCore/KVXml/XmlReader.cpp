/*
 * Walks an XML document from a stream node by node on top of libxml2's text reader, which pulls
 * bytes through a callback. Because that parser gives no node for the XML declaration, the first
 * bytes are kept aside and the declaration is rebuilt from them as a node with attributes of its
 * own. A phase decides whether answers come from that rebuilt declaration or from the parser. The
 * position is shared: attribute moves, the attribute range and its iterators all act on the same
 * reader. Once a read has failed, later reads raise the same exception.
 */
#include "NativeFramework/KVCore/KVXml/XmlReader.h"

#include <libxml/xmlreader.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVCore/Unicode.h"
#include "NativeFramework/KVCore/KVXml/LibXmlSupport.h"
#include "NativeFramework/KVCore/KVXml/XmlErrors.h"
#include "NativeFramework/KVCore/KVXml/XmlException.h"

namespace KVXml {
namespace {

// The parser never substitutes entities, loads a DTD or goes to the network.
constexpr int kParserOptions = XML_PARSE_NONET;

// Enough of the input's start to hold any XML declaration.
constexpr std::size_t kPrefixBytes = 512;

bool IsXmlSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// The start of the input as text, as far as its first '>' (an XML declaration is ASCII in
// every encoding the parser accepts).
std::wstring DecodePrefix(const std::vector<std::uint8_t>& bytes) {
    std::size_t start = 0;
    enum class Encoding { Utf8, Utf16Le, Utf16Be } encoding = Encoding::Utf8;
    // Gives -1 past the end, which equals no byte, so the tests below need no length checks on
    // short input.
    auto at = [&](std::size_t i) -> int { return i < bytes.size() ? bytes[i] : -1; };
    if (at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) {
        start = 3;
    } else if (at(0) == 0xFF && at(1) == 0xFE) {
        start = 2;
        encoding = Encoding::Utf16Le;
    } else if (at(0) == 0xFE && at(1) == 0xFF) {
        start = 2;
        // The next two cases have no byte order mark: "<?" itself shows the encoding by where its
        // zero bytes fall, and start stays 0 because nothing has to be skipped.
        encoding = Encoding::Utf16Be;
    } else if (at(0) == 0x3C && at(1) == 0x00 && at(2) == 0x3F && at(3) == 0x00) {
        encoding = Encoding::Utf16Le;
    } else if (at(0) == 0x00 && at(1) == 0x3C && at(2) == 0x00 && at(3) == 0x3F) {
        encoding = Encoding::Utf16Be;
    }
    std::wstring text;
    const std::size_t step = encoding == Encoding::Utf8 ? 1 : 2;
    // The bound leaves out a trailing half of a two-byte unit: with 5 bytes and step 2 the units
    // at 0 and 2 are read and byte 4 is ignored.
    for (std::size_t i = start; i + step <= bytes.size(); i += step) {
        wchar_t c = 0;
        switch (encoding) {
            case Encoding::Utf8: c = bytes[i]; break;
            case Encoding::Utf16Le: c = static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8)); break;
            case Encoding::Utf16Be: c = static_cast<wchar_t>((bytes[i] << 8) | bytes[i + 1]); break;
        }
        // A declaration holds neither NUL nor non-ASCII characters, so either one shows that the
        // text has gone past anything of use here.
        if (c == 0 || c > 0x7F) break;
        text.push_back(c);
        if (c == L'>') break;
    }
    return text;
}

using DeclarationAttributes = std::vector<std::pair<std::wstring, std::wstring>>;

// The pseudo-attributes of the XML declaration at the start of `text`, or false when the
// input has none. Called only once the parser has accepted the declaration.
bool ParseDeclaration(const std::wstring& text, DeclarationAttributes& attributes) {
    // The white space test tells the declaration from a processing instruction whose name merely
    // begins alike: in "<?xml-stylesheet" the sixth character is '-', so the answer is false. The
    // size test comes first to keep text[5] in range.
    if (text.size() < 6 || text.compare(0, 5, L"<?xml") != 0 || !IsXmlSpace(text[5])) return false;
    std::size_t i = 5;
    for (;;) {
        while (i < text.size() && IsXmlSpace(text[i])) ++i;
        if (i >= text.size() || text[i] == L'?') break;
        const std::size_t nameStart = i;
        while (i < text.size() && !IsXmlSpace(text[i]) && text[i] != L'=') ++i;
        std::wstring name = text.substr(nameStart, i - nameStart);
        while (i < text.size() && (IsXmlSpace(text[i]) || text[i] == L'=')) ++i;
        if (i >= text.size()) break;
        // Whichever quote opens the value must close it, so version="1.0" and version='1.0' both
        // give the pair (version, 1.0).
        const wchar_t quote = text[i++];
        const std::size_t valueEnd = text.find(quote, i);
        // A value cut off by the end of the kept prefix is dropped; the pairs gathered before it
        // remain and the declaration still counts as present.
        if (valueEnd == std::wstring::npos) break;
        attributes.emplace_back(std::move(name), text.substr(i, valueEnd - i));
        i = valueEnd + 1;
    }
    return true;
}

// Folds libxml2's two kinds of white space into one, so callers such as MoveToContent have a
// single type to skip. Other values pass through unchanged, which requires the XmlNodeType
// constants to share libxml2's numbering.
std::int32_t MapNodeType(int libxmlType) {
    switch (libxmlType) {
        case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
            return XmlNodeType_Whitespace;
        default:
            return libxmlType;
    }
}

}  // namespace

struct CXmlReader::Impl {
    // Initial lasts until the first successful Read. In Declaration the parser already stands one
    // node ahead of what callers see; in Nodes the two positions agree. End is final.
    enum class Phase { Initial, Declaration, Nodes, End };

    KVCore::IO::CStream* stream = nullptr;
    xmlTextReaderPtr reader = nullptr;
    Detail::CapturedError error;
    // What the stream threw inside the parser's read callback, raised again to our caller.
    std::exception_ptr streamFailure;
    // A failure that ended the reading; every later read raises it again.
    std::exception_ptr failure;
    // Holds at most kPrefixBytes from the start of the stream, for DecodePrefix to look at after
    // the first Read.
    std::vector<std::uint8_t> prefix;

    Phase phase = Phase::Initial;
    DeclarationAttributes declaration;
    // Index into declaration, or -1 while the position is the declaration itself and not one of
    // its attributes.
    int declarationAttribute = -1;
    // The parser's result for the node behind the declaration (1 a node, 0 the end).
    int nodeBehindDeclaration = 0;

    static int ReadCallback(void* context, char* buffer, int length) {
        auto* self = static_cast<Impl*>(context);
        try {
            const std::uint32_t count = self->stream->Read(buffer, static_cast<std::uint32_t>(length));
            // A read of zero bytes is the end of the stream; it is noted in the error state before
            // the parser can react to it.
            if (count == 0) self->error.inputEnded = true;
            // Copies only what still fits: with 500 bytes kept and 100 arriving, 12 are added, and
            // once 512 are held nothing more is. The inner min keeps the unsigned subtraction from
            // wrapping.
            const std::size_t keep = std::min<std::size_t>(count, kPrefixBytes - std::min(kPrefixBytes, self->prefix.size()));
            self->prefix.insert(self->prefix.end(), buffer, buffer + keep);
            return static_cast<int>(count);
        } catch (...) {
            // Exceptions must not unwind through the C parser.
            self->streamFailure = std::current_exception();
            return -1;
        }
    }
    // The stream belongs to the caller, so freeing the parser must not close it.
    static int CloseCallback(void*) { return 0; }

    int LibxmlType() const { return xmlTextReaderNodeType(reader); }

    // Advances the parser: 1 on a node, 0 at the end, -1 on a parser failure. A failure of
    // the stream is raised as it was thrown.
    int Advance() {
        const int result = xmlTextReaderRead(reader);
        // Checked before the result is looked at, because the parser knows only that its callback
        // returned -1, while the caller should get the stream's own exception. It is also stored
        // in failure, so the next Read repeats it.
        if (streamFailure) {
            failure = streamFailure;
            std::rethrow_exception(failure);
        }
        return result;
    }

    bool OnDeclarationAttribute() const { return phase == Phase::Declaration && declarationAttribute >= 0; }
};

// The parser keeps the addresses of the Impl and its error state, and the Impl keeps that of the
// stream, so the stream must outlive this reader.
CXmlReader::CXmlReader(KVCore::IO::CStream& stream) : m_impl(std::make_unique<Impl>()) {
    Detail::EnsureLibXml();
    m_impl->stream = &stream;
    m_impl->error.streaming = true;
    m_impl->reader = xmlReaderForIO(&Impl::ReadCallback, &Impl::CloseCallback, m_impl.get(), nullptr, nullptr,
                                    kParserOptions);
    // Creating the reader can already call ReadCallback. The destructor does not run when a
    // constructor throws, so the parser has to be freed here by hand.
    if (m_impl->streamFailure) {
        if (m_impl->reader != nullptr) xmlFreeTextReader(m_impl->reader);
        std::rethrow_exception(m_impl->streamFailure);
    }
    if (m_impl->reader == nullptr) KV_THROW(CXmlException, KVWin32::E_OUTOFMEMORY, nullptr);
    xmlTextReaderSetStructuredErrorHandler(m_impl->reader, &Detail::CaptureFirstError, &m_impl->error);
}

// The parser is freed while the Impl it points to still exists; the member itself is destroyed
// only after this body.
CXmlReader::~CXmlReader() {
    if (m_impl->reader != nullptr) xmlFreeTextReader(m_impl->reader);
}

// For <?xml version="1.0"?><a/> the first call moves the parser to a but returns the declaration,
// the second returns a without touching the parser, and the third reaches the end and returns
// XmlNodeType_None.
std::int32_t CXmlReader::Read() {
    Impl& impl = *m_impl;
    if (impl.failure) std::rethrow_exception(impl.failure);
    switch (impl.phase) {
        case Impl::Phase::End:
            return XmlNodeType_None;
        case Impl::Phase::Declaration:
            impl.declarationAttribute = -1;
            // The node behind the declaration was read in the first call; advancing here would
            // skip it.
            impl.phase = impl.nodeBehindDeclaration == 1 ? Impl::Phase::Nodes : Impl::Phase::End;
            return GetNodeType();
        case Impl::Phase::Initial:
        case Impl::Phase::Nodes:
            break;
    }

    const int result = impl.Advance();
    try {
        if (result < 0) {
            // A parser failure that left no captured error is treated as a syntax error, so each
            // failure carries a code.
            const KVWin32::HRESULT hr = impl.error.IsSet() ? impl.error.hr : XmlErrors::WC_E_SYNTAX;
            if (hr == XmlErrors::WC_E_SYNTAX) {
                // A NUL ends the parser's data early, which it reports as some other fault; any
                // other syntax error is told as the parser found it (a text node past its size
                // limit, content after the root).
                if (impl.error.nullCharacter) KV_THROW(CXmlException, hr, L"Possible null character in stream");
                KV_THROW(CXmlException, hr, impl.error.message);
            }
            // The parser may fail inside a declaration's internal subset (an entity that expands
            // too far, say) before the reader ever reaches the declaration's node: the refusal
            // reads the same either way.
            if (hr == XmlErrors::WC_E_DTDPROHIBITED) KV_THROW(CXmlException, hr, Detail::kDtdProhibitedMessage);
            KV_THROW(CXmlException, hr, nullptr);
        }
        // A document type that parsed without fault still arrives as a node and is refused here,
        // inside the try block so that the refusal is remembered like a parser failure.
        if (result == 1 && impl.LibxmlType() == XML_READER_TYPE_DOCUMENT_TYPE) {
            KV_THROW(CXmlException, XmlErrors::WC_E_DTDPROHIBITED, Detail::kDtdProhibitedMessage);
        }
    } catch (...) {
        impl.failure = std::current_exception();
        throw;
    }

    // Tried only after the first successful advance, when the callback has filled the prefix and
    // the parser has accepted the declaration.
    if (impl.phase == Impl::Phase::Initial &&
        ParseDeclaration(DecodePrefix(impl.prefix), impl.declaration)) {
        impl.phase = Impl::Phase::Declaration;
        // May be 0 as well as 1; the next Read turns it into the Nodes or the End phase.
        impl.nodeBehindDeclaration = result;
        return XmlNodeType_XmlDeclaration;
    }
    impl.phase = result == 1 ? Impl::Phase::Nodes : Impl::Phase::End;
    return GetNodeType();
}

std::int32_t CXmlReader::GetNodeType() const {
    switch (m_impl->phase) {
        case Impl::Phase::Declaration:
            return m_impl->declarationAttribute >= 0 ? XmlNodeType_Attribute : XmlNodeType_XmlDeclaration;
        case Impl::Phase::Nodes:
            return MapNodeType(m_impl->LibxmlType());
        default:
            return XmlNodeType_None;
    }
}

std::wstring CXmlReader::GetLocalName() const {
    if (m_impl->phase == Impl::Phase::Declaration) {
        return m_impl->OnDeclarationAttribute() ? m_impl->declaration[m_impl->declarationAttribute].first : L"xml";
    }
    // Text, comments and the like give an empty name here, not the parser's "#text" or "#comment".
    switch (GetNodeType()) {
        case XmlNodeType_Element:
        case XmlNodeType_Attribute:
        case XmlNodeType_ProcessingInstruction:
        case XmlNodeType_EndElement:
            return Detail::FromXml(xmlTextReaderConstLocalName(m_impl->reader));
        default:
            return {};
    }
}

// Returns the index of the first equal name, or names.size() for none: with the names a and b, an
// element b gives 1 and an element c gives 2. Comparing the parser's UTF-8 in place avoids
// building a wide string for each node.
std::size_t CXmlReader::MatchLocalName(std::initializer_list<std::wstring_view> names) const {
    const auto byText = [&] {
        const std::wstring name = GetLocalName();
        const auto it = std::find(names.begin(), names.end(), name);
        return static_cast<std::size_t>(it - names.begin());
    };
    if (m_impl->phase != Impl::Phase::Nodes) return byText();
    // The parser names the nodes without a name of their own "#text", "#comment" and so on; the
    // others (elements, attributes, processing instructions, end tags) by the local name that
    // GetLocalName gives, in UTF-8. Entities and notations, named otherwise, come only with a
    // document type definition, which the reader refuses.
    const auto* text = reinterpret_cast<const char*>(xmlTextReaderConstLocalName(m_impl->reader));
    if (text == nullptr || text[0] == '#') return byText();
    std::size_t index = 0;
    for (const std::wstring_view name : names) {
        std::size_t i = 0;
        for (; i < name.size(); ++i) {
            // An ASCII name is its own UTF-8; any other is compared as text.
            if (name[i] <= 0 || name[i] >= 0x80) return byText();
            // The parser's terminating NUL differs from every character that gets this far, so a
            // shorter node name ends the loop here and text is not read past its end.
            if (text[i] != static_cast<char>(name[i])) break;
        }
        // Both must end together: the name "item" against a node "items" uses up the name, but
        // text[4] is 's', so it is no match.
        if (i == name.size() && text[i] == '\0') return index;
        ++index;
    }
    return names.size();
}

std::wstring CXmlReader::GetValue() const {
    if (m_impl->phase == Impl::Phase::Declaration) {
        return m_impl->OnDeclarationAttribute() ? m_impl->declaration[m_impl->declarationAttribute].second : L"";
    }
    switch (GetNodeType()) {
        case XmlNodeType_None:
        case XmlNodeType_Element:
        case XmlNodeType_EndElement:
            return {};
        default:
            return Detail::FromXml(xmlTextReaderConstValue(m_impl->reader));
    }
}

// An attribute lies one level below its element, and the declaration's attributes follow the same
// rule: 1 against 0 for the declaration.
std::uint32_t CXmlReader::GetDepth() const {
    switch (m_impl->phase) {
        case Impl::Phase::Declaration:
            return m_impl->OnDeclarationAttribute() ? 1u : 0u;
        case Impl::Phase::Nodes: {
            const int depth = xmlTextReaderDepth(m_impl->reader);
            return depth < 0 ? 0u : static_cast<std::uint32_t>(depth);
        }
        default:
            return 0;
    }
}

// True for <a/> but not for <a></a>. The difference matters because the parser gives no end tag
// node for the first form.
bool CXmlReader::IsEmptyElement() const {
    return GetNodeType() == XmlNodeType_Element && xmlTextReaderIsEmptyElement(m_impl->reader) == 1;
}

// Returns true only if the position was on an attribute and has moved back to its owner; on an
// element it changes nothing and returns false.
bool CXmlReader::MoveToElement() {
    if (m_impl->OnDeclarationAttribute()) {
        m_impl->declarationAttribute = -1;
        return true;
    }
    if (m_impl->phase != Impl::Phase::Nodes || GetNodeType() != XmlNodeType_Attribute) return false;
    return xmlTextReaderMoveToElement(m_impl->reader) == 1;
}

// Stops at the current node if it is content already, else reads past the declaration, comments,
// processing instructions and white space. Starting from an attribute, it first returns to the
// owning element.
std::int32_t CXmlReader::MoveToContent() {
    MoveToElement();
    std::int32_t type = GetNodeType();
    for (;;) {
        switch (type) {
            case XmlNodeType_Element:
            case XmlNodeType_Text:
            case XmlNodeType_CDATA:
            case XmlNodeType_EndElement:
                return type;
            case XmlNodeType_None:
                // No node type also describes a reader that has not been read yet, so only the End
                // phase stops here; in the Initial phase the loop goes on to the first Read.
                if (m_impl->phase == Impl::Phase::End) return XmlNodeType_None;
                break;
            default:
                break;
        }
        type = Read();
        if (type == XmlNodeType_None) return XmlNodeType_None;
    }
}

bool CXmlReader::MoveToFirstAttribute() {
    Impl& impl = *m_impl;
    if (impl.phase == Impl::Phase::Declaration) {
        if (impl.declaration.empty()) return false;
        impl.declarationAttribute = 0;
        return true;
    }
    if (impl.phase != Impl::Phase::Nodes) return false;
    const int result = xmlTextReaderMoveToFirstAttribute(impl.reader);
    if (result < 0) KV_THROW(CXmlException, KVWin32::E_FAIL, nullptr);
    return result == 1;
}

bool CXmlReader::MoveToNextAttribute() {
    Impl& impl = *m_impl;
    if (impl.phase == Impl::Phase::Declaration) {
        // From the declaration itself the next attribute is the first one, so a loop may use this
        // method alone.
        if (impl.declarationAttribute < 0) return MoveToFirstAttribute();
        // On the last attribute the position stays put: with two attributes and index 1, 1 + 1
        // reaches the size and the answer is false.
        if (static_cast<std::size_t>(impl.declarationAttribute) + 1 >= impl.declaration.size()) return false;
        ++impl.declarationAttribute;
        return true;
    }
    if (impl.phase != Impl::Phase::Nodes) return false;
    const int result = xmlTextReaderMoveToNextAttribute(impl.reader);
    if (result < 0) KV_THROW(CXmlException, KVWin32::E_FAIL, nullptr);
    return result == 1;
}

bool CXmlReader::MoveToAttributeByName(const std::wstring& name) {
    Impl& impl = *m_impl;
    if (impl.phase == Impl::Phase::Declaration) {
        for (std::size_t i = 0; i < impl.declaration.size(); ++i) {
            if (impl.declaration[i].first == name) {
                impl.declarationAttribute = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }
    if (impl.phase != Impl::Phase::Nodes) return false;
    const std::string utf8 = Detail::ToXml(name);
    // libxml2 looks the attribute up by its qualified name, so a prefixed attribute needs its
    // prefix here, although GetLocalName then gives the name without it.
    const int result = xmlTextReaderMoveToAttribute(impl.reader, reinterpret_cast<const xmlChar*>(utf8.c_str()));
    if (result < 0) KV_THROW(CXmlException, KVWin32::E_FAIL, nullptr);
    return result == 1;
}

// Leaves the reader on the attribute, so GetNodeType and GetDepth describe the attribute until
// MoveToElement or Read is called.
std::wstring CXmlReader::GetAttributeText(KVCore::CTextRef name) {
    if (name.IsNull()) KV_THROW(KVCore::CArgumentNullException, L"name", nullptr);
    if (name.IsEmpty()) KV_THROW(KVCore::CArgumentException, L"name", nullptr);
    const std::wstring text = name.String();
    if (!MoveToAttributeByName(text)) {
        KV_THROW(CXmlException, XmlErrors::AttributeNotFound, KVCore::CString::Format(L"Attribute '%s' not found", text));
    }
    return GetValue();
}

bool CXmlReader::TryGetAttributeText(KVCore::CTextRef name, std::wstring& value) {
    if (name.IsNull()) KV_THROW(KVCore::CArgumentNullException, L"name", nullptr);
    if (name.IsEmpty()) KV_THROW(KVCore::CArgumentException, L"name", nullptr);
    const std::wstring text = name.String();
    bool found = false;
    try {
        found = MoveToAttributeByName(text);
    } catch (const CXmlException& e) {
        // Keeps the original code but names the attribute, which the plain failure of the move
        // does not do.
        KV_THROW(CXmlException, e.GetCode(), KVCore::CString::Format(L"Could not get attribute '%s'", text));
    }
    // The caller's value is left untouched when the attribute is absent; an attribute with empty
    // text returns true and an empty value.
    if (!found) return false;
    value = GetValue();
    return true;
}

// Moves from an element to its first child element, passing over text and comments. False means
// there is none; unless the call began on an empty element or another kind of node, the reader
// then stands on the element's end tag.
bool CXmlReader::ReadToDescendant() {
    // An empty element has no end tag to stop at, so reading on would take a following sibling for
    // a child.
    if (GetNodeType() != XmlNodeType_Element || IsEmptyElement()) return false;
    const std::uint32_t depth = GetDepth();
    // Saved before the first Read, since the messages below must name the starting element and not
    // the node reached later.
    const std::wstring name = GetLocalName();
    for (;;) {
        switch (Read()) {
            case XmlNodeType_None:
                KV_THROW(CXmlException, XmlErrors::MX_E_INPUTEND, name);
            case XmlNodeType_Element:
                if (GetDepth() == depth + 1) return true;
                KV_THROW(CXmlException, XmlErrors::WC_E_SYNTAX, name);
            case XmlNodeType_EndElement:
                return false;
            default:
                break;
        }
    }
}

// Attributes.

const std::wstring& CXmlAttribute::GetName() const {
    // A flag, not an empty string, marks the cached text as read, because an attribute may well
    // have an empty value. The text comes from the reader's position at the first call, so it must
    // be fetched before the reader moves on.
    if (!m_haveName) {
        m_name = m_reader->GetLocalName();
        m_haveName = true;
    }
    return m_name;
}

const std::wstring& CXmlAttribute::GetValue() const {
    if (!m_haveValue) {
        m_value = m_reader->GetValue();
        m_haveValue = true;
    }
    return m_value;
}

bool CXmlAttribute::IsNamed(KVCore::CTextRef name) const { return GetName() == name.View(); }

void CXmlAttribute::Reset() {
    m_haveName = false;
    m_haveValue = false;
    m_name.clear();
    m_value.clear();
}

CXmlAttributeIterator& CXmlAttributeIterator::operator++() {
    // An index of -1 is the end position, and advancing from there leaves the reader alone.
    if (m_index < 0) return *this;
    // Drops the cached name and value, which would otherwise be returned again for the next
    // attribute.
    m_attribute.Reset();
    m_index = m_reader->MoveToNextAttribute() ? m_index + 1 : -1;
    return *this;
}

void CXmlAttributeRange::CheckPosition() const {
    const std::int32_t type = m_reader->GetNodeType();
    if (type != XmlNodeType_Element && type != XmlNodeType_Attribute) {
        KV_THROW(CXmlException, KVWin32::E_FAIL, L"Reader must be positioned on an element or attribute");
    }
}

// Starts over at the first attribute even if the reader stands on a later one; an element without
// attributes gives an iterator equal in index to end().
CXmlAttributeIterator CXmlAttributeRange::begin() const {
    CheckPosition();
    return CXmlAttributeIterator(*m_reader, m_reader->MoveToFirstAttribute() ? 0 : -1);
}

CXmlAttributeIterator CXmlAttributeRange::end() const {
    // Attributes must pass this check too: a range loop calls begin() first, which has already
    // moved the reader onto one.
    CheckPosition();
    return CXmlAttributeIterator(*m_reader, -1);
}

}  // namespace KVXml
