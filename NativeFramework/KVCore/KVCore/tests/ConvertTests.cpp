/*
 * Pins down what CConvert accepts and writes for hexadecimal, base 64 and integer text. Valid
 * inputs are compared with exact results, while each refused input is caught by exception type and
 * then checked for its message, code, parameter or reporting function. The integer tests together
 * draw a strict line: leading white space and a sign are allowed, but the rest of the text must be
 * digits and the value must fit the type.
 */
#include <gtest/gtest.h>

#include <climits>

#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"

namespace {

using namespace KVCore;
using Bytes = std::vector<std::uint8_t>;

TEST(ConvertTest, Hexadecimal) {
    const Bytes bytes{0x00, 0xAB, 0x0F};
    EXPECT_EQ(CConvert::ToHexString(bytes), L"00AB0F");
    EXPECT_EQ(CConvert::ToHexString(bytes.data(), bytes.data() + bytes.size()), L"00AB0F");
    // The explicit std::size_t selects the pointer-and-length form, since a bare 0 could also be
    // read as a null end pointer. Null is accepted here only because the length is zero.
    EXPECT_EQ(CConvert::ToHexString(nullptr, std::size_t{0}), L"");
    EXPECT_EQ(CConvert::FromHexString(L"00ab0F"), bytes);
    EXPECT_EQ(CConvert::FromHexString(L""), Bytes{});
    EXPECT_THROW(CConvert::ToHexString(nullptr, std::size_t{3}), CArgumentNullException);
    EXPECT_THROW(CConvert::FromHexString(nullptr), CArgumentNullException);
    // An odd digit count, a non-hex letter and white space are each refused. "0 " has an even
    // length, so the characters must be checked as well as the count.
    for (const wchar_t* bad : {L"abc", L"0g", L"0 ", L" 00"}) {
        try {
            CConvert::FromHexString(bad);
            ADD_FAILURE() << CString::ToMultiByte(bad);
        } catch (const CFormatException& e) {
            EXPECT_EQ(e.GetMessage(), L"Invalid base 16 string");
            // The constant is above INT32_MAX, so it is cast to compare with the signed code.
            EXPECT_EQ(e.GetCode(), static_cast<std::int32_t>(0x80131537u));
        }
    }
}

TEST(ConvertTest, Base64) {
    // White space is skipped wherever it stands, and text made only of it decodes to no bytes.
    // Padding ends its group but not the input: "QQ==QUJD" gives A from the first four characters,
    // then ABC from the next four.
    const std::pair<const wchar_t*, Bytes> cases[] = {
        {L"QUJD", {'A', 'B', 'C'}},
        {L"QU JD\r\n", {'A', 'B', 'C'}},
        {L"QUI=", {'A', 'B'}},
        {L"QQ==", {'A'}},
        {L" \t\r\n", {}},
        {L"", {}},
        {L"QQ==QUJD", {'A', 'A', 'B', 'C'}},
        {L"Zm9vYmFy", {'f', 'o', 'o', 'b', 'a', 'r'}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(CConvert::FromBase64String(text), expected) << CString::ToMultiByte(text);

    // The reporting function tells the two faults apart: an incomplete group of three comes from
    // Decode, a foreign character from IsInBase64, even when it follows a complete group.
    const std::pair<const wchar_t*, const wchar_t*> failures[] = {
        {L"QUJ", L"KVCore::CBase64::Decode"},
        {L"QU*D", L"KVCore::CBase64::IsInBase64"},
        {L"QUJD-", L"KVCore::CBase64::IsInBase64"},
    };
    for (const auto& [text, function] : failures) {
        try {
            CConvert::FromBase64String(text);
            ADD_FAILURE() << CString::ToMultiByte(text);
        } catch (const CFormatException& e) {
            EXPECT_EQ(e.GetMessage(), L"Invalid base 64 string");
            EXPECT_EQ(e.GetFunction(), function);
        }
    }
    EXPECT_THROW(CConvert::FromBase64String(static_cast<const wchar_t*>(nullptr)), CArgumentNullException);
}

TEST(ConvertTest, IntegersParseTheWholeText) {
    EXPECT_EQ(CConvert::ToInt32(L" 42"), 42);
    EXPECT_EQ(CConvert::ToInt32(L"+7"), 7);
    EXPECT_EQ(CConvert::ToInt32(L"-2147483648"), INT_MIN);
    EXPECT_EQ(CConvert::ToInt32(L"2147483647"), INT_MAX);
    EXPECT_EQ(CConvert::ToInt64(L"-9223372036854775808"), LLONG_MIN);
    EXPECT_EQ(CConvert::ToInt64(L"\t9223372036854775807"), LLONG_MAX);
    EXPECT_EQ(CConvert::ToUInt32(L"4294967295"), 4294967295u);
    // The minus sign itself is legal for the unsigned parser; "-1" fails in the range test below
    // because of its value.
    EXPECT_EQ(CConvert::ToUInt32(L"-0"), 0u);
    // Leading zeros do not switch to octal, which would read 0012 as 10.
    EXPECT_EQ(CConvert::ToInt32(std::wstring(L"0012")), 12);
}

TEST(ConvertTest, IntegerFailuresNameTheValue) {
    using Parser = std::function<void(const wchar_t*)>;
    // The lambdas drop the differing return types, so one loop can hold all three parsers to the
    // same messages.
    const Parser parsers[] = {[](const wchar_t* t) { CConvert::ToInt32(t); },
                              [](const wchar_t* t) { CConvert::ToInt64(t); },
                              [](const wchar_t* t) { CConvert::ToUInt32(t); }};
    for (const auto& parse : parsers) {
        try {
            parse(nullptr);
            ADD_FAILURE();
        } catch (const CArgumentNullException& e) {
            EXPECT_EQ(e.GetParamName(), L"value");
        }
        try {
            parse(L"");
            ADD_FAILURE();
        } catch (const CArgumentException& e) {
            EXPECT_EQ(e.GetMessage(), L"'Cannot be empty': parameter name: 'value'");
        }
        // White space is refused after the number although it is accepted before it. "1.5" and
        // "0x10" start with valid digits, so a parser that stopped at the first bad character
        // would return 1 and 0.
        for (const wchar_t* bad : {L"42 ", L"4x", L" ", L"+", L"--1", L"1.5", L"0x10"}) {
            try {
                parse(bad);
                ADD_FAILURE() << CString::ToMultiByte(bad);
            } catch (const CArgumentException& e) {
                EXPECT_EQ(e.GetMessage(),
                          CString::Format(L"'Invalid integer number string '%s'': parameter name: 'value'", bad));
                EXPECT_EQ(e.GetCode(), static_cast<std::int32_t>(0x80070057u));
            }
        }
    }
}

// The first five values lie one step outside their type, for instance 2147483648 is INT_MAX + 1.
// "-1" must not wrap round to 4294967295.
TEST(ConvertTest, ValuesOutsideTheTypeAreRefusedNotClamped) {
    const std::pair<std::function<void()>, const wchar_t*> cases[] = {
        {[] { CConvert::ToInt32(L"2147483648"); }, L"2147483648"},
        {[] { CConvert::ToInt32(L"-2147483649"); }, L"-2147483649"},
        {[] { CConvert::ToUInt32(L"-1"); }, L"-1"},
        {[] { CConvert::ToUInt32(L"4294967296"); }, L"4294967296"},
        {[] { CConvert::ToInt64(L"9223372036854775808"); }, L"9223372036854775808"},
        {[] { CConvert::ToInt64(L"99999999999999999999999"); }, L"99999999999999999999999"},
    };
    for (const auto& [parse, text] : cases) {
        try {
            parse();
            ADD_FAILURE() << CString::ToMultiByte(text);
        } catch (const CArgumentException& e) {
            EXPECT_EQ(e.GetParamName(), L"value");
            EXPECT_EQ(e.GetMessage(),
                      CString::Format(L"'Invalid integer number string '%s'': parameter name: 'value'", text));
        }
    }
}

TEST(ConvertTest, ToStringWritesPlainDecimal) {
    // The explicit type keeps 65 an unsigned char, which has to print as a number and not as the
    // letter A.
    EXPECT_EQ(CConvert::ToString<unsigned char>(65), L"65");
    EXPECT_EQ(CConvert::ToString(-42), L"-42");
    EXPECT_EQ(CConvert::ToString(4294967295u), L"4294967295");
    // The magnitude of LLONG_MIN does not fit in an int64, so negating the value before writing
    // its digits would overflow.
    EXPECT_EQ(CConvert::ToString<std::int64_t>(LLONG_MIN), L"-9223372036854775808");
}

}  // namespace
