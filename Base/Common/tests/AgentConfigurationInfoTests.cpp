/*
 * Checks how the agent configuration record and its parts behave as values: their defaults,
 * comparison, copying and assignment, then their JSON text and property tree forms. The larger
 * tests start from Full(), a fixed, richly filled configuration, and call it again later to get an
 * untouched reference. The parameterized suites push one small change or one bad text at a time
 * through a shared body, so a failure points at a single field or input. Text enters by assigning
 * a string to a configuration and leaves through the stream operator or ToJsonText.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include "Base/Common/Configuration/AgentConfigurationInfo.h"

namespace Orvena::Common::Testing {
namespace {

TEST(AgentConfigurationInfoTest, DefaultHoldsAnEmptyOktRecordAndNothingElse) {
    const AgentConfigurationInfo configuration;
    EXPECT_EQ(configuration.profileId, 0);
    // Stops the test when okt is absent, because the lines below dereference it.
    ASSERT_TRUE(configuration.okt);
    EXPECT_TRUE(*configuration.okt == OktConfigurationInfo());
    EXPECT_TRUE(configuration.okt->list1.empty() && configuration.okt->list4.empty());
    EXPECT_FALSE(configuration.okt->schedule1 || configuration.okt->schedule4);
    EXPECT_FALSE(configuration.okt->flag);
    EXPECT_FALSE(configuration.oif || configuration.ohlk || configuration.oej || configuration.oyr || configuration.otb);
    // An optional converts to true when it holds a value, even the value false. This therefore
    // checks that the tray icon setting is absent, not that it is switched off.
    EXPECT_FALSE(configuration.showTrayIcon);
    EXPECT_FALSE(configuration.survey);
    EXPECT_EQ(configuration.communications.port, 0);
    EXPECT_EQ(configuration.communications.downloadsMaxAge, 10080);
    EXPECT_EQ(configuration.communications.registerPeriod, 5);
    EXPECT_EQ(configuration.communications.configurationUpdatePeriod, 720);
    EXPECT_TRUE(configuration.communications.serverAddresses.empty());
    EXPECT_TRUE(configuration.communications.currentNode.empty());
}

TEST(SoftwareUsageInfoTest, DefaultHasTheSevenDaysAndADailyInterval) {
    const SoftwareUsageInfo usage;
    // The whole vector is compared, so the order of the days counts as well as their presence.
    EXPECT_EQ(usage.days, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6}));
    ASSERT_TRUE(usage.interval);
    EXPECT_EQ(*usage.interval, 1440);
    EXPECT_TRUE(usage.software.empty());
    const SoftwareUsageInfo copy(usage);
    EXPECT_EQ(copy.days.size(), 7u);
    // Comparing against an optional lets an absent interval fail the check instead of being
    // dereferenced.
    EXPECT_EQ(copy.interval, boost::optional<std::int32_t>(1440));
}

// First shows that a copy has its own software list, then assigns an absent interval over a
// present one and a present one over an absent one, since each direction takes a different path in
// an optional.
TEST(SoftwareUsageInfoTest, CopiesOwnTheirEntriesAndFollowTheInterval) {
    SoftwareUsageInfo usage;
    for (const char* name : {"a", "b", "c"}) {
        SoftwareIdentificationInfo software;
        software.text1 = name;
        software.text3 = std::string(name) + "3";
        usage.software.push_back(software);
    }
    SoftwareUsageInfo copy(usage);
    ASSERT_EQ(copy.software.size(), 3u);
    EXPECT_TRUE(copy == usage);
    // The loop never sets text2, so the source entry must still hold an empty text after the
    // copy's entry changes. A shared list would show "changed" there.
    copy.software[1].text2 = "changed";
    EXPECT_EQ(usage.software[1].text2, "");

    SoftwareUsageInfo withoutInterval;
    withoutInterval.interval = boost::none;
    // The target starts with the default interval of 1440, so the assignment has to remove a value
    // and not merely skip an absent one.
    SoftwareUsageInfo target;
    target = withoutInterval;
    EXPECT_FALSE(target.interval);
    // Now the target has no interval and no software, and both must be filled from the source.
    target = usage;
    EXPECT_EQ(target.interval, boost::optional<std::int32_t>(1440));
    EXPECT_EQ(target.software.size(), 3u);
}

// A configuration with every field away from its default.
AgentConfigurationInfo Full() {
    AgentConfigurationInfo configuration;
    // This lies below the 32-bit minimum of -2147483648, so any narrowing on the way through JSON
    // would change it and fail the round trip.
    configuration.profileId = -9'000'000'000;
    // A default configuration already holds an okt record, so its members can be set directly. The
    // other product records are absent and must be assigned before anything is written through
    // them.
    configuration.okt->list1 = {"a", "b"};
    configuration.okt->list4 = {"z"};
    configuration.okt->schedule2 = ScheduleInfo();
    configuration.okt->schedule2->value1 = 3600;
    configuration.okt->schedule2->value2 = -1;
    configuration.okt->flag = true;
    configuration.oif = OifConfigurationInfo();
    configuration.oif->schedule1 = ScheduleInfo();
    configuration.oif->flag = true;
    configuration.ohlk = OhlkConfigurationInfo();
    configuration.ohlk->schedule2 = ScheduleInfo();
    configuration.oej = OejConfigurationInfo();
    configuration.oyr = OyrConfigurationInfo();
    configuration.oyr->softwareUsage = SoftwareUsageInfo();
    configuration.oyr->softwareUsage->days = {1, 3};
    // The default interval is 1440, so absence is the unusual state here. If reading the JSON text
    // fell back to the default, the round trip would no longer compare equal.
    configuration.oyr->softwareUsage->interval = boost::none;
    configuration.oyr->softwareUsage->flag3 = 255;
    // The field cases change entry 0 while this function fills entry 1, so the list needs both.
    configuration.oyr->softwareUsage->software.resize(2);
    configuration.oyr->softwareUsage->software[1].text2 = "app.exe";
    configuration.otb = OtbConfigurationInfo();
    configuration.otb->flag = true;
    // The quotes need escaping in JSON and the last two bytes are one UTF-8 character, so the
    // round trip covers both escaping and text outside ASCII.
    configuration.otb->text2 = std::string("\"quoted\" \xC3\xA9");
    configuration.otb->number2 = -7;
    // A present false differs from the absent default, and the difference has to survive copying
    // and the JSON form.
    configuration.showTrayIcon = false;
    configuration.survey = SurveyInfo();
    configuration.survey->flag2 = 2;
    auto& communications = configuration.communications;
    // The highest port the reader accepts; the refusal suite tries 65536, one above it.
    communications.port = 65535;
    communications.number1 = 1;
    communications.number2 = -2;
    communications.downloadsMaxAge = 60;
    communications.registerPeriod = 15;
    communications.configurationUpdatePeriod = 30;
    communications.currentNode = "https://node-b/CommunicationNodeV2";
    communications.tenantAlias = "tenant";
    communications.text3 = "t3";
    communications.text4 = "t4";
    // The address cases swap entries 0 and 1, so there must be two and they must differ.
    communications.serverAddresses = {"https://node-a", "https://node-b"};
    communications.text5 = "t5";
    communications.number3 = 3;
    communications.text6 = "t6";
    return configuration;
}

// One change to a full configuration. The name becomes part of the test name, so it must be unique
// in the suite and made of letters and digits. The change has to leave a value that differs from
// what Full() sets, or the inequality check fails.
struct FieldCase {
    const char* name;
    std::function<void(AgentConfigurationInfo&)> change;
};

class AgentConfigurationFieldTest : public ::testing::TestWithParam<FieldCase> {};

// Each field takes part in the comparison, copies own it, and assignment brings it back.
TEST_P(AgentConfigurationFieldTest, EveryFieldIsComparedCopiedAndAssigned) {
    const AgentConfigurationInfo original = Full();
    AgentConfigurationInfo copy(original);
    // Without equality at the start, the inequality after the change would prove nothing.
    ASSERT_TRUE(copy == original);
    GetParam().change(copy);
    EXPECT_FALSE(copy == original);
    // Full() is built afresh here, so a change that reached the original through shared storage
    // would be noticed.
    EXPECT_TRUE(original == Full());
    // Copying the changed record catches a field that is compared but left out of the copy
    // constructor, which would come back with its default.
    AgentConfigurationInfo copyOfChanged(copy);
    EXPECT_TRUE(copyOfChanged == copy);
    // Assignment has to undo whatever the case did, including rebuilding a record that was set to
    // none and restoring the order of a list.
    copy = original;
    EXPECT_TRUE(copy == original);
}

// The cases rely on the values in Full(). OktListOrder turns {"a", "b"} into {"b", "a"}, which
// must count as a difference. OhlkSchedule fills schedule1 where only schedule2 was set, and
// OtbNumber needs 0 to differ from a number1 that was never assigned. The last lambda makes the
// case name the test name suffix.
INSTANTIATE_TEST_SUITE_P(
    Fields, AgentConfigurationFieldTest,
    ::testing::Values(
        FieldCase{"ProfileId", [](auto& c) { c.profileId = 1; }},
        FieldCase{"OktAbsent", [](auto& c) { c.okt = boost::none; }},
        FieldCase{"OktList", [](auto& c) { c.okt->list1.push_back("c"); }},
        FieldCase{"OktListOrder", [](auto& c) { std::swap(c.okt->list1[0], c.okt->list1[1]); }},
        FieldCase{"OktSchedule", [](auto& c) { c.okt->schedule2->value2 = 0; }},
        FieldCase{"OktScheduleAbsent", [](auto& c) { c.okt->schedule2 = boost::none; }},
        FieldCase{"OktFlag", [](auto& c) { c.okt->flag = false; }},
        FieldCase{"OifAbsent", [](auto& c) { c.oif = boost::none; }},
        FieldCase{"OifFlag", [](auto& c) { c.oif->flag = false; }},
        FieldCase{"OhlkSchedule", [](auto& c) { c.ohlk->schedule1 = ScheduleInfo(); }},
        FieldCase{"OejAbsent", [](auto& c) { c.oej = boost::none; }},
        FieldCase{"OyrDays", [](auto& c) { c.oyr->softwareUsage->days.push_back(6); }},
        FieldCase{"OyrInterval", [](auto& c) { c.oyr->softwareUsage->interval = 1440; }},
        FieldCase{"OyrSoftware", [](auto& c) { c.oyr->softwareUsage->software[0].text1 = "x"; }},
        FieldCase{"OtbText", [](auto& c) { c.otb->text2 = boost::none; }},
        FieldCase{"OtbNumber", [](auto& c) { c.otb->number1 = 0; }},
        FieldCase{"TrayIcon", [](auto& c) { c.showTrayIcon = true; }},
        FieldCase{"TrayIconAbsent", [](auto& c) { c.showTrayIcon = boost::none; }},
        FieldCase{"Survey", [](auto& c) { c.survey->flag3 = 1; }},
        FieldCase{"Port", [](auto& c) { c.communications.port = 1; }},
        FieldCase{"RegisterPeriod", [](auto& c) { c.communications.registerPeriod = 5; }},
        FieldCase{"CurrentNode", [](auto& c) { c.communications.currentNode.clear(); }},
        FieldCase{"ServerAddressOrder",
                  [](auto& c) { std::swap(c.communications.serverAddresses[0], c.communications.serverAddresses[1]); }},
        FieldCase{"ServerAddressAdded", [](auto& c) { c.communications.serverAddresses.push_back("https://node-c"); }},
        FieldCase{"LastText", [](auto& c) { c.communications.text6 = "other"; }},
        FieldCase{"LastNumber", [](auto& c) { c.communications.number3 = 4; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AgentConfigurationInfoTest, AssignmentFollowsWhetherAProductRecordIsPresent) {
    AgentConfigurationInfo withOif;
    withOif.oif = OifConfigurationInfo();
    withOif.oif->flag = true;
    AgentConfigurationInfo withoutOif;

    AgentConfigurationInfo target = withOif;
    // The target holds a record at this point, so assignment must drop it. The next assignment
    // goes the other way and must create one that carries the flag, not a default record.
    target = withoutOif;
    EXPECT_FALSE(target.oif);
    target = withOif;
    ASSERT_TRUE(target.oif);
    EXPECT_TRUE(target.oif->flag);
}

// The text is read into a default record, so a value set by Full() that is lost in writing or
// reading shows up as an inequality. Writing the result again must give the same characters, which
// also holds the stream operator and ToJsonText to one format.
TEST(AgentConfigurationJsonTest, TheTextFormRoundTripsEveryField) {
    const AgentConfigurationInfo original = Full();
    std::ostringstream text;
    text << original;
    AgentConfigurationInfo read;
    read = text.str();
    EXPECT_TRUE(read == original) << text.str();
    EXPECT_EQ(ToJsonText(read), text.str());

    AgentConfigurationInfo defaults;
    // Default records must come back without gaining any of the absent product records.
    defaults = ToJsonText(AgentConfigurationInfo());
    EXPECT_TRUE(defaults == AgentConfigurationInfo());
}

TEST(AgentConfigurationJsonTest, ServerAddressesAreTheArrayUnderCommunication) {
    const auto document = nlohmann::json::parse(ToJsonText(Full()));
    // Calling at() on a missing key throws, so a renamed key fails the test instead of yielding a
    // null value.
    EXPECT_EQ(document.at("communication").at("serverAddress"),
              nlohmann::json::array({"https://node-a", "https://node-b"}));

    AgentConfigurationInfo read;
    read = R"({"communication": {"serverAddress": ["https://one", "https://two"], "port": 8080}})";
    EXPECT_EQ(read.communications.serverAddresses, (std::deque<std::string>{"https://one", "https://two"}));
    EXPECT_EQ(read.communications.port, 8080);
    EXPECT_EQ(read.communications.registerPeriod, 5) << "a missing key keeps the default";
    EXPECT_TRUE(read.okt) << "a missing product keeps the default";
}

TEST(AgentConfigurationJsonTest, NullMakesAnOptionalAbsent) {
    AgentConfigurationInfo read;
    // Three situations in one text: null removes the okt record that exists by default, an object
    // creates the oif record that does not, and a nested null clears only the interval while the
    // neighbouring days keep their seven defaults.
    read = R"({"okt": null, "oif": {"flag": true}, "oyr": {"softwareUsage": {"interval": null}}})";
    EXPECT_FALSE(read.okt);
    ASSERT_TRUE(read.oif);
    EXPECT_TRUE(read.oif->flag);
    ASSERT_TRUE(read.oyr && read.oyr->softwareUsage);
    EXPECT_FALSE(read.oyr->softwareUsage->interval);
    EXPECT_EQ(read.oyr->softwareUsage->days.size(), 7u);
}

class AgentConfigurationRefusalTest : public ::testing::TestWithParam<const char*> {};

// The record starts out full, so a reader that stored some values before meeting the bad one would
// leave a visible difference. A refused text must change nothing at all.
TEST_P(AgentConfigurationRefusalTest, TextThatIsNotAConfigurationChangesNothing) {
    AgentConfigurationInfo configuration = Full();
    EXPECT_THROW(configuration = std::string(GetParam()), std::invalid_argument);
    EXPECT_TRUE(configuration == Full());
}

// Covers text that is not JSON, a root that is not an object, values of the wrong type and numbers
// just out of range: 65536 for a port, 2147483648 for a 32-bit period, 256 for a day held in one
// byte. The value 1.5 must not be cut to 1, and one wrong element refuses its whole list.
INSTANTIATE_TEST_SUITE_P(Texts, AgentConfigurationRefusalTest,
                         ::testing::Values("", "not json", "[1, 2]", "{\"profileId\": \"12\"}",
                                           "{\"profileId\": 1.5}",
                                           "{\"communication\": {\"port\": 65536}}",
                                           "{\"communication\": {\"port\": -1}}",
                                           "{\"communication\": {\"serverAddress\": [\"a\", 1]}}",
                                           "{\"communication\": {\"serverAddress\": \"a\"}}",
                                           "{\"communication\": {\"registerPeriod\": 2147483648}}",
                                           "{\"okt\": {\"list1\": \"a\"}}", "{\"okt\": 1}",
                                           "{\"showTrayIcon\": 1}",
                                           "{\"oyr\": {\"softwareUsage\": {\"days\": [256]}}}"));

TEST(CommunicationsInfoTest, ThePropertyTreeHoldsTheNodesInOrder) {
    // Binding the reference to a member of the temporary keeps the whole temporary configuration
    // alive until the end of the test.
    const CommunicationsInfo& communications = Full().communications;
    const auto tree = static_cast<boost::property_tree::ptree>(communications);
    EXPECT_EQ(tree.get<int>("port"), 65535);
    EXPECT_EQ(tree.get<int>("registerPeriod"), 15);
    std::vector<std::string> nodes;
    // Only the text of each child is taken, in tree order; the child keys are ignored.
    for (const auto& child : tree.get_child("serverAddress")) nodes.push_back(child.second.data());
    EXPECT_EQ(nodes, (std::vector<std::string>{"https://node-a", "https://node-b"}));
}

TEST(CommunicationsServerInfoTest, MovingLeavesTheSourceEmpty) {
    CommunicationsServerInfo server;
    server.address = "https://node";
    server.tenantAlias = std::string("tenant");
    CommunicationsServerInfo moved(std::move(server));
    EXPECT_EQ(moved.address, "https://node");
    EXPECT_EQ(moved.tenantAlias, boost::optional<std::string>("tenant"));
    // The standard leaves a moved-from string in an unspecified state, so an empty address is a
    // promise of this record and is checked as such.
    EXPECT_TRUE(server.address.empty());
    CommunicationsServerInfo copy;
    copy = moved;
    EXPECT_TRUE(copy == moved);
}

}  // namespace
}  // namespace Orvena::Common::Testing
