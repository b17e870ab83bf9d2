/*
 * Checks the action-parameter map: parsing texts by type tag, the error texts and conversion
 * helpers behind that parsing, and the map's rules for storing, reading, comparing, copying and
 * moving. Larger groups run from tables of cases, where each row supplies the input and the
 * expected outcome to one shared test body. Parsing tests redirect the log into a scoped root and
 * read it back, so a rejected text is judged by both the unchanged map and the logged line.
 * Equality and copy tests start from one sample map, rebuilt on each call, which serves as the
 * unchanged reference.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>

#include "Base/Common/ActionSystem/ActionParameters.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::Common::Testing {
namespace {

using namespace ActionSystemTypes;
using Conversions::FloatParseError;
using Conversions::IntegerConversionErrors;

// The log lines written while the object lives.
class CapturedLog {
public:
    // The logger is reset in the body, after the _root member has been set up, so the fresh
    // instance starts with the scoped root in place.
    CapturedLog() {
        _logger = Logger::ResetInstance();
        _logger->SetLogNameAndLevel();
    }
    // A destructor body runs before the members are destroyed, so the logger is replaced while
    // _root still exists.
    ~CapturedLog() { Logger::ResetInstance(); }
    std::vector<std::string> Lines() const {
        // The file is read anew on each call, so the result holds what has been logged up to that
        // moment.
        std::istringstream text(Orvena::Testing::ReadFile(_logger->LogFilePath()));
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

private:
    // Must stay a member whose lifetime spans both logger resets; as a local of the constructor it
    // would end before the test logs anything.
    Orvena::Testing::ScopedPlatformRoot _root;
    Logger* _logger;
};

// One row of the parsing table: the text is parsed under the tag, then the map and the log are
// compared with the last two fields. Both are empty for a tag that is ignored without a message.
struct ParseCase {
    const char* name;
    VariantPropertyEnum tag;
    std::string text;
    std::optional<ActionParameterValue> stored;  // nothing: the map stays as it was
    std::string logged;                          // "function: message", empty when nothing is logged
};

// GoogleTest prints a parameter through this operator when a case fails; without it the report
// would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& stream, const ParseCase& parse) { return stream << parse.name; }

// The three prefixes end with an opening quote, which Logged closes after the offending text.
const std::string kBool = "Orvena::Common::ActionParameters::SetFromStrString: Failed to parse boolean parameter '";
// Shared by all four integer tags: the message says int64_t even when the tag was a 32-bit or an
// unsigned one.
const std::string kInteger = "Orvena::Common::ActionParameters::SetValueFromInteger: Failed to parse int64_t parameter '";
// Shared by the float and the double tags; the message says float for both.
const std::string kFloat = "Orvena::Common::ActionParameters::SetValueFromFloat: Failed to parse float parameter '";

class SetFromStrStringTest : public ::testing::TestWithParam<ParseCase> {};

// Parses into a map that already holds an unrelated entry, so the size check also shows that the
// neighbour was not dropped and that no stray entry appeared.
TEST_P(SetFromStrStringTest, StoresTheParsedValueOrLogsWhyNot) {
    const ParseCase& parse = GetParam();
    CapturedLog log;
    ActionParameters parameters;
    parameters.SetValue("other", std::string("kept"));
    parameters.SetFromStrString("p", parse.tag, parse.text);

    if (parse.stored) {
        // A fatal check, because the iterator below would point past the last entry if "p" were
        // missing.
        ASSERT_TRUE(parameters.Exist("p"));
        const auto& stored = std::next(parameters.begin(), 1)->second;  // "other" < "p"
        // The kind is compared on its own first, so a value stored under the wrong type is
        // reported as such and not merely as unequal.
        EXPECT_EQ(stored.which(), parse.stored->which());
        EXPECT_TRUE(stored == *parse.stored);
    } else {
        EXPECT_FALSE(parameters.Exist("p"));
    }
    EXPECT_EQ(parameters.size(), parse.stored ? 2u : 1u);

    const auto lines = log.Lines();
    if (parse.logged.empty()) {
        // The streamed part is evaluated only when the check fails, and then there is at least one
        // line, so front() is valid.
        EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
        // Fatal, since the checks below index the first line.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("ERR  "), std::string::npos) << lines[0];
        // Only the end of the line is compared, so whatever the logger writes before the message
        // does not matter.
        EXPECT_TRUE(lines[0].ends_with(parse.logged)) << lines[0];
    }
}

// The argument's exact type picks the kind held by the variant, so the cases spell it out: V(2.5f)
// holds a float, while V(2.5) would hold a double.
ActionParameterValue V(auto value) { return ActionParameterValue(value); }

// For kInteger, "-5" and "InvalidFormat" the result ends in: parameter '-5'. Error: InvalidFormat.
std::string Logged(const std::string& prefix, const std::string& text, const std::string& error) {
    return prefix + text + "'. Error: " + error;
}

// Flags are read as 32-bit numbers, so "2" and "-1" are true, "true" is malformed and "2147483648"
// is out of range. Integers are decimal: "010" gives 10, and "0x10" stops at the x. Twenty nines
// exceed 64 bits, which is OutOfRange for a signed tag but InvalidFormat for an unsigned one. 1e39
// fits a double but not a float, and 1e999 fits neither and is InvalidFormat. Wide text keeps its
// blanks. The last four rows expect a tag to be ignored without a log line.
INSTANTIATE_TEST_SUITE_P(
    Tags, SetFromStrStringTest,
    ::testing::Values(
        ParseCase{"BoolOnePadded", TYPE_bool, " \t1 \r\n", V(true), ""},
        ParseCase{"BoolZero", TYPE_bool, "0", V(false), ""},
        ParseCase{"BoolTwo", TYPE_bool, "2", V(true), ""},
        ParseCase{"BoolMinusOne", TYPE_bool, "-1", V(true), ""},
        ParseCase{"BoolWordTrue", TYPE_bool, "true", std::nullopt, Logged(kBool, "true", "InvalidFormat")},
        ParseCase{"BoolEmpty", TYPE_bool, "", std::nullopt, Logged(kBool, "", "InvalidFormat")},
        ParseCase{"BoolYes", TYPE_bool, "yes", std::nullopt, Logged(kBool, "yes", "InvalidFormat")},
        ParseCase{"BoolBeyondInt32", TYPE_bool, "2147483648", std::nullopt, Logged(kBool, "2147483648", "OutOfRange")},

        ParseCase{"UInt32Plus", TYPE_uint32, "+7", V(std::uint32_t{7}), ""},
        ParseCase{"UInt32Largest", TYPE_uint32, "4294967295", V(std::uint32_t{4294967295u}), ""},
        ParseCase{"UInt32Negative", TYPE_uint32, "-5", std::nullopt, Logged(kInteger, "-5", "InvalidFormat")},
        ParseCase{"UInt32TooLarge", TYPE_uint32, "4294967296", std::nullopt, Logged(kInteger, "4294967296", "OutOfRange")},
        ParseCase{"UInt32TwentyDigits", TYPE_uint32, "99999999999999999999", std::nullopt,
                  Logged(kInteger, "99999999999999999999", "InvalidFormat")},
        ParseCase{"UInt32Hex", TYPE_uint32, "0x10", std::nullopt, Logged(kInteger, "0x10", "ExtraCharacters")},

        ParseCase{"UInt64Largest", TYPE_uint64, "18446744073709551615",
                  V(std::uint64_t{18446744073709551615u}), ""},
        ParseCase{"UInt64OneMore", TYPE_uint64, "18446744073709551616", std::nullopt,
                  Logged(kInteger, "18446744073709551616", "InvalidFormat")},
        ParseCase{"UInt64Negative", TYPE_uint64, " -1", std::nullopt, Logged(kInteger, " -1", "InvalidFormat")},

        ParseCase{"Int32Smallest", TYPE_int32, "-2147483648", V(std::int32_t{-2147483647 - 1}), ""},
        ParseCase{"Int32TooLarge", TYPE_int32, "2147483648", std::nullopt, Logged(kInteger, "2147483648", "OutOfRange")},
        ParseCase{"Int32Trailing", TYPE_int32, "12abc", std::nullopt, Logged(kInteger, "12abc", "ExtraCharacters")},
        ParseCase{"Int32InnerBlank", TYPE_int32, "1 2", std::nullopt, Logged(kInteger, "1 2", "ExtraCharacters")},
        ParseCase{"Int32Letters", TYPE_int32, "abc", std::nullopt, Logged(kInteger, "abc", "InvalidFormat")},
        ParseCase{"Int32TwentyDigits", TYPE_int32, "99999999999999999999", std::nullopt,
                  Logged(kInteger, "99999999999999999999", "OutOfRange")},
        ParseCase{"Int32Octal", TYPE_int32, "010", V(std::int32_t{10}), ""},

        ParseCase{"Int64Smallest", TYPE_int64, "-9223372036854775808",
                  V(std::numeric_limits<std::int64_t>::min()), ""},
        ParseCase{"Int64TooLarge", TYPE_int64, "9223372036854775808", std::nullopt,
                  Logged(kInteger, "9223372036854775808", "OutOfRange")},

        ParseCase{"FloatValue", TYPE_float, " 2.5 ", V(2.5f), ""},
        ParseCase{"FloatBeyondFloat", TYPE_float, "1e39", std::nullopt, Logged(kFloat, "1e39", "OutOfRange")},
        ParseCase{"FloatNegativeBeyondFloat", TYPE_float, "-1e39", std::nullopt, Logged(kFloat, "-1e39", "OutOfRange")},
        ParseCase{"FloatInf", TYPE_float, "inf", std::nullopt, Logged(kFloat, "inf", "InfiniteOrNaN")},
        ParseCase{"FloatNan", TYPE_float, "nan", std::nullopt, Logged(kFloat, "nan", "InfiniteOrNaN")},
        ParseCase{"FloatBeyondDouble", TYPE_float, "1e999", std::nullopt, Logged(kFloat, "1e999", "InvalidFormat")},
        ParseCase{"FloatTrailing", TYPE_float, "1.5x", std::nullopt, Logged(kFloat, "1.5x", "ExtraCharacters")},
        ParseCase{"FloatEmpty", TYPE_float, "", std::nullopt, Logged(kFloat, "", "InvalidFormat")},
        ParseCase{"DoubleBeyondFloat", TYPE_double, "1e39", V(1e39), ""},
        ParseCase{"DoubleBeyondDouble", TYPE_double, "1e999", std::nullopt, Logged(kFloat, "1e999", "InvalidFormat")},
        ParseCase{"DoubleInfinity", TYPE_double, "-Infinity", std::nullopt, Logged(kFloat, "-Infinity", "InfiniteOrNaN")},

        ParseCase{"WideText", TYPE_wxString, " caf\xC3\xA9 ", V(wxString::FromUTF8(" caf\xC3\xA9 ")), ""},
        ParseCase{"WideTextEmpty", TYPE_wxString, "", V(wxString()), ""},

        ParseCase{"ConfigurationIgnored", TYPE_AgentConfigurationInfo, "{}", std::nullopt, ""},
        ParseCase{"NarrowTextIgnored", TYPE_string, "text", std::nullopt, ""},
        ParseCase{"TimePointIgnored", TYPE_chrono_type_point, "12", std::nullopt, ""},
        ParseCase{"UnknownTagIgnored", static_cast<VariantPropertyEnum>(200), "1", std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST can share its suite name with the fixture, because the table's cases are registered
// under the prefix "Tags/".
TEST(SetFromStrStringTest, AFailedConversionLeavesAnExistingEntryAsItWas) {
    CapturedLog log;
    ActionParameters parameters;
    parameters.SetValue("p", std::int32_t{5});
    // The failed parse must leave both the value 5 and its int32 kind; the read on the next line
    // would throw if the kind had changed.
    parameters.SetFromStrString("p", TYPE_int32, "five");
    EXPECT_EQ(parameters.GetValue<std::int32_t>("p"), 5);
    // A successful parse, by contrast, replaces the int32 entry with a double.
    parameters.SetFromStrString("p", TYPE_double, "0.5");
    EXPECT_EQ(parameters.GetValue<double>("p"), 0.5);
}

TEST(ConversionErrorTextTest, EveryKindHasItsTextAndOthersAreUnknown) {
    EXPECT_EQ(ToString(IntegerConversionErrors::None), "None");
    EXPECT_EQ(ToString(IntegerConversionErrors::ExtraCharacters), "ExtraCharacters");
    EXPECT_EQ(ToString(IntegerConversionErrors::InvalidFormat), "InvalidFormat");
    EXPECT_EQ(ToString(IntegerConversionErrors::OutOfRange), "OutOfRange");
    // 4 is one past the last integer error, so the cast yields a value without a text of its own.
    EXPECT_EQ(ToString(static_cast<IntegerConversionErrors>(4)), "UnknownError");
    // Pins the numeric value too, so reordering the enumerators is noticed even though their texts
    // would still match.
    EXPECT_EQ(static_cast<int>(IntegerConversionErrors::OutOfRange), 3);

    EXPECT_EQ(ToString(FloatParseError::None), "None");
    EXPECT_EQ(ToString(FloatParseError::InvalidFormat), "InvalidFormat");
    EXPECT_EQ(ToString(FloatParseError::OutOfRange), "OutOfRange");
    EXPECT_EQ(ToString(FloatParseError::ExtraCharacters), "ExtraCharacters");
    EXPECT_EQ(ToString(FloatParseError::InfiniteOrNaN), "InfiniteOrNaN");
    EXPECT_EQ(ToString(static_cast<FloatParseError>(-1)), "UnknownError");
    // The two enumerations are numbered differently: 3 means ExtraCharacters here but OutOfRange
    // among the integer errors.
    EXPECT_EQ(static_cast<int>(FloatParseError::ExtraCharacters), 3);
}

TEST(ConversionTest, HelpersReturnTheValueOrOneError) {
    // Vertical tab and form feed count as surrounding blanks too.
    EXPECT_EQ(StringToInt32("\v-42\f").value(), -42);
    EXPECT_EQ(StringToInt64("9223372036854775807").value(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(StringToUInt32("0").value(), 0u);
    EXPECT_EQ(StringToUInt64(" 5 ").value(), 5u);
    EXPECT_EQ(StringToUInt32("4294967296").error(), IntegerConversionErrors::OutOfRange);
    // This is the largest float written as a double, so the limit itself must be accepted and only
    // larger values refused.
    EXPECT_EQ(StringToFloat("3.4028234663852886e38").value(), std::numeric_limits<float>::max());
    // Unlike the integers, floating-point texts may be hexadecimal: 0x1p3 is 1 times 2 to the
    // power 3, which is 8.
    EXPECT_EQ(StringToDouble("0x1p3").value(), 8.0);
    // 1e-400 is below the smallest double, and such an underflow is reported as InvalidFormat,
    // just like the overflow of 1e999.
    EXPECT_EQ(StringToDouble("1e-400").error(), FloatParseError::InvalidFormat);
}

TEST(ActionParametersTest, SettingAnotherTypeReplacesTheEntry) {
    ActionParameters parameters;
    parameters.SetValue("flag", true);
    parameters.SetValue("flag", std::uint32_t{3});
    EXPECT_TRUE(parameters.Exist("flag"));
    EXPECT_EQ(parameters.size(), 1u);
    // The variant's index is compared directly with the tag, so the order of the variant's types
    // has to match the numbering of the tags.
    EXPECT_EQ(parameters.begin()->second.which(), TYPE_uint32);
    // Reading demands the exact stored type; nothing is converted, so the bool that was replaced
    // can no longer be read.
    EXPECT_THROW(parameters.GetValue<bool>("flag"), boost::bad_get);
    EXPECT_EQ(parameters.GetValue<std::uint32_t>("flag"), 3u);
}

// Reading a missing name inserts it with a default value, and a default variant holds its first
// type, a bool that is false. Asking for wide text therefore throws, yet the name exists
// afterwards and reads as false. Callers that must not add entries have to ask Exist first.
TEST(ActionParametersTest, ReadingAMissingNameThrowsAndLeavesFalseBehind) {
    ActionParameters parameters;
    EXPECT_FALSE(parameters.Exist("message"));
    EXPECT_THROW(parameters.GetValue<wxString>("message"), boost::bad_get);
    EXPECT_TRUE(parameters.Exist("message"));
    EXPECT_EQ(parameters.size(), 1u);
    EXPECT_FALSE(parameters.GetValue<bool>("message"));
}

// Stores one value of each kind under the names a to k, in tag order. The map iterates by name, so
// the position of an entry is also its expected tag, from 0 for bool to 10 for the time point.
TEST(ActionParametersTest, EveryTypeKeepsItsTagAndValue) {
    AgentConfigurationInfo configuration;
    configuration.profileId = 77;
    // The tick count is larger than 32 bits can hold, so a truncated time would show up in the
    // check below.
    const TimePoint when{Ticks{134'000'000'123}};
    ActionParameters parameters;
    parameters.SetValue("a", true);
    parameters.SetValue("b", std::uint32_t{1});
    parameters.SetValue("c", std::uint64_t{2});
    parameters.SetValue("d", std::int32_t{-3});
    parameters.SetValue("e", std::int64_t{-4});
    parameters.SetValue("f", 5.5f);
    parameters.SetValue("g", 6.25);
    parameters.SetValue("h", wxString(L"wide"));
    parameters.SetValue("i", configuration);
    parameters.SetValue("j", std::string("narrow"));
    parameters.SetValue("k", when);
    int tag = 0;
    for (const auto& [name, value] : parameters) {
        EXPECT_EQ(name, std::string(1, static_cast<char>('a' + tag)));
        // The tag advances here, so the name check, which uses the same counter, has to come
        // first.
        EXPECT_EQ(value.which(), tag++);
    }
    EXPECT_EQ(parameters.GetValue<AgentConfigurationInfo>("i").profileId, 77);
    EXPECT_EQ(parameters.GetValue<TimePoint>("k").time_since_epoch().count(), 134'000'000'123);
    EXPECT_EQ(parameters.GetValue<wxString>("h"), wxString(L"wide"));
}

// Builds a new map on each call, so a test can compare with another Sample() instead of keeping a
// copy that might share a fault with the map under test. The argument renames the wide-text entry
// and nothing else.
ActionParameters Sample(const std::string& messageName = "message") {
    ActionParameters parameters;
    parameters.SetValue("ParameterRequestId", std::uint32_t{12});
    parameters.SetValue(messageName, wxString(L"Hello"));
    parameters.SetValue("ParameterConfigurationInfo", AgentConfigurationInfo());
    parameters.SetValue("ParameterTaskCreationDate", TimePoint{Ticks{5}});
    return parameters;
}

// The change is applied to a copy of the sample, and equal tells whether that copy should still
// match the original.
struct EqualityCase {
    const char* name;
    std::function<void(ActionParameters&)> change;
    bool equal;
};

class ActionParametersEqualityTest : public ::testing::TestWithParam<EqualityCase> {};

// Compares in both directions, so an operator that looks at one side's entries alone would be
// caught when the other side has more.
TEST_P(ActionParametersEqualityTest, ComparesNamesTypesAndValues) {
    const ActionParameters original = Sample();
    ActionParameters changed = original;
    GetParam().change(changed);
    EXPECT_EQ(changed == original, GetParam().equal);
    EXPECT_EQ(original == changed, GetParam().equal);
    // The original is const, but a copy sharing its storage could still alter it; comparing with a
    // fresh sample reveals that.
    EXPECT_TRUE(original == Sample()) << "a copy changed its source";
}

// "zzz" sorts after the sample's names, so the first four entries match and the extra one alone
// makes the difference. "messagf" differs from "message" in its last letter and keeps the same
// place in the order, so the maps agree in size and values and differ in that name alone.
INSTANTIATE_TEST_SUITE_P(
    Changes, ActionParametersEqualityTest,
    ::testing::Values(
        EqualityCase{"Nothing", [](ActionParameters&) {}, true},
        EqualityCase{"SameValueAgain", [](ActionParameters& p) { p.SetValue("message", wxString(L"Hello")); }, true},
        EqualityCase{"InsertedInAnotherOrder",
                     [](ActionParameters& p) {
                         // Filled from last to first; the entries are ordered by name, so the
                         // order of insertion must not affect equality.
                         ActionParameters reversed;
                         reversed.SetValue("ParameterTaskCreationDate", TimePoint{Ticks{5}});
                         reversed.SetValue("ParameterConfigurationInfo", AgentConfigurationInfo());
                         reversed.SetValue("message", wxString(L"Hello"));
                         reversed.SetValue("ParameterRequestId", std::uint32_t{12});
                         p = reversed;
                     },
                     true},
        EqualityCase{"WideTextCase", [](ActionParameters& p) { p.SetValue("message", wxString(L"hello")); }, false},
        EqualityCase{"SameNumberOtherType", [](ActionParameters& p) { p.SetValue("ParameterRequestId", std::int32_t{12}); }, false},
        EqualityCase{"OtherNumber", [](ActionParameters& p) { p.SetValue("ParameterRequestId", std::uint32_t{13}); }, false},
        EqualityCase{"OtherTime", [](ActionParameters& p) { p.SetValue("ParameterTaskCreationDate", TimePoint{Ticks{6}}); }, false},
        EqualityCase{"OtherConfiguration",
                     [](ActionParameters& p) {
                         // Differs from the default configuration in one nested list, so the
                         // comparison has to reach into the record's inner parts.
                         AgentConfigurationInfo configuration;
                         configuration.communications.serverAddresses.push_back("https://node");
                         p.SetValue("ParameterConfigurationInfo", configuration);
                     },
                     false},
        EqualityCase{"ExtraEntry", [](ActionParameters& p) { p.SetValue("zzz", false); }, false},
        EqualityCase{"RenamedEntry", [](ActionParameters& p) { p = Sample("messagf"); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// 1.0 is exact in both types, so the two maps can differ in the stored kind alone.
TEST(ActionParametersEqualityTest, FloatAndDoubleOfOneValueDifferAndNaNNeverEqualsItself) {
    ActionParameters single;
    single.SetValue("v", 1.0f);
    ActionParameters wide;
    wide.SetValue("v", 1.0);
    EXPECT_FALSE(single == wide);

    ActionParameters nan;
    nan.SetValue("v", std::numeric_limits<double>::quiet_NaN());
    const ActionParameters copy = nan;
    EXPECT_FALSE(nan == copy);
    // Both sides are the same object, so a shortcut that treats equal addresses as equal maps
    // would fail here.
    EXPECT_FALSE(nan == nan);
}

// Follows one map through being emptied by a move, refilled, emptied again by a move assignment
// and finally refilled by a copy assignment.
TEST(ActionParametersCopyTest, MovedFromMapsAreEmptyAndReusable) {
    ActionParameters source = Sample();
    ActionParameters moved(std::move(source));
    EXPECT_TRUE(moved == Sample());
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the subject
    // Asking a moved-from map for a name must work and must not bring the name back.
    EXPECT_FALSE(source.Exist("message"));

    source.SetValue("again", std::string("refilled"));
    const ActionParameters copy = source;
    EXPECT_TRUE(copy == source);
    EXPECT_EQ(copy.size(), 1u);

    // The target starts with four entries, so the move has to replace them; merging would leave
    // five.
    ActionParameters target = Sample();
    target = std::move(source);
    EXPECT_TRUE(target == copy);
    EXPECT_TRUE(source.empty());
    source = target;
    EXPECT_TRUE(source == copy);
}

// Two unequal values of the same kind, so a comparison between them rests on the value and not on
// the type.
struct KindCase {
    const char* name;
    ActionParameterValue first;
    ActionParameterValue second;
};

// The profile number also goes into the server address, so configurations 4 and 5 differ both in a
// plain number and in a nested list.
AgentConfigurationInfo ConfigurationOfProfile(std::int32_t profile) {
    AgentConfigurationInfo configuration;
    configuration.profileId = profile;
    configuration.communications.serverAddresses = {"https://node-" + std::to_string(profile) + ".example/"};
    return configuration;
}

class ActionParameterKindTest : public ::testing::TestWithParam<KindCase> {};

// Values of every kind, the configuration record held apart from the value included, copy,
// move, compare and change their kind as the values did when each was held inline.
TEST_P(ActionParameterKindTest, ValuesCopyMoveCompareAndChangeKind) {
    const KindCase& kind = GetParam();
    EXPECT_TRUE(kind.first == ActionParameterValue(kind.first));
    EXPECT_FALSE(kind.first == kind.second);

    ActionParameters parameters;
    parameters.SetValue("other", std::string("kept"));
    // Copied before "value" is added, so each map receives that value through its own SetValue,
    // and their later equality compares two separately stored values.
    ActionParameters copy = parameters;
    // The visitor unwraps the variant, so SetValue receives the concrete type, as it would from an
    // ordinary caller.
    boost::apply_visitor([&](const auto& held) { parameters.SetValue("value", held); }, kind.first);
    boost::apply_visitor([&](const auto& held) { copy.SetValue("value", held); }, kind.first);
    // "other" sorts before "value", so the entry after the first is the one just set; this check
    // guards the step to it.
    ASSERT_EQ(parameters.begin()->first, "other");
    EXPECT_EQ(std::next(parameters.begin())->second.which(), kind.first.which());
    EXPECT_TRUE(parameters == copy);

    ActionParameters changed(parameters);
    // Overwrites the value with another of the same kind, which would reach the source if the copy
    // shared a separately held record.
    boost::apply_visitor([&](const auto& held) { changed.SetValue("value", held); }, kind.second);
    EXPECT_FALSE(changed == parameters);
    EXPECT_TRUE(parameters == copy) << "a change of the copy reached its source";

    // To another kind and back: the entry takes the kind of what it is given each time.
    ActionParameters moved(std::move(changed));
    moved.SetValue("value", std::string("narrow"));
    EXPECT_EQ(moved.GetValue<std::string>("value"), "narrow");
    // The map held the second value and then a narrow text; after this line nothing of either may
    // remain, or the comparison with the copy would fail.
    boost::apply_visitor([&](const auto& held) { moved.SetValue("value", held); }, kind.first);
    EXPECT_TRUE(moved == copy);
    ActionParameters assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(assigned == parameters);
}

// The 64-bit rows shift by 40 bits, which gives 1099511627776 for the unsigned one. Its low 32
// bits are zero, so the value would not survive being cut to 32 bits. The wide texts differ in
// letter case alone and the doubles in sign alone.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ActionParameterKindTest,
    ::testing::Values(KindCase{"Bool", V(true), V(false)}, KindCase{"UInt32", V(std::uint32_t{1}), V(std::uint32_t{2})},
                      KindCase{"UInt64", V(std::uint64_t{1}), V(std::uint64_t{1} << 40)},
                      KindCase{"Int32", V(std::int32_t{-1}), V(std::int32_t{1})},
                      KindCase{"Int64", V(std::int64_t{-1} << 40), V(std::int64_t{7})}, KindCase{"Float", V(0.5f), V(1.5f)},
                      KindCase{"Double", V(0.25), V(-0.25)}, KindCase{"WideText", V(wxString(L"wide")), V(wxString(L"Wide"))},
                      KindCase{"Configuration", V(ConfigurationOfProfile(4)), V(ConfigurationOfProfile(5))},
                      KindCase{"NarrowText", V(std::string("a")), V(std::string("b"))},
                      KindCase{"TimePoint", V(TimePoint{Ticks{5}}), V(TimePoint{Ticks{6}})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ActionParametersCopyTest, AssigningToItselfChangesNothing) {
    ActionParameters parameters = Sample();
    ActionParameters& alias = parameters;
    parameters = alias;
    EXPECT_TRUE(parameters == Sample());
    // Standard containers promise no particular contents after being moved onto themselves, so
    // this check holds the map to a stricter rule.
    parameters = std::move(alias);
    EXPECT_TRUE(parameters == Sample());
}

TEST(ActionParametersCopyTest, CopiesAreIndependent) {
    const ActionParameters original = Sample();
    ActionParameters copy(original);
    copy.SetValue("message", wxString(L"changed"));
    // The configuration is read into a local record, so changing it has no effect on the map until
    // it is set again.
    AgentConfigurationInfo configuration = copy.GetValue<AgentConfigurationInfo>("ParameterConfigurationInfo");
    configuration.profileId = 9;
    copy.SetValue("ParameterConfigurationInfo", configuration);
    // Checked after both a plain entry and the configuration were replaced in the copy, so sharing
    // of either kind would be noticed.
    EXPECT_TRUE(original == Sample());
    ActionParameters assigned;
    assigned = copy;
    EXPECT_TRUE(assigned == copy);
    EXPECT_FALSE(assigned == original);
}

}  // namespace
}  // namespace Orvena::Common::Testing
