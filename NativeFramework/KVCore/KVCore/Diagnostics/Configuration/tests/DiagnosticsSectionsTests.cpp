/*
 * Checks level text, bar tokens and the two diagnostics sections, from parsing a single string up
 * to reading a whole configuration file. The first tests call ParseSourceLevels and
 * ReplaceBarTokens directly; the fixture tests write a configuration text, ask for a section and
 * compare its values. Sections are process-wide and read lazily, so the text must be written
 * before the first getter call. A section read successfully stays until ResetDiagnosticsSections,
 * while a failed read needs no reset before the next try.
 */
#include <gtest/gtest.h>

#include "NativeFramework/KVCore/KVCore/Configuration/ConfigurationException.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/Configuration/DiagnosticsSections.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/tests/TraceTestSupport.h"
#include "NativeFramework/KVCore/KVCore/Environment.h"

namespace {

using namespace KVCore;
using namespace KVCore::Diagnostics;
using namespace KVCore::Diagnostics::Configuration;
using KVCore::Configuration::CConfigurationException;

// Levels are masks that include the more severe ones: Warning is 0x7, so "Warning,16" gives 0x7 |
// 0x10 = 0x17. Off adds no bits and therefore does not cancel All, whichever comes first.
// Repeated, leading and trailing separators yield no token, and -1 sets all 32 bits.
TEST(SourceLevelsTest, ParsesNamesAndNumbersInAnyOrderAndSeparator) {
    const std::pair<const wchar_t*, std::uint32_t> cases[] = {
        {L"Information, ActivityTracing", 0xFF0F},
        {L"Information,ActivityTracing", 0xFF0F},
        {L"Information ActivityTracing", 0xFF0F},
        {L"ActivityTracing, Information", 0xFF0F},
        {L"ActivityTracing,Information", 0xFF0F},
        {L"ActivityTracing Information", 0xFF0F},
        {L" ,Information,, ActivityTracing , ", 0xFF0F},
        {L"Warning,16", 0x17},
        {L"All Off", 0xFFFFFFFF},
        {L"Off, All", 0xFFFFFFFF},
        {L"", 0},
        {L"Off", 0},
        {L"Critical", 0x1},
        {L"Error", 0x3},
        {L"Warning", 0x7},
        {L"Verbose", 0x1F},
        {L"All", 0xFFFFFFFF},
        {L"-1", 0xFFFFFFFF},
        {L"256", 0x100},
    };
    for (const auto& [text, mask] : cases) {
        EXPECT_EQ(static_cast<std::uint32_t>(ParseSourceLevels(text)), mask) << CString::ToMultiByte(text);
    }
}

TEST(SourceLevelsTest, AnUnknownNameIsTriedAsANumber) {
    // Each text fails for its own reason: wrong case, a misspelt second name, a hexadecimal form,
    // and a number beyond 32 bits. For the second, the reported value is the token Verbos, not the
    // whole text.
    for (const wchar_t* text : {L"information", L"Information, Verbos", L"0x10", L"99999999999"}) {
        try {
            ParseSourceLevels(text);
            ADD_FAILURE() << CString::ToMultiByte(text);
        } catch (const CArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.GetParamName(), L"in");
            EXPECT_NE(e.GetMessage().find(L"Invalid integer number string '" + e.GetActualValue() + L"'"),
                      std::wstring::npos);
        }
    }
}

TEST(TokenTest, SubstitutionIsBounded) {
    std::wstring text = L"a|X|b|Y|";
    EXPECT_TRUE(ReplaceBarTokens(text, [](const std::wstring& token) { return L"<" + token + L">"; }));
    EXPECT_EQ(text, L"a<X>b<Y>");

    // Values are scanned again; a value that brings its own token back never ends.
    text = L"|SELF|";
    // Each round turns |SELF| into x|SELF|, one character longer, so 64 rounds reach only 70
    // characters; the count limit, not the length limit, ends this.
    EXPECT_FALSE(ReplaceBarTokens(text, [](const std::wstring&) { return std::wstring(L"x|SELF|"); }));
    // A value that doubles on each round is stopped by the length bound.
    text = L"|T|";
    EXPECT_FALSE(ReplaceBarTokens(text, [](const std::wstring&) { return std::wstring(L"|T||T|"); }));
    // A single bar is no token.
    text = L"C:\\a|b";
    // The callback throws if it is called at all, so this also proves that nothing is looked up
    // for a lone bar. The lambda needs its explicit return type because it has no return
    // statement.
    EXPECT_TRUE(ReplaceBarTokens(text, [](const std::wstring&) -> std::wstring { throw 1; }));
}

// Adds nothing to its base but a suite name. Each test counts on finding both sections unread at
// its start, since a section cached by one test would otherwise answer the next.
class DiagnosticsSectionTest : public KVCore::Testing::ConfigurationTest {};

TEST_F(DiagnosticsSectionTest, NoFileGivesEmptyCollectionsAndTheDefaultDirectory) {
    const CSystemDiagnosticsSection& section = GetSystemDiagnosticsSection();
    EXPECT_TRUE(section.GetSources().GetElements().empty());
    EXPECT_TRUE(section.GetSwitches().GetElements().empty());
    EXPECT_TRUE(section.GetSharedListeners().GetElements().empty());
    EXPECT_EQ(GetKVDiagnosticsSection().GetLogDirectory(), L".");
    EXPECT_EQ(GetKVDiagnosticsSection().GetLogDirectoryExpanded(), L".");
}

TEST_F(DiagnosticsSectionTest, ReadsSwitchesSourcesAndSharedListeners) {
    // The second switch gives its value as a child element instead of an attribute; both forms
    // must be read alike.
    WriteConfig(R"(
  <system.diagnostics>
    <switches>
      <add name="shared" value="Information, ActivityTracing" />
      <add name="other"><value>Error</value></add>
    </switches>
    <sources>
      <source name="KVN.Core" switchName="shared">
        <listeners><add name="file" /><add name="console" /></listeners>
      </source>
      <source name="KVN.Net" switchValue="Verbose" />
      <source name="KVN.Plain" />
    </sources>
    <sharedListeners>
      <add name="file" type="FileLog" initializeData="C:\Logs\x.log" maximumFileSize="1024" maximumNumberOfFiles="3" />
      <add name="console" />
    </sharedListeners>
  </system.diagnostics>)");
    const CSystemDiagnosticsSection& section = GetSystemDiagnosticsSection();
    EXPECT_EQ(static_cast<std::uint32_t>(section.GetSwitches().Find(L"shared")->GetValue()), 0xFF0Fu);
    EXPECT_EQ(section.GetSwitches().Find(L"other")->GetValue(), SourceLevels::Error);

    const auto core = section.GetSources().Find(L"KVN.Core");
    ASSERT_TRUE(core);
    EXPECT_EQ(core->GetSwitchName(), L"shared");
    // A source that names a switch keeps its own value at the Off default; the level of the shared
    // switch is not copied into it.
    EXPECT_EQ(core->GetSwitchValue(), SourceLevels::Off);
    std::vector<std::wstring> listeners;
    for (const auto& [key, entry] : core->GetListeners().GetElements()) listeners.push_back(key);
    // Elements come back ordered by key, not in file order: file is written first, yet console is
    // listed first.
    EXPECT_EQ(listeners, (std::vector<std::wstring>{L"console", L"file"}));
    EXPECT_EQ(section.GetSources().Find(L"KVN.Net")->GetSwitchValue(), SourceLevels::Verbose);
    EXPECT_EQ(section.GetSources().Find(L"KVN.Plain")->GetSwitchValue(), SourceLevels::Off);

    const auto file = section.GetSharedListeners().Find(L"file");
    EXPECT_EQ(file->GetType(), L"FileLog");
    EXPECT_EQ(file->GetInitializeData(), L"C:\\Logs\\x.log");
    EXPECT_EQ(file->GetMaximumFileSize(), 1024);
    EXPECT_EQ(file->GetMaximumNumberOfFiles(), 3u);
    // This entry gives only its name, so the values below are the defaults: empty type, size -1,
    // one file.
    const auto console = section.GetSharedListeners().Find(L"console");
    EXPECT_EQ(console->GetType(), L"");
    EXPECT_EQ(console->GetMaximumFileSize(), -1);
    EXPECT_EQ(console->GetMaximumNumberOfFiles(), 1u);
}

TEST_F(DiagnosticsSectionTest, StructuralErrorsRaiseAndAreReadAgain) {
    struct Case {
        const char* body;
        const wchar_t* message;
    };
    const Case cases[] = {
        {R"(<sources><source name="a" switchName="s" switchValue="All" /></sources>)",
         L"Illegal to specify both switchName and switchValue on a trace source."},
        {R"(<switches><add value="All" /></switches>)",
         L"Element 'add' missing required attribute or child element 'name'."},
        {R"(<switches><add name="s" /></switches>)",
         L"Element 'add' missing required attribute or child element 'value'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        WriteConfig(std::string("<system.diagnostics>") + c.body + "</system.diagnostics>");
        // The second attempt proves that a failure is not remembered: the getter must raise again
        // rather than return a half-read section.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                GetSystemDiagnosticsSection();
                ADD_FAILURE() << "no failure";
            } catch (const CConfigurationException& e) {
                EXPECT_EQ(e.GetMessage(), c.message);
            }
        }
    }
    // A bad level is the level parser's error.
    WriteConfig(R"(<system.diagnostics><switches><add name="s" value="information" /></switches></system.diagnostics>)");
    EXPECT_THROW(GetSystemDiagnosticsSection(), CArgumentOutOfRangeException);

    // Once the file is mended, the next use reads it.
    WriteConfig(R"(<system.diagnostics><switches><add name="s" value="All" /></switches></system.diagnostics>)");
    EXPECT_EQ(GetSystemDiagnosticsSection().GetSwitches().Find(L"s")->GetValue(), SourceLevels::All);
}

TEST_F(DiagnosticsSectionTest, TheSectionIsReadOnce) {
    WriteConfig(R"(<system.diagnostics><switches><add name="s" value="Error" /></switches></system.diagnostics>)");
    EXPECT_EQ(GetSystemDiagnosticsSection().GetSwitches().Find(L"s")->GetValue(), SourceLevels::Error);
    WriteConfig(R"(<system.diagnostics><switches><add name="s" value="All" /></switches></system.diagnostics>)");
    EXPECT_EQ(GetSystemDiagnosticsSection().GetSwitches().Find(L"s")->GetValue(), SourceLevels::Error);
}

// The type text equals what CKVDiagnosticsSection::GetTypeName returns, and the group is kv;
// change them together. Tests put this in front of the section body, wrapped in std::string
// because two character arrays cannot be joined with +.
const char kKvDeclaration[] =
    R"(<configSections><sectionGroup name="kv"><section name="kv.diagnostics" type="KV.Core.Diagnostics.Configuration.KVDiagnosticsSection,KV.Core.Win" /></sectionGroup></configSections>)";

TEST_F(DiagnosticsSectionTest, LogDirectoryExpandsEnvironmentTokens) {
    WriteConfig(std::string(kKvDeclaration) + R"(<kv><kv.diagnostics logDirectory="|KVTEST_TEMP|\Logs" /></kv>)");
    CEnvironment::SetEnvironmentVariableW(L"KVTEST_TEMP", L"C:\\T");
    EXPECT_EQ(GetKVDiagnosticsSection().GetLogDirectory(), L"|KVTEST_TEMP|\\Logs");
    EXPECT_EQ(GetKVDiagnosticsSection().GetLogDirectoryExpanded(), L"C:\\T\\Logs");
    // Computed once.
    CEnvironment::SetEnvironmentVariableW(L"KVTEST_TEMP", L"C:\\Elsewhere");
    EXPECT_EQ(GetKVDiagnosticsSection().GetLogDirectoryExpanded(), L"C:\\T\\Logs");
    CEnvironment::SetEnvironmentVariableW(L"KVTEST_TEMP", L"");
}

TEST_F(DiagnosticsSectionTest, LogDirectoryTokenFailures) {
    WriteConfig(std::string(kKvDeclaration) + R"(<kv><kv.diagnostics logDirectory="|KVTEST_UNDEFINED|\Logs" /></kv>)");
    try {
        GetKVDiagnosticsSection().GetLogDirectoryExpanded();
        FAIL();
    } catch (const CConfigurationException& e) {
        EXPECT_EQ(e.GetMessage(), L"");
    }

    // The first file was read successfully and only its expansion failed, so the section is
    // cached; without this reset the loop text below would not be read.
    KVCore::Diagnostics::Configuration::ResetDiagnosticsSections();
    WriteConfig(std::string(kKvDeclaration) + R"(<kv><kv.diagnostics logDirectory="|KVTEST_LOOP|" /></kv>)");
    CEnvironment::SetEnvironmentVariableW(L"KVTEST_LOOP", L"x|KVTEST_LOOP|");
    EXPECT_THROW(GetKVDiagnosticsSection().GetLogDirectoryExpanded(), CConfigurationException);
    CEnvironment::SetEnvironmentVariableW(L"KVTEST_LOOP", L"");
}

TEST_F(DiagnosticsSectionTest, KvSectionNeedsItsDeclaration) {
    WriteConfig(R"(<kv><kv.diagnostics logDirectory="C:\Logs" /></kv>)");
    // Without the declaration the section is passed over with no error, and the default stays.
    EXPECT_EQ(GetKVDiagnosticsSection().GetLogDirectory(), L".");

    // The defaults taken from the undeclared file are cached as well, so the second half needs a
    // reset.
    KVCore::Diagnostics::Configuration::ResetDiagnosticsSections();
    WriteConfig(std::string(kKvDeclaration) + R"(<kv><kv.diagnostics configSource="logging.config" /></kv>)");
    // configSource takes the section from another file, whose root is the section element itself.
    // Writing it after the configuration works because nothing is read until the getter below.
    WriteWindowsFile(L"C:\\App\\logging.config", R"(<kv.diagnostics logDirectory="D:\Included" />)");
    EXPECT_EQ(GetKVDiagnosticsSection().GetLogDirectory(), L"D:\\Included");
}

}  // namespace
