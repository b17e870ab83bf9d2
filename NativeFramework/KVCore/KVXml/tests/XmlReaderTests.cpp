/*
 * Runs CXmlReader over small in-memory documents and compares the nodes, attributes, positions and
 * failures it reports; a last test covers the XmlConvert conversions behind GetAttributeAs. Input
 * owns the text and the stream that a reader borrows, and ReadAll turns a whole document into a
 * list of Node records that can be compared at once. Several tests depend on the reader's
 * position, because fetching or iterating attributes moves it and the next call starts from there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "NativeFramework/KVCore/KVXml/XmlErrors.h"
#include "NativeFramework/KVCore/KVXml/XmlException.h"
#include "NativeFramework/KVCore/KVXml/XmlReader.h"
#include "NativeFramework/KVCore/KVXml/tests/TestStreams.h"

namespace {

using namespace KVXml;
using KVCore::IO::CReadOnlyRefMemoryStream;

// A reader over its own copy of the text.
class Input {
public:
    // The size comes from m_text, not from the parameter, which has been moved from by then.
    explicit Input(std::string text) : m_text(std::move(text)), m_stream(m_text.data(), static_cast<std::uint32_t>(m_text.size())) {}
    // The reader borrows this stream, so tests declare the Input before the reader; locals are
    // destroyed in reverse order and the stream goes last.
    KVCore::IO::CStream& Stream() { return m_stream; }

private:
    // Must stay above m_stream: members are built in the order of declaration, and the stream's
    // constructor takes the address of this text.
    std::string m_text;
    CReadOnlyRefMemoryStream m_stream;
};

struct Node {
    std::int32_t type;
    std::wstring name;
    std::wstring value;
    std::uint32_t depth;
    // Compares all four fields, so a wrong depth fails a test just as a wrong name does.
    bool operator==(const Node&) const = default;
};

// Lets the test framework print a readable node when a comparison fails; the wide texts are
// converted because the output stream is narrow.
std::ostream& operator<<(std::ostream& out, const Node& node) {
    return out << node.type << " '" << KVCore::CString::ToMultiByte(node.name) << "' '"
               << KVCore::CString::ToMultiByte(node.value) << "' " << node.depth;
}

// An exception of the reader passes straight through, so this suits documents expected to parse.
// Attributes do not appear in the list, since Read() does not stop on them.
std::vector<Node> ReadAll(const std::string& xml) {
    Input input(xml);
    CXmlReader reader(input.Stream());
    std::vector<Node> nodes;
    while (reader.Read() != XmlNodeType_None) {
        nodes.push_back({reader.GetNodeType(), reader.GetLocalName(), reader.GetValue(), reader.GetDepth()});
    }
    return nodes;
}

TEST(XmlReaderTest, ReportsEveryNodeKindWithNameValueAndDepth) {
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<root a=\"1\">\n  <child>t&amp;x</child>\n  <empty/>\n  <!--c--><![CDATA[x<y]]><?pi data?>\n</root>";
    // The line break after the declaration lies outside the root and gives no node. The text of
    // child is one level deeper than its element, at 2, and the end element returns to 1. The
    // self-closing empty has no end element of its own, and "&amp;" arrives as "&".
    const std::vector<Node> expected = {
        {17, L"xml", L"", 0},
        {1, L"root", L"", 0},
        {13, L"", L"\n  ", 1},
        {1, L"child", L"", 1},
        {3, L"", L"t&x", 2},
        {15, L"child", L"", 1},
        {13, L"", L"\n  ", 1},
        {1, L"empty", L"", 1},
        {13, L"", L"\n  ", 1},
        {8, L"", L"c", 1},
        {4, L"", L"x<y", 1},
        {7, L"pi", L"data", 1},
        {13, L"", L"\n", 1},
        {15, L"root", L"", 0},
    };
    EXPECT_EQ(ReadAll(xml), expected);
}

// The name test that makes no text agrees with GetLocalName on every kind of node: prefixed
// and non-ASCII names, the declaration, and nodes without a name of their own.
TEST(XmlReaderTest, MatchLocalNameAgreesWithGetLocalName) {
    Input input("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<p:root xmlns:p=\"urn:p\" a=\"1\">"
                "<child>text</child><\xC3\xA9t\xC3\xA9/><!--c--><![CDATA[x]]><?pi data?><childish/></p:root>");
    // Some entries are traps. "p:root" and "#text" must not match, since the reader gives "root"
    // and an empty name; the empty string at index 6 matches the nameless nodes. "chil" is a
    // beginning of child, and child a beginning of childish, so a comparison of prefixes would be
    // caught.
    const std::initializer_list<std::wstring_view> names = {L"root", L"child", L"\u00E9t\u00E9", L"xml", L"pi",
                                                             L"p:root", L"", L"#text", L"chil"};
    CXmlReader reader(input.Stream());
    int nodes = 0;
    for (std::int32_t type = reader.Read(); type != XmlNodeType_None; type = reader.Read(), ++nodes) {
        const std::wstring name = reader.GetLocalName();
        // find() stops at the first match and returns end() when there is none. For childish this
        // gives 9, the number of names.
        const auto expected = static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
        EXPECT_EQ(reader.MatchLocalName(names), expected) << KVCore::CString::ToMultiByte(name) << " " << type;
        // With no names to try, the answer for "none matched" is names.size(), which is 0.
        EXPECT_EQ(reader.MatchLocalName({}), 0u);
    }
    // Guards against a loop that ends early and so compares almost nothing; the document holds
    // eleven nodes.
    EXPECT_GE(nodes, 10);
}

TEST(XmlReaderTest, DeclarationIsItsOwnNodeWithItsPseudoAttributes) {
    // The byte-order mark must not surface as text, and the single quotes around utf-8 must work
    // like double ones.
    Input input("\xEF\xBB\xBF<?xml version=\"1.0\" encoding='utf-8' standalone=\"yes\"?><r/>");
    CXmlReader reader(input.Stream());
    ASSERT_EQ(reader.Read(), XmlNodeType_XmlDeclaration);
    EXPECT_EQ(reader.GetLocalName(), L"xml");
    std::vector<std::pair<std::wstring, std::wstring>> attributes;
    for (bool on = reader.MoveToFirstAttribute(); on; on = reader.MoveToNextAttribute()) {
        EXPECT_EQ(reader.GetNodeType(), XmlNodeType_Attribute);
        attributes.emplace_back(reader.GetLocalName(), reader.GetValue());
    }
    const std::vector<std::pair<std::wstring, std::wstring>> expected = {
        {L"version", L"1.0"}, {L"encoding", L"utf-8"}, {L"standalone", L"yes"}};
    EXPECT_EQ(attributes, expected);
    // The walk left the reader on the last attribute, and a lookup by name must still work from
    // there.
    EXPECT_EQ(reader.GetAttributeAs(L"standalone"), L"yes");
    // The declaration is not a content node, so returning from the attribute to its owner is not
    // enough; the reader has to go on to r.
    EXPECT_EQ(reader.MoveToContent(), XmlNodeType_Element);
    EXPECT_EQ(reader.GetLocalName(), L"r");

    // Without a declaration the first node is the element; a processing instruction named
    // like it is no declaration.
    EXPECT_EQ(ReadAll("<r/>").front().type, XmlNodeType_Element);
    EXPECT_EQ(ReadAll("<?xml-stylesheet href=\"a\"?><r/>").front().type, XmlNodeType_ProcessingInstruction);
}

TEST(XmlReaderTest, EndOfInputKeepsReturningNone) {
    Input input("<r/>");
    CXmlReader reader(input.Stream());
    EXPECT_EQ(reader.Read(), XmlNodeType_Element);
    EXPECT_TRUE(reader.IsEmptyElement());
    // A self-closing element yields no end element, so the very next read is already the end.
    // Repeating it shows that the end is a lasting state and not an error.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reader.Read(), XmlNodeType_None);
    EXPECT_EQ(reader.GetNodeType(), XmlNodeType_None);
    EXPECT_EQ(reader.MoveToContent(), XmlNodeType_None);
}

TEST(XmlReaderTest, ReadsUtf16WithByteOrderMark) {
    const std::u16string text = u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?><r \u00E9=\"\u20AC\"/>";
    std::string bytes;
    for (char16_t c : text) {
        // Writes the low byte first, which makes the input little-endian: U+FEFF becomes FF FE,
        // and U+20AC becomes AC 20.
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    Input input(bytes);
    CXmlReader reader(input.Stream());
    ASSERT_EQ(reader.Read(), XmlNodeType_XmlDeclaration);
    EXPECT_EQ(reader.GetAttributeAs(L"encoding"), L"UTF-16");
    ASSERT_EQ(reader.Read(), XmlNodeType_Element);
    // Both the name and the value lie outside ASCII, so the decoding of each is checked.
    EXPECT_EQ(reader.GetAttributeAs(L"\u00E9"), L"\u20AC");
}

TEST(XmlReaderTest, MoveToContentFromAnAttributeReturnsItsElementWithoutReading) {
    Input input("<!--x--><r a=\"1\" b=\"2\"><c/></r>");
    CXmlReader reader(input.Stream());
    EXPECT_EQ(reader.MoveToContent(), XmlNodeType_Element);  // skips the comment
    EXPECT_EQ(reader.GetLocalName(), L"r");
    EXPECT_EQ(reader.GetAttributeAs(L"b"), L"2");
    EXPECT_EQ(reader.GetNodeType(), XmlNodeType_Attribute);
    // The lookup of b left the reader on an attribute. Had this call read on, it would have
    // returned c instead of r.
    EXPECT_EQ(reader.MoveToContent(), XmlNodeType_Element);
    EXPECT_EQ(reader.GetLocalName(), L"r");
    // The reader is already back on the element, so there is nothing to move to.
    EXPECT_FALSE(reader.MoveToElement());
}

TEST(XmlReaderTest, AttributesByName) {
    Input input("<r n=\"42\" flag=\"1\" t=\"True\" empty=\"\"/>");
    CXmlReader reader(input.Stream());
    ASSERT_EQ(reader.Read(), XmlNodeType_Element);
    EXPECT_EQ(reader.GetAttributeAs<int>(L"n"), 42);
    EXPECT_TRUE(reader.GetAttributeAs<bool>(L"flag"));
    // The attribute exists, but the conversion accepts "true" in lower case only; the failure
    // comes from XmlConvert and not from the lookup.
    EXPECT_THROW(reader.GetAttributeAs<bool>(L"t"), KVCore::CArgumentOutOfRangeException);
    // An attribute that is present but empty gives an empty text, unlike a missing one, which
    // raises.
    EXPECT_EQ(reader.GetAttributeAs(L"empty"), L"");

    try {
        reader.GetAttributeAs(L"missing");
        FAIL();
    } catch (const CXmlException& e) {
        EXPECT_EQ(e.GetCode(), 1);
        EXPECT_NE(e.GetMessage().find(L"Attribute 'missing' not found"), std::wstring::npos);
    }
    std::wstring text = L"kept";
    EXPECT_FALSE(reader.TryGetAttributeAs(L"missing", text));
    // On a miss the output argument keeps its old value, so a caller can load it with a default
    // beforehand.
    EXPECT_EQ(text, L"kept");
    EXPECT_TRUE(reader.TryGetAttributeAs(L"n", text));
    EXPECT_EQ(text, L"42");
    // A null or empty name is an error of the caller and raises an argument exception, not the
    // CXmlException of a missing attribute.
    EXPECT_THROW(reader.GetAttributeAs(nullptr), KVCore::CArgumentNullException);
    EXPECT_THROW(reader.GetAttributeAs(L""), KVCore::CArgumentException);
}

TEST(XmlReaderTest, AttributeIterationInDocumentOrder) {
    Input input("<r z=\"1\" a=\"2\" m=\"3\"><none/>text</r>");
    CXmlReader reader(input.Stream());
    ASSERT_EQ(reader.Read(), XmlNodeType_Element);
    std::wstring names;
    // The loop moves the reader itself. The names z, a, m are out of alphabetical order, so a
    // sorted result would be noticed.
    for (const auto& attribute : reader.GetAttributes()) {
        names += attribute.GetName() + L"=" + attribute.GetValue() + L";";
        EXPECT_TRUE(attribute.IsNamed(attribute.GetName()));
        EXPECT_FALSE(attribute.IsNamed(L"Z"));
    }
    EXPECT_EQ(names, L"z=1;a=2;m=3;");
    EXPECT_EQ(reader.GetLocalName(), L"m");  // left on the last attribute visited

    // Reading on from an attribute goes to the node after its element, here none, and not to
    // another attribute.
    ASSERT_EQ(reader.Read(), XmlNodeType_Element);
    const CXmlAttributeRange range = reader.GetAttributes();
    // Without attributes begin() must already equal end(), so that a range loop runs zero times.
    EXPECT_TRUE(range.begin() == range.end());

    ASSERT_EQ(reader.Read(), XmlNodeType_Text);
    try {
        // GetAttributes() merely wraps the reader, so the position error comes from begin(). On a
        // text node it raises instead of giving an empty range.
        reader.GetAttributes().begin();
        FAIL();
    } catch (const CXmlException& e) {
        EXPECT_EQ(e.GetCode(), KVWin32::E_FAIL);
        EXPECT_NE(e.GetMessage().find(L"Reader must be positioned on an element or attribute"), std::wstring::npos);
    }
}

TEST(XmlReaderTest, ReadToDescendant) {
    {
        Input input("<r>\n  <!--c-->text<first/><second/></r>");
        CXmlReader reader(input.Stream());
        ASSERT_EQ(reader.Read(), XmlNodeType_Element);
        // White space, a comment and text stand before the first child element, and all of them
        // must be skipped.
        EXPECT_TRUE(reader.ReadToDescendant());
        EXPECT_EQ(reader.GetLocalName(), L"first");
        EXPECT_EQ(reader.GetDepth(), 1u);
    }
    {
        // Only text inside: false, on the element's end.
        Input input("<r>just text</r>");
        CXmlReader reader(input.Stream());
        ASSERT_EQ(reader.Read(), XmlNodeType_Element);
        EXPECT_FALSE(reader.ReadToDescendant());
        EXPECT_EQ(reader.GetNodeType(), XmlNodeType_EndElement);
        EXPECT_EQ(reader.GetLocalName(), L"r");
    }
    {
        // Self-closing: false without reading on.
        Input input("<r><e/><f/></r>");
        CXmlReader reader(input.Stream());
        // Consumes r, so that the next read stands on the self-closing e.
        reader.Read();
        ASSERT_EQ(reader.Read(), XmlNodeType_Element);
        EXPECT_FALSE(reader.ReadToDescendant());
        EXPECT_EQ(reader.GetNodeType(), XmlNodeType_Element);
        EXPECT_EQ(reader.GetLocalName(), L"e");
        // Reaching f here proves that the failed call consumed nothing. A search running past e
        // would have taken f for its child.
        EXPECT_EQ(reader.Read(), XmlNodeType_Element);
        EXPECT_EQ(reader.GetLocalName(), L"f");
    }
    {
        // Not on an element.
        Input input("<r>t<c/></r>");
        CXmlReader reader(input.Stream());
        reader.Read();
        ASSERT_EQ(reader.Read(), XmlNodeType_Text);
        // From a text node the answer is false even though an element follows it.
        EXPECT_FALSE(reader.ReadToDescendant());
    }
}

// One malformed document with the code, and where it matters the wording, that the reader must
// report.
struct FailureCase {
    const char* name;
    std::string xml;
    KVWin32::HRESULT hr;
    const wchar_t* message;  // part of the message, or null for none
};

TEST(XmlReaderTest, ParserFailuresCarryTheirHresult) {
    // Texts holding a NUL are built with a length, because a plain literal would end there:
    // "<a>x", the NUL and "y</a>" make 10 bytes. The oversized text has 10,000,001 characters, one
    // more than the limit named in its message.
    const FailureCase cases[] = {
        {"mismatched end tag", "<a><b></a>", XmlErrors::WC_E_ELEMENTMATCH, nullptr},
        {"NUL character", std::string("<a>x\0y</a>", 10), XmlErrors::WC_E_SYNTAX, L"Possible null character in stream"},
        {"truncated", "<a><b>", XmlErrors::MX_E_INPUTEND, nullptr},
        {"empty input", "", XmlErrors::MX_E_INPUTEND, nullptr},
        {"duplicate attribute", "<a x=\"1\" x=\"2\"/>", XmlErrors::WC_E_UNIQUEATTRIBUTE, nullptr},
        {"document type", "<!DOCTYPE a><a/>", XmlErrors::WC_E_DTDPROHIBITED, nullptr},
        {"unknown entity", "<a>&nope;</a>", XmlErrors::WC_E_UNDECLAREDENTITY, nullptr},
        // A syntax error that is not a NUL is told as the parser found it, never as a NUL.
        {"two roots", "<a/><b/>", XmlErrors::WC_E_SYNTAX, L"Extra content at the end of the document"},
        {"NUL in an attribute", std::string("<a x=\"1\0\"/>", 10), XmlErrors::WC_E_SYNTAX,
         L"Possible null character in stream"},
        {"bad name character", "<a><1/></a>", XmlErrors::WC_E_SYNTAX, L"StartTag: invalid element name"},
        {"text node past the parser's limit", "<a>" + std::string(10'000'001, 'x') + "</a>", XmlErrors::WC_E_SYNTAX,
         L"A text node is larger than the XML parser accepts (10,000,000 bytes)"},
        {"unknown encoding", "<?xml version='1.0' encoding='no-such-encoding'?><r/>", XmlErrors::MX_E_ENCODING, nullptr},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        Input input(c.xml);
        CXmlReader reader(input.Stream());
        // Kept outside the try block so that the second read below can be compared with the first
        // failure.
        KVWin32::HRESULT first = 0;
        try {
            // Nodes ahead of the fault may still be delivered: with two roots, the first one is
            // read before the error is raised.
            while (reader.Read() != XmlNodeType_None) {
            }
            ADD_FAILURE() << "no failure";
        } catch (const CXmlException& e) {
            first = e.GetCode();
            EXPECT_EQ(e.GetCode(), c.hr) << std::hex << e.GetCode();
            if (c.message != nullptr) {
                EXPECT_NE(e.GetMessage().find(c.message), std::wstring::npos) << KVCore::CString::ToMultiByte(e.GetMessage());
            }
            // Cases expecting another message, or none in particular, must not blame a NUL
            // character, which would send a user looking for the wrong fault.
            if (c.message == nullptr || std::wstring_view(c.message).find(L"null character") == std::wstring_view::npos) {
                EXPECT_EQ(e.GetMessage().find(L"null character"), std::wstring::npos);
            }
            // The exception names the public operation that was called, whatever helper noticed
            // the fault.
            EXPECT_EQ(e.GetFunction(), L"KVXml::CXmlReader::Read");
        }
        // The reader stays failed.
        try {
            // Returning 0 here would let a caller that caught the first exception take a broken
            // document for a complete one.
            reader.Read();
            ADD_FAILURE() << "read after failure";
        } catch (const CXmlException& e) {
            EXPECT_EQ(e.GetCode(), first);
        }
    }
}

TEST(XmlReaderTest, StreamFailuresReachTheCallerUnchanged) {
    // At most the eight bytes "<root><c" can be read, so the failure falls inside a tag. Error 23
    // must come out as it is and not as a syntax error about truncated input.
    Testing::FaultyStream stream("<root><child/><child/><child/></root>", 8, 23, 0);
    CXmlReader reader(stream);
    try {
        while (reader.Read() != XmlNodeType_None) {
        }
        FAIL();
    } catch (const KVWin32::CWin32Exception& e) {
        EXPECT_EQ(e.GetCode(), 23);
    }
    // The failure repeats on the next call, with the exception type of the stream and not that of
    // the parser.
    EXPECT_THROW(reader.Read(), KVWin32::CWin32Exception);
}

TEST(XmlConvertTest, ConvertsAttributeTextToValues) {
    EXPECT_TRUE(XmlConvert::To<bool>(L"true"));
    EXPECT_TRUE(XmlConvert::To<bool>(L"1"));
    EXPECT_FALSE(XmlConvert::To<bool>(L"false"));
    EXPECT_FALSE(XmlConvert::To<bool>(L"0"));
    // The conversion neither ignores case nor trims: "True" and " 1" are refused along with the
    // empty text.
    for (const wchar_t* bad : {L"True", L"yes", L"", L" 1"}) {
        try {
            XmlConvert::To<bool>(bad);
            ADD_FAILURE() << KVCore::CString::ToMultiByte(bad);
        } catch (const KVCore::CArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.GetParamName(), L"value");
            // The exception carries the refused text unchanged, so a message can show what the
            // document contained.
            EXPECT_EQ(e.GetActualValue(), bad);
        }
    }
    EXPECT_EQ(XmlConvert::To<int>(L"-12"), -12);
    // The largest 32-bit unsigned value, which a conversion through a signed int could not hold.
    EXPECT_EQ(XmlConvert::To<unsigned int>(L"4294967295"), 4294967295u);
    // Lies beyond the 32-bit range, so it would be cut if the conversion went through an int.
    EXPECT_EQ(XmlConvert::To<std::int64_t>(L"-9000000000"), -9000000000LL);
    // The whole text must be a number; stopping after 12 and ignoring the rest is not accepted.
    EXPECT_THROW(XmlConvert::To<int>(L"12abc"), KVCore::CArgumentException);
    // A version of three parts is written back with three; no fourth part is added.
    EXPECT_EQ(XmlConvert::To<KVCore::CVersion>(L"1.2.3").ToString(), L"1.2.3");
    // The braces are accepted on input, and the "D" format writes the value without them.
    EXPECT_EQ(XmlConvert::To<KVCore::CGuid>(L"{00000000-0000-0000-0000-000000000001}").ToString(L"D"),
              L"00000000-0000-0000-0000-000000000001");
    // Comparing only the year keeps the result independent of the time zone, as the date is far
    // from a turn of the year.
    EXPECT_EQ(XmlConvert::To<KVCore::CDateTime>(L"2024-02-03T04:05:06.0000000Z").GetYear(), 2024);
}

}  // namespace
