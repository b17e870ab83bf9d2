#include <gtest/gtest.h>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"

namespace {

using namespace KVCore;

TEST(StringTest, ReplaceGoesLeftToRightWithoutRescanning) {
    const std::tuple<const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*> cases[] = {
        {L"aaaa", L"aa", L"a", L"aa"},
        {L"aa", L"a", L"aa", L"aaaa"},
        {L"a-b-c", L"-", L"", L"abc"},
        {L"%ROOT%\\x", L"%ROOT%", L"C:\\r", L"C:\\r\\x"},
        {L"ab", L"abc", L"x", L"ab"},
        {L"", L"a", L"b", L""},
    };
    for (const auto& [text, pattern, replacement, expected] : cases) {
        EXPECT_EQ(CString::Replace(text, pattern, replacement), expected) << CString::ToMultiByte(text);
    }
    try {
        CString::Replace(L"abc", L"", L"x");
        ADD_FAILURE();
    } catch (const CArgumentException& e) {
        EXPECT_EQ(e.GetParamName(), L"patternToBeReplaced");
        EXPECT_EQ(e.GetMessage(), L"'Empty replace pattern not allowed': parameter name: 'patternToBeReplaced'");
    }
}

TEST(StringTest, SplitKeepsEveryEmptyPiece) {
    const std::tuple<const wchar_t*, const wchar_t*, std::vector<std::wstring>> cases[] = {
        {L"a,,b", L",", {L"a", L"", L"b"}},
        {L"a,", L",", {L"a", L""}},
        {L",a", L",", {L"", L"a"}},
        {L"", L",", {L""}},
        {L"a b", L"", {L"a b"}},
        {L"1.2:3", L".:", {L"1", L"2", L"3"}},
    };
    for (const auto& [text, separators, expected] : cases) {
        EXPECT_EQ(CString::Split(text, separators), expected) << CString::ToMultiByte(text);
    }
    EXPECT_THROW(CString::Split(L"a", nullptr), CArgumentNullException);
}

TEST(StringTest, TrimAndTrimEnd) {
    EXPECT_EQ(CString::Trim(L"  ", L" "), L"");
    EXPECT_EQ(CString::Trim(L"", L" "), L"");
    EXPECT_EQ(CString::Trim(L" \tab c\r\n", L" \t\r\n"), L"ab c");
    EXPECT_EQ(CString::TrimEnd(L"1:05:09 PM", L"aApPmM "), L"1:05:09");
    EXPECT_EQ(CString::TrimEnd(L"  x  ", L" "), L"  x");
    EXPECT_EQ(CString::TrimEnd(L"pm", L"aApPmM "), L"");
}

TEST(StringTest, MultiByteConversions) {
    const std::wstring wide = L"Caf\u00E9 \u4E2D \U0001F600";
    const std::string utf8 = "Caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80";
    EXPECT_EQ(CString::ToMultiByte(wide.c_str()), utf8);
    EXPECT_EQ(CString::ToMultiByte(wide.c_str(), 4), "Caf\xC3\xA9");
    EXPECT_EQ(CString::ToMultiByte(L""), "");
    EXPECT_EQ(CString::ToWideChar(utf8.c_str(), static_cast<int>(utf8.size()), KVWin32::CP_UTF8), wide);
    EXPECT_EQ(CString::FromUtf8(utf8.c_str()), wide);
    EXPECT_EQ(CString::ToWideChar("", 5, KVWin32::CP_UTF8), L"");
    // Malformed UTF-8 and lone surrogates become U+FFFD, as the Windows conversions do.
    EXPECT_EQ(CString::FromUtf8("a\xFF" "b\xE4\xB8" "c\xED\xA0\x80"), L"a\uFFFDb\uFFFDc\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(CString::ToMultiByte(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
    // The ANSI code page is Windows-1252.
    EXPECT_EQ(CString::ToWideChar("\x80\xE9\x81", 3, KVWin32::CP_ACP), L"\u20AC\u00E9\u0081");
    EXPECT_EQ(CString::ToWideChar("\x80", 1, KVWin32::CP_LATIN1), L"\u0080");
    // UTF-7: base64 runs of UTF-16 units, "+-" for a plus sign, a closing "-" swallowed.
    EXPECT_EQ(CString::ToWideChar("Hi Mom -+Jjo--!", -1, KVWin32::CP_UTF7), L"Hi Mom -\u263A-!");
    EXPECT_EQ(CString::ToWideChar("A+ImIDkQ.", -1, KVWin32::CP_UTF7), L"A\u2262\u0391.");
    EXPECT_EQ(CString::ToWideChar("1 +- 1", -1, KVWin32::CP_UTF7), L"1 + 1");
    EXPECT_EQ(CString::ToWideChar("+2D3cAQ-x", -1, KVWin32::CP_UTF7), L"\U0001F401x");

    EXPECT_THROW(CString::ToMultiByte(nullptr), CArgumentNullException);
    EXPECT_THROW(CString::ToWideChar(nullptr, 1, KVWin32::CP_UTF8), CArgumentNullException);
    try {
        CString::ToWideChar("x", 1, 932);
        ADD_FAILURE();
    } catch (const KVWin32::CWin32Exception& e) {
        EXPECT_EQ(e.GetCode(), 87);
        EXPECT_EQ(Platform::GetLastError(), 87u);
    }
}

TEST(StringTest, Utf16CountsSurrogatePairs) {
    const std::wstring wide = L"A\U0001F600\u00E9";
    const std::u16string utf16 = CString::ToUtf16(wide);
    EXPECT_EQ(utf16, u"A\U0001F600\u00E9");
    EXPECT_EQ(utf16.size(), 4u);
    EXPECT_EQ(CString::FromUtf16(utf16), wide);
    EXPECT_EQ(CString::FromUtf16(std::u16string(1, u'\xDC00')), L"\uFFFD");
}

}  // namespace
