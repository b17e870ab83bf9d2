#pragma once
// A queryable XML document: loaded whole, searched with XPath, its nodes read and replaced.
// White space between elements is dropped on loading, as the configuration model expects;
// a document type declaration is refused and no external entity is ever loaded.
//
// CXmlDocument and CXmlNode are handles: copies refer to the same document, and every node
// keeps its document alive.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/Stream.h"

namespace KVXml {

// DOM node types.
enum class XmlDomNodeType : std::int32_t {
    Element = 1,
    Attribute = 2,
    Text = 3,
    CData = 4,
    EntityReference = 5,
    ProcessingInstruction = 7,
    Comment = 8,
    Document = 9,
    Other = 0,
};

namespace Detail {
struct DocumentState;
}

class CXmlNode {
public:
    CXmlNode() = default;

    bool IsNull() const { return m_node == nullptr; }
    explicit operator bool() const { return !IsNull(); }

    // Every accessor below raises CArgumentNullException ("node") on a null node.
    XmlDomNodeType GetNodeType() const;
    // The tag name of an element, the name of an attribute.
    std::wstring GetNodeName() const;
    // An attribute's value; the text of an element and its descendants, without leading and
    // trailing white space; the content of text, CDATA and comment nodes.
    std::wstring GetText() const;
    // The named attribute of an element, or a null node.
    CXmlNode GetAttributeNode(KVCore::CTextRef name) const;
    bool HasChildNodes() const;
    // Child nodes in document order (attributes are not children).
    std::vector<CXmlNode> GetChildNodes() const;
    CXmlNode GetParentNode() const;
    // The first node in document order that the XPath expression selects from this node, or a
    // null node. A malformed expression, or one that does not select nodes, raises
    // KVWin32::CComException (E_FAIL).
    CXmlNode SelectSingleNode(KVCore::CTextRef xpath) const;
    // Puts a copy of `newChild` (a node of any document) in the place of `oldChild`, a child of
    // this node, and returns the copy. `oldChild` leaves the document.
    CXmlNode ReplaceChild(const CXmlNode& newChild, const CXmlNode& oldChild);

    bool operator==(const CXmlNode& other) const { return m_node == other.m_node; }

private:
    friend class CXmlDocument;
    CXmlNode(std::shared_ptr<Detail::DocumentState> document, void* node)
        : m_document(std::move(document)), m_node(node) {}
    void CheckNotNull() const;

    std::shared_ptr<Detail::DocumentState> m_document;
    void* m_node = nullptr;
};

class CXmlDocument {
public:
    // The root element, or a null node for an empty document.
    CXmlNode GetDocumentElement() const;
    // The document node itself.
    CXmlNode AsNode() const;
    CXmlNode SelectSingleNode(KVCore::CTextRef xpath) const { return AsNode().SelectSingleNode(xpath); }

    // Made by CreateDom and CreateDomFromStream.
    explicit CXmlDocument(std::shared_ptr<Detail::DocumentState> state) : m_state(std::move(state)) {}

private:
    std::shared_ptr<Detail::DocumentState> m_state;
};

// A new empty document.
CXmlDocument CreateDom();
// A document loaded from the rest of the stream. A document that is not well formed raises
// CXmlException with the parser's code and its reason (without a trailing line break); a
// failure without a code raises code 0 "CreateDom failed for supplied stream". Exceptions of
// the stream reach the caller unchanged.
CXmlDocument CreateDomFromStream(KVCore::IO::CStream& stream);
// The same from bytes; a null vector raises CArgumentNullException ("xml").
CXmlDocument CreateDom(const std::vector<std::uint8_t>* xml);
inline CXmlDocument CreateDom(const std::vector<std::uint8_t>& xml) { return CreateDom(&xml); }

}  // namespace KVXml
