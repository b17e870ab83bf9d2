/*
 * Runs section reading from file text to typed values: a test writes a configuration file, opens
 * it through CConfigurationManager and checks what GetSection stores in a section object. The two
 * model classes below supply string, bool, 32-bit, 64-bit and collection properties, with defaults
 * that show whether a value was read. The cases cover conversion, declaration matching, inclusion
 * through configSource, malformed XML and the choice of path. The file must be written before the
 * configuration is opened, because a malformed one already fails there.
 */
#include <gtest/gtest.h>

#include <limits>

#include "NativeFramework/KVCore/KVCore/Configuration/Configuration.h"
#include "NativeFramework/KVCore/KVCore/Configuration/ConfigurationException.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/tests/TraceTestSupport.h"
#include "NativeFramework/KVCore/KVXml/XmlErrors.h"
#include "NativeFramework/KVCore/KVXml/XmlException.h"

namespace {

using namespace KVCore;
using namespace KVCore::Configuration;
using KVCore::Testing::kConfigPath;

// A collection entry. Its "name" attribute serves twice, as the required property and as the key
// under which the collection stores the entry. A name given as a child element would satisfy the
// requirement, yet leave the key at "none".
class CEntryElement : public CConfigurationElement {
public:
    CEntryElement()
        : CConfigurationElement(L"add"),
          name(ConfigurationPropertyOptions::IsRequired, L"name"),
          value(ConfigurationPropertyOptions::None, L"value", L"default") {}
    void GetProperties(std::vector<CConfigurationPropertyBase*>& properties) override {
        // The list receives pointers to this object's own members, so it must not outlive the
        // element.
        properties.push_back(&name);
        properties.push_back(&value);
    }
    CConfigurationProperty<std::wstring> name;
    CConfigurationProperty<std::wstring> value;
};

// The section under test. The defaults 7 and -1 differ from the 0 that unreadable number text
// gives, so a property that was not found can be told from one that was read as zero.
class CTestSection : public CConfigurationSection {
public:
    CTestSection()
        : CConfigurationSection(L"kvTest"),
          text(ConfigurationPropertyOptions::None, L"text", L"unset"),
          flag(ConfigurationPropertyOptions::None, L"flag", false),
          count(ConfigurationPropertyOptions::None, L"count", 7),
          size(ConfigurationPropertyOptions::None, L"size", -1),
          entries(ConfigurationPropertyOptions::None, L"entries") {}
    void GetProperties(std::vector<CConfigurationPropertyBase*>& properties) override {
        properties.push_back(&text);
        properties.push_back(&flag);
        properties.push_back(&count);
        properties.push_back(&size);
        properties.push_back(&entries);
    }
    // Must equal the type attribute in kDeclaration character for character; DeclarationCheck
    // shows that a difference in case is enough for a mismatch.
    std::wstring GetTypeName() const override { return L"CTestSection,KVTest"; }

    CConfigurationProperty<std::wstring> text;
    CConfigurationProperty<bool> flag;
    CConfigurationProperty<unsigned int> count;
    CConfigurationProperty<long long> size;
    CConfigurationProperty<CConfigurationElementCollection<CEntryElement>> entries;
};

// Registers kvTest inside the group kv, which is the path "kv/kvTest" that Read asks for. Tests
// put it in front of the section's own markup.
const char kDeclaration[] =
    "<configSections><sectionGroup name=\"kv\">"
    "<section name=\"kvTest\" type=\"CTestSection,KVTest\" />"
    "</sectionGroup></configSections>";

class ConfigurationFileTest : public KVCore::Testing::ConfigurationTest {
protected:
    // Opens the configuration anew on each call, so a test can rewrite the file and read again.
    // The section keeps its own copies of the values, which is why the configuration may be a
    // local here.
    static bool Read(CTestSection& section, bool requireDeclaration = true) {
        CConfiguration configuration = CConfigurationManager::OpenExeConfiguration(L"");
        return configuration.GetSection(L"kv/kvTest", section, requireDeclaration);
    }
};

TEST_F(ConfigurationFileTest, NoFileMeansNoSectionsAndDefaults) {
    CConfiguration configuration = CConfigurationManager::OpenExeConfiguration(L"");
    EXPECT_EQ(configuration.GetFilePath(), kConfigPath);
    CTestSection section;
    // A missing file is no error: GetSection returns false with or without the declaration check.
    // The default text and the key "NOT PARSED" show that the section was not deserialized.
    EXPECT_FALSE(configuration.GetSection(L"kv/kvTest", section, true));
    EXPECT_FALSE(configuration.GetSection(L"kv/kvTest", section, false));
    EXPECT_EQ(section.text.GetValue(), L"unset");
    EXPECT_EQ(section.GetKey(), L"NOT PARSED");
    // An empty section path is a caller's mistake and throws, although there is no file to search.
    EXPECT_THROW(configuration.GetSection(L"", section, false), CArgumentException);
}

TEST_F(ConfigurationFileTest, ReadsEveryValueKind) {
    // "True" matches because case is ignored, and " 12abc" gives 12 because reading skips the
    // blank and stops at the first letter. The comment node is not an element and so makes no
    // entry, while "remove" becomes an ordinary one.
    WriteConfig(std::string(kDeclaration) +
                "<kv><kvTest name=\"main\" text=\"hello\" flag=\"True\" count=\" 12abc\" size=\"-5\">"
                "<entries><add name=\"b\" value=\"2\"/><!-- skipped --><add name=\"a\"/><remove name=\"c\"/></entries>"
                "</kvTest></kv>");
    CTestSection section;
    ASSERT_TRUE(Read(section));
    EXPECT_EQ(section.GetKey(), L"main");
    EXPECT_EQ(section.text.GetValue(), L"hello");
    EXPECT_TRUE(section.flag.GetValue());
    EXPECT_EQ(section.count.GetValue(), 12u);
    EXPECT_EQ(section.size.GetValue(), -5);
    std::vector<std::wstring> keys;
    for (const auto& [key, entry] : section.entries.GetValue().GetElements()) {
        keys.push_back(key + L"=" + entry->value.GetValue());
    }
    // The file order is b, a, c; the map returns the entries sorted by key. Entries a and c have
    // no value attribute and keep "default".
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"a=default", L"b=2", L"c=default"}));
}

// Text that is not a number gives 0 instead of the property's default, and a number out of range
// is clamped instead of raising an error.
TEST_F(ConfigurationFileTest, ScalarConversionsNeverFail) {
    struct Case {
        const char* attributes;
        bool flag;
        unsigned int count;
        long long size;
    };
    // For count, -1 is stored unsigned as 4294967295, 99999999999 clamps to 2147483647, and
    // -99999999999 clamps to -2147483648, which is 0x80000000 unsigned. Leading blanks are skipped
    // for numbers but not for a bool, so " true" is false. The last size is exactly the 64-bit
    // minimum and needs no clamping.
    const Case cases[] = {
        {"flag=\"1\" count=\"-1\" size=\"x\"", false, 4294967295u, 0},
        {"flag=\"TRUE\" count=\"99999999999\" size=\"99999999999999999999999\"", true, 2147483647u,
         std::numeric_limits<long long>::max()},
        {"flag=\"yes\" count=\"-99999999999\" size=\"-99999999999999999999999\"", false, 0x80000000u,
         std::numeric_limits<long long>::min()},
        {"flag=\" true\" count=\"+42\" size=\"\t-9223372036854775808\"", false, 42u, std::numeric_limits<long long>::min()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        WriteConfig(std::string(kDeclaration) + "<kv><kvTest " + c.attributes + "/></kv>");
        // A fresh section for each case, so that no value is carried over from the one before.
        CTestSection section;
        ASSERT_TRUE(Read(section));
        EXPECT_EQ(section.flag.GetValue(), c.flag);
        EXPECT_EQ(section.count.GetValue(), c.count);
        EXPECT_EQ(section.size.GetValue(), c.size);
    }
}

TEST_F(ConfigurationFileTest, AttributeWinsOverChildElement) {
    // The text property appears in both forms and the attribute is taken. The count exists only as
    // a child element, where the line break and blanks before 33 are skipped and the line break
    // after it ends the number.
    WriteConfig(std::string(kDeclaration) +
                "<kv><kvTest text=\"attribute\"><text>child</text><count>\n  33\n</count></kvTest></kv>");
    CTestSection section;
    ASSERT_TRUE(Read(section));
    EXPECT_EQ(section.text.GetValue(), L"attribute");
    EXPECT_EQ(section.count.GetValue(), 33u);
    // Without a "name" attribute a parsed element has the key "none", distinct from the "NOT
    // PARSED" of one that was not read.
    EXPECT_EQ(section.GetKey(), L"none");
}

// The fault lies two levels down, in an entry of the collection. The exception passes through the
// collection and the section, and its message names the entry's tag, not that of the section.
TEST_F(ConfigurationFileTest, MissingRequiredPropertyNamesTagAndProperty) {
    WriteConfig(std::string(kDeclaration) + "<kv><kvTest><entries><add value=\"1\"/></entries></kvTest></kv>");
    CTestSection section;
    try {
        Read(section);
        // Reached only when Read returns without throwing, which must fail the test.
        FAIL();
    } catch (const CConfigurationException& e) {
        EXPECT_EQ(e.GetMessage(), L"Element 'add' missing required attribute or child element 'name'.");
        EXPECT_EQ(e.GetCode(), static_cast<std::int32_t>(0x80131501u));
    }
}

// Group, section name and type must all agree with the request. Each failing row with a
// declaration departs from the matching one in a single point, so a wrong result shows which
// comparison changed.
TEST_F(ConfigurationFileTest, DeclarationCheck) {
    struct Case {
        const char* name;
        std::string declaration;
        bool found;
    };
    const Case cases[] = {
        {"matching", kDeclaration, true},
        {"other type", "<configSections><sectionGroup name=\"kv\"><section name=\"kvTest\" type=\"Other,KVTest\"/></sectionGroup></configSections>", false},
        {"no type", "<configSections><sectionGroup name=\"kv\"><section name=\"kvTest\"/></sectionGroup></configSections>", false},
        {"type differs in case", "<configSections><sectionGroup name=\"kv\"><section name=\"kvTest\" type=\"ctestsection,kvtest\"/></sectionGroup></configSections>", false},
        {"other group", "<configSections><sectionGroup name=\"kw\"><section name=\"kvTest\" type=\"CTestSection,KVTest\"/></sectionGroup></configSections>", false},
        {"none", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The section element is the same in every case, so the declaration alone decides the
        // outcome.
        WriteConfig(c.declaration + "<kv><kvTest text=\"read\"/></kv>");
        CTestSection section;
        EXPECT_EQ(Read(section), c.found);
        // A refused section keeps its default, so a false result also means that nothing was
        // written into the object.
        EXPECT_EQ(section.text.GetValue(), c.found ? L"read" : L"unset");
        // Without the check only the element counts.
        CTestSection unchecked;
        EXPECT_TRUE(Read(unchecked, false));
    }
}

// The section is read from the root of the included file, whatever its tag. A configSource on that
// root is not followed: ignored.config is not created here, and a missing source would throw.
TEST_F(ConfigurationFileTest, ConfigSourceIsSplicedIn) {
    WriteConfig(std::string(kDeclaration) + "<kv><kvTest configSource=\"test.config\"/></kv>");
    WriteWindowsFile(L"C:\\App\\test.config", "<anyTag text=\"included\" configSource=\"ignored.config\"/>");
    CConfiguration configuration = CConfigurationManager::OpenExeConfiguration(L"");
    CTestSection section;
    ASSERT_TRUE(configuration.GetSection(L"kv/kvTest", section, true));
    EXPECT_EQ(section.text.GetValue(), L"included");
    // The included root becomes part of the loaded document under its own tag, so a later query by
    // path finds anyTag.
    EXPECT_FALSE(configuration.GetDocument().SelectSingleNode(L"/configuration/kv/anyTag").IsNull());
}

TEST_F(ConfigurationFileTest, ConfigSourceFailures) {
    WriteConfig(std::string(kDeclaration) + "<kv><kvTest configSource=\"missing.config\"/></kv>");
    CTestSection section;
    try {
        Read(section);
        FAIL();
    } catch (const CConfigurationException& e) {
        // The relative name is resolved against the configuration file's directory, and the
        // message gives the full path.
        EXPECT_EQ(e.GetMessage(), L"Configuration file \"C:\\App\\missing.config\" cannot be found");
    }

    // The source exists from here on, which leaves the body of the referring element as the only
    // cause of failure in the loop.
    WriteWindowsFile(L"C:\\App\\test.config", "<anyTag/>");
    // A comment, a child element and plain text each count as content.
    for (const char* content : {"<!-- a comment -->", "<text>x</text>", "x"}) {
        WriteConfig(std::string(kDeclaration) + "<kv><kvTest configSource=\"test.config\">" + content + "</kvTest></kv>");
        try {
            Read(section);
            ADD_FAILURE() << content;
        } catch (const CConfigurationException& e) {
            EXPECT_EQ(e.GetMessage(), L"Configuration section has \"configSource\" attribute and is not empty");
        }
    }

    // A blank-only body is no content.
    WriteConfig(std::string(kDeclaration) + "<kv><kvTest configSource=\"test.config\">\n   </kvTest></kv>");
    EXPECT_TRUE(Read(section));

    // Only the included file changes; the configuration still refers to it. Its parse error
    // arrives as an XML exception and is not wrapped in a CConfigurationException.
    WriteWindowsFile(L"C:\\App\\test.config", "<broken>");
    EXPECT_THROW(Read(section), KVXml::CXmlException);
}

// These errors come from opening the configuration, before any section is requested.
TEST_F(ConfigurationFileTest, MalformedAndEmptyFilesAreXmlErrors) {
    // An existing file without content is an error, unlike a missing file, which merely has no
    // sections.
    WriteWindowsFile(kConfigPath, "");
    try {
        CConfigurationManager::OpenExeConfiguration(L"");
        FAIL();
    } catch (const KVXml::CXmlException& e) {
        EXPECT_EQ(e.GetCode(), KVXml::XmlErrors::MX_E_INPUTEND);
    }
    // The kv element is still open when the root's end tag arrives.
    WriteWindowsFile(kConfigPath, "<configuration><kv></configuration>");
    try {
        CConfigurationManager::OpenExeConfiguration(L"");
        FAIL();
    } catch (const KVXml::CXmlException& e) {
        EXPECT_EQ(e.GetCode(), KVXml::XmlErrors::WC_E_ELEMENTMATCH);
    }
    // The expected code is that for a prohibited DTD: the document is refused for its DOCTYPE, not
    // for the entity that its content refers to.
    WriteWindowsFile(kConfigPath, "<!DOCTYPE configuration [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><configuration>&x;</configuration>");
    try {
        CConfigurationManager::OpenExeConfiguration(L"");
        FAIL();
    } catch (const KVXml::CXmlException& e) {
        EXPECT_EQ(e.GetCode(), KVXml::XmlErrors::WC_E_DTDPROHIBITED);
    }
}

// The "." segment must be gone from the reported path. The root element is written out here
// because WriteWindowsFile stores the text as a whole file.
TEST_F(ConfigurationFileTest, ExplicitPathIsMadeAbsolute) {
    WriteWindowsFile(L"C:\\Other\\x.config", std::string("<configuration>") + kDeclaration + "<kv><kvTest text=\"x\"/></kv></configuration>");
    CConfiguration configuration = CConfigurationManager::OpenExeConfiguration(L"C:\\Other\\.\\x.config");
    EXPECT_EQ(configuration.GetFilePath(), L"C:\\Other\\x.config");
    CTestSection section;
    EXPECT_TRUE(configuration.GetSection(L"kv/kvTest", section, true));
    EXPECT_EQ(section.text.GetValue(), L"x");
}

TEST(ConfigurationPathTest, DefaultsToTheExecutableWithConfigAppended) {
    // Clears any path set earlier, so that the default is computed; this test runs without the
    // fixture.
    CConfigurationManager::SetExeConfigurationPath(std::nullopt);
    const std::wstring path = CConfigurationManager::GetExeConfigurationPath();
    // Only the end of the path is known, since the directory depends on where the test program
    // lies. Renaming the program would break this check.
    EXPECT_NE(path.find(L"KVCoreTests.config"), std::wstring::npos) << CString::ToMultiByte(path);
}

}  // namespace
