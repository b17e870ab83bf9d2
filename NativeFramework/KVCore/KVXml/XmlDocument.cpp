/*
 * Offers a small DOM over libxml2 trees. Input is gathered in memory, parsed in one go, refused on
 * the first error or document type declaration, and stripped of blank text before a CXmlDocument
 * is handed out. Node handles pair the shared DocumentState with a raw libxml2 node, and the state
 * alone frees nodes. Anything unlinked from a tree must therefore go into its removed list, or it
 * leaks or leaves handles dangling.
 */
#include "NativeFramework/KVCore/KVXml/XmlDocument.h"

#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <limits>

#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "NativeFramework/KVCore/KVXml/LibXmlSupport.h"
#include "NativeFramework/KVCore/KVXml/XmlErrors.h"
#include "NativeFramework/KVCore/KVXml/XmlException.h"

namespace KVXml {
namespace Detail {

struct DocumentState {
    xmlDocPtr document = nullptr;
    // Nodes taken out of the tree stay allocated until the document goes, since handles to
    // them may still exist.
    std::vector<xmlNodePtr> removed;

    DocumentState() = default;
    // The state owns raw pointers, so a copy would free the same tree twice.
    DocumentState(const DocumentState&) = delete;
    DocumentState& operator=(const DocumentState&) = delete;
    ~DocumentState() {
        // Removed nodes go before the document: xmlFreeNode looks at the node's document to learn
        // whether its strings belong to the document's dictionary, so the document must still
        // exist.
        for (xmlNodePtr node : removed) xmlFreeNode(node);
        if (document != nullptr) xmlFreeDoc(document);
    }
};

}  // namespace Detail

namespace {

// No network access. Entity substitution is not asked for, and XML_PARSE_HUGE is left out, so the
// parser's own limits on text size and nesting stay in force.
constexpr int kParserOptions = XML_PARSE_NONET;
constexpr std::size_t kReadChunk = 64 * 1024;

xmlNodePtr AsNode(void* node) { return static_cast<xmlNodePtr>(node); }

bool IsXmlSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

std::wstring TrimXmlSpace(const std::wstring& text) {
    // Only the ends are trimmed: " a b " gives begin 1 and end 4, hence "a b". For text that is
    // all white space, begin meets end and the result is empty.
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsXmlSpace(text[begin])) ++begin;
    while (end > begin && IsXmlSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::wstring QualifiedName(const xmlChar* name, xmlNsPtr ns) {
    std::wstring result;
    // A default namespace has no prefix, so <a xmlns="..."> is plain "a", while <x:a> is "x:a".
    if (ns != nullptr && ns->prefix != nullptr) {
        result = Detail::FromXml(ns->prefix);
        result.push_back(L':');
    }
    result += Detail::FromXml(name);
    return result;
}

// Parser errors arrive with the parser context as user data; the context carries our record.
void CaptureParserError(void* userData, xmlErrorPtr error) {
    auto* context = static_cast<xmlParserCtxtPtr>(userData);
    if (context == nullptr) return;
    // LoadDocument stores the address of its CapturedError in _private; CaptureFirstError ignores
    // a null one.
    Detail::CaptureFirstError(context->_private, error);
}

// A document type declaration stops the parse before its internal subset is read, so none of
// its entity declarations is ever processed.
void RefuseDocumentType(void* userData, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* context = static_cast<xmlParserCtxtPtr>(userData);
    // The refusal is recorded before the parser is stopped. Set keeps the first error, so whatever
    // stopping brings up afterwards cannot replace it.
    static_cast<Detail::CapturedError*>(context->_private)
        ->Set(XmlErrors::WC_E_DTDPROHIBITED, Detail::kDtdProhibitedMessage);
    xmlStopParser(context);
}

void IgnoreError(void*, xmlErrorPtr) {}

bool IsBlank(const xmlChar* text) {
    if (text == nullptr) return true;
    for (; *text != 0; ++text) {
        // Checking single bytes is enough, since the bytes of a multi-byte UTF-8 character are
        // never ASCII. A no-break space therefore counts as text.
        if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n') return false;
    }
    return true;
}

// Drops text nodes made only of white space, except where xml:space="preserve" asks to keep
// them, so that an element holding only indentation has no child nodes.
void RemoveBlankText(xmlNodePtr node, std::vector<xmlNodePtr>& removed) {
    for (xmlNodePtr child = node->children; child != nullptr;) {
        // The next sibling is read first because unlinking clears the child's own links.
        xmlNodePtr next = child->next;
        // xmlNodeGetSpacePreserve also looks at the ancestors, so the setting is inherited, and it
        // returns 1 only for "preserve". CDATA sections have another node type and stay even when
        // blank.
        if (child->type == XML_TEXT_NODE && IsBlank(child->content) && xmlNodeGetSpacePreserve(node) != 1) {
            xmlUnlinkNode(child);
            removed.push_back(child);
        } else if (child->type == XML_ELEMENT_NODE) {
            // The recursion is as deep as the elements are nested, which the parser limits while
            // XML_PARSE_HUGE is off.
            RemoveBlankText(child, removed);
        }
        child = next;
    }
}

CXmlDocument LoadDocument(const std::uint8_t* data, std::size_t size) {
    Detail::EnsureLibXml();
    // The parser takes the size as an int, so a larger value would be cut or turn negative in the
    // cast below.
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        KV_THROW(CXmlException, XmlErrors::MX_E_INPUTEND, L"Document too large");
    }
    static const char kEmpty[] = "";
    // An empty vector may have a null data pointer. The empty string lets an empty document reach
    // the parser and fail there like other bad input.
    const char* bytes = size == 0 ? kEmpty : reinterpret_cast<const char*>(data);

    xmlParserCtxtPtr context = xmlNewParserCtxt();
    if (context == nullptr) KV_THROW(CXmlException, 0, L"CreateDom failed for supplied stream");
    Detail::CapturedError error;
    // The context keeps this address, so the record must outlive it; it does, as the context is
    // freed further down in this function. All three hooks have to be in place before the read
    // starts.
    context->_private = &error;
    context->sax->serror = &CaptureParserError;
    context->sax->internalSubset = &RefuseDocumentType;
    xmlDocPtr document = xmlCtxtReadMemory(context, bytes, static_cast<int>(size), nullptr, nullptr, kParserOptions);
    // The flag alone is not enough: a namespace error, such as an undeclared prefix, is reported
    // but leaves wellFormed set. The captured error turns such a document down too.
    const bool wellFormed = document != nullptr && context->wellFormed != 0 && !error.IsSet();
    xmlFreeParserCtxt(context);
    if (!wellFormed) {
        // Freeing the parser context does not free the document it built, so a rejected one has to
        // be released here.
        if (document != nullptr) xmlFreeDoc(document);
        if (error.IsSet()) KV_THROW(CXmlException, error.hr, error.message);
        KV_THROW(CXmlException, 0, L"CreateDom failed for supplied stream");
    }

    auto state = std::make_shared<Detail::DocumentState>();
    state->document = document;
    // The cast works because xmlDoc begins with the same fields as xmlNode, including type and
    // children. The state already owns the document, so unlinked nodes go straight into its list.
    RemoveBlankText(reinterpret_cast<xmlNodePtr>(document), state->removed);
    return CXmlDocument(std::move(state));
}

}  // namespace

// Nodes.

void CXmlNode::CheckNotNull() const {
    // Lookups here return an empty handle when they find nothing; using that handle without a
    // check ends in this exception.
    if (m_node == nullptr) KV_THROW(KVCore::CArgumentNullException, L"node", nullptr);
}

XmlDomNodeType CXmlNode::GetNodeType() const {
    CheckNotNull();
    switch (AsNode(m_node)->type) {
        case XML_ELEMENT_NODE: return XmlDomNodeType::Element;
        case XML_ATTRIBUTE_NODE: return XmlDomNodeType::Attribute;
        case XML_TEXT_NODE: return XmlDomNodeType::Text;
        case XML_CDATA_SECTION_NODE: return XmlDomNodeType::CData;
        case XML_ENTITY_REF_NODE: return XmlDomNodeType::EntityReference;
        case XML_PI_NODE: return XmlDomNodeType::ProcessingInstruction;
        case XML_COMMENT_NODE: return XmlDomNodeType::Comment;
        case XML_DOCUMENT_NODE: return XmlDomNodeType::Document;
        default: return XmlDomNodeType::Other;
    }
}

std::wstring CXmlNode::GetNodeName() const {
    CheckNotNull();
    const xmlNodePtr node = AsNode(m_node);
    switch (node->type) {
        case XML_ELEMENT_NODE:
            return QualifiedName(node->name, node->ns);
        case XML_ATTRIBUTE_NODE:
            // An attribute is an xmlAttr, not an xmlNode, so its namespace is read through its own
            // type.
            return QualifiedName(node->name, reinterpret_cast<xmlAttrPtr>(node)->ns);
        case XML_TEXT_NODE: return L"#text";
        case XML_CDATA_SECTION_NODE: return L"#cdata-section";
        case XML_COMMENT_NODE: return L"#comment";
        case XML_DOCUMENT_NODE: return L"#document";
        default: return Detail::FromXml(node->name);
    }
}

std::wstring CXmlNode::GetText() const {
    CheckNotNull();
    // The content is a new string that the caller must free. For an element it joins the text of
    // all descendants: <a> x <b>y</b></a> gives " x y", trimmed below to "x y". Attributes, text
    // and comments keep their outer blanks.
    xmlChar* content = xmlNodeGetContent(AsNode(m_node));
    std::wstring text = Detail::FromXml(content);
    xmlFree(content);
    const xmlElementType type = AsNode(m_node)->type;
    if (type == XML_ELEMENT_NODE || type == XML_DOCUMENT_NODE) return TrimXmlSpace(text);
    return text;
}

CXmlNode CXmlNode::GetAttributeNode(KVCore::CTextRef name) const {
    CheckNotNull();
    const xmlNodePtr node = AsNode(m_node);
    // Only elements have a property list; reading that field from a document or an attribute would
    // read a different structure.
    if (node->type != XML_ELEMENT_NODE) return {};
    const std::wstring wanted = name.String();
    for (xmlAttrPtr attribute = node->properties; attribute != nullptr; attribute = attribute->next) {
        // Names are compared as written, prefix included, and not by namespace address: "x:id" is
        // not found under another prefix bound to the same namespace.
        if (QualifiedName(attribute->name, attribute->ns) == wanted) {
            return CXmlNode(m_document, reinterpret_cast<xmlNodePtr>(attribute));
        }
    }
    return {};
}

bool CXmlNode::HasChildNodes() const {
    CheckNotNull();
    const xmlNodePtr node = AsNode(m_node);
    // libxml2 stores an attribute's value as child nodes. They are hidden here and in
    // GetChildNodes, so an attribute looks like a leaf.
    return node->type != XML_ATTRIBUTE_NODE && node->children != nullptr;
}

std::vector<CXmlNode> CXmlNode::GetChildNodes() const {
    CheckNotNull();
    std::vector<CXmlNode> children;
    const xmlNodePtr node = AsNode(m_node);
    if (node->type == XML_ATTRIBUTE_NODE) return children;
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
        children.push_back(CXmlNode(m_document, child));
    }
    return children;
}

CXmlNode CXmlNode::GetParentNode() const {
    CheckNotNull();
    const xmlNodePtr node = AsNode(m_node);
    // An attribute reports no parent, although libxml2 links it to its element. The document
    // itself and nodes taken out of the tree have none either.
    if (node->type == XML_ATTRIBUTE_NODE || node->parent == nullptr) return {};
    return CXmlNode(m_document, node->parent);
}

CXmlNode CXmlNode::SelectSingleNode(KVCore::CTextRef xpath) const {
    CheckNotNull();
    if (xpath.IsNull()) KV_THROW(KVCore::CArgumentNullException, L"xpath", nullptr);
    const std::string expression = Detail::ToXml(xpath.View());
    xmlXPathContextPtr context = xmlXPathNewContext(m_document->document);
    if (context == nullptr) KV_THROW(KVWin32::CComException, KVWin32::E_OUTOFMEMORY, nullptr);
    // Relative paths start at this node, while a path beginning with "/" starts at the document.
    // No prefixes are registered, so an expression that uses the document's own prefixes does not
    // evaluate.
    context->node = AsNode(m_node);
    // Keeps evaluation errors from being printed; a bad expression still shows as a null result
    // below.
    context->error = &IgnoreError;
    xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression.c_str()), context);
    xmlXPathFreeContext(context);
    // Valid XPath that yields no node set, such as count(a), is refused in the same way as a
    // malformed expression.
    if (result == nullptr || result->type != XPATH_NODESET) {
        if (result != nullptr) xmlXPathFreeObject(result);
        KV_THROW(KVWin32::CComException, KVWin32::E_FAIL,
                 KVCore::CString::Format(L"Invalid XPath expression '%s'", xpath.View()));
    }
    xmlNodePtr found = nullptr;
    if (result->nodesetval != nullptr) {
        for (int i = 0; i < result->nodesetval->nodeNr && found == nullptr; ++i) {
            xmlNodePtr candidate = result->nodesetval->nodeTab[i];
            // Namespace entries in a node set are not tree nodes.
            if (candidate != nullptr && candidate->type != XML_NAMESPACE_DECL) found = candidate;
        }
    }
    // Frees the set but not the tree nodes it lists, so found stays valid. Namespace entries are
    // copies owned by the set and would not survive this call.
    xmlXPathFreeObject(result);
    if (found == nullptr) return {};
    return CXmlNode(m_document, found);
}

CXmlNode CXmlNode::ReplaceChild(const CXmlNode& newChild, const CXmlNode& oldChild) {
    CheckNotNull();
    newChild.CheckNotNull();
    oldChild.CheckNotNull();
    const xmlNodePtr old = AsNode(oldChild.m_node);
    // The parent check also turns down a node that was replaced earlier, since unlinking cleared
    // its parent. Attributes need their own test because their parent is the element.
    if (old->parent != AsNode(m_node) || old->type == XML_ATTRIBUTE_NODE) {
        KV_THROW(KVWin32::CComException, KVWin32::E_INVALIDARG, L"The node to replace is not a child of this node");
    }
    // A deep copy is inserted, so newChild may come from another document and stays where it is.
    // Later edits must use the returned handle, not newChild.
    xmlNodePtr copy = xmlDocCopyNode(AsNode(newChild.m_node), m_document->document, 1);
    if (copy == nullptr) KV_THROW(KVWin32::CComException, KVWin32::E_OUTOFMEMORY, nullptr);
    xmlReplaceNode(old, copy);
    // Existing handles to the old node keep working because it is freed with the document, not
    // here.
    m_document->removed.push_back(old);
    return CXmlNode(m_document, copy);
}

// Documents.

CXmlNode CXmlDocument::GetDocumentElement() const {
    xmlNodePtr root = xmlDocGetRootElement(m_state->document);
    if (root == nullptr) return {};
    return CXmlNode(m_state, root);
}

// Wraps the document as a node, so that node methods such as SelectSingleNode and ReplaceChild
// work from the top, even on the root element.
CXmlNode CXmlDocument::AsNode() const { return CXmlNode(m_state, m_state->document); }

CXmlDocument CreateDom() {
    Detail::EnsureLibXml();
    auto state = std::make_shared<Detail::DocumentState>();
    // The new document has no root element yet, so GetDocumentElement returns an empty handle for
    // it.
    state->document = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    if (state->document == nullptr) KV_THROW(KVWin32::CComException, KVWin32::E_OUTOFMEMORY, L"Failed to create a DOM document");
    return CXmlDocument(std::move(state));
}

CXmlDocument CreateDomFromStream(KVCore::IO::CStream& stream) {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> chunk(kReadChunk);
    for (;;) {
        // A short read is not the end; only a count of 0 is. Just the bytes delivered are
        // appended, so leftovers from an earlier, longer read in the chunk are not taken in.
        const std::uint32_t count = stream.Read(chunk.data(), static_cast<std::uint32_t>(chunk.size()));
        if (count == 0) break;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + count);
    }
    return LoadDocument(bytes.data(), bytes.size());
}

CXmlDocument CreateDom(const std::vector<std::uint8_t>* xml) {
    // A null pointer is a caller's mistake and gets its own exception; an empty vector goes to the
    // parser and fails as XML.
    if (xml == nullptr) KV_THROW(KVCore::CArgumentNullException, L"xml", nullptr);
    return LoadDocument(xml->data(), xml->size());
}

}  // namespace KVXml
