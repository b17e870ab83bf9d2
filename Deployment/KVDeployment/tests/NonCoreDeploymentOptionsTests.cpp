/*
 * Checks how CNonCoreDeploymentOptions::DeSerialize turns its XML into options: defaults, single
 * attributes, refused values, the required order of elements, and replacement by later elements.
 * Read parses a whole document, and Document builds a minimal valid one around the attributes
 * under test. Describe flattens an option set into lines of text, which the default test searches
 * and the layout test compares between two spellings of one document. Getters that depend on an
 * optional part are called there only after the matching query says the part is present.
 */
#include "Deployment/KVDeployment/NonCoreDeploymentOptions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "NativeFramework/KVCore/KVCore/Uri.h"
#include "Platform/TestSupport/TestSupport.h"

namespace KVDeployment {
namespace {

using Testing::MessageOf;
using Testing::Narrow;

CNonCoreDeploymentOptions Read(const std::string& document) {
    return CNonCoreDeploymentOptions::DeSerialize(std::vector<std::uint8_t>(document.begin(), document.end()));
}

// The composite text is placed after an empty compositeNonCoreOptions element, as its sibling and
// not inside it. Tests that pass such text therefore rely on the reader also accepting these
// elements directly under the root.
std::string Document(const std::string& simpleAttributes, const std::string& composite = "") {
    return "<nonCoreDeploymentOptions><simpleNonCoreOptions " + simpleAttributes + "/><compositeNonCoreOptions/>" +
           composite + "</nonCoreDeploymentOptions>";
}

// Every field as text, so two option sets compare in one line and a difference shows.
std::string Describe(const CNonCoreDeploymentOptions& o) {
    std::wstring text;
    // Each entry ends with a line break, so a test can search for a complete line and not match
    // just the start of a longer value.
    auto add = [&](const wchar_t* name, const std::wstring& value) { text += std::wstring(name) + L"=" + value + L"\n"; };
    // Going through long long lets enums, flags and tick counts share one format; true becomes 1
    // and false 0.
    auto number = [](auto value) { return std::to_wstring(static_cast<long long>(value)); };
    // Widens each byte to one character without any decoding, which is enough to notice a
    // difference.
    auto bytes = [](const Bytes& b) { return std::wstring(b.begin(), b.end()); };
    for (const auto& c : o.GetCredentials()) {
        add(L"credential", bytes(c.GetEncryptedKey()) + bytes(c.GetEncryptedUserName()) + bytes(c.GetUserNameIV()) +
                               bytes(c.GetEncryptedPassword()) + bytes(c.GetPasswordIV()) + L"/" + c.GetId());
    }
    for (const auto& a : o.GetCustomActions()) {
        // An action without a patch id shows a dash, so a lost id cannot look like an empty one.
        add(L"action", number(a.GetTrigger()) + L"/" + a.GetCommandString() + L"/" +
                           (a.GetPatchId() ? a.GetPatchId()->ToString() : L"-"));
    }
    add(L"offline", o.GetOfflineStatusHandlerPath());
    add(L"online", o.GetOnlineStatusHandlerPath());
    add(L"uri", o.GetOnlineTrackingServiceUri());
    add(L"reboot", number(o.GetPostDeployRebootOption()));
    add(L"schedule", number(o.GetPostDeployScheduleRebootOption()));
    add(L"date", number(o.GetPostDeployRebootDateTime().GetTicks()));
    add(L"tod", number(o.GetPostDeployRebootTod().GetTicks()));
    add(L"external", number(o.GetPostDeployExternalRebootOption()));
    // The first pass handles the pre-deployment dialog, the second the post-deployment one. A side
    // that was not requested adds no line, and its parameters are not asked for.
    for (const bool post : {false, true}) {
        const bool requested = post ? o.IsPostDeploymentVorlentaRequested() : o.IsPreDeploymentVorlentaRequested();
        if (!requested) continue;
        const VorlentaOptions& v = post ? o.GetPostDeploymentVorlentaParams() : o.GetPreDeploymentVorlentaParams();
        add(post ? L"post" : L"pre", v.GetDialogTitleText() + L"/" + v.GetRebootInitiatedBy() + L"/" +
                                         number(v.GetRebootRequestor()) + L"/" +
                                         number(v.GetTimeouts().GetInitialRebootCountdown().GetTicks()));
    }
    add(L"age", number(o.GetVendorPatchFileAgeBeforeDelete()));
    // Two digits in one value: first whether the dialog is requested, then whether its texts are
    // specified. The two are independent, so "10" is possible.
    add(L"dialog", number(o.GetRemoteDialogRequested()) + number(o.IsRemoteDialogInfoSpecified()));
    // The text getters throw when the texts are not specified, so they may be called only behind
    // this test.
    if (o.IsRemoteDialogInfoSpecified()) add(L"texts", o.GetRemoteDialogTitleText() + L"/" + o.GetRemoteDialogCaptionText());
    add(L"tasks", o.GetTaskFolderPath());
    for (const auto& [name, server] : o.GetDistributionServers()) add(L"server", name + L"=" + server.GetUri());
    add(L"delay", number(o.GetDownloadStartDelay()));
    for (const auto& b : o.GetDistributionClientBindings()) {
        add(L"binding", b.GetPrimaryDistributionServerName() + L"/" + b.GetBackupDistributionServerName());
    }
    add(L"default", o.GetDefaultDistributionServerName());
    add(L"vendor", number(o.GetDownloadFromVendor()));
    add(L"retry", number(o.GetDownloadFailedRetryOption()));
    // The settings are optional; without them there is no crypto line, and the missing object is
    // not dereferenced.
    if (o.GetCryptoSettings()) add(L"crypto", o.GetCryptoSettings()->GetKeyContainerName());
    add(L"toolFolder", o.GetDeploymentToolFolderPath());
    add(L"useTool", number(o.GetUseDeploymentToolForPostDeployRelaunch()));
    return Narrow(text);
}

TEST(NonCoreOptionsTest, EmptyDocumentGivesEveryDefault) {
    // No attributes at all, so each value below comes from the options' own initial state.
    const auto o = Read(Document(""));
    // The download delay is in ticks. At 10,000,000 ticks per second, 600000000 is 60 seconds.
    // "dialog=00" means neither requested nor specified.
    const std::pair<std::string, std::string> expected[] = {
        {"reboot", "2"},        {"schedule", "1"},     {"date", "0"},          {"tod", "0"},
        {"external", "2"},      {"age", "155520000000000"},                    {"dialog", "00"},
        {"tasks", "Tarvex\\Drenquil\\Deployments"},    {"delay", "600000000"}, {"vendor", "1"},
        {"retry", "2"},         {"offline", ""},       {"online", ""},         {"uri", ""},
        {"default", ""},        {"toolFolder", ""},    {"useTool", "0"},
    };
    // The leading line break lets the first line be found by the same pattern as the others, which
    // looks for a break on both sides of field=value.
    const std::string described = "\n" + Describe(o);
    for (const auto& [field, value] : expected) {
        EXPECT_THAT(described, ::testing::HasSubstr("\n" + field + "=" + value + "\n")) << field;
    }
    // Empty lists and missing optional parts leave no line in the description, so their absence
    // has to be asked for directly.
    EXPECT_TRUE(o.GetCredentials().empty());
    EXPECT_TRUE(o.GetCustomActions().empty());
    EXPECT_TRUE(o.GetDistributionServers().empty());
    EXPECT_TRUE(o.GetDistributionClientBindings().empty());
    EXPECT_FALSE(o.GetCryptoSettings());
    EXPECT_FALSE(o.IsPostDeploymentVorlentaRequested());
    EXPECT_FALSE(o.IsPreDeploymentVorlentaRequested());
}

// One row per attribute, with what it must leave in the options.
TEST(NonCoreOptionsTest, SimpleAttributes) {
    using Check = std::function<void(const CNonCoreDeploymentOptions&)>;
    // The checks are generic lambdas. Through the std::function signature, their auto& becomes a
    // reference to const options, so a check can only read them.
    struct Row {
        const char* attributes;
        Check check;
    };
    // Numbers outside the known options do not raise an error: reboot option 7, external option 4
    // and retry option "true" all become 0. postDeployVorlentaOption writes the same field as
    // postDeployRebootOption, so in "1" followed by "x" the later one wins and gives 0. A schedule
    // option of 2 with no time of day falls back to 1, but stays 2 when a time was given before
    // it. An unknown attribute is passed over.
    const Row rows[] = {
        {"offlineStatusHandlerPath='C:\\h\\off.dll'", [](auto& o) { EXPECT_EQ(o.GetOfflineStatusHandlerPath(), L"C:\\h\\off.dll"); }},
        {"onlineStatusHandlerPath='on.dll' onlineTrackingServiceUri='HTTP://Track.Example/status'",
         [](auto& o) {
             EXPECT_EQ(o.GetOnlineStatusHandlerPath(), L"on.dll");
             // The expected text goes through CUri as well, so the test holds for whatever
             // spelling CUri produces and does not fix one itself.
             EXPECT_EQ(o.GetOnlineTrackingServiceUri(), KVCore::CUri(L"HTTP://Track.Example/status").ToString());
         }},
        {"postDeployRebootOption='3'", [](auto& o) { EXPECT_EQ(o.GetPostDeployRebootOption(), 3); }},
        {"postDeployVorlentaOption='1'", [](auto& o) { EXPECT_EQ(o.GetPostDeployRebootOption(), 1); }},
        {"postDeployRebootOption='7'", [](auto& o) { EXPECT_EQ(o.GetPostDeployRebootOption(), 0); }},
        {"postDeployRebootOption='1' postDeployVorlentaOption='x'", [](auto& o) { EXPECT_EQ(o.GetPostDeployRebootOption(), 0); }},
        {"postDeployScheduleRebootOption='2'", [](auto& o) { EXPECT_EQ(o.GetPostDeployScheduleRebootOption(), 1); }},
        {"postDeployRebootTod='23:59:59'",
         [](auto& o) {
             // Setting a time of day is enough to switch the schedule option from its default 1 to
             // 2.
             EXPECT_EQ(o.GetPostDeployScheduleRebootOption(), 2);
             // 23:59:59 is 24 * 3600 - 1 = 86,399 seconds, the largest time of day that is
             // accepted.
             EXPECT_EQ(o.GetPostDeployRebootTod().GetTicks(), (24 * 3600 - 1) * KVCore::CTimeSpan::TicksPerSecond);
         }},
        {"postDeployRebootDateTime='2027-01-02T03:04:05.0000000'",
         [](auto& o) {
             // A date and time switches the schedule option to 3, as a time of day does to 2.
             EXPECT_EQ(o.GetPostDeployScheduleRebootOption(), 3);
             EXPECT_EQ(o.GetPostDeployRebootDateTime().ToString(L"s"), L"2027-01-02T03:04:05");
         }},
        // The schedule option follows the last of its three attributes.
        {"postDeployRebootDateTime='2027-01-02T03:04:05.0000000' postDeployRebootTod='01:00:00'",
         [](auto& o) { EXPECT_EQ(o.GetPostDeployScheduleRebootOption(), 2); }},
        {"postDeployRebootTod='01:00:00' postDeployRebootDateTime='2027-01-02T03:04:05.0000000'",
         [](auto& o) { EXPECT_EQ(o.GetPostDeployScheduleRebootOption(), 3); }},
        {"postDeployRebootTod='01:00:00' postDeployScheduleRebootOption='1'",
         [](auto& o) { EXPECT_EQ(o.GetPostDeployScheduleRebootOption(), 1); }},
        {"postDeployRebootTod='01:00:00' postDeployScheduleRebootOption='2'",
         [](auto& o) { EXPECT_EQ(o.GetPostDeployScheduleRebootOption(), 2); }},
        {"postDeployExternalRebootOption='0'", [](auto& o) { EXPECT_EQ(o.GetPostDeployExternalRebootOption(), 0); }},
        {"postDeployExternalRebootOption='4'", [](auto& o) { EXPECT_EQ(o.GetPostDeployExternalRebootOption(), 0); }},
        {"remoteDialogTextSpecifiedFlag='true' remoteDialogTitleText='T' remoteDialogCaptionText='C'",
         [](auto& o) {
             EXPECT_EQ(o.GetRemoteDialogTitleText(), L"T");
             EXPECT_EQ(o.GetRemoteDialogCaptionText(), L"C");
         }},
        // The flag is read before every other attribute, wherever it stands.
        {"remoteDialogCaptionText='C' remoteDialogTextSpecifiedFlag='1'",
         [](auto& o) {
             // A caption without a title leaves the title empty. Asking for it does not throw,
             // because the flag alone decides whether the texts count as specified.
             EXPECT_EQ(o.GetRemoteDialogTitleText(), L"");
             EXPECT_EQ(o.GetRemoteDialogCaptionText(), L"C");
         }},
        {"remoteDialogRequestedFlag='true' remoteDialogTitleText='T'",
         [](auto& o) {
             EXPECT_TRUE(o.GetRemoteDialogRequested());
             // Requesting the dialog does not mark its texts as specified. The title given in the
             // attribute is dropped, and both text getters throw.
             EXPECT_FALSE(o.IsRemoteDialogInfoSpecified());
             EXPECT_EQ(Narrow(MessageOf<KVCore::CInvalidOperationException>([&] { o.GetRemoteDialogTitleText(); })),
                       "Remote dialog info not specified");
             EXPECT_EQ(Narrow(MessageOf<KVCore::CInvalidOperationException>([&] { o.GetRemoteDialogCaptionText(); })),
                       "Remote dialog info not specified");
         }},
        {"remoteDialogTextSpecifiedFlag='false' remoteDialogTitleText='T'",
         [](auto& o) { EXPECT_FALSE(o.IsRemoteDialogInfoSpecified()); }},
        {"taskFolderPath='Ops\\Tasks'", [](auto& o) { EXPECT_EQ(o.GetTaskFolderPath(), L"Ops\\Tasks"); }},
        {"defaultDistributionServerName='east'", [](auto& o) { EXPECT_EQ(o.GetDefaultDistributionServerName(), L"east"); }},
        {"downloadFromVendorFlag='0'", [](auto& o) { EXPECT_FALSE(o.GetDownloadFromVendor()); }},
        {"downloadStartDelayIntervalTicks='-5'", [](auto& o) { EXPECT_EQ(o.GetDownloadStartDelay(), -5); }},
        {"downloadFailedRetryOption='3'", [](auto& o) { EXPECT_EQ(o.GetDownloadFailedRetryOption(), 3); }},
        {"downloadFailedRetryOption='true'", [](auto& o) { EXPECT_EQ(o.GetDownloadFailedRetryOption(), 0); }},
        {"vendorPatchFileAgeBeforeDelete='9223372036854775807'",
         [](auto& o) { EXPECT_EQ(o.GetVendorPatchFileAgeBeforeDelete(), INT64_MAX); }},
        {"deploymentToolFolderPath='C:\\Tool'", [](auto& o) { EXPECT_EQ(o.GetDeploymentToolFolderPath(), L"C:\\Tool"); }},
        {"UseDeploymentToolForPostDeployRelaunchFlag='1'", [](auto& o) { EXPECT_TRUE(o.GetUseDeploymentToolForPostDeployRelaunch()); }},
        {"UseDeploymentToolForPostDeployRelaunchFlag='false'",
         [](auto& o) { EXPECT_FALSE(o.GetUseDeploymentToolForPostDeployRelaunch()); }},
        {"unknownAttribute='whatever'", [](auto& o) { EXPECT_EQ(o.GetPostDeployRebootOption(), 2); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.attributes);
        // An exception from one row is turned into a failure of that row, so the remaining rows
        // still run.
        try {
            row.check(Read(Document(row.attributes)));
        } catch (const KVCore::CException& e) {
            ADD_FAILURE() << Narrow(e.ToString());
        }
    }
}

TEST(NonCoreOptionsTest, RefusedSimpleAttributes) {
    // A whole day and a negative time of day parse as spans and are then out of range; the
    // span text "24:00:00" is already refused by the span conversion (hours stop at 23).
    for (const char* text : {"1.00:00:00", "23:59:59.0000001", "-00:00:01"}) {
        // The limit is exactly 23:59:59, not "less than a day": the second text is one tick above
        // it and is refused as well. The span is built first and checked afterwards, which is why
        // the error names the tod parameter.
        const auto tod = Testing::Caught<KVCore::CArgumentException>(
            [&] { Read(Document(std::string("postDeployRebootTod='") + text + "'")); });
        ASSERT_TRUE(tod) << text;
        EXPECT_EQ(tod->GetParamName(), L"tod") << text;
        EXPECT_THAT(Narrow(tod->GetMessage()), ::testing::HasSubstr("Range exceeded: 0 <= tod <= 23:59:59")) << text;
    }
    EXPECT_THROW(Read(Document("postDeployRebootTod='24:00:00'")), KVCore::CArgumentException);

    // The same date without the trailing Z is accepted in the table above. With it, the value
    // carries a zone and is refused, and the exception hands back the text as it was written.
    const auto zone = Testing::Caught<KVCore::CArgumentOutOfRangeException>(
        [] { Read(Document("postDeployRebootDateTime='2027-01-02T03:04:05.0000000Z'")); });
    ASSERT_TRUE(zone);
    EXPECT_EQ(zone->GetParamName(), L"dt");
    EXPECT_EQ(zone->GetActualValue(), L"2027-01-02T03:04:05.0000000Z");
    EXPECT_THAT(Narrow(zone->GetMessage()), ::testing::HasSubstr("Reboot time must not specify time zone."));

    // Flags are case-sensitive: "true", "false", "1" and "0" are accepted elsewhere in these
    // tests, but "True" is an error. Unlike an unknown option number, it does not fall back to a
    // default.
    const auto flag = Testing::Caught<KVCore::CArgumentOutOfRangeException>([] { Read(Document("downloadFromVendorFlag='True'")); });
    ASSERT_TRUE(flag);
    EXPECT_EQ(flag->GetParamName(), L"value");
    // A tick count must be a number throughout; the leading 1 is not taken on its own.
    EXPECT_THROW(Read(Document("downloadStartDelayIntervalTicks='1min'")), KVCore::CArgumentException);

    // Each row sets one half of the pair and leaves the other empty. Both directions must fail
    // with the same message.
    for (const char* half : {"onlineStatusHandlerPath='on.dll'", "onlineTrackingServiceUri='http://t/'"}) {
        EXPECT_EQ(Narrow(MessageOf<KVCore::CInvalidOperationException>([&] { Read(Document(half)); })),
                  "Online status handler and online tracking service must be set or not set together")
            << half;
    }
}

// The retry queue keeps the URI in a "|"-separated line: such a URI could never be read back.
TEST(NonCoreOptionsTest, TrackingUriThatTheRetryQueueCannotHoldIsRefused) {
    // The line breaks are written as character references because an XML parser turns a literal
    // line break in an attribute into a space, and the check would then not see it.
    for (const char* uri : {"http://t/a|b", "http://t/a&#10;b", "http://t/a&#13;b"}) {
        const auto e = Testing::Caught<KVCore::CArgumentException>([&] {
            // The handler path is given too, so that the refusal comes from the URI and not from
            // the rule that both must be set together.
            Read(Document(std::string("onlineStatusHandlerPath='on.dll' onlineTrackingServiceUri='") + uri + "'"));
        });
        ASSERT_TRUE(e) << uri;
        EXPECT_EQ(e->GetParamName(), L"onlineTrackingServiceUri");
    }
}

TEST(NonCoreOptionsTest, DocumentStructureErrors) {
    // simpleNonCoreOptions must be the first child element, so putting the composite element first
    // is reported as a missing simple element. After it, compositeNonCoreOptions must be the next
    // content: text or another element in between counts as missing, even though the composite
    // element follows.
    const std::pair<const char*, const char*> cases[] = {
        {"<other/>", "Unexpected root element 'other' in the nonCore deployment options part"},
        {"<nonCoreDeploymentOptions/>",
         "Could not find 'simpleNonCoreOptions' child element in the nonCore deployment options part"},
        {"<nonCoreDeploymentOptions><compositeNonCoreOptions/><simpleNonCoreOptions/></nonCoreDeploymentOptions>",
         "Could not find 'simpleNonCoreOptions' child element in the nonCore deployment options part"},
        {"<nonCoreDeploymentOptions><simpleNonCoreOptions/></nonCoreDeploymentOptions>",
         "Could not find 'compositeNonCoreOptions' element after 'simpleNonCoreOptions' in the nonCore deployment "
         "options part"},
        {"<nonCoreDeploymentOptions><simpleNonCoreOptions/>text<compositeNonCoreOptions/></nonCoreDeploymentOptions>",
         "Could not find 'compositeNonCoreOptions' element after 'simpleNonCoreOptions' in the nonCore deployment "
         "options part"},
        {"<nonCoreDeploymentOptions><simpleNonCoreOptions/><x/><compositeNonCoreOptions/></nonCoreDeploymentOptions>",
         "Could not find 'compositeNonCoreOptions' element after 'simpleNonCoreOptions' in the nonCore deployment "
         "options part"},
    };
    // Both message and document are compared or shown as narrow text, so a failing row can be
    // recognized by its XML.
    for (const auto& [document, message] : cases) {
        EXPECT_EQ(Narrow(MessageOf<KVCore::CInvalidOperationException>([&] { Read(document); })), message) << document;
    }
    // Neither input is complete XML, and the type of exception is left open. The second one has
    // both required elements and only lacks the root's end tag, so the reader must go on to the
    // end to notice it.
    EXPECT_ANY_THROW(Read(""));
    EXPECT_ANY_THROW(Read("<nonCoreDeploymentOptions><simpleNonCoreOptions/><compositeNonCoreOptions/>"));
}

TEST(NonCoreOptionsTest, CompositeAsChildOfSimpleAndLayoutBetweenThemAreAccepted) {
    // The composite element is looked for as the next one in reading order, not strictly as a
    // sibling. Nested in the simple element it is still the next one, so this form is accepted.
    EXPECT_NO_THROW(Read("<nonCoreDeploymentOptions><simpleNonCoreOptions><compositeNonCoreOptions/></simpleNonCoreOptions>"
                         "</nonCoreDeploymentOptions>"));
    // White space and comments between the two elements are skipped, unlike the text in the
    // structure errors above. Indented documents depend on this.
    EXPECT_NO_THROW(Read("<nonCoreDeploymentOptions><simpleNonCoreOptions/>\r\n  <!-- options -->\n"
                         "<compositeNonCoreOptions/></nonCoreDeploymentOptions>"));
}

TEST(NonCoreOptionsTest, LaterCompositeElementsReplaceEarlierOnes) {
    // Repeated sections are not merged. The second server list drops server a, the second crypto
    // setting takes the place of the first, and the closing empty customActions clears the action
    // read earlier.
    const auto o = Read(Document(
        "", "<distributionServers><distroServer serverName='a' uri='http://a/'/></distributionServers>"
            "<customActions><customAction trigger='1'/></customActions>"
            "<distributionServers><distroServer serverName='b' uri='http://b/'/></distributionServers>"
            "<cryptoSetting keyContainerName='one' provider='p' providerType='1' encryptionAlgorithm='2' machineKeyset='0'/>"
            "<cryptoSetting keyContainerName='two' provider='p' providerType='1' encryptionAlgorithm='2' machineKeyset='0'/>"
            "<customActions/>"));
    ASSERT_EQ(o.GetDistributionServers().size(), 1u);
    // The servers are looked up by name, so the key is the serverName attribute and not the URI.
    EXPECT_TRUE(o.GetDistributionServers().contains(L"b"));
    EXPECT_TRUE(o.GetCustomActions().empty());
    // The settings are dereferenced without a prior check; the two cryptoSetting elements above
    // make sure they are present.
    EXPECT_EQ(o.GetCryptoSettings()->GetKeyContainerName(), L"two");
}

// Fills the lists, both dialogs and most simple attributes, so that Describe has something to show
// for nearly each of its lines. Some parts are left out on purpose of coverage: the second action
// has no patchId, the first dialog has no initiator, and the second has no requestor or countdown.
// cryptoSetting stands after compositeNonCoreOptions, directly under the root.
constexpr const char* kCompleteDocument =
    "<nonCoreDeploymentOptions>"
    "<simpleNonCoreOptions remoteDialogTextSpecifiedFlag='true' offlineStatusHandlerPath='off.dll' "
    "onlineStatusHandlerPath='on.dll' onlineTrackingServiceUri='https://track.example/status' "
    "postDeployRebootOption='1' postDeployRebootTod='02:30:00' postDeployExternalRebootOption='2' "
    "remoteDialogRequestedFlag='1' remoteDialogTitleText='Title' remoteDialogCaptionText='Caption' "
    "taskFolderPath='A\\B' defaultDistributionServerName='east' downloadFromVendorFlag='false' "
    "downloadStartDelayIntervalTicks='1200000000' downloadFailedRetryOption='1' "
    "vendorPatchFileAgeBeforeDelete='864000000000' deploymentToolFolderPath='C:\\Tool' "
    "UseDeploymentToolForPostDeployRelaunchFlag='true'/>"
    "<compositeNonCoreOptions>"
    "<credentials><credential encryptedKey='a2V5' encryptedUserName='dXNlcg==' userNameIV='dWl2' "
    "encryptedPassword='cGFzcw==' passwordIV='cGl2' id='c1'/></credentials>"
    "<customActions><customAction trigger='2' commandString='echo before' "
    "patchId='0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0'/><customAction trigger='4' commandString='echo after'/>"
    "</customActions>"
    "<distributionServers><distroServer serverName='east' uri='http://east.example/p/'/>"
    "<distroServer serverName='west' uri='http://west.example/p/'/></distributionServers>"
    "<distributionClientBindings><distroClientBinding primaryDistroServerName='east' backupDistroServerName='west' "
    "ipAddressRangeBegin='10.0.0.0' ipAddressRangeEnd='10.0.255.255'/></distributionClientBindings>"
    "<preDeploymentVorlenta><params dialogTitleText='Pre' rebootRequestor='2' initialMinutesToReboot='7'/>"
    "</preDeploymentVorlenta>"
    "<postDeploymentVorlenta><params rebootInitiatedBy='Ops' dialogTitleText='Post'/></postDeploymentVorlenta>"
    "</compositeNonCoreOptions>"
    "<cryptoSetting keyContainerName='kv' provider='p' providerType='1' encryptionAlgorithm='26128' machineKeyset='1'/>"
    "</nonCoreDeploymentOptions>";

TEST(NonCoreOptionsTest, PrettyPrintedDocumentReadsLikeItsCompactForm) {
    Orvena::Testing::TempDir folder;
    const auto compactPath = folder.Path() / "compact.xml";
    const auto prettyPath = folder.Path() / "pretty.xml";
    Orvena::Testing::WriteFile(compactPath, kCompleteDocument);
    // Needs Python at this path. The script parses the compact file and writes it again with line
    // breaks and two-space indentation, so the second layout comes from an independent XML writer
    // and not from a copy kept by hand.
    const auto result = Orvena::Testing::RunProcess(
        "/usr/bin/python3",
        {"-c",
         "import sys, xml.dom.minidom as m\n"
         "open(sys.argv[2], 'w').write(m.parse(sys.argv[1]).toprettyxml(indent='  '))\n",
         compactPath.string(), prettyPath.string()});
    // Without a successful run there is no pretty file to read, so the test stops here and shows
    // the script's output.
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    const std::string pretty = Orvena::Testing::ReadFile(prettyPath);
    // These two checks make sure that the file was really laid out anew. If it came back in
    // compact form, the comparison below would hold without testing the white space handling.
    ASSERT_THAT(pretty, ::testing::HasSubstr("<simpleNonCoreOptions "));
    ASSERT_THAT(pretty, ::testing::HasSubstr("\n  <compositeNonCoreOptions>"));

    const std::string compact = Describe(Read(kCompleteDocument));
    // Comparing descriptions covers all fields at once, and a failure shows the lines that differ.
    EXPECT_EQ(Describe(Read(pretty)), compact);
    // Equal descriptions could also mean that both readings lost the same part, so a few values
    // are checked on their own. The countdown is 7 minutes: 7 * 60 * 10,000,000 = 4,200,000,000
    // ticks. The empty place between the slashes is the initiator, which this dialog does not set.
    EXPECT_THAT(compact, ::testing::HasSubstr("pre=Pre//2/4200000000"));
    // The requestor was not given and shows as 0. The pattern ends at the slash, so the default
    // countdown behind it is not fixed here.
    EXPECT_THAT(compact, ::testing::HasSubstr("post=Post/Ops/0/"));
    EXPECT_THAT(compact, ::testing::HasSubstr("texts=Title/Caption"));
}

}  // namespace
}  // namespace KVDeployment
