/*
 * Builds a synthetic SMBIOS table, reads it back through SetupInventory and compares the resulting
 * record with known values. One laptop fixture feeds the golden record, the version cases and the
 * comparison with the dmidecode tool, so changing a fixture value means checking the expectations
 * of all three. The other tests cover codes without a name, a reader that is gone, the alternative
 * inventory, and the code-to-text tables over the whole byte range.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CORE/IdentificationSystem/Private/FirstInventory/SetupInventory.h"
#include "CORE/IdentificationSystem/tests/CapturedLog.h"
#include "CORE/IdentificationSystem/tests/InventoryTestSupport.h"
#include "CORE/IdentificationSystem/tests/Dmidecode.h"
#include "Platform/TestSupport/SmbiosFixture.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::CORE::Testing {
namespace {

using nlohmann::json;
using Orvena::Testing::ScopedPlatformRoot;
using Orvena::Testing::SmbiosMachine;
using Orvena::Testing::SmbiosPort;

// Only the version varies. At 2.0 the machine still carries a SKU, a family and a security status,
// so their absence from the record comes from the version alone.
SmbiosMachine Laptop(std::uint8_t major, std::uint8_t minor) {
    SmbiosMachine machine;
    machine.majorVersion = major;
    machine.minorVersion = minor;
    machine.systemSerial = "SYS-0001";
    machine.systemSku = "SKU-7";
    machine.systemFamily = "ThinBook";
    // The first three UUID fields are stored low byte first: 00 11 22 33 reads back as 33221100,
    // 44 55 as 5544 and 66 77 as 7766. The last eight bytes keep their order.
    machine.systemUuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    machine.baseboardSerial = "BRD-0002";
    machine.baseboardAssetTag = "Asset 9";
    // Two values share this byte: the top bit is the lock flag and the low seven bits are the
    // type, so 0x89 gives lockPresent true and typeCode 9.
    machine.chassisType = 0x89;
    machine.chassisSerial = "CHS-0003";
    machine.chassisVersion = "Rev A";
    machine.chassisAssetTag = "Tag 4";
    machine.chassisSecurityStatus = 0x04;
    // The second port has three different codes (0x22, 0x00, 0x21), so swapped connector and port
    // fields would show up in the golden record.
    machine.ports = {SmbiosPort{}, SmbiosPort{"SATA 0", 0x22, "", 0x00, 0x21}};
    return machine;
}

TEST(SetupInventoryTest, AFixtureTableGivesTheGoldenRecord) {
    ScopedPlatformRoot root;
    const auto smbios = SmbiosReader(Laptop(3, 2));
    const json record(SetupInventory(smbios).GetInfo());
    EXPECT_EQ(record.at("smbiosVersion"), "3.2");
    EXPECT_EQ(record.at("baseBoardSerialNumber"), "BRD-0002");
    EXPECT_EQ(record.at("baseBoardAssetTag"), "Asset 9");
    EXPECT_EQ(record.at("baseBoardVersion"), "1.0");
    const json& chassis = record.at("chassis");
    EXPECT_EQ(chassis.at("lockPresent"), true);
    EXPECT_EQ(chassis.at("typeCode"), 9);
    EXPECT_EQ(chassis.at("type"), "LapTop");
    EXPECT_EQ(chassis.at("securityStatus"), "External interface locked out");
    EXPECT_EQ(chassis.at("serialNumber"), "CHS-0003");
    EXPECT_EQ(chassis.at("version"), "Rev A");
    EXPECT_EQ(chassis.at("assetTag"), "Tag 4");
    const json& system = record.at("system");
    EXPECT_EQ(system.at("serialNumber"), "SYS-0001");
    EXPECT_EQ(system.at("skuNumber"), "SKU-7");
    EXPECT_EQ(system.at("family"), "ThinBook");
    EXPECT_EQ(system.at("uuid"), "33221100-5544-7766-8899-AABBCCDDEEFF");
    ASSERT_EQ(record.at("portConnectors").size(), 2u);
    const json& sata = record.at("portConnectors")[1];
    EXPECT_EQ(sata.at("internalConnectorType"), "SAS/SATA Plug Receptable");
    EXPECT_EQ(sata.at("portType"), "SAS");
    EXPECT_EQ(sata.at("externalConnectorType"), "None");
    EXPECT_EQ(sata.at("internalReferenceDesignator"), "SATA 0");
    EXPECT_EQ(sata.at("externalReferenceDesignator"), "");
    // Handles count from 0x0100: system, board, chassis, then the two ports.
    EXPECT_EQ(record.at("portConnectors")[0].at("handle"), 0x03);
    // The record holds only the low byte of a handle: 0x0103 and 0x0104 become 0x03 and 0x04.
    EXPECT_EQ(sata.at("handle"), 0x04);
}

TEST(SetupInventoryTest, OlderTablesLackTheFieldsTheirVersionLacks) {
    struct Case {
        std::uint8_t major, minor;
        bool skuAndFamily, uuid, securityStatus;
    };
    // The UUID and the security status appear between 2.0 and 2.3, SKU and family between 2.3 and
    // 2.6; from there on all are present.
    for (const Case& c : {Case{2, 0, false, false, false}, Case{2, 3, false, true, true}, Case{2, 6, true, true, true},
                          Case{2, 7, true, true, true}, Case{3, 4, true, true, true}}) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        // The reader is a temporary that lives to the end of this statement, so GetInfo() has to
        // be called within it.
        const auto info = SetupInventory(SmbiosReader(Laptop(c.major, c.minor))).GetInfo();
        EXPECT_EQ(info.system.skuNumber, c.skuAndFamily ? "SKU-7" : "");
        EXPECT_EQ(info.system.family, c.skuAndFamily ? "ThinBook" : "");
        EXPECT_EQ(info.system.uuid.empty(), !c.uuid);
        // A missing status does not come out empty like the strings above: it gives "Invalid", the
        // same text as a code without a name.
        EXPECT_EQ(info.chassis.securityStatus, c.securityStatus ? "External interface locked out" : "Invalid");
        EXPECT_EQ(info.system.serialNumber, "SYS-0001");
    }
}

TEST(SetupInventoryTest, UnknownCodesAndMissingStructures) {
    ScopedPlatformRoot root;
    SmbiosMachine machine;
    // 0x23 lies above 0x20, the last named chassis type, and its top bit is clear, which is why no
    // lock is reported.
    machine.chassisType = 0x23;
    const auto info = SetupInventory(SmbiosReader(machine)).GetInfo();
    EXPECT_EQ(info.chassis.type, "Invalid");
    EXPECT_FALSE(info.chassis.lockPresent);
    EXPECT_TRUE(info.portConnectors.empty());

    CapturedLog log;
    // This weak pointer has never owned a reader. GetInfo() must then log one error and return a
    // record with an empty version instead of throwing.
    std::weak_ptr<Common::SmBios> gone;
    EXPECT_TRUE(SetupInventory(gone).GetInfo().smbiosVersion.empty());
    EXPECT_EQ(log.Count("ERR", "Error getting Setup Info"), 1u);
    const auto empty = AlternativeSetupInventory(Common::CreateCommandLineWrapper()).GetInfo();
    EXPECT_EQ(empty, Common::SetupInfo());
    EXPECT_EQ(log.Count("WRN", "Windows not implemented"), 1u);
    // A missing command-line wrapper is refused in the constructor, before GetInfo() could be
    // called.
    EXPECT_THROW(AlternativeSetupInventory(nullptr), std::logic_error);
}

TEST(SetupInventoryTest, DmidecodeReadsTheSameMachine) {
    if (!HaveDmidecode()) GTEST_SKIP() << "dmidecode is not installed";
    for (const auto& [major, minor] : std::vector<std::pair<int, int>>{{2, 0}, {2, 3}, {2, 6}, {2, 7}, {3, 2}}) {
        SCOPED_TRACE(std::to_string(major) + "." + std::to_string(minor));
        const SmbiosMachine machine = Laptop(static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(minor));
        const auto info = SetupInventory(SmbiosReader(machine)).GetInfo();
        // The second argument is the SMBIOS structure type: 1 system, 2 baseboard, 3 chassis, 8
        // port connector.
        const auto system = Dmidecode(machine, 1);
        ASSERT_EQ(system.size(), 1u);
        EXPECT_EQ(system[0].at("Serial Number"), info.system.serialNumber);
        const auto board = Dmidecode(machine, 2);
        ASSERT_EQ(board.size(), 1u);
        EXPECT_EQ(board[0].at("Serial Number"), info.baseBoardSerialNumber);
        const auto chassis = Dmidecode(machine, 3);
        ASSERT_EQ(chassis.size(), 1u);
        EXPECT_EQ(chassis[0].at("Serial Number"), info.chassis.serialNumber);
        // Compared with a literal because dmidecode spells the type "Laptop" while the record says
        // "LapTop".
        EXPECT_EQ(chassis[0].at("Type"), "Laptop");
        EXPECT_EQ(chassis[0].at("Lock"), info.chassis.lockPresent ? "Present" : "Not Present");
        const auto ports = Dmidecode(machine, 8);
        // The iterator below advances once per decoded port without an end check, so unequal sizes
        // must stop the test here.
        ASSERT_EQ(ports.size(), info.portConnectors.size());
        auto port = info.portConnectors.begin();
        for (const auto& decoded : ports) {
            EXPECT_EQ(decoded.at("Internal Reference Designator"), port->internalReferenceDesignator);
            // Base 16 accepts the "0x" prefix. The tool prints the full handle, so it is cut to
            // the low byte that the record holds: 0x0103 becomes 0x03.
            EXPECT_EQ(std::stoi(decoded.at("Handle"), nullptr, 16) & 0xFF, port->handle);
            EXPECT_EQ(decoded.at("Port Type"), port->portType);
            ++port;
        }
    }
}

// Each name table: how many codes it names, its rows that matter, "Invalid" for the rest.
TEST(SetupInventoryTest, NameTables) {
    struct Table {
        std::string (*name)(std::uint8_t);
        int count;
        std::vector<std::pair<std::uint8_t, std::string>> rows;
    };
    // The rows probe both sides of each gap. The connector count of 41 fits 35 codes from 0x00 to
    // 0x22, five from 0xA0 to 0xA4, and 0xFF. Texts must match letter for letter, so a respelled
    // table entry needs the same change here.
    const std::vector<Table> tables{
        {SetupInventory::GetSecurityStatusT, 5,
         {{0x01, "Other"}, {0x03, "None"}, {0x05, "External interface enabled"}, {0x00, "Invalid"}, {0x06, "Invalid"}}},
        {SetupInventory::GetChassisTypeT, 32,
         {{0x01, "Other"}, {0x09, "LapTop"}, {0x0F, "Space-saving"}, {0x18, "Sealed-case PC"}, {0x20, "Detachable"},
          {0x00, "Invalid"}, {0x21, "Invalid"}}},
        {SetupInventory::GetConnectorTypeT, 41,
         {{0x00, "None"}, {0x03, "Propietary"}, {0x12, "Access Bus (USB)"}, {0x18, "9-pin Dual Inline (pin 10 cut)"},
          {0x22, "SAS/SATA Plug Receptable"}, {0xA4, "PC-98Full"}, {0xFF, "Other"}, {0x23, "Invalid"},
          {0xA5, "Invalid"}}},
        {SetupInventory::GetPortTypeT, 37,
         {{0x00, "None"}, {0x11, "FireWire (IEEE P1394)"}, {0x1A, "PC-98-Hireso"}, {0x21, "SAS"},
          {0xA1, "8251 FIFO Compatible"}, {0xFF, "Other"}, {0x22, "Invalid"}, {0xA2, "Invalid"}}},
    };
    for (const auto& table : tables) {
        int named = 0;
        // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would
        // not end.
        for (int code = 0; code < 256; ++code) named += table.name(static_cast<std::uint8_t>(code)) != "Invalid";
        EXPECT_EQ(named, table.count);
        // The cast makes a failure print the code as a number rather than as a character.
        for (const auto& [code, text] : table.rows) EXPECT_EQ(table.name(code), text) << int(code);
    }
}

}  // namespace
}  // namespace Orvena::CORE::Testing
