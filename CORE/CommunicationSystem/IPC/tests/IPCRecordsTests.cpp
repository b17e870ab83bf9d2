/*
 * Checks the fixed byte layout of the two records that cross the queues, and the conversion
 * between them and ordinary messages. Texts are cut to their fields and padded with zeros, so the
 * parameterised cases sit on both sides of each field's limit. The offset checks matter because
 * both processes exchange the raw bytes: moving a field would break an end built with the old
 * layout.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "CORE/CommunicationSystem/IPC/IPCRecords.h"

namespace Orvena::CORE::Testing {
namespace {

// An empty range counts as zero, which the callers need when a text fills its field and leaves no
// tail to check.
bool AllZero(const char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// The name also becomes the last part of the test's name, so each must be unique and use only
// letters, digits or underscores.
struct TextCase {
    const char* name;
    std::size_t nameLength;
    std::size_t payloadLength;
};

// GoogleTest prints a parameter through this operator; without it, a failure would show the
// struct's raw bytes.
std::ostream& operator<<(std::ostream& stream, const TextCase& c) { return stream << c.name; }

class TextFieldTest : public ::testing::TestWithParam<TextCase> {};

// A text up to its field's size travels whole, a longer one cut to the field; the rest of the
// field is zero.
TEST_P(TextFieldTest, TextsAreCutToTheirFieldsAndZeroFilled) {
    const TextCase& c = GetParam();
    const Common::IPCMessage message(30, 32028, std::string(c.nameLength, 'n'), std::string(c.payloadLength, 'p'));
    const IPCMessageRecord record(message);
    EXPECT_EQ(record.productCode, 30);
    EXPECT_EQ(record.actionCode, 32028);
    EXPECT_EQ(record.processId, 0u);
    // For a name of 65 characters, 64 are kept and the tail is 0 bytes long; for one of 5
    // characters, the tail is 59 bytes.
    const std::size_t nameKept = std::min(c.nameLength, kIpcNameSize);
    const std::size_t payloadKept = std::min(c.payloadLength, kIpcPayloadSize);
    EXPECT_TRUE(AllZero(record.name + nameKept, kIpcNameSize - nameKept));
    EXPECT_TRUE(AllZero(record.payload + payloadKept, kIpcPayloadSize - payloadKept));

    const Common::IPCMessage back = record.ToIPCMessage();
    EXPECT_EQ(back.productCode, 30);
    EXPECT_EQ(back.actionCode, 32028);
    EXPECT_EQ(back.name, std::string(nameKept, 'n'));
    EXPECT_EQ(back.payload, std::string(payloadKept, 'p'));
}

INSTANTIATE_TEST_SUITE_P(Lengths, TextFieldTest,
                         ::testing::Values(TextCase{"Empty", 0, 0}, TextCase{"Short", 5, 17},
                                           TextCase{"ExactlyTheField", 64, 65280},
                                           TextCase{"OneByteTooLong", 65, 65281},
                                           TextCase{"MuchTooLong", 500, 100000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IPCRecordsTest, DefaultRecordsAreAllZero) {
    const IPCMessageRecord message;
    // Covers sizeof the whole record, so padding bytes would have to be zero too.
    EXPECT_TRUE(AllZero(reinterpret_cast<const char*>(&message), sizeof message));
    const RegisterData data;
    EXPECT_TRUE(AllZero(reinterpret_cast<const char*>(&data), sizeof data));
}

TEST(IPCRecordsTest, FieldsSitAtTheirOffsetsLittleEndian) {
    // Little-endian order puts the lowest byte first: 0x01020304 starts with 04, and -2, which is
    // 0xFFFFFFFE, starts with FE. The name begins at 8, the payload at 8 + 64 = 72, and the
    // process id at 72 + 65280 = 65352.
    IPCMessageRecord record(Common::IPCMessage(0x01020304, -2, "ab", "cd"));
    record.processId = 0x1122334455667788ull;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    EXPECT_EQ(bytes[0], 0x04);
    EXPECT_EQ(bytes[3], 0x01);
    EXPECT_EQ(bytes[4], 0xFE);
    EXPECT_EQ(bytes[7], 0xFF);
    EXPECT_EQ(bytes[8], 'a');
    EXPECT_EQ(bytes[72], 'c');
    EXPECT_EQ(bytes[65352], 0x88);
    EXPECT_EQ(bytes[65359], 0x11);
}

TEST(IPCRecordsTest, RegisterRecordTextsAndPrintedForm) {
    RegisterData data;
    data.SessionId = 3;
    // Six characters too many: the setter keeps the first 64.
    data.SetUserName(std::string(70, 'u'));
    data.UserProcessPid = 42;
    data.SetUserProcessPath("/opt/agent");
    data.UserId = 3;
    EXPECT_EQ(data.GetUserName(), std::string(64, 'u'));
    const auto* bytes = reinterpret_cast<const unsigned char*>(&data);
    EXPECT_EQ(bytes[72], 42);
    EXPECT_EQ(bytes[80], '/');
    EXPECT_EQ(bytes[65360], 3);
    // Setting a shorter text over the full field must clear what was there; otherwise the printed
    // name would be "ann" followed by the old letters.
    data.SetUserName("ann");
    std::ostringstream text;
    text << data;
    EXPECT_EQ(text.str(),
              " Registered SessionId 3 UserName ann UserProcessPid 42 UserProcessPath /opt/agent UserId 3");
}

}  // namespace
}  // namespace Orvena::CORE::Testing
