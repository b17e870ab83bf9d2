/*
 * Checks how MqttConnectionInfo is read from JSON and written back to it, and how mosquitto result
 * codes become logged error values and lines. A table of JSON texts drives the reading test: each
 * row may store a GUID first, then the parsed text goes through Deserialize and the fields are
 * compared with an expected record. Rows with a bad port also fix the order of reading, since what
 * came before the fault must survive. The error test runs its own table through
 * MqttErrorFromMosquitto and then DescribeMqttError.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include "Base/Common/Communication/CommunicationRecords.h"
#include "CORE/CommunicationSystem/Client/MQTT/MqttError.h"
#include "CORE/CommunicationSystem/Client/tests/ClientTestSupport.h"
#include "CORE/IdentificationSystem/Guid.h"

namespace Orvena::CORE::Testing {
namespace {

// One row of the reading test. The expected guid comes from storedGuid, not from the JSON text,
// because none of the texts has a "guid" key.
struct DeserializeCase {
    const char* name;
    std::string json;
    std::optional<std::string> storedGuid;
    MqttConnectionInfo expected;
    // A row that leaves this out asserts that no error line is logged.
    bool logsError = false;
};

// GoogleTest prints a parameter through this operator when a test fails, so the message shows the
// row's name and not the raw bytes of the struct.
std::ostream& operator<<(std::ostream& stream, const DeserializeCase& read) { return stream << read.name; }

MqttConnectionInfo Info(std::string broker, std::string port, std::string topic, std::string guid, bool messaging) {
    MqttConnectionInfo info;
    info.broker = std::move(broker);
    info.port = std::move(port);
    info.topic = std::move(topic);
    info.guid = std::move(guid);
    info.messaging = messaging;
    return info;
}

// The port must be a JSON number within 16 bits: 1883 is kept as the text "1883", while "1883" in
// quotes or 70000 logs an error and ends the reading with only the broker filled. A "messaging" of
// the wrong type is milder: it counts as false, and the GUID is still filled in. Null, {} and []
// leave even the GUID empty although one is stored.
const std::vector<DeserializeCase> kDeserializeCases{
    {"EveryKeyWithTheStoredGuid", R"({"broker": "b", "port": 1883, "topic": "t", "messaging": true})", "GUID-1",
     Info("b", "1883", "t", "GUID-1", true)},
    {"PortAsTextStopsTheReading", R"({"broker": "b", "port": "1883", "topic": "t", "messaging": true})", "GUID-1",
     Info("b", "", "", "", false), true},
    {"PortOutsideItsRangeStopsTheReading", R"({"broker": "b", "port": 70000, "topic": "t"})", "GUID-1",
     Info("b", "", "", "", false), true},
    {"MessagingOnlyAsABoolean", R"({"broker": "b", "messaging": "true"})", "GUID-1", Info("b", "", "", "GUID-1", false)},
    {"WithoutAStoredGuidTheGuidStaysEmpty", R"({"topic": "t"})", std::nullopt, Info("", "", "t", "", false)},
    {"NullGivesAnEmptyRecord", "null", "GUID-1", Info("", "", "", "", false)},
    {"EmptyObjectGivesAnEmptyRecord", "{}", "GUID-1", Info("", "", "", "", false)},
    {"EmptyArrayGivesAnEmptyRecord", "[]", "GUID-1", Info("", "", "", "", false)},
};

class DeserializeTest : public ::testing::TestWithParam<DeserializeCase> {};

TEST_P(DeserializeTest, ReadsWhatIsThereAndKeepsWhatWasReadBeforeAFault) {
    const DeserializeCase& read = GetParam();
    CapturedLog log;
    // The GUID has to be stored before Deserialize runs, which receives only the JSON. A row
    // without one expects an empty guid, so it needs a store that holds none at that point.
    if (read.storedGuid) {
        ASSERT_TRUE(Guid().Set(*read.storedGuid));
    }
    const MqttConnectionInfo info = MqttConnectionInfo::Deserialize(nlohmann::json::parse(read.json));
    EXPECT_EQ(info.broker, read.expected.broker);
    EXPECT_EQ(info.port, read.expected.port);
    EXPECT_EQ(info.topic, read.expected.topic);
    EXPECT_EQ(info.guid, read.expected.guid);
    EXPECT_EQ(info.messaging, read.expected.messaging);
    // None of the rows may set these two members: they are not taken from this JSON form.
    EXPECT_TRUE(info.responseTopic.empty());
    EXPECT_FALSE(info.updateTaskMqtt);
    // Compared in both directions, so an unexpected error line fails the test just as a missing
    // one does.
    EXPECT_EQ(log.Contains("Deserialize MqttConnectionInfo Error: "), read.logsError) << log.Text();
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(MqttConnectionInfo, DeserializeTest, ::testing::ValuesIn(kDeserializeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The port is written as text, whereas Deserialize takes it only as a number, so this form is not
// meant to be read back by it.
TEST(MqttConnectionInfoTest, JsonFormLeavesTheResponseTopicAndAcknowledgementFlagOut) {
    MqttConnectionInfo info = Info("broker.example", "1883", "agents/t", "GUID-1", true);
    info.responseTopic = "agents/r";
    info.updateTaskMqtt = true;
    EXPECT_EQ(info.ConvertToJson(), nlohmann::json::parse(R"({"broker": "broker.example", "port": "1883",
        "topic": "agents/t", "guid": "GUID-1", "messaging": true})"));
}

// One mosquitto result with the errno that came with it, and the outcome expected. The line is
// only the start of the logged text.
struct ErrorCase {
    int result;
    int systemError;
    std::int32_t value;
    Common::Logger::Level level;
    std::string line;
};

TEST(MqttErrorTest, LibraryResultsBecomeTheLoggedErrorValues) {
    // The same result can split on the errno: MOSQ_ERR_CONN_LOST gives 2 with errno 0, but 10054
    // with ECONNRESET. An errno without a mapping of its own, such as EACCES, keeps its number,
    // and MOSQ_ERR_PROTOCOL, which is 2 in the library, comes out as 30002.
    const std::vector<ErrorCase> cases{
        {MOSQ_ERR_CONN_LOST, 0, 2, Common::Logger::Warning, "MQTT connection closed by broker. Error: End of file"},
        {MOSQ_ERR_CONN_LOST, ECONNRESET, 10054, Common::Logger::Warning, "MQTT connection reset by broker. Error: "},
        {MOSQ_ERR_KEEPALIVE, 0, 10060, Common::Logger::Warning, "MQTT connection timed out. Error: "},
        {MOSQ_ERR_ERRNO, ETIMEDOUT, 10060, Common::Logger::Warning, "MQTT connection timed out. Error: "},
        {MOSQ_ERR_ERRNO, EPIPE, 109, Common::Logger::Warning, "MQTT connection broken pipe. Error: "},
        {MOSQ_ERR_ERRNO, ECANCELED, 995, Common::Logger::Information, "MQTT operation aborted. Error: "},
        {MOSQ_ERR_ERRNO, ECONNREFUSED, 10061, Common::Logger::Error,
         "MQTT connection refused by broker (check host/port). Error: Connection refused"},
        {MOSQ_ERR_ERRNO, ENETUNREACH, 10051, Common::Logger::Error, "MQTT broker unreachable (network problem). Error: "},
        {MOSQ_ERR_ERRNO, EHOSTUNREACH, 10065, Common::Logger::Error, "MQTT broker unreachable (network problem). Error: "},
        {MOSQ_ERR_ERRNO, EACCES, EACCES, Common::Logger::Error, "MQTT error: Permission denied (category: system, value: 13)"},
        {MOSQ_ERR_PROTOCOL, 0, 30002, Common::Logger::Error,
         "MQTT error: A network protocol error occurred when communicating with the broker. (category: mosquitto, "
         "value: 30002)"},
    };
    for (const auto& error : cases) {
        const MqttError mapped = MqttErrorFromMosquitto(error.result, error.systemError);
        EXPECT_EQ(mapped.value, error.value) << error.line;
        const MqttErrorLine line = DescribeMqttError(mapped);
        EXPECT_EQ(line.level, error.level) << error.line;
        // With position 0, rfind can match only at the start, so this is a prefix test and the
        // rest of the text may vary.
        EXPECT_EQ(line.text.rfind(error.line, 0), 0u) << line.text;
    }
}

}  // namespace
}  // namespace Orvena::CORE::Testing
