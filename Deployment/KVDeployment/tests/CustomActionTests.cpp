/*
 * Checks how custom actions are parsed from their XML list: the trigger values, the optional
 * fields, and the input that is refused. Parse wraps a string in a DocumentReader and passes the
 * reader to ParseCustomActions, which returns the actions. The tests then look at the fields, at
 * the captured trace lines, or at the exception that came out of the call.
 */
#include "Deployment/KVDeployment/CustomAction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"

namespace KVDeployment {
namespace {

using Testing::DocumentReader;
using Testing::MessageOf;
using Testing::Narrow;

std::vector<CCustomAction> Parse(const std::string& list) {
    DocumentReader reader(list);
    return ParseCustomActions(*reader);
}

TEST(CustomActionTriggerTest, OnlyTheSixDigitsParse) {
    // The numeric value of the enumerator must equal the digit in the document, so renumbering the
    // enumeration would break this.
    for (int value = 0; value <= 5; ++value) {
        EXPECT_EQ(static_cast<int>(CustomActionTriggerExt::Parse(std::to_wstring(value))), value);
    }
    // A number with a leading zero or a blank around it is refused as well. The exception must
    // carry the text exactly as given, blanks included.
    for (const wchar_t* text : {L"6", L" 1", L"1 ", L"", L"01", L"-1", L"one"}) {
        const auto e = Testing::Caught<KVCore::CArgumentOutOfRangeException>([&] { CustomActionTriggerExt::Parse(text); });
        ASSERT_TRUE(e) << Narrow(text);
        EXPECT_EQ(e->GetParamName(), L"value");
        EXPECT_EQ(e->GetActualValue(), text);
    }
}

TEST(CustomActionsTest, ActionsKeepDocumentOrderAndTheirFields) {
    // The element named other has a trigger that would not parse, which proves that it is skipped
    // unread. The third action leaves out both optional attributes.
    const auto actions = Parse(
        "<customActions>"
        "<customAction trigger='1' commandString='echo a &amp;&amp; echo b'/>"
        "<other trigger='x'/>"
        "<customAction patchId='{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}' trigger='3'><child/></customAction>"
        "<customAction trigger='0'/>"
        "</customActions>");
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_EQ(actions[0].GetTrigger(), CustomActionTrigger::BeforeDeployment);
    EXPECT_EQ(actions[0].GetCommandString(), L"echo a && echo b");
    EXPECT_FALSE(actions[0].GetPatchId());
    EXPECT_EQ(actions[1].GetTrigger(), CustomActionTrigger::AfterPatch);
    ASSERT_TRUE(actions[1].GetPatchId());
    // Braces and upper case in the document do not matter: both spellings must give the same GUID.
    EXPECT_EQ(*actions[1].GetPatchId(), KVCore::CGuid::Parse(L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
    EXPECT_EQ(actions[1].GetCommandString(), L"");
    EXPECT_EQ(actions[2].GetTrigger(), CustomActionTrigger::Never);
}

TEST(CustomActionsTest, EmptyListsGiveNoActions) {
    EXPECT_TRUE(Parse("<customActions/>").empty());
    EXPECT_TRUE(Parse("<customActions></customActions>").empty());
}

TEST(CustomActionsTest, UnknownAttributeIsTracedAndIgnored) {
    // The capture has to exist before the parse, or the warning would be written with nothing
    // collecting it.
    Testing::DeployTraceCapture trace;
    const auto actions = Parse("<customActions><customAction trigger='2' comandString='del x'/></customActions>");
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].GetCommandString(), L"");
    const auto lines = trace.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(Narrow(lines[0]), ::testing::HasSubstr("Ignoring unrecognized attribute 'comandString'"));
    EXPECT_THAT(Narrow(lines[0]), ::testing::HasSubstr(" W "));
}

TEST(CustomActionsTest, RefusedActions) {
    // A null message marks the cases where the trigger parser refuses the value; there only the
    // exception type is compared.
    struct Case {
        const char* list;
        const char* message;
    };
    const Case cases[] = {
        {"<customActions><customAction commandString='x'/></customActions>", "Missing custom action trigger"},
        {"<customActions><customAction trigger='6'/></customActions>", nullptr},
        {"<customActions><customAction trigger=' 1'/></customActions>", nullptr},
    };
    for (const Case& c : cases) {
        if (c.message != nullptr) {
            EXPECT_EQ(Narrow(MessageOf<KVCore::CInvalidOperationException>([&] { Parse(c.list); })), c.message) << c.list;
        } else {
            EXPECT_THROW(Parse(c.list), KVCore::CArgumentOutOfRangeException) << c.list;
        }
    }
    // The type of exception for a malformed patch GUID is deliberately left open here.
    EXPECT_ANY_THROW(Parse("<customActions><customAction trigger='1' patchId='not-a-guid'/></customActions>"));
}

TEST(CustomActionsTest, DeserializeChecksTheElementName) {
    // Deserialize is called directly because the list parser skips elements with other names, so a
    // misspelled one would not reach this check.
    DocumentReader reader("<customActon trigger='1'/>");
    EXPECT_EQ(Narrow(MessageOf<KVCore::CInvalidOperationException>([&] { CCustomAction::Deserialize(*reader); })),
              "Expected element tag 'customAction', found 'customActon'.");
}

}  // namespace
}  // namespace KVDeployment
