/*
 * Checks that the exception classes keep their code, text, source position and exact type from the
 * throw to the log line. Two routes lead in: KV_THROW, which fills in stack, function, file and
 * line by itself, and direct construction, where a test passes those four so that the resulting
 * text is predictable. Thrown objects are caught as CException, cloned to outlive the handler, and
 * raised again through the virtual Throw. The last tests take the stack lines and the
 * function-name trimming by themselves, since ToString is assembled from both. The lookups through
 * /proc/self/exe tie the stack tests to Linux.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>

#include "NativeFramework/KVCore/KVCore/Configuration/ConfigurationException.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/IOException.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVNet/Sockets/SocketException.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "NativeFramework/KVCore/KVXml/XmlException.h"

namespace {

using namespace KVCore;
using Diagnostics::CStackTrace;

// GoogleTest failure messages go to a narrow stream, so wide text is converted before it is
// streamed.
std::string Narrow(const std::wstring& text) { return CString::ToMultiByte(text); }

// Made by a named function so that the recorded function name and stack can be checked.
[[noreturn]] void ThrowFormatException(const wchar_t* message) { KV_THROW(CFormatException, message); }
// The throw must stay on the line directly above this one: the constant is this line's number
// minus one, and the rendering test compares it with the position KV_THROW recorded. A line put
// between the two breaks that test.
constexpr int kThrowLine = __LINE__ - 1;

// One row of the class table. className is the exact start expected of ToString, including the
// word "class" and the namespaces; raise must throw, as the loop takes its copy inside the
// handler.
struct FamilyCase {
    const char* className;
    std::int32_t code;
    std::function<void()> raise;
};

// Codes written as unsigned hexadecimal are cast because GetCode is compared as a signed 32-bit
// number: 0x80131509 has its top bit set and so becomes negative. Classes built from a system or
// library error carry the number they were given, such as 38, 5 or 10061. The three argument
// classes share 0x80070057, so the code alone can't tell them apart and the class name has to be
// checked too.
TEST(ExceptionTest, EveryClassCarriesItsCodeAndIsCaughtByItsExactClass) {
    const FamilyCase cases[] = {
        {"class KVCore::CInvalidOperationException", static_cast<std::int32_t>(0x80131509u),
         [] { KV_THROW(CInvalidOperationException, L"m"); }},
        {"class KVCore::CArgumentException", static_cast<std::int32_t>(0x80070057u),
         [] { KV_THROW(CArgumentException, L"p", L"m"); }},
        {"class KVCore::CArgumentNullException", static_cast<std::int32_t>(0x80070057u),
         [] { KV_THROW(CArgumentNullException, L"p", nullptr); }},
        {"class KVCore::CArgumentOutOfRangeException", static_cast<std::int32_t>(0x80070057u),
         [] { KV_THROW(CArgumentOutOfRangeException, L"p", L"1", nullptr); }},
        {"class KVCore::CTimeoutException", static_cast<std::int32_t>(0x80131906u),
         [] { KV_THROW(CTimeoutException, L"m"); }},
        {"class KVCore::CNotSupportedException", static_cast<std::int32_t>(0xF3351BB6u),
         [] { KV_THROW(CNotSupportedException, L"m"); }},
        {"class KVCore::CNotImplementedException", static_cast<std::int32_t>(0x80004001u),
         [] { KV_THROW(CNotImplementedException, L"n"); }},
        {"class KVCore::CFormatException", static_cast<std::int32_t>(0x80131537u),
         [] { KV_THROW(CFormatException, L"m"); }},
        {"class KVCore::Configuration::CConfigurationException", static_cast<std::int32_t>(0x80131501u),
         [] { KV_THROW(Configuration::CConfigurationException, L"m"); }},
        {"class KVCore::IO::CIOException", 38, [] { KV_THROW(IO::CIOException, 38, L"m"); }},
        {"class KVXml::CXmlException", static_cast<std::int32_t>(0xC00CE556u),
         [] { KV_THROW(KVXml::CXmlException, static_cast<KVWin32::HRESULT>(0xC00CE556u), L"m"); }},
        {"class KVWin32::CWin32Exception", 5, [] { KV_THROW(KVWin32::CWin32Exception, 5, L"m"); }},
        {"class KVWin32::CComException", static_cast<std::int32_t>(0x80004005u),
         [] { KV_THROW(KVWin32::CComException, KVWin32::E_FAIL, nullptr); }},
        {"class KVNet::Sockets::CSocketException", 10061, [] { KV_THROW(KVNet::Sockets::CSocketException, 10061, L"m"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.className);
        // Declared outside the try block because the caught object dies when its handler ends; the
        // clone is what remains to be thrown again.
        std::unique_ptr<CException> kept;
        try {
            c.raise();
        } catch (const CException& e) {
            EXPECT_EQ(e.GetCode(), c.code);
            // rfind with start position 0 can match only at index 0, which makes this a "starts
            // with" test. A name found later in the text gives npos and fails.
            EXPECT_EQ(Narrow(e.ToString()).rfind(c.className, 0), 0u) << Narrow(e.ToString());
            kept.reset(e.Clone());
        }
        // Stops here when nothing was thrown and kept is still null, before the next step
        // dereferences it.
        ASSERT_TRUE(kept);
        // Throw on a kept copy raises the exact class again: its ToString names the same class
        // and a handler for that class (checked through typeid) catches it.
        try {
            kept->Throw();
        } catch (const CException& again) {
            // typeid on a reference to a polymorphic object yields its dynamic type. Both sides
            // are references to CException, so equality shows that Throw did not slice the object
            // down to the base.
            EXPECT_EQ(typeid(again), typeid(*kept));
            EXPECT_EQ(again.GetCode(), c.code);
        }
    }
}

TEST(ExceptionTest, ThrowThroughABaseReferenceIsCaughtAsTheSubclass) {
    std::unique_ptr<CException> kept;
    try {
        KV_THROW(CArgumentNullException, L"value", nullptr);
    } catch (const CException& e) {
        kept.reset(e.Clone());
    }
    const CException& base = *kept;
    // The same kept object is thrown twice, so Throw must leave it usable. The first check wants
    // the exact class; the second shows that a handler for the parent, CArgumentException, takes
    // it as well.
    EXPECT_THROW(base.Throw(), CArgumentNullException);
    EXPECT_THROW(base.Throw(), CArgumentException);
}

TEST(ExceptionTest, ArgumentMessagesJoinTheParameterName) {
    // Argument order is parameter name, message, stack, function, file, line. The null message is
    // replaced by the default "Argument cannot be null" before the name is joined to it.
    const CArgumentNullException null(L"value", nullptr, CStackTrace(), nullptr, nullptr, 0);
    EXPECT_EQ(null.GetMessage(), L"'Argument cannot be null': parameter name: 'value'");
    EXPECT_EQ(null.GetCode(), static_cast<std::int32_t>(0x80070057u));

    // With an empty or null parameter name there is nothing to join, so the message stands alone,
    // without quotes or suffix. The second object also passes its message as a std::wstring
    // instead of a pointer.
    const CArgumentException unnamed(L"", L"plain message", CStackTrace(), nullptr, nullptr, 0);
    EXPECT_EQ(unnamed.GetMessage(), L"plain message");
    const CArgumentException nullName(nullptr, std::wstring(L"text"), CStackTrace(), nullptr, nullptr, 0);
    EXPECT_EQ(nullName.GetMessage(), L"text");

    // The text is built in two steps: "Too far" and the value 120001 first form the range
    // sentence, and that whole sentence is then quoted and joined to 'months'. GetActualValue
    // still returns the bare value.
    const CArgumentOutOfRangeException range(L"months", L"120001", L"Too far", CStackTrace(), nullptr, nullptr, 0);
    EXPECT_EQ(range.GetMessage(), L"'Too far: argument is out of range, actual value was 120001': parameter name: 'months'");
    EXPECT_EQ(range.GetActualValue(), L"120001");
    // The two nulls render differently: a missing message shows as "(null)", a missing value as
    // "<null>".
    const CArgumentOutOfRangeException nulls(L"x", nullptr, nullptr, CStackTrace(), nullptr, nullptr, 0);
    EXPECT_EQ(nulls.GetMessage(), L"'(null): argument is out of range, actual value was <null>': parameter name: 'x'");
}

TEST(ExceptionTest, MessagesBuiltByTheConstructors) {
    // The method named in the message is the function argument, the one that KV_THROW would
    // otherwise record, so changing how function names are trimmed changes this text too.
    const CNotImplementedException notImplemented(nullptr, CStackTrace(), L"KVCore::CDateTime::ToString", nullptr, 0);
    EXPECT_EQ(notImplemented.GetMessage(), L"'(null)': the method 'KVCore::CDateTime::ToString' is not implemented");

    // With a code and one text, the code is appended in quotes: "Read failed" and -5 give "Read
    // failed: '-5'".
    const IO::CIOException io(-5, L"Read failed", CStackTrace(), nullptr, nullptr, 0);
    EXPECT_EQ(io.GetMessage(), L"Read failed: '-5'");
    EXPECT_EQ(io.GetCode(), -5);
    // With an additional name, the name takes the place of the number in parentheses. The code -3
    // then no longer appears in the message and is reachable through GetCode alone.
    const IO::CIOException named(-3, L"invalid block type", L"the compressed data is corrupt", CStackTrace(), nullptr,
                                 nullptr, 0);
    EXPECT_EQ(named.GetMessage(), L"the compressed data is corrupt (invalid block type)");
    EXPECT_EQ(named.GetCode(), -3);
}

// The reason an operator reads is words: the message, or what kind of failure an exception
// without one is; never the class name or the source position, which ToString carries.
TEST(ExceptionTest, TheReasonIsWords) {
    const CInvalidOperationException withMessage(L"Object already initialized.", CStackTrace(), L"f", L"f.cpp", 7);
    EXPECT_EQ(GetReason(withMessage), L"Object already initialized.");
    EXPECT_NE(withMessage.ToString().find(L"f.cpp:7"), std::wstring::npos);
    // A null message makes GetReason fall back to a sentence chosen by class, so this object and
    // the unsupported one below give different words from otherwise equal arguments.
    const CInvalidOperationException bare(nullptr, CStackTrace(), L"f", L"f.cpp", 7);
    EXPECT_EQ(GetReason(bare), L"The operation is not valid in the current state.");
    const CNotSupportedException unsupported(nullptr, CStackTrace(), L"f", L"f.cpp", 7);
    EXPECT_EQ(GetReason(unsupported), L"The operation is not supported.");
    const CArgumentNullException null(L"buffer", nullptr, CStackTrace(), L"f", L"f.cpp", 7);
    // Only fragments are checked: the class name must be absent, and the parameter name must
    // survive, since it tells the reader which argument was null.
    EXPECT_EQ(GetReason(null).find(L"class "), std::wstring::npos);
    EXPECT_NE(GetReason(null).find(L"buffer"), std::wstring::npos);
}

TEST(ExceptionTest, SourcePositionKeepsOnlyTheFileName) {
    // Everything up to the last separator is cut from the path, for forward slashes here and for
    // backslashes in the Windows path below.
    const CFormatException e(L"m", CStackTrace(), L"F", L"NativeFramework/KVCore/KVCore/Convert.cpp", 12);
    EXPECT_EQ(e.GetFileName(), L"Convert.cpp");
    EXPECT_EQ(e.GetFunction(), L"F");
    EXPECT_EQ(e.GetLine(), 12);
    const CFormatException windows(L"m", CStackTrace(), nullptr, L"C:\\src\\Convert.cpp", 3);
    EXPECT_EQ(windows.GetFileName(), L"Convert.cpp");
    // A null function is stored as an empty string, so callers can use the result without a null
    // check.
    EXPECT_EQ(windows.GetFunction(), L"");
}

TEST(ExceptionTest, ThrownAndCaughtExceptionRendersClassPositionMessageAndStack) {
    try {
        ThrowFormatException(L"bad input");
        FAIL() << "no exception";
    } catch (const CException& e) {
        const std::wstring text = e.ToString();
        std::cout << Narrow(text) << std::endl;
        // The expected head runs past the message into the line break and four spaces that open
        // the first stack line. That proves the stack follows the message directly, with no blank
        // line between them.
        const std::wstring head =
            CString::Format(L"class KVCore::CFormatException at ExceptionTests.cpp:%d: bad input\n    ", kThrowLine);
        EXPECT_EQ(text.substr(0, head.size()), head);
        EXPECT_EQ(e.GetFunction(), L"{anonymous}::ThrowFormatException");
        // The innermost frame is the throwing function, inside this test program.
        ASSERT_FALSE(e.GetStackTrace().GetFrames().empty());
        // The link names the running executable, so the expected module name stays right when the
        // test program is built under another name.
        const std::wstring program = CString::FromUtf8(std::filesystem::read_symlink("/proc/self/exe").filename().string());
        EXPECT_NE(text.find(L"\n    " + program + L"+0x"), std::wstring::npos);
        // Rendering is cached: the same text again, and in a clone.
        EXPECT_EQ(e.ToString(), text);
        // The clone is taken after the text was rendered, so it has to come out with the same
        // stack and position.
        std::unique_ptr<CException> clone(e.Clone());
        EXPECT_EQ(clone->ToString(), text);
    }
}

TEST(ExceptionTest, StackLinesNameTheModuleOrTheBareAddress) {
    // A stack line brings its own leading line break and indent, hence no frames give an empty
    // string. The address 0x10 belongs to no loaded module and is printed bare.
    EXPECT_EQ(CStackTrace({}, 0).ToString(), L"");
    EXPECT_EQ(CStackTrace({reinterpret_cast<const void*>(0x10)}, 0x10).ToString(), L"\n    0x10");

    const void* code = reinterpret_cast<const void*>(&ThrowFormatException);
    const std::wstring line = CStackTrace({code}, 0).ToString();
    const std::wstring program = CString::FromUtf8(std::filesystem::read_symlink("/proc/self/exe").filename().string());
    ASSERT_EQ(line.rfind(L"\n    " + program + L"+0x", 0), 0u) << Narrow(line);
    // Skips the three characters of "+0x" to leave the digits. The emptiness check matters because
    // the search for a non-hexadecimal character also finds nothing in an empty string.
    const std::wstring offset = line.substr(line.find(L"+0x") + 3);
    EXPECT_FALSE(offset.empty());
    EXPECT_EQ(offset.find_first_not_of(L"0123456789abcdef"), std::wstring::npos);

    // Without frames the text ends right after the message, with no dangling line break.
    const CFormatException noStack(L"m", CStackTrace({}, 0), nullptr, L"a.cpp", 7);
    EXPECT_EQ(noStack.ToString(), L"class KVCore::CFormatException at a.cpp:7: m");
}

TEST(ExceptionTest, QualifiedFunctionNamesDropSignatureParts) {
    // The rows mark where a simple cut would go wrong: a space inside template arguments does not
    // end the return type, parentheses nested in a parameter type do not start the parameter list,
    // and a lambda is reported as the function around it. A name without any signature passes
    // unchanged.
    const std::pair<const char*, const wchar_t*> cases[] = {
        {"static int KVCore::CConvert::ToInt32(const wchar_t*)", L"KVCore::CConvert::ToInt32"},
        {"std::vector<unsigned char> KVCore::CConvert::FromBase64String(const wchar_t*)",
         L"KVCore::CConvert::FromBase64String"},
        {"KVCore::CVersion::CVersion(const wchar_t*)", L"KVCore::CVersion::CVersion"},
        {"virtual std::wstring KVWin32::CWin32Exception::GetMessage() const", L"KVWin32::CWin32Exception::GetMessage"},
        {"T KVCore::Parse(const wchar_t*) [with T = int]", L"KVCore::Parse"},
        {"void {anonymous}::Helper(std::function<void(int)>)", L"{anonymous}::Helper"},
        {"void Outer<std::map<int, int> >::Run()", L"Outer<std::map<int, int> >::Run"},
        {"main", L"main"},
        {"KVCore::CDateTime::Parse(const std::wstring&)::<lambda()>", L"KVCore::CDateTime::Parse"},
    };
    for (const auto& [pretty, expected] : cases) EXPECT_EQ(Diagnostics::QualifiedFunctionName(pretty), expected) << pretty;
}

}  // namespace
