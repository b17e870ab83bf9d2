/*
 * Checks that command lines split into arguments by the Windows quoting rules, and that joined
 * arguments split back unchanged. A table of lines drives CommandLineToArgv directly. The join
 * test passes ArgvToCommandLine's result through that same splitter, so its round trips rely on
 * the table's cases holding.
 */
#include <gtest/gtest.h>

#include "Platform/Windows/Process/Process.h"

namespace {

struct SplitCase {
    const wchar_t* line;
    std::vector<std::wstring> arguments;
};

class CommandLineSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(CommandLineSplitTest, SplitsAsWindowsPrograms) {
    EXPECT_EQ(Platform::CommandLineToArgv(GetParam().line), GetParam().arguments);
}

// Backslashes count as escapes only before a quote, where each pair gives one: three and a quote
// give a backslash and a literal quote. In the last case the program name ends at its closing
// quote, so `x` starts a new argument without a space.
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineSplitTest,
    ::testing::Values(
        SplitCase{L"prog", {L"prog"}},
        SplitCase{L"\"C:\\Program Files\\t.exe\" /q", {L"C:\\Program Files\\t.exe", L"/q"}},
        SplitCase{L"C:\\dir\\t.exe a  b\tc", {L"C:\\dir\\t.exe", L"a", L"b", L"c"}},
        SplitCase{L"p \"a b\" c", {L"p", L"a b", L"c"}},
        SplitCase{L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},          // 3 backslashes + quote
        SplitCase{L"p \"a\\\\\" b", {L"p", L"a\\", L"b"}},       // 2 backslashes + closing quote
        SplitCase{L"p a\\\\b", {L"p", L"a\\\\b"}},               // backslashes without quote
        SplitCase{L"p \"a\"\"b\" c", {L"p", L"a\"b", L"c"}},     // doubled quote inside quotes
        SplitCase{L"p \"\"", {L"p", L""}},                       // an empty argument
        SplitCase{L"p \"unterminated arg", {L"p", L"unterminated arg"}},
        SplitCase{L"\"C:\\a b\\p.exe\"x y", {L"C:\\a b\\p.exe", L"x", L"y"}}));

TEST(CommandLineJoinTest, SplitsBackIntoTheSameArguments) {
    // `end with space\` needs quotes, so its last backslash must be doubled or it would escape the
    // closing one.
    const std::vector<std::vector<std::wstring>> cases = {
        {L"prog"},
        {L"C:\\Program Files\\t.exe", L"/q"},
        {L"p", L"a b", L"", L"tab\there"},
        {L"p", L"a\\\"b", L"end\\", L"end with space\\", L"\"quoted\"", L"\\\\server\\share"},
    };
    for (const auto& arguments : cases) {
        const std::wstring line = Platform::ArgvToCommandLine(arguments);
        EXPECT_EQ(Platform::CommandLineToArgv(line), arguments) << std::string(line.begin(), line.end());
    }
    // A round trip would also accept needless quotes, so the exact text is compared here: `x`
    // stays bare.
    EXPECT_EQ(Platform::ArgvToCommandLine({L"C:\\a b\\p.exe", L"x"}), L"\"C:\\a b\\p.exe\" x");
}

}  // namespace
