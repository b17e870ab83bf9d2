/*
 * Runs the logging calls and macros and checks the text that comes out, either through a trace
 * sink or by reading the log file back. The Logger instance is shared by the whole process, so the
 * tests that log start by destroying or resetting it and reset it again before they end. The
 * parameterized cases need no logger: they feed compiler-style signatures to the function that
 * cuts them down to a qualified name. The macro test at the end joins both halves, looking for
 * such names in the lines written by a small sample class.
 */
#include <gtest/gtest.h>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::CORE::Testing {

using Common::Logger;

TEST(LogMessageTest, WithoutALoggerTheTextAloneGoesToTheTrace) {
    // With no instance there is no log file to write to, so the message has to reach the sink, and
    // without its file, line and function.
    Logger::DestroyInstance();
    std::vector<std::string> traced;
    Logger::SetTraceSink([&](std::string_view text) { traced.emplace_back(text); });
    Common::LogMessage(Logger::Error, "x", "f.cpp", 7, "F");
    // The sink's lambda holds a reference to the local vector, so it is taken out before the
    // vector goes out of scope.
    Logger::SetTraceSink({});
    Logger::ResetInstance();
    EXPECT_EQ(traced, std::vector<std::string>{"x"});
}

TEST(LogMessageTextTest, MessagesOfEveryKindBecomeTheirText) {
    Orvena::Testing::ScopedPlatformRoot root;
    Logger* logger = Logger::ResetInstance();
    logger->SetLogNameAndLevel();
    // The explicit length keeps the NUL; built from the bare literal, the string would end after
    // "a".
    const std::string withNul("a\0b", 3);
    const char* pointer = "from a pointer";
    Common::LogMessage(Logger::Information, withNul, "f.cpp", 1, "F");
    Common::LogMessage(Logger::Information, pointer, "f.cpp", 2, "F");
    Common::LogMessage(Logger::Information, boost::format("%1% of %2%") % 3 % "four", "f.cpp", 3, "F");
    const std::string text = Orvena::Testing::ReadFile(logger->LogFilePath());
    // Seven characters are searched for: "F: " is three, a, NUL and b are three more, and the line
    // feed is the last.
    EXPECT_NE(text.find(std::string("F: a\0b\n", 7)), std::string::npos);
    EXPECT_NE(text.find("F: from a pointer\n"), std::string::npos);
    EXPECT_NE(text.find("F: 3 of four\n"), std::string::npos);
    // Runs while the root object is still in scope, since locals are destroyed after the last
    // statement.
    Logger::ResetInstance();
}

TEST(LogMessageTextTest, AFormatShortOfArgumentsThrowsAndLogsNothing) {
    Orvena::Testing::ScopedPlatformRoot root;
    Logger* logger = Logger::ResetInstance();
    logger->SetLogNameAndLevel();
    // One of two placeholders is filled. Boost throws when such a format is turned into a string,
    // and the exception has to leave LogMessage before anything is written.
    EXPECT_THROW(Common::LogMessage(Logger::Error, boost::format("%1% and %2%") % 1, "f.cpp", 1, "F"),
                 boost::io::too_few_args);
    EXPECT_EQ(Orvena::Testing::ReadFile(logger->LogFilePath()), "");
    Logger::ResetInstance();
}

// A signature as the compiler spells it, and the name expected from it.
struct NameCase {
    const char* pretty;
    const char* qualified;
};

class QualifiedFunctionNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(QualifiedFunctionNameTest, DropsReturnTypeParametersAndQualifiers) {
    EXPECT_EQ(Common::QualifiedFunctionName(GetParam().pretty), GetParam().qualified);
}

// The cases rule out simple cuts. The map return type has a space inside its angle brackets,
// "operator<" has a bracket with no partner, and in "operator()" the first parentheses belong to
// the name. A lambda gains "::operator ()", while the functions around it lose their parameter
// lists.
INSTANTIATE_TEST_SUITE_P(
    Signatures, QualifiedFunctionNameTest,
    ::testing::Values(
        NameCase{"int main(int, char**)", "main"},
        NameCase{"void Orvena::CORE::CoreService::OnSessionChange(int)", "Orvena::CORE::CoreService::OnSessionChange"},
        NameCase{"Orvena::CORE::CoreService::CoreService()", "Orvena::CORE::CoreService::CoreService"},
        NameCase{"virtual Orvena::CORE::CoreService::~CoreService()", "Orvena::CORE::CoreService::~CoreService"},
        NameCase{"static std::string Orvena::Common::Logger::Name(const string&) const",
                 "Orvena::Common::Logger::Name"},
        NameCase{"std::map<int, std::__cxx11::basic_string<char> > Orvena::X::Get(int) const", "Orvena::X::Get"},
        NameCase{"void Orvena::X::Run(F) [with F = int; T = char]", "Orvena::X::Run"},
        NameCase{"bool Orvena::X::operator<(const Orvena::X&) const", "Orvena::X::operator<"},
        NameCase{"void Orvena::X::operator()(int)", "Orvena::X::operator()"},
        NameCase{"Orvena::X::Start()::<lambda()>", "Orvena::X::Start::<lambda()>::operator ()"},
        NameCase{"Orvena::X::Start()::<lambda(int)>::<lambda()>",
                 "Orvena::X::Start::<lambda(int)>::<lambda()>::operator ()"},
        NameCase{"void {anonymous}::Helper(const char*)", "{anonymous}::Helper"}));

// A member with two return paths, logging as the agent's functions do.
class Sample {
public:
    int TwoPaths(bool early) {
        // One enter marker and one exit marker come from a call, whichever path it takes.
        LOG_ENTER(Logger::Detail);
        if (early) {
            LOG_EXIT(Logger::Detail);
            return 1;
        }
        LOG_EXIT(Logger::Detail);
        return 2;
    }
    void FromLambda() {
        auto lambda = [] { LOG_INF("inside"); };
        lambda();
    }
};

TEST(LogMacroTest, MarkersCarryTheQualifiedNameAndTheLineOfEachReturn) {
    Orvena::Testing::ScopedPlatformRoot root;
    Logger* logger = Logger::ResetInstance();
    logger->SetLogNameAndLevel();
    // Set before the sample runs, because four of the five lines expected below are Detail
    // markers.
    logger->SetLogLevel(7);
    Sample sample;
    sample.TwoPaths(true);
    sample.TwoPaths(false);
    sample.FromLambda();
    std::istringstream lines(Orvena::Testing::ReadFile(logger->LogFilePath()));
    std::vector<std::string> markers;
    std::string line;
    while (std::getline(lines, line)) markers.push_back(line);
    // Two calls give an enter and an exit line apiece, and the lambda adds the fifth. This is an
    // ASSERT because the checks below index up to 4.
    ASSERT_EQ(markers.size(), 5u);
    const std::string name = "Orvena::CORE::Testing::Sample::TwoPaths";
    EXPECT_NE(markers[0].find("Base/Common/tests/LogMessageTests.cpp:"), std::string::npos) << markers[0];
    EXPECT_NE(markers[0].find(name + ": >>"), std::string::npos) << markers[0];
    EXPECT_NE(markers[1].find(name + ": <<"), std::string::npos);
    EXPECT_NE(markers[3].find(name + ": <<"), std::string::npos);
    // The two exits name different lines.
    auto lineOf = [](const std::string& marker) {
        // The match starts at the dot and is five characters long, so the digits begin at colon +
        // 5 and run to the next space. In "x.cpp:84 " the match is at 1 and the space at 8, giving
        // 8 - 1 - 5 = 2 characters, "84".
        auto colon = marker.find(".cpp:");
        return marker.substr(colon + 5, marker.find(' ', colon) - colon - 5);
    };
    EXPECT_NE(lineOf(markers[1]), lineOf(markers[3]));
    EXPECT_NE(markers[4].find("Orvena::CORE::Testing::Sample::FromLambda::<lambda()>::operator (): inside"),
              std::string::npos)
        << markers[4];
    Logger::ResetInstance();
}

}  // namespace Orvena::CORE::Testing
