/*
 * Checks the XML writer from three sides: the exact bytes it puts into a stream, whether a value
 * survives being written and read back, and which exception it raises on misuse. The byte and
 * misuse tests are table driven, with each case a lambda that receives a fresh writer over a fresh
 * memory stream, so no state passes between cases. Byte cases go through Written, while the round
 * trip hands the same stream from writer to reader. The last test uses a failing stream to show at
 * which call an I/O error surfaces.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "NativeFramework/KVCore/KVXml/XmlErrors.h"
#include "NativeFramework/KVCore/KVXml/XmlException.h"
#include "NativeFramework/KVCore/KVXml/XmlReader.h"
#include "NativeFramework/KVCore/KVXml/XmlWriter.h"
#include "NativeFramework/KVCore/KVXml/tests/TestStreams.h"

namespace {

using namespace KVXml;
using KVCore::IO::CReadWriteMemoryStream;

std::string Written(const std::function<void(CXmlWriter&)>& write) {
    CReadWriteMemoryStream stream;
    {
        // The inner block ends the writer's life before the buffer is detached, so whatever it
        // still writes on destruction is part of the compared bytes.
        CXmlWriter writer(stream);
        write(writer);
    }
    const auto bytes = stream.DetachBuffer();
    // Built from a pair of iterators, so a zero byte in the output would be kept and compared
    // rather than end the string.
    return std::string(bytes.begin(), bytes.end());
}

// UTF-8 byte order mark. It is expected before the first markup even without a declaration, yet
// not when nothing is written: the last case of the byte test expects an empty stream.
const std::string kBom = "\xEF\xBB\xBF";

TEST(XmlWriterTest, WritesTheExactBytes) {
    struct Case {
        const char* name;
        std::function<void(CXmlWriter&)> write;
        std::string expected;
    };
    const Case cases[] = {
        {"declaration, nesting and a self-closing element",
         [](CXmlWriter& w) {
             w.WriteStartDocument();
             w.WriteStartElement(L"configuration");
             w.WriteStartElement(L"kv");
             w.WriteStartElement(L"kvDeployPaths");
             w.WriteAttribute(L"logFilePath", L"C:\\Logs\\KVDeploy.log");
             w.WriteAttribute(L"patchStorePath", L"");
             // Closes kvDeployPaths, which has attributes but no content and so ends in " />". The
             // next call closes kv with a full end tag because it has a child, and
             // WriteEndDocument closes configuration, which is still open.
             w.WriteEndElement();
             w.WriteEndElement();
             w.WriteEndDocument();
         },
         kBom + R"(<?xml version="1.0" encoding="UTF-8"?><configuration><kv><kvDeployPaths logFilePath="C:\Logs\KVDeploy.log" patchStorePath="" /></kv></configuration>)"},
        {"standalone declaration",
         [](CXmlWriter& w) {
             w.WriteStartDocument(XmlStandalone::Yes);
             w.WriteStartElement(L"r");
             w.WriteEndDocument();
         },
         kBom + R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><r />)"},
        {"no declaration",
         [](CXmlWriter& w) {
             w.WriteStartElement(L"r");
             w.WriteStartElement(L"a");
             w.WriteEndElement();
             w.WriteStartElement(L"b");
             // Two elements are open here: b is closed as "<b />", then r as "</r>".
             w.WriteEndDocument();
         },
         kBom + "<r><a /><b /></r>"},
        {"escaped and non-ASCII values",
         [](CXmlWriter& w) {
             w.WriteStartElement(L"offlineJob");
             // Tab, CR and LF must come out as character references, since an XML parser turns the
             // raw characters in an attribute into spaces. The apostrophes stay as they are
             // because the value is delimited by double quotes. The non-ASCII characters become
             // two, three and four UTF-8 bytes: U+00E9 is C3 A9, U+20AC is E2 82 AC and U+1F600 is
             // F0 9F 98 80.
             w.WriteAttribute(L"parameters", L"/q \"a&b\" <x> 'y'\tz\r\n\u00E9\u20AC\U0001F600");
             w.WriteEndDocument();
         },
         kBom + "<offlineJob parameters=\"/q &quot;a&amp;b&quot; &lt;x&gt; 'y'&#x9;z&#xD;&#xA;\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\" />"},
        {"nothing written", [](CXmlWriter&) {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Written(c.write), c.expected);
    }
}

TEST(XmlWriterTest, ValuesReadBackUnchanged) {
    const std::wstring value = L"line1\r\nline2\tend & <more> \"quoted\" \u00FC";
    CReadWriteMemoryStream stream;
    {
        CXmlWriter writer(stream);
        writer.WriteStartDocument();
        writer.WriteStartElement(L"r");
        writer.WriteAttribute(L"v", value);
        writer.WriteEndDocument();
    }
    // Writer and reader share one stream and one position, so it has to be rewound before reading.
    stream.Seek(0, KVCore::IO::SeekOrigin::Begin);
    CXmlReader reader(stream);
    // Fatal on a mismatch, as the attribute lookup below makes sense only on the element r.
    ASSERT_EQ(reader.MoveToContent(), XmlNodeType_Element);
    EXPECT_EQ(reader.GetAttributeAs(L"v"), value);
}

TEST(XmlWriterTest, MisuseAndBadNamesRaiseWithTheOperationsName) {
    struct Case {
        const char* name;
        std::function<void(CXmlWriter&)> write;
        KVWin32::HRESULT hr;
        const wchar_t* function;
    };
    const Case cases[] = {
        {"declaration twice",
         [](CXmlWriter& w) {
             w.WriteStartDocument();
             w.WriteStartDocument();
         },
         XmlErrors::WR_E_INVALIDACTION, L"KVXml::CXmlWriter::WriteStartDocument"},
        {"declaration after an element",
         [](CXmlWriter& w) {
             w.WriteStartElement(L"r");
             w.WriteStartDocument();
         },
         XmlErrors::WR_E_INVALIDACTION, L"KVXml::CXmlWriter::WriteStartDocument"},
        {"attribute after content",
         [](CXmlWriter& w) {
             w.WriteStartElement(L"r");
             w.WriteStartElement(L"c");
             w.WriteEndElement();
             // The end of c makes r the current element again, but the start tag of r was finished
             // when c began, so it can take no more attributes.
             w.WriteAttribute(L"a", L"1");
         },
         XmlErrors::WR_E_INVALIDACTION, L"KVXml::CXmlWriter::WriteAttribute"},
        {"duplicate attribute",
         [](CXmlWriter& w) {
             w.WriteStartElement(L"r");
             w.WriteAttribute(L"a", L"1");
             w.WriteAttribute(L"a", L"2");
         },
         XmlErrors::WR_E_DUPLICATEATTRIBUTE, L"KVXml::CXmlWriter::WriteAttribute"},
        {"prefixed element name", [](CXmlWriter& w) { w.WriteStartElement(L"a:b"); }, XmlErrors::WC_E_NAMECHARACTER,
         L"KVXml::CXmlWriter::WriteStartElement"},
        {"element name with a blank", [](CXmlWriter& w) { w.WriteStartElement(L"a b"); },
         XmlErrors::WC_E_NAMECHARACTER, L"KVXml::CXmlWriter::WriteStartElement"},
        {"empty element name", [](CXmlWriter& w) { w.WriteStartElement(L""); }, KVWin32::E_INVALIDARG,
         L"KVXml::CXmlWriter::WriteStartElement"},
        {"attribute name starting with a digit",
         [](CXmlWriter& w) {
             w.WriteStartElement(L"r");
             w.WriteAttribute(L"1a", L"");
         },
         XmlErrors::WC_E_NAMECHARACTER, L"KVXml::CXmlWriter::WriteAttribute"},
        {"control character in a value",
         [](CXmlWriter& w) {
             w.WriteStartElement(L"r");
             // The hex escape stops at y, which is no hex digit, so the value is x, U+0001, y. XML
             // 1.0 does not allow U+0001 even as a character reference, so escaping cannot rescue
             // it.
             w.WriteAttribute(L"a", std::wstring(L"x\x01y"));
         },
         XmlErrors::WC_E_XMLCHARACTER, L"KVXml::CXmlWriter::WriteAttribute"},
        {"end element with none open", [](CXmlWriter& w) { w.WriteEndElement(); }, XmlErrors::WR_E_INVALIDACTION,
         L"KVXml::CXmlWriter::WriteEndElement"},
        {"second root",
         [](CXmlWriter& w) {
             w.WriteStartElement(L"a");
             w.WriteEndElement();
             w.WriteStartElement(L"b");
         },
         XmlErrors::WR_E_INVALIDACTION, L"KVXml::CXmlWriter::WriteStartElement"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CReadWriteMemoryStream stream;
        CXmlWriter writer(stream);
        try {
            c.write(writer);
            // Non-fatal, so the remaining cases still run. An exception of another type is not
            // caught here and fails the whole test.
            ADD_FAILURE() << "no failure";
        } catch (const CXmlException& e) {
            EXPECT_EQ(e.GetCode(), c.hr) << std::hex << e.GetCode();
            EXPECT_EQ(e.GetFunction(), c.function);
        }
    }

    // A null value sits outside the table because it raises a different exception type, which is
    // checked by parameter name instead of by code and function.
    CReadWriteMemoryStream stream;
    CXmlWriter writer(stream);
    writer.WriteStartElement(L"r");
    try {
        writer.WriteAttribute(L"a", nullptr);
        FAIL();
    } catch (const KVCore::CArgumentNullException& e) {
        EXPECT_EQ(e.GetParamName(), L"value");
    }
}

TEST(XmlWriterTest, StreamFailuresReachTheCallerOfWriteEndDocument) {
    Testing::FaultyStream stream("", 0, 0, 112);  // ERROR_DISK_FULL
    CXmlWriter writer(stream);
    writer.WriteStartDocument();
    writer.WriteStartElement(L"r");
    try {
        // The two calls before the try block must succeed, since an exception from them would
        // escape and fail the test. The error has to appear here, as the stream's own Win32
        // exception with its code unchanged and not wrapped in a CXmlException.
        writer.WriteEndDocument();
        FAIL();
    } catch (const KVWin32::CWin32Exception& e) {
        EXPECT_EQ(e.GetCode(), 112);
    }
}

}  // namespace
