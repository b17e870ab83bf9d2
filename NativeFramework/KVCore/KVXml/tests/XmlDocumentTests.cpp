/*
 * Checks the document tree that CreateDom and CreateDomFromStream build: XPath selection, dropped
 * white space, replacing nodes and failures. A shared configuration text feeds the selection,
 * white-space and replacement tests, while short inline documents serve the rest. The failure
 * tests keep three sources apart: the parser raises CXmlException, a bad XPath raises
 * CComException, and an error of the stream arrives as the stream raised it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "NativeFramework/KVCore/KVXml/XmlDocument.h"
#include "NativeFramework/KVCore/KVXml/XmlErrors.h"
#include "NativeFramework/KVCore/KVXml/XmlException.h"
#include "NativeFramework/KVCore/KVXml/tests/TestStreams.h"

namespace {

using namespace KVXml;

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The elements text, blank and commented differ in what they hold: padded text, nothing but white
// space, and a lone comment. The assertions on trimming and on child nodes depend on exactly that
// content.
const char kConfig[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<configuration>\n"
    "  <configSections>\n"
    "    <sectionGroup name=\"kv\">\n"
    "      <section name=\"kv.diagnostics\" type=\"T,A\" />\n"
    "    </sectionGroup>\n"
    "  </configSections>\n"
    "  <kv>\n"
    "    <kv.diagnostics logDirectory=\"C:\\Logs\" />\n"
    "  </kv>\n"
    "  <text>  padded value \n</text>\n"
    "  <blank>\n    </blank>\n"
    "  <commented><!-- c --></commented>\n"
    "</configuration>\n";

TEST(XmlDocumentTest, SelectsSingleNodesWithXPath) {
    const CXmlDocument document = CreateDom(Bytes(kConfig));
    // Both steps are pinned by a name attribute, so the match does not rest on the order of
    // sections.
    const CXmlNode section =
        document.SelectSingleNode(L"/configuration/configSections/sectionGroup[@name='kv']/section[@name='kv.diagnostics']");
    ASSERT_FALSE(section.IsNull());
    EXPECT_EQ(section.GetNodeType(), XmlDomNodeType::Element);
    EXPECT_EQ(section.GetNodeName(), L"section");
    EXPECT_EQ(section.GetAttributeNode(L"type").GetText(), L"T,A");
    // An absent attribute gives a null node, not an exception; callers test IsNull().
    EXPECT_TRUE(section.GetAttributeNode(L"missing").IsNull());

    const CXmlNode kv = document.SelectSingleNode(L"/configuration/kv/kv.diagnostics");
    ASSERT_FALSE(kv.IsNull());
    EXPECT_EQ(kv.GetAttributeNode(L"logDirectory").GetText(), L"C:\\Logs");
    EXPECT_EQ(kv.GetAttributeNode(L"logDirectory").GetNodeType(), XmlDomNodeType::Attribute);

    // Relative to a node, by bare name.
    const CXmlNode root = document.GetDocumentElement();
    EXPECT_EQ(root.GetNodeName(), L"configuration");
    // The element holds "  padded value \n"; GetText() is expected to return it without the blanks
    // and line break at its ends.
    EXPECT_EQ(root.SelectSingleNode(L"text").GetText(), L"padded value");
    EXPECT_TRUE(root.SelectSingleNode(L"nothing").IsNull());
    EXPECT_TRUE(document.SelectSingleNode(L"/configuration/kv/other").IsNull());
    EXPECT_EQ(kv.GetParentNode().GetNodeName(), L"kv");
}

TEST(XmlDocumentTest, WhiteSpaceBetweenElementsIsDropped) {
    const CXmlDocument document = CreateDom(Bytes(kConfig));
    const CXmlNode root = document.GetDocumentElement();
    // The line break and four blanks inside blank leave no node, whereas the comment inside
    // commented counts as a child.
    EXPECT_FALSE(root.SelectSingleNode(L"blank").HasChildNodes());
    EXPECT_TRUE(root.SelectSingleNode(L"commented").HasChildNodes());
    std::vector<std::wstring> names;
    for (const CXmlNode& child : root.GetChildNodes()) names.push_back(child.GetNodeName());
    // Line breaks separate these five elements in the source, so any white-space node that was
    // kept would show up as an extra entry.
    EXPECT_EQ(names, (std::vector<std::wstring>{L"configSections", L"kv", L"text", L"blank", L"commented"}));

    // xml:space="preserve" overrides the dropping, so the single blank survives as a child.
    const CXmlDocument preserved = CreateDom(Bytes("<r xml:space=\"preserve\"> </r>"));
    EXPECT_TRUE(preserved.GetDocumentElement().HasChildNodes());
}

TEST(XmlDocumentTest, ReplacesAChildWithANodeOfAnotherDocument) {
    CXmlDocument document = CreateDom(Bytes(kConfig));
    CXmlNode old = document.SelectSingleNode(L"/configuration/kv/kv.diagnostics");
    const CXmlDocument other = CreateDom(Bytes("<anything logDirectory=\"D:\\Other\"><x/></anything>"));
    CXmlNode parent = old.GetParentNode();
    const CXmlNode replaced = parent.ReplaceChild(other.GetDocumentElement(), old);
    // The call returns the node that now stands in the tree, not the one taken out.
    EXPECT_EQ(replaced.GetNodeName(), L"anything");
    // Selecting the attribute through the new path shows that the node arrived with its attributes
    // and is reachable from the root of this document.
    EXPECT_EQ(document.SelectSingleNode(L"/configuration/kv/anything/@logDirectory").GetText(), L"D:\\Other");
    EXPECT_TRUE(document.SelectSingleNode(L"/configuration/kv/kv.diagnostics").IsNull());
    // The old handle stays usable.
    EXPECT_EQ(old.GetNodeName(), L"kv.diagnostics");
    // By now old is no longer below parent, so it cannot name the place for another replacement.
    EXPECT_THROW(parent.ReplaceChild(other.GetDocumentElement(), old), KVWin32::CComException);
}

TEST(XmlDocumentTest, BadXPathRaisesComException) {
    const CXmlDocument document = CreateDom(Bytes("<r/>"));
    // An unclosed predicate, an expression that yields a number instead of nodes, and a path with
    // no step must all raise the same exception type.
    for (const wchar_t* xpath : {L"/r[", L"count(/r)", L"///"}) {
        EXPECT_THROW(document.SelectSingleNode(xpath), KVWin32::CComException) << KVCore::CString::ToMultiByte(xpath);
    }
}

TEST(XmlDocumentTest, EmptyDocumentHasNoRoot) {
    const CXmlDocument document = CreateDom();
    EXPECT_TRUE(document.GetDocumentElement().IsNull());
    // A query on a document without a root finds nothing and gives a null node instead of failing.
    EXPECT_TRUE(document.SelectSingleNode(L"/configuration/system.diagnostics").IsNull());
    EXPECT_THROW(CreateDom(nullptr), KVCore::CArgumentNullException);
}

TEST(XmlDocumentTest, MalformedDocumentsRaiseTheParsersCodeAndReason) {
    struct Case {
        std::string xml;
        KVWin32::HRESULT hr;
    };
    // The NUL case passes its length, 3 + 1 + 4 = 8 bytes, because a plain literal would end at
    // the NUL and become "<a>".
    const Case cases[] = {
        {"<a><b></a>", XmlErrors::WC_E_ELEMENTMATCH},
        {"", XmlErrors::MX_E_INPUTEND},
        {"<a", XmlErrors::MX_E_INPUTEND},
        {"<a/><b/>", XmlErrors::WC_E_SYNTAX},
        {"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", XmlErrors::WC_E_DTDPROHIBITED},
        {std::string("<a>\0</a>", 8), XmlErrors::WC_E_SYNTAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        KVCore::IO::CReadOnlyRefMemoryStream stream(c.xml.data(), static_cast<std::uint32_t>(c.xml.size()));
        try {
            CreateDomFromStream(stream);
            // Reached only when parsing succeeds; without it a document wrongly accepted would
            // pass the test unnoticed.
            ADD_FAILURE() << "no failure";
        } catch (const CXmlException& e) {
            EXPECT_EQ(e.GetCode(), c.hr) << std::hex << e.GetCode();
            const std::wstring message = e.GetMessage();
            EXPECT_FALSE(message.empty());
            // The reason must fit on one line, so line breaks in the parser's own text may not
            // come through.
            EXPECT_EQ(message.find(L'\n'), std::wstring::npos);
        }
    }
}

TEST(XmlDocumentTest, StreamFailuresReachTheCallerUnchanged) {
    // The stream yields at most the four bytes "<r><" and then raises Win32 error 38. The
    // truncated input must not be reported as a CXmlException, which would hide the real cause.
    Testing::FaultyStream stream("<r><a/><a/></r>", 4, 38, 0);
    EXPECT_THROW(CreateDomFromStream(stream), KVWin32::CWin32Exception);
}

}  // namespace
