/*
 * Checks how SmBios turns a raw firmware table into structures that can be looked up by type. Most
 * tests build bytes from one fixture machine, parse them and read strings back through the
 * structure headers. Others cover copies and moves, hand-made broken tables, and a read through
 * the platform layer. Structures are borrowed pointers, so the SmBios they came from must stay
 * alive while they are used.
 */
#include <gtest/gtest.h>

#include <memory>
#include <cstring>
#include <sstream>

#include "Platform/AgentCommon/SmBios.h"
#include "Platform/TestSupport/SmbiosFixture.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/FirmwareTable.h"

namespace Orvena::Common::Testing {
namespace {

using Orvena::Testing::SmbiosMachine;

// Copies by iterator range, so NUL bytes inside the table survive; going through a C string would
// cut it at the first one.
std::vector<std::uint8_t> Bytes(const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

SmbiosMachine Machine() {
    SmbiosMachine machine;
    machine.majorVersion = 2;
    machine.minorVersion = 7;
    machine.systemSerial = "SN-1";
    machine.processors.push_back({.id = 1, .serial = "P0", .socket = "CPU0"});
    machine.processors.push_back({.id = 2, .serial = "P1", .socket = "CPU1"});
    return machine;
}

std::list<const SmBios::CStruct*> Structures(const SmBios& smbios, std::uint8_t type) {
    std::list<const SmBios::CStruct*> structures;
    smbios.GetStructData(type, structures);
    return structures;
}

TEST(SmBiosTest, WalksTheTableIntoStructuresByType) {
    const SmBios smbios(Bytes(Orvena::Testing::BuildRawSmbiosData(Machine())));
    ASSERT_TRUE(smbios.IsValid()) << smbios.Problem();
    EXPECT_TRUE(smbios.Problem().empty());
    EXPECT_EQ(smbios.MajorVersion(), 2);
    EXPECT_EQ(smbios.MinorVersion(), 7);
    // Major version in the high byte, minor in the low: 2 * 256 + 7 = 519.
    EXPECT_EQ(smbios.Version(), 519u);

    const auto systems = Structures(smbios, 1);
    ASSERT_EQ(systems.size(), 1u);
    const SmBios::CStruct& system = *systems.front();
    EXPECT_EQ(system.Header()->type, 1);
    // The fixed area of a structure stores string numbers, not text: the byte at offset 0x07 is a
    // number that GetString resolves to "SN-1".
    const auto* area = reinterpret_cast<const std::uint8_t*>(system.Header());
    EXPECT_EQ(system.GetString(area[0x04]), "Test Maker");
    EXPECT_EQ(system.GetString(area[0x05]), "Test Machine");
    EXPECT_EQ(system.GetString(area[0x07]), "SN-1");
    // String numbers start at 1, so 0 means no string; 0 and a number past the last string both
    // give empty text.
    EXPECT_EQ(system.GetString(0), "");
    EXPECT_EQ(system.GetString(99), "");

    const auto processors = Structures(smbios, 4);
    ASSERT_EQ(processors.size(), 2u);
    EXPECT_LT(processors.front()->Header(), processors.back()->Header()) << "table order";
    EXPECT_EQ(Structures(smbios, 127).size(), 1u);
    EXPECT_TRUE(Structures(smbios, 17).empty());

    // The list starts with one placeholder, so a size of 2 shows that the single type 2 structure
    // was added without clearing it.
    std::list<const SmBios::CStruct*> appended{nullptr};
    smbios.GetStructData(2, appended);
    EXPECT_EQ(appended.size(), 2u) << "appends to what the list holds";
}

TEST(SmBiosTest, ACopyOutlivesItsSource) {
    auto source = std::make_unique<SmBios>(Bytes(Orvena::Testing::BuildRawSmbiosData(Machine())));
    const SmBios copy(*source);
    SmBios assigned(0, 0, {});
    EXPECT_FALSE(assigned.IsValid());
    assigned = *source;
    // With the source gone, headers in the copies must point into their own tables; pointers kept
    // from the source would dangle.
    source.reset();
    for (const SmBios* smbios : {&copy, static_cast<const SmBios*>(&assigned)}) {
        ASSERT_TRUE(smbios->IsValid());
        const auto systems = Structures(*smbios, 1);
        ASSERT_EQ(systems.size(), 1u);
        const auto* area = reinterpret_cast<const std::uint8_t*>(systems.front()->Header());
        EXPECT_EQ(systems.front()->GetString(area[0x07]), "SN-1");
        EXPECT_GE(reinterpret_cast<const std::uint8_t*>(systems.front()->Header()), smbios->Table().data());
        EXPECT_EQ(smbios->Version(), 519u);
    }
    SmBios& alias = assigned;
    assigned = alias;
    EXPECT_EQ(Structures(assigned, 4).size(), 2u);
}

TEST(SmBiosTest, StructureCopiesShareTheHeaderAndMovesTakeTheStrings) {
    const SmBios smbios(Bytes(Orvena::Testing::BuildRawSmbiosData(Machine())));
    // The temporary list dies here, but the reference stays good because smbios, not the list,
    // keeps the structure.
    const SmBios::CStruct& system = *Structures(smbios, 1).front();
    SmBios::CStruct copy(system);
    EXPECT_EQ(copy.Header(), system.Header());
    EXPECT_EQ(copy.GetString(1), system.GetString(1));
    SmBios::CStruct moved(std::move(copy));
    EXPECT_EQ(copy.Header(), system.Header());
    EXPECT_EQ(copy.GetString(1), "") << "the moved-from structure has no strings left";
    EXPECT_EQ(moved.GetString(1), system.GetString(1));
    SmBios::CStruct assigned(nullptr, {});
    assigned = std::move(moved);
    EXPECT_EQ(assigned.Header(), system.Header());
    EXPECT_EQ(moved.GetString(1), "");
}

struct BrokenTable {
    const char* name;
    std::vector<std::uint8_t> table;
    std::size_t structures;  // how many parse before the fault
};

class SmBiosBrokenTableTest : public ::testing::TestWithParam<BrokenTable> {};

TEST_P(SmBiosBrokenTableTest, StopsAtTheFirstStructureThatDoesNotFit) {
    const SmBios smbios(3, 0, GetParam().table);
    std::size_t count = 0;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    for (int type = 0; type < 256; ++type) count += Structures(smbios, static_cast<std::uint8_t>(type)).size();
    EXPECT_EQ(count, GetParam().structures);
    // One parsed structure is enough to be valid, even when Problem reports a later fault.
    EXPECT_EQ(smbios.IsValid(), GetParam().structures > 0);
    EXPECT_FALSE(smbios.Problem().empty());
}

// Each structure starts with type, length and a two-byte handle, then strings closed by a double
// NUL. In GoodThenTruncated the first takes 4 header bytes plus two NULs; the second claims 9
// bytes with only 4 left, so one structure counts.
INSTANTIATE_TEST_SUITE_P(
    Tables, SmBiosBrokenTableTest,
    ::testing::Values(BrokenTable{"Empty", {}, 0},
                      BrokenTable{"LengthBelowHeader", {1, 3, 0, 0, 0, 0}, 0},
                      BrokenTable{"AreaBeyondTable", {1, 8, 0, 0, 0, 0}, 0},
                      BrokenTable{"StringsNotEnded", {1, 4, 0, 0, 'a', 'b'}, 0},
                      BrokenTable{"SecondStringNotEnded", {1, 4, 0, 0, 'a', 0, 'b'}, 0},
                      BrokenTable{"NoFinalNul", {1, 4, 0, 0, 'a', 0}, 0},
                      BrokenTable{"GoodThenTruncated", {1, 4, 1, 0, 0, 0, 2, 9, 2, 0}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SmBiosTest, ReadsTheMachinesTableThroughThePlatform) {
    Orvena::Testing::ScopedPlatformRoot root;
    Orvena::Testing::TempDir noKernelTables;
    Platform::SetSmbiosKernelTablesFolder(noKernelTables.Path());
    EXPECT_FALSE(SmBios().IsValid());
    Orvena::Testing::WriteSmbiosFixture(Machine());
    const SmBios smbios;
    // Restored before the ASSERT, which returns on failure and would leave the override set for
    // later tests.
    Platform::SetSmbiosKernelTablesFolder({});
    ASSERT_TRUE(smbios.IsValid());
    EXPECT_EQ(Structures(smbios, 4).size(), 2u);

    std::ostringstream dump;
    dump << smbios;
    // Searching backwards from position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(dump.str().rfind("SMBIOS 2.7\n", 0), 0u);
    std::ostringstream again;
    again << SmBios(smbios);
    EXPECT_EQ(again.str(), dump.str());
}

TEST(RawSMBIOSDataTest, AssignmentsCopyEveryMember) {
    const RawSMBIOSData source{1, 3, 2, 4, 0x01020304, {5, 6, 7, 8}};
    RawSMBIOSData copy{};
    copy = source;
    EXPECT_EQ(std::memcmp(&copy, &source, sizeof(copy)), 0);
    RawSMBIOSData moved{};
    moved = std::move(copy);
    EXPECT_EQ(std::memcmp(&moved, &source, sizeof(moved)), 0);
    EXPECT_EQ(std::memcmp(&copy, &source, sizeof(copy)), 0);
}

}  // namespace
}  // namespace Orvena::Common::Testing
