#pragma once
// A forward-only pull reader over a framework stream. Node types and failure codes are those
// callers test: 1 element, 2 attribute, 3 text, 4 CDATA, 7 processing instruction, 8 comment,
// 13 white space (between elements too), 15 end element, 17 XML declaration, 0 at the end.
// Document type declarations are refused (WC_E_DTDPROHIBITED) and no external entity is ever
// loaded. Every parser failure raises CXmlException with its HRESULT.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/Stream.h"
#include "NativeFramework/KVCore/KVXml/XmlConvert.h"

namespace KVXml {

enum XmlNodeType : std::int32_t {
    XmlNodeType_None = 0,
    XmlNodeType_Element = 1,
    XmlNodeType_Attribute = 2,
    XmlNodeType_Text = 3,
    XmlNodeType_CDATA = 4,
    XmlNodeType_ProcessingInstruction = 7,
    XmlNodeType_Comment = 8,
    XmlNodeType_DocumentType = 10,
    XmlNodeType_Whitespace = 13,
    XmlNodeType_EndElement = 15,
    XmlNodeType_XmlDeclaration = 17,
};

class CXmlReader;

// The attribute the reader stands on. Name and value are fetched on first request and kept
// until the iterator moves the reader on.
class CXmlAttribute {
public:
    explicit CXmlAttribute(CXmlReader& reader) : m_reader(&reader) {}
    const std::wstring& GetName() const;
    const std::wstring& GetValue() const;
    // Exact, case-sensitive comparison of the local name.
    bool IsNamed(KVCore::CTextRef name) const;
    void Reset();

private:
    CXmlReader* m_reader;
    mutable std::wstring m_name;
    mutable std::wstring m_value;
    mutable bool m_haveName = false;
    mutable bool m_haveValue = false;
};

class CXmlAttributeIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = CXmlAttribute;
    using difference_type = std::ptrdiff_t;
    using pointer = const CXmlAttribute*;
    using reference = const CXmlAttribute&;

    CXmlAttributeIterator(CXmlReader& reader, std::int32_t index) : m_reader(&reader), m_attribute(reader), m_index(index) {}

    reference operator*() const { return m_attribute; }
    pointer operator->() const { return &m_attribute; }
    // Moves the reader to the next attribute; past the last one the iterator equals end.
    CXmlAttributeIterator& operator++();
    bool operator==(const CXmlAttributeIterator& other) const {
        return m_reader == other.m_reader && m_index == other.m_index;
    }

private:
    CXmlReader* m_reader;
    CXmlAttribute m_attribute;
    std::int32_t m_index;  // -1 past the end
};

// The attributes of the element the reader stands on (or of the element of the attribute it
// stands on). Iterating moves the reader and leaves it on the last attribute visited.
class CXmlAttributeRange {
public:
    explicit CXmlAttributeRange(CXmlReader& reader) : m_reader(&reader) {}
    CXmlAttributeIterator begin() const;
    CXmlAttributeIterator end() const;

private:
    void CheckPosition() const;
    CXmlReader* m_reader;
};

class CXmlReader {
public:
    // The stream is borrowed and must outlive the reader. Exceptions of the stream reach the
    // caller of the reader operation that read from it, unchanged.
    explicit CXmlReader(KVCore::IO::CStream& stream);
    ~CXmlReader();
    CXmlReader(const CXmlReader&) = delete;
    CXmlReader& operator=(const CXmlReader&) = delete;

    // Advances to the next node and returns its type; 0 at the end of the input, again and
    // again. A failure raises CXmlException with the parser's HRESULT; for WC_E_SYNTAX the
    // message is "Possible null character in stream" when the parser stopped on a NUL
    // character, else the parser's own account of what it found.
    std::int32_t Read();
    std::int32_t GetNodeType() const;
    // Texts of the current node, valid until the reader moves. Nodes without a name (text,
    // comments, white space) have an empty local name; elements have an empty value.
    std::wstring GetLocalName() const;
    // The index of the first of `names` that GetLocalName() would equal, or names.size(); the
    // text is not made. For passes that test every element of a large document against a few
    // names.
    std::size_t MatchLocalName(std::initializer_list<std::wstring_view> names) const;
    std::wstring GetValue() const;
    std::uint32_t GetDepth() const;
    // Whether the element the reader stands on was written in self-closing form.
    bool IsEmptyElement() const;

    // From an attribute back to its element: true; anywhere else false, without moving.
    bool MoveToElement();
    // Skips to the next content node (element, text, CDATA, end element) and returns its type;
    // 0 when the input ends first. From an attribute it returns its element without reading.
    std::int32_t MoveToContent();
    // Moves to the document's first content node and returns its type (1 for an element).
    std::int32_t GetState() { return MoveToContent(); }

    // The named attribute of the current element, converted with XmlConvert. A missing
    // attribute raises CXmlException with code 1 and "Attribute '%s' not found". The reader
    // stays on the attribute.
    template <class T = std::wstring>
    T GetAttributeAs(KVCore::CTextRef name) {
        return XmlConvert::To<T>(GetAttributeText(name));
    }
    // False when the attribute is missing; else the converted value and true.
    template <class T>
    bool TryGetAttributeAs(KVCore::CTextRef name, T& value) {
        std::wstring text;
        if (!TryGetAttributeText(name, text)) return false;
        value = XmlConvert::To<T>(text);
        return true;
    }

    // From an element that is not empty, reads on to its first child element: true there;
    // false on the element's end when it has no child element.
    bool ReadToDescendant();

    CXmlAttributeRange GetAttributes() { return CXmlAttributeRange(*this); }

    // Attribute walking for the iterators: true when the reader moved to an attribute.
    bool MoveToFirstAttribute();
    bool MoveToNextAttribute();

private:
    std::wstring GetAttributeText(KVCore::CTextRef name);
    bool TryGetAttributeText(KVCore::CTextRef name, std::wstring& text);
    bool MoveToAttributeByName(const std::wstring& name);

    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace KVXml
