/*
 * Turns reboot wrapper fragments into VorlentaOptions records and checks the defaults, the value
 * conversions, the refused combinations and where the reader stands afterwards. Most tests pass
 * attribute text to ParseParams or a whole wrapper to Parse, which runs ParseVorlentaParams on a
 * reader of its own, and then look at the getters or at the exception text. Attributes take effect
 * in the order they are written, so the order inside a test string is part of the case. The last
 * tests go through CNonCoreDeploymentOptions to see when a pre- or post-deployment reboot counts
 * as requested and what it excludes.
 */
#include "Deployment/KVDeployment/VorlentaOptions.h"

#include <gtest/gtest.h>

#include "Deployment/KVDeployment/NonCoreDeploymentOptions.h"
#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"

namespace KVDeployment {
namespace {

using Testing::DocumentReader;
using Testing::MessageOf;
using Testing::Narrow;

// Spans are compared in ticks, so an expected two minutes is written 2 * kMinute.
constexpr std::int64_t kMinute = KVCore::CTimeSpan::TicksPerMinute;

// Reads one wrapper element as the non-core options do.
bool Parse(const std::string& wrapper, VorlentaOptions& options) {
    // The wrapper's own name is handed to the parser as the element to stop at, so a test may call
    // the wrapper anything, such as "w".
    DocumentReader reader(wrapper);
    return ParseVorlentaParams(*reader, (*reader).GetLocalName(), options);
}

// The attributes are pasted in as raw XML, so the caller supplies the quotes. An exception from
// the parser passes through to the test.
VorlentaOptions ParseParams(const std::string& attributes) {
    VorlentaOptions options;
    // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(Parse("<postDeploymentVorlenta><params " + attributes + "/></postDeploymentVorlenta>", options));
    return options;
}

TEST(VorlentaParamsTest, ParamsWithoutAttributesGiveTheDefaults) {
    const VorlentaOptions options = ParseParams("");
    const VorlentaTimeouts& t = options.GetTimeouts();
    EXPECT_TRUE(t.GetExtendTimeToRebootAllowedFlag());
    EXPECT_FALSE(t.GetCanCancelTimeoutFlag());
    EXPECT_FALSE(t.GetCanCancelRebootFlag());
    EXPECT_FALSE(t.GetRebootInhibitedUntilUserLogsOutFlag());
    EXPECT_EQ(t.GetInitialRebootCountdown().GetTicks(), 2 * kMinute);
    EXPECT_EQ(t.GetExtendRebootIncrement().GetTicks(), kMinute);
    EXPECT_EQ(t.GetForceRebootAfterTimeSpan().GetTicks(), 10 * kMinute);
    // The ten-minute default span does not count as specified. The date getter therefore answers
    // with zero ticks here, while it throws once forceRebootAfterTimeSpan is written out.
    EXPECT_EQ(t.GetForceRebootDateTime().GetTicks(), 0);
    EXPECT_EQ(options.GetRebootWarningTime().GetTicks(), kMinute);
    EXPECT_EQ(options.GetPostRebootPowerOption(), 0);
    EXPECT_EQ(options.GetRebootRequestor(), 0);
    EXPECT_EQ(options.GetRebootInitiatedBy(), L"");
    EXPECT_EQ(options.GetDialogTitleText(), L"");
}

// Each value differs from its default, so an attribute that was dropped or stored in the wrong
// field would show.
TEST(VorlentaParamsTest, EveryAttributeReachesItsField) {
    const VorlentaOptions options = ParseParams(
        "postRebootPowerOption='7' rebootInitiatedBy='Ops' rebootWarningTimeSecs='90' rebootRequestor='4' "
        "dialogTitleText='Restart' canCancelTimeout='1' canCancelReboot='true' initialMinutesToReboot='5' "
        "extendRebootIncrementMin='3' forceRebootAfterTimeSpan='30'");
    const VorlentaTimeouts& t = options.GetTimeouts();
    EXPECT_EQ(options.GetPostRebootPowerOption(), 7);
    EXPECT_EQ(options.GetRebootInitiatedBy(), L"Ops");
    // The warning time is given in seconds, the countdown, increment and forced span in minutes:
    // '90' here is a minute and a half.
    EXPECT_EQ(options.GetRebootWarningTime().GetTicks(), 90 * KVCore::CTimeSpan::TicksPerSecond);
    EXPECT_EQ(options.GetRebootRequestor(), 4);
    EXPECT_EQ(options.GetDialogTitleText(), L"Restart");
    // Flags accept both spellings: '1' here and 'true' for the next one.
    EXPECT_TRUE(t.GetCanCancelTimeoutFlag());
    EXPECT_TRUE(t.GetCanCancelRebootFlag());
    EXPECT_EQ(t.GetInitialRebootCountdown().GetTicks(), 5 * kMinute);
    EXPECT_EQ(t.GetExtendRebootIncrement().GetTicks(), 3 * kMinute);
    EXPECT_EQ(t.GetForceRebootAfterTimeSpan().GetTicks(), 30 * kMinute);
    EXPECT_TRUE(t.IsForceRebootAfterTimeSpanSpecified());
    EXPECT_EQ(Narrow(MessageOf<KVCore::CInvalidOperationException>([&] { t.GetForceRebootDateTime(); })),
              "Calling this method failed because 'Force reboot after minutes' was specified.");
}

// An unknown enumeration value falls back to zero without failing the parse, unlike a bad flag or
// a negative minute count. The accepted requestors are not one unbroken range, since 4 is kept but
// 3 is not, and the leading blank in " 1" is enough to lose a value that is accepted without it.
TEST(VorlentaParamsTest, OutOfRangeEnumerationsGiveZero) {
    for (const char* requestor : {"3", "5", "x", " 1"}) {
        EXPECT_EQ(ParseParams(std::string("rebootRequestor='") + requestor + "'").GetRebootRequestor(), 0) << requestor;
    }
    // One past the 7 that an earlier test shows to be accepted.
    EXPECT_EQ(ParseParams("postRebootPowerOption='8'").GetPostRebootPowerOption(), 0);
}

// Setting the inhibit flag takes the default countdown, increment and forced span of 2, 1 and 10
// minutes down to zero. The cancel flags stand on both sides of it to show that a false value is
// no conflict in either order; only true ones are refused.
TEST(VorlentaParamsTest, InhibitedRebootTurnsEveryTimeoutOff) {
    const VorlentaOptions options =
        ParseParams("canCancelReboot='false' rebootInhibitedUntilUserLogsOutFlag='true' canCancelTimeout='0'");
    const VorlentaTimeouts& t = options.GetTimeouts();
    EXPECT_TRUE(t.GetRebootInhibitedUntilUserLogsOutFlag());
    EXPECT_FALSE(t.GetExtendTimeToRebootAllowedFlag());
    EXPECT_EQ(t.GetInitialRebootCountdown().GetTicks(), 0);
    EXPECT_EQ(t.GetExtendRebootIncrement().GetTicks(), 0);
    EXPECT_EQ(t.GetForceRebootAfterTimeSpan().GetTicks(), 0);
}

TEST(VorlentaParamsTest, ForceDateIsKeptAndTheSpanGetterRefuses) {
    const VorlentaTimeouts t = ParseParams("forceRebootOnDateTime='2026-12-24T18:30:00.0000000'").GetTimeouts();
    EXPECT_EQ(t.GetForceRebootDateTime().ToString(L"s"), L"2026-12-24T18:30:00");
    // A given date makes the span getter throw instead of returning the default ten minutes, so a
    // caller has to know which of the two was specified.
    EXPECT_EQ(Narrow(MessageOf<KVCore::CInvalidOperationException>([&] { t.GetForceRebootAfterTimeSpan(); })),
              "Calling this method failed because 'Force reboot on date/time' was specified.");
}

// The refused combinations, each with the message it fails with.
TEST(VorlentaParamsTest, RefusedCombinations) {
    struct Case {
        const char* attributes;
        const char* message;
    };
    // The later of two conflicting attributes raises the error, and the message speaks of the
    // earlier one: with the span first and the date second, the text says the time span has been
    // specified. The inhibit flag conflicts whether it comes before or after a true cancel flag.
    // An explicit countdown of '0' is refused too, although inhibiting gives that same value.
    const Case cases[] = {
        {"extendTimeToRebootAllowedFlag='false' extendRebootIncrementMin='2'", "Extend time to reboot not allowed"},
        {"extendRebootIncrementMin='0'", "Zero does not extend time to reboot"},
        {"forceRebootAfterTimeSpan='5' forceRebootOnDateTime='2026-12-24T18:30:00.0000000'",
         "The mutually exclusive 'Force reboot after time span' has been specified"},
        {"forceRebootOnDateTime='2026-12-24T18:30:00.0000000' forceRebootAfterTimeSpan='5'",
         "The mutually exclusive 'Force reboot on date/time' has been specified"},
        {"rebootInhibitedUntilUserLogsOutFlag='true' canCancelReboot='true'",
         "Reboot timeout options not allowed because reboot inhibited until user logs out"},
        {"canCancelTimeout='true' rebootInhibitedUntilUserLogsOutFlag='1'",
         "Reboot timeout options not allowed because reboot inhibited until user logs out"},
        {"rebootInhibitedUntilUserLogsOutFlag='true' initialMinutesToReboot='0'",
         "Reboot timeout options not allowed because reboot inhibited until user logs out"},
    };
    for (const Case& c : cases) {
        // A new record for each case, so nothing can carry over from the parse that failed before
        // it.
        VorlentaOptions options;
        EXPECT_EQ(Narrow(MessageOf<KVCore::CInvalidOperationException>([&] {
                      Parse(std::string("<w><params ") + c.attributes + "/></w>", options);
                  })),
                  c.message)
            << c.attributes;
    }
}

// The same pair of attributes as the first refused combination, in the other order. The increment
// is set while extending is still allowed, so it is accepted and its 4 minutes stay after the flag
// turns false; the forced span drops from its default of 10 minutes to zero.
TEST(VorlentaParamsTest, ExtendFlagFalseClearsTheForcedSpanAndOnlyLaterIncrementsFail) {
    const VorlentaTimeouts before = ParseParams("extendRebootIncrementMin='4' extendTimeToRebootAllowedFlag='false'").GetTimeouts();
    EXPECT_EQ(before.GetExtendRebootIncrement().GetTicks(), 4 * kMinute);
    EXPECT_FALSE(before.GetExtendTimeToRebootAllowedFlag());
    EXPECT_EQ(before.GetForceRebootAfterTimeSpan().GetTicks(), 0);
}

// Both a "Z" and a numeric offset are refused; the same date without either is accepted in the
// tests above.
TEST(VorlentaParamsTest, ForceDateWithAZoneIsRefused) {
    for (const char* date : {"2026-12-24T18:30:00.0000000Z", "2026-12-24T18:30:00.0000000+02:00"}) {
        VorlentaOptions options;
        const auto e = Testing::Caught<KVCore::CArgumentException>(
            [&] { Parse(std::string("<w><params forceRebootOnDateTime='") + date + "'/></w>", options); });
        // ASSERT, because the lines below dereference the caught exception.
        ASSERT_TRUE(e);
        // The exception names the parameter of the setter, not the XML attribute
        // forceRebootOnDateTime.
        EXPECT_EQ(e->GetParamName(), L"rebootDateTime");
        EXPECT_NE(e->GetMessage().find(L"Force reboot must not specify time zone."), std::wstring::npos);
    }
}

// Only the spellings of a boolean pass for a flag, so 'yes' throws and is not read as false. A
// negative minute count throws as well.
TEST(VorlentaParamsTest, BadValuesRaiseTheConversionExceptions) {
    VorlentaOptions options;
    const auto flag = Testing::Caught<KVCore::CArgumentOutOfRangeException>(
        [&] { Parse("<w><params canCancelReboot='yes'/></w>", options); });
    ASSERT_TRUE(flag);
    EXPECT_EQ(flag->GetParamName(), L"value");
    EXPECT_THROW(Parse("<w><params initialMinutesToReboot='-1'/></w>", options), KVCore::CArgumentException);
}

// The record is filled first, so a parser that reset it before finding "params" would lose the
// title and fail here.
TEST(VorlentaParamsTest, WrapperWithoutParamsLeavesTheRecordAlone) {
    VorlentaOptions options = ParseParams("dialogTitleText='kept'");
    // A self-closed wrapper, an empty one, and one whose child has a known attribute but the wrong
    // element name.
    for (const char* wrapper : {"<w/>", "<w></w>", "<w><other dialogTitleText='x'/></w>"}) {
        EXPECT_FALSE(Parse(wrapper, options)) << wrapper;
        EXPECT_EQ(options.GetDialogTitleText(), L"kept");
    }
}

// A second "params" replaces the first as a whole and is not merged with it: the title is empty
// again and the 9 minutes are back to the default 2.
TEST(VorlentaParamsTest, SecondParamsStartsFromTheDefaults) {
    VorlentaOptions options;
    ASSERT_TRUE(Parse("<w><params dialogTitleText='first' initialMinutesToReboot='9'/><params rebootRequestor='1'/></w>",
                      options));
    EXPECT_EQ(options.GetDialogTitleText(), L"");
    EXPECT_EQ(options.GetRebootRequestor(), 1);
    EXPECT_EQ(options.GetTimeouts().GetInitialRebootCountdown().GetTicks(), 2 * kMinute);
}

TEST(VorlentaParamsTest, ParsingStopsAtTheWrapperEnd) {
    DocumentReader reader("<root><w><params/></w><after/></root>");
    // Moves from the root to "w", since this test calls the parser directly with the wrapper
    // inside a larger document.
    ASSERT_TRUE((*reader).ReadToDescendant());
    VorlentaOptions options;
    EXPECT_TRUE(ParseVorlentaParams(*reader, L"w", options));
    // The reader must be left on the wrapper's end tag, not beyond it, so that the caller's next
    // Read meets the following sibling. One step further and "after" would be skipped.
    EXPECT_EQ((*reader).GetNodeType(), KVXml::XmlNodeType_EndElement);
    EXPECT_EQ((*reader).Read(), KVXml::XmlNodeType_Element);
    EXPECT_EQ((*reader).GetLocalName(), L"after");
}

// A builder gives one result only; the second Build throws even though nothing was changed in
// between.
TEST(VorlentaBuildersTest, SecondBuildIsRefused) {
    VorlentaTimeouts::Builder timeouts(false);
    timeouts.Build();
    EXPECT_EQ(Narrow(MessageOf<KVCore::CInvalidOperationException>([&] { timeouts.Build(); })), "Re-instantiate to rebuild");
    VorlentaOptions::Builder options;
    options.Build();
    EXPECT_EQ(Narrow(MessageOf<KVCore::CInvalidOperationException>([&] { options.Build(); })), "Re-instantiate to rebuild");
}

// The reboot options as the non-core options read them.
std::string NonCore(const std::string& simple, const std::string& composite) {
    // The reboot wrappers are placed after compositeNonCoreOptions as its siblings, not inside it.
    return "<nonCoreDeploymentOptions><simpleNonCoreOptions " + simple + "/><compositeNonCoreOptions/>" + composite +
           "</nonCoreDeploymentOptions>";
}

// Exceptions from DeSerialize pass through, which the exclusion test below relies on.
CNonCoreDeploymentOptions ReadNonCore(const std::string& document) {
    return CNonCoreDeploymentOptions::DeSerialize(std::vector<std::uint8_t>(document.begin(), document.end()));
}

// A wrapper alone requests nothing; it takes a "params" element inside. Asking for the parameters
// of a reboot that was not requested throws, so callers check the matching Is...Requested first.
TEST(VorlentaInOptionsTest, RequestsFollowTheParamsElement) {
    const auto options = ReadNonCore(NonCore(
        "", "<preDeploymentVorlenta><params dialogTitleText='pre'/></preDeploymentVorlenta><postDeploymentVorlenta/>"));
    EXPECT_TRUE(options.IsPreDeploymentVorlentaRequested());
    EXPECT_EQ(options.GetPreDeploymentVorlentaParams().GetDialogTitleText(), L"pre");
    EXPECT_FALSE(options.IsPostDeploymentVorlentaRequested());
    EXPECT_EQ(Narrow(MessageOf<KVCore::CInvalidOperationException>([&] { options.GetPostDeploymentVorlentaParams(); })),
              "Post-deployment reboot is not requested");

    // A wrapper that is absent altogether ends in the same refusal as an empty one.
    const auto none = ReadNonCore(NonCore("", ""));
    EXPECT_EQ(Narrow(MessageOf<KVCore::CInvalidOperationException>([&] { none.GetPreDeploymentVorlentaParams(); })),
              "Pre-deployment reboot is not requested");
}

// The conflict is found while the document is read, not when the options are used later.
TEST(VorlentaInOptionsTest, PostDeploymentRebootExcludesAnExternalOne) {
    EXPECT_EQ(Narrow(MessageOf<KVCore::CInvalidOperationException>([&] {
                  ReadNonCore(NonCore("postDeployExternalRebootOption='1'",
                                      "<postDeploymentVorlenta><params/></postDeploymentVorlenta>"));
              })),
              "External and vorlenta reboot are mutually exclusive");
    // Without "params" there is no reboot to exclude.
    EXPECT_NO_THROW(ReadNonCore(NonCore("postDeployExternalRebootOption='1'", "<postDeploymentVorlenta/>")));
    // A reboot before the deployment may stand beside an external one after it.
    EXPECT_NO_THROW(ReadNonCore(
        NonCore("postDeployExternalRebootOption='1'", "<preDeploymentVorlenta><params/></preDeploymentVorlenta>")));
}

}  // namespace
}  // namespace KVDeployment
