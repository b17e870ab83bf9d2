/*
 * Pins the hardware hash to known digests, so that a change in how it is computed cannot go
 * unnoticed. The calculator is tested directly with serial texts, and the hasher is tested from a
 * firmware table that is written as a fixture, read back and reduced to the same texts. Several
 * digests appear on both levels, which ties the table reading to the calculation. The remaining
 * tests cover the UUID reader, whose result is digested when the serials are placeholders.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "CORE/IdentificationSystem/HardwareHasher.h"
#include "CORE/IdentificationSystem/HwHashCalculator.h"
#include "CORE/IdentificationSystem/SmBiosUuidReader.h"
#include "CORE/IdentificationSystem/tests/CapturedLog.h"
#include "Platform/AgentCommon/HostInfoProvider.h"
#include "Platform/AgentCommon/SmBios.h"
#include "Platform/TestSupport/SmbiosFixture.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/FirmwareTable.h"

namespace Orvena::CORE::Testing {
namespace {

using HardwareHash::HardwareHasher;
using HardwareHash::HwHashCalculator;
using Orvena::Testing::SmbiosMachine;

// The MD5 of no input at all, which is the result when every serial is empty.
constexpr const char* kEmptyInputMd5 = "d41d8cd98f00b204e9800998ecf8427e";

// A fresh machine named PC-01 whose firmware is only what the test writes: the real machine's
// kernel table is never read.
class HardwareHashTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::SetSmbiosKernelTablesFolder(_noKernelTables.Path());
        std::filesystem::create_directories(Common::HostInfoProvider::HostNameFixturePath().parent_path());
        // The name is part of the digest when the serials are placeholders, so a different text
        // here changes those expected hashes.
        Orvena::Testing::WriteFile(Common::HostInfoProvider::HostNameFixturePath(), "PC-01");
    }
    // The folder setting outlives the fixture object, so it is reset here, while the temporary
    // folder still exists.
    void TearDown() override { Platform::SetSmbiosKernelTablesFolder({}); }

    // Writes the table before creating the reader that loads it, replacing the table of an earlier
    // call. The validity check is an EXPECT because an ASSERT cannot be used in a function that
    // returns a value.
    static std::string HashOf(const SmbiosMachine& machine) {
        Orvena::Testing::WriteSmbiosFixture(machine);
        auto smbios = std::make_shared<Common::SmBios>();
        EXPECT_TRUE(smbios->IsValid()) << smbios->Problem();
        return HardwareHasher::ComputeHwHash(smbios);
    }

    // The serials are those of the "FourSerials" case below, so a table that yields all four must
    // give that same digest. The version decides which fields the table can carry.
    static SmbiosMachine Machine(std::uint8_t major, std::uint8_t minor) {
        SmbiosMachine machine;
        machine.majorVersion = major;
        machine.minorVersion = minor;
        machine.chassisSerial = "CH-4417";
        machine.systemSerial = "SYS-20831";
        machine.baseboardSerial = "BB-9052";
        machine.processors.push_back({.id = 1, .serial = "CPU-77A1"});
        return machine;
    }

    Orvena::Testing::ScopedPlatformRoot _root;
    Orvena::Testing::TempDir _noKernelTables;
};

struct CalculatorCase {
    const char* name;
    std::string chassis, system, baseBoard, processor, uuid;
    std::string hash;
};

// Lets GoogleTest print the case name in its messages instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& stream, const CalculatorCase& c) { return stream << c.name; }

class HwHashCalculatorTest : public HardwareHashTest, public ::testing::WithParamInterface<CalculatorCase> {};

TEST_P(HwHashCalculatorTest, DigestsTheSerialsOrThePlaceholderIdentity) {
    const CalculatorCase& c = GetParam();
    const HwHashCalculator calculator(c.chassis, c.system, c.baseBoard, c.processor, c.uuid);
    EXPECT_EQ(calculator(), c.hash);
    // The same answer on every call: nothing accumulates in the object.
    EXPECT_EQ(calculator(), c.hash);
}

// The text form of the UUID bytes used in the firmware placeholder test below.
const std::string kUuid = "12345678-9ABC-DEF0-1234-56789ABCDEF0";

// Rule A applies when chassis, system and board all read "default string", whatever the processor
// says; rule B when the chassis does and board and processor are unfilled, whatever the system
// says. Letter case and surrounding blanks do not count. Both rules give the same digest for
// different serials, since UUID and host name are digested instead. With everything empty neither
// rule applies, so even the host name stays out.
INSTANTIATE_TEST_SUITE_P(
    Cases, HwHashCalculatorTest,
    ::testing::Values(
        CalculatorCase{"FourSerials", "CH-4417", "SYS-20831", "BB-9052", "CPU-77A1", kUuid,
                       "f97d5796f890aff9be6f0751277359ab"},
        CalculatorCase{"RuleAAllDefaultString", "Default string", " DEFAULT STRING", "Default String", "anything",
                       kUuid, "dddafbcb41936f0d60ba7b07673ccfe0"},
        CalculatorCase{"RuleBChassisDefaultBoardAndProcessorUnfilled", "default string", "x",
                       "To be filled by O.E.M.", "\tTO BE FILLED BY O.E.M. ", kUuid,
                       "dddafbcb41936f0d60ba7b07673ccfe0"},
        // Rule B needs the chassis to read "default string": these serials are hashed as given.
        CalculatorCase{"UnfilledChassisIsNoPlaceholder", "  To Be Filled By O.E.M.", "x", "To be filled by O.E.M.",
                       "To be filled by O.E.M.", kUuid, "6f77db1160ad09e639e9d474b54209c7"},
        CalculatorCase{"RuleAWithoutUuidDigestsTheHostName", "Default string", "Default string", "Default string", "",
                       "", "f1217acf60134ade3ae42c6fd65f13ac"},
        CalculatorCase{"NothingKnown", "", "", "", "", "", kEmptyInputMd5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HardwareHashTest, OneTextCalculatorWritesItsTextBeforeTheEmptyDigest) {
    // The text is put in front and not digested: the result is "P-" followed by the 32 digits for
    // empty input, and a copy keeps the prefix.
    const HwHashCalculator calculator("P-");
    EXPECT_EQ(calculator(), std::string("P-") + kEmptyInputMd5);
    EXPECT_EQ(calculator(), std::string("P-") + kEmptyInputMd5);
    const HwHashCalculator copy = calculator;
    EXPECT_EQ(copy(), std::string("P-") + kEmptyInputMd5);
}

TEST_F(HardwareHashTest, WorkedSerialsFromTheFirmwareTable) {
    // Two versions, one digest: the version itself is not hashed, and both are recent enough to
    // hold a processor serial.
    EXPECT_EQ(HashOf(Machine(3, 2)), "f97d5796f890aff9be6f0751277359ab");
    EXPECT_EQ(HashOf(Machine(2, 3)), "f97d5796f890aff9be6f0751277359ab");
}

TEST_F(HardwareHashTest, PlaceholderSerialsFromTheFirmwareTableDigestUuidAndHostName) {
    // Any version from 2.1 on would do, since older tables have no UUID. The expected digest is
    // that of the rule A case above, reached here through the table.
    SmbiosMachine machine = Machine(2, 8);
    machine.chassisSerial = "Default string";
    machine.systemSerial = " DEFAULT STRING";
    machine.baseboardSerial = "Default String";
    // 12345678-9ABC-DEF0-1234-56789ABCDEF0 as firmware stores it.
    machine.systemUuid = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                          0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    EXPECT_EQ(HashOf(machine), "dddafbcb41936f0d60ba7b07673ccfe0");
}

// The same machine as in the worked case with just the version lowered. The digest changes because
// the processor serial drops out while the other three remain.
TEST_F(HardwareHashTest, Smbios22TableHasNoProcessorSerial) {
    // The type-4 structures exist, but their serial field arrived with 2.3.
    EXPECT_EQ(HashOf(Machine(2, 2)), "71deab0c4dd3fa51ca37aa750cbe7387");
}

TEST_F(HardwareHashTest, ProcessorSerialsFollowEachOtherInTableOrder) {
    SmbiosMachine machine = Machine(3, 0);
    // Replaces the processor that Machine() added. The two serials are joined in table order, so
    // swapping the structures would give another hash.
    machine.processors = {{.id = 1, .serial = "A1", .socket = "CPU0"}, {.id = 2, .serial = "B2", .socket = "CPU1"}};
    EXPECT_EQ(HashOf(machine), "5bce5269bf8d6cb889f208890870e83e");
}

TEST_F(HardwareHashTest, UnusableTableFallsBackToTheEmptySerials) {
    CapturedLog log;
    Orvena::Testing::WriteFile(Platform::SmbiosFixturePath(), "not a table");
    auto smbios = std::make_shared<Common::SmBios>();
    ASSERT_FALSE(smbios->IsValid());
    // Empty serials are not placeholders, so PC-01 is not digested and the result is the digest of
    // nothing.
    EXPECT_EQ(HardwareHasher::ComputeHwHash(smbios), kEmptyInputMd5);
    EXPECT_EQ(log.Count("INF", "There is not BIOS information. Using alternative method"), 1u);
    // Four warnings, as many as the calculator takes serials, against a single notice that the
    // alternative method is in use.
    EXPECT_EQ(log.Count("WRN", "Windows not implemented"), 4u);
}

TEST_F(HardwareHashTest, MachineWithoutFirmwareTableFallsBackToo) {
    // No fixture is written and the kernel table folder is empty, so the reader finds no table at
    // all, unlike the unreadable one above.
    auto smbios = std::make_shared<Common::SmBios>();
    ASSERT_FALSE(smbios->IsValid());
    EXPECT_EQ(HardwareHasher::ComputeHwHash(smbios), kEmptyInputMd5);
}

TEST_F(HardwareHashTest, UuidFirstThreeFieldsAreByteSwapped) {
    SmbiosMachine machine = Machine(2, 1);
    // Each byte differs from the others, so any misplaced one shows. 00 11 22 33 becomes 33221100,
    // 44 55 becomes 5544, 66 77 becomes 7766, and the last eight bytes keep their order.
    machine.systemUuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    Orvena::Testing::WriteSmbiosFixture(machine);
    EXPECT_EQ(SmBiosUuidReader(std::make_shared<Common::SmBios>()).GetUuid(), "33221100-5544-7766-8899-AABBCCDDEEFF");
}

TEST_F(HardwareHashTest, TablesBeforeSmbios21HaveNoUuid) {
    SmbiosMachine machine = Machine(2, 0);
    // Filled with a non-zero pattern, so the empty result must come from the version and not from
    // a blank UUID.
    machine.systemUuid.fill(0xAB);
    Orvena::Testing::WriteSmbiosFixture(machine);
    auto smbios = std::make_shared<Common::SmBios>();
    ASSERT_TRUE(smbios->IsValid());
    EXPECT_EQ(SmBiosUuidReader(smbios).GetUuid(), "");
}

TEST_F(HardwareHashTest, ShortSystemStructureHasNoUuid) {
    // A 2.0-sized system structure in a table that claims 2.4: the bytes where a UUID would be
    // are the structure's strings.
    SmbiosMachine machine = Machine(2, 0);
    const std::string table = Orvena::Testing::BuildSmbiosTable(machine);
    // This constructor takes the version apart from the bytes, which allows the mismatch. The
    // reader therefore has to check the length of the structure as well as the version, or it
    // would return string bytes as a UUID.
    auto smbios = std::make_shared<Common::SmBios>(2, 4, std::vector<std::uint8_t>(table.begin(), table.end()));
    ASSERT_TRUE(smbios->IsValid());
    EXPECT_EQ(SmBiosUuidReader(smbios).GetUuid(), "");
}

}  // namespace
}  // namespace Orvena::CORE::Testing
