/*
 * Runs the first-inventory harvester against fixture machines and checks which collectors ran and
 * what they filled in. A test lays down WMI, host name and firmware fixtures under a scoped
 * platform root, harvests once, then looks at the inventory, the captured log and the recorded WMI
 * queries. The state of the SMBIOS reader picks the path: usable, present but unusable, or already
 * released. Further tests start the identification tool twice on changing hardware, compare a
 * complete inventory with a stored golden file, and compare the live machine with dmidecode. The
 * root has to exist before fixtures are written, and fixtures before the harvest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include "CORE/IdentificationSystem/Private/FirstInventoryHarvester.h"
#include "CORE/IdentificationSystem/tests/CapturedLog.h"
#include "CORE/IdentificationSystem/tests/InventoryTestSupport.h"
#include "Platform/AgentCommon/HostInfoProvider.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Storage/StorageDevice.h"

namespace Orvena::CORE::Testing {
namespace {

using nlohmann::json;

// A laptop with one disk and nothing else the collectors ask for.
void InstallLaptop() {
    // A bare string or boolean stands for itself, while a wrapper such as {"uint32", 1} also
    // carries the CIM type of the value. Win32_Processor is present with no rows, so a test can
    // check whether the class was queried without any processor reaching the inventory.
    const json fixture{
        {"namespaces",
         {{"ROOT\\CIMV2",
           {{"classes",
             {{"Win32_Battery", json::array({{{"Name", "Main battery"}}})},
              {"Win32_OperatingSystem", json::array({{{"Caption", "Test Windows"}, {"ProductType", {{"uint32", 1}}}}})},
              {"Win32_Processor", json::array()},
              {"Win32_DiskDrive",
               json::array({{{"DeviceID", "\\\\.\\PHYSICALDRIVE0"}, {"Model", "Disk"}, {"Index", {{"uint32", 0}}}}})}}}}}}}};
    // The caller must already hold a ScopedPlatformRoot, as both users of this helper do; the
    // folders are then made before the files that go into them.
    std::filesystem::create_directories(Platform::Wmi::FixturePath().parent_path());
    Orvena::Testing::WriteFile(Platform::Wmi::FixturePath(), fixture.dump());
    std::filesystem::create_directories(Common::HostInfoProvider::HostNameFixturePath().parent_path());
    Orvena::Testing::WriteFile(Common::HostInfoProvider::HostNameFixturePath(), "LAPTOP-7");
}

// Compares the complete query text, so a query that lists columns or adds a WHERE clause does not
// count as "SELECT * FROM ..." on the same class.
bool Asked(const std::string& query) {
    const auto queries = RecordedQueries();
    return std::find(queries.begin(), queries.end(), query) != queries.end();
}

class FirstInventoryHarvesterTest : public ::testing::Test {
protected:
    void SetUp() override { InstallLaptop(); }

    // Built with the fixture object, hence before SetUp writes into it. GoogleTest makes a new
    // object for each test, so no fixture file or recorded state under the root carries over.
    Orvena::Testing::ScopedPlatformRoot _root;
};

TEST_F(FirstInventoryHarvesterTest, UsableTableFeedsTheSmbiosCollectors) {
    Orvena::Testing::SmbiosMachine machine;
    machine.systemSerial = "SYS-1";
    // The serial set above travels through an encoded table and back out of the reader, so the
    // check covers decoding as well as copying. The version is not set here: 3.2 comes from the
    // defaults of the fixture helpers.
    const auto smbios = SmbiosReader(machine);
    // Has to be in place before the harvest, because the counts below are about lines logged while
    // it runs.
    CapturedLog log;
    const auto inventory = FirstInventoryHarvester(smbios, 42).GetFirstInventory();
    EXPECT_EQ(inventory.setup.system.serialNumber, "SYS-1");
    EXPECT_EQ(inventory.setup.smbiosVersion, "3.2");
    EXPECT_TRUE(Asked("SELECT * FROM Win32_Processor"));
    EXPECT_EQ(log.Count("INF", "There is not BIOS information. Using alternative method"), 0u);
    EXPECT_EQ(inventory.profileId, 42);
}

TEST_F(FirstInventoryHarvesterTest, UnusableTableTakesTheAlternativeCollectors) {
    // An empty table gives a reader that exists but is not valid. That differs from a released
    // reader, which takes neither the firmware path nor the alternative one.
    const auto smbios = std::make_shared<Common::SmBios>(std::vector<std::uint8_t>{});
    ASSERT_FALSE(smbios->IsValid());
    CapturedLog log;
    const auto inventory = FirstInventoryHarvester(smbios, 1).GetFirstInventory();
    EXPECT_EQ(log.Count("INF", "There is not BIOS information. Using alternative method"), 1u);
    EXPECT_EQ(log.Count("WRN", "Windows not implemented"), 2u);
    EXPECT_EQ(log.Count("INF", "Only Mac"), 1u);
    EXPECT_FALSE(Asked("SELECT * FROM Win32_Processor"));
    EXPECT_EQ(inventory.setup.smbiosVersion, "");
    // The disk comes from WMI, so it is found although the firmware path was not taken.
    EXPECT_EQ(inventory.physicalDisks.size(), 1u);
}

TEST_F(FirstInventoryHarvesterTest, ReleasedReaderSkipsTheFirmwareCollectorsButFillsTheRest) {
    // The temporary shared_ptr is the sole owner and dies at the end of this statement, so the
    // weak_ptr has expired before the harvester sees it.
    std::weak_ptr<Common::SmBios> released = std::make_shared<Common::SmBios>(std::vector<std::uint8_t>{});
    CapturedLog log;
    const auto inventory = FirstInventoryHarvester(released, 9).GetFirstInventory();
    EXPECT_EQ(log.Count("INF", "There is not BIOS information. Using alternative method"), 0u);
    EXPECT_EQ(log.Count("WRN", "Windows not implemented"), 0u);
    EXPECT_FALSE(Asked("SELECT * FROM Win32_Processor"));
    EXPECT_TRUE(inventory.processors.empty());
    EXPECT_EQ(inventory.hostName, "LAPTOP-7");
    // The chassis type in the firmware is out of reach here, so this value is worked out without
    // the table.
    EXPECT_EQ(inventory.machineType, "Laptop");
    EXPECT_EQ(inventory.operatingSystem.caption, "Test Windows");
    // Must be an ASSERT: with no disk the test has to stop before element 0 is read.
    ASSERT_EQ(inventory.physicalDisks.size(), 1u);
    EXPECT_EQ(inventory.physicalDisks[0].model, "Disk");
    EXPECT_EQ(inventory.agentVersion, Common::GetAgentVersion());
    EXPECT_EQ(inventory.profileId, 9);
}

// The whole identity as another process builds it: a second start on other hardware is a clone.
TEST(IdentificationRecordToolTest, SecondRunOnOtherHardwareIsAClone) {
    // One root spans both runs, so what the first process stores is still there when the second
    // one starts.
    Orvena::Testing::ScopedPlatformRoot root;
    Orvena::Testing::SmbiosMachine machine;
    machine.systemSerial = "FIRST";
    Orvena::Testing::WriteSmbiosFixture(machine);
    const auto first = Orvena::Testing::RunProcess(ORV_IDENTIFICATION_RECORD_TOOL, {"--no-inventory"});
    ASSERT_EQ(first.exitStatus, 0) << first.output;
    EXPECT_EQ(first.output.find("changed:"), std::string::npos) << first.output;
    const std::string logFile = Common::Paths(Common::Paths::Logs, false).LogFile();
    // Checked before the second run, so that finding the message later proves the second run wrote
    // it.
    EXPECT_EQ(Orvena::Testing::ReadFile(logFile).find("I am a clone, change Hardware"), std::string::npos);

    // Nothing but the system serial differs between the two tables; the new fixture overwrites the
    // old one.
    machine.systemSerial = "SECOND";
    Orvena::Testing::WriteSmbiosFixture(machine);
    const auto second = Orvena::Testing::RunProcess(ORV_IDENTIFICATION_RECORD_TOOL, {"--no-inventory"});
    ASSERT_EQ(second.exitStatus, 0) << second.output;
    // The first run printed no "changed:" line at all. Here the two lines must follow each other
    // directly and in this order.
    EXPECT_NE(second.output.find("changed: 0\nchanged: 2\n"), std::string::npos) << second.output;
    EXPECT_NE(Orvena::Testing::ReadFile(logFile).find("I am a clone, change Hardware"), std::string::npos);
}

// A whole fixture machine's first inventory, as the register request carries it.
TEST(FirstInventoryGoldenTest, FixtureMachineMatchesItsRecordedInventory) {
    Orvena::Testing::ScopedPlatformRoot root;
    InstallLaptop();
    json fixture = json::parse(Orvena::Testing::ReadFile(Platform::Wmi::FixturePath()));
    // A reference, so the additions below land in `fixture` itself; a copy would be lost when it
    // is written out again.
    auto& cimv2 = fixture["namespaces"]["ROOT\\CIMV2"];
    // update() merges into the laptop's disk row, which keeps its DeviceID, Model and Index. The
    // 64-bit numbers are given as decimal text.
    cimv2["classes"]["Win32_DiskDrive"][0].update({{"Size", {{"uint64", "256060514304"}}},
                                                   {"MediaType", "Fixed hard disk media"},
                                                   {"Manufacturer", "(Standard disk drives)"},
                                                   {"__RELPATH", "Win32_DiskDrive.DeviceID='PHYSICALDRIVE0'"}});
    cimv2["classes"]["Win32_DiskPartition"] =
        json::array({{{"DeviceID", "Disk #0, Partition 0"}, {"DiskIndex", {{"uint32", 0}}}, {"Name", "Disk #0, Partition 0"},
                      {"Size", {{"uint64", "255000000000"}}}, {"StartingOffset", {{"uint64", "1048576"}}},
                      {"Type", "GPT: Basic Data"}, {"__RELPATH", "Win32_DiskPartition.DeviceID='Disk #0, Partition 0'"}}});
    cimv2["classes"]["Win32_LogicalDisk"] =
        json::array({{{"DeviceID", "C:"}, {"FileSystem", "NTFS"}, {"Size", {{"uint64", "255000000000"}}},
                      {"FreeSpace", {{"uint64", "100000000000"}}}, {"__RELPATH", "Win32_LogicalDisk.DeviceID='C:'"}}});
    cimv2["classes"]["Win32_ComputerSystem"] = json::array({{{"Domain", "corp.example"}, {"PartOfDomain", true}}});
    // The links are joined by path text, so "from" and "to" must repeat the __RELPATH values above
    // exactly. Following them leads from disk 0 to its partition and from there to C:.
    cimv2["associations"] = json::array(
        {{{"from", "Win32_DiskDrive.DeviceID='PHYSICALDRIVE0'"}, {"to", "Win32_DiskPartition.DeviceID='Disk #0, Partition 0'"}},
         {{"from", "Win32_DiskPartition.DeviceID='Disk #0, Partition 0'"}, {"to", "Win32_LogicalDisk.DeviceID='C:'"},
          {"assocClass", "Win32_LogicalDiskToPartition"}}});
    // This partition row describes the same partition as Win32_DiskPartition: disk 0, offset
    // 1048576, size 255000000000. DriveLetter 67 is the character code of C, the logical disk
    // above.
    fixture["namespaces"]["ROOT\\Microsoft\\Windows\\Storage"] = {
        {"classes",
         {{"MSFT_PhysicalDisk", json::array({{{"Model", "Disk"}, {"MediaType", {{"uint16", 4}}}}})},
          {"MSFT_Partition",
           json::array({{{"DiskNumber", {{"uint32", 0}}}, {"Offset", {{"uint64", "1048576"}}}, {"Guid", "{1B2C3D4E-0000-4000-8000-00000000000A}"},
                         {"GptType", "{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}"}, {"Size", {{"uint64", "255000000000"}}},
                         {"DriveLetter", {{"sint16", 67}}}}})},
          {"MSFT_Volume", json::array()}}}};
    Orvena::Testing::WriteFile(Platform::Wmi::FixturePath(), fixture.dump());
    const auto disk = Platform::DiskFixtureFolder() / "PhysicalDrive0";
    std::filesystem::create_directories(disk);
    // Builds the descriptor as a zero-filled header followed by the serial text. Size and offset
    // are taken while the string is still just the header: the serial starts at sizeof(header),
    // and the total is that plus 8.
    std::string descriptor(sizeof(Platform::STORAGE_DEVICE_DESCRIPTOR), '\0');
    Platform::STORAGE_DEVICE_DESCRIPTOR header{};
    header.Size = static_cast<std::uint32_t>(descriptor.size() + 8);
    header.SerialNumberOffset = static_cast<std::uint32_t>(descriptor.size());
    header.BusType = Platform::BusTypeNvme;
    std::memcpy(descriptor.data(), &header, sizeof(header));
    // The explicit length keeps the terminator: seven characters and one NUL make the 8 bytes
    // counted in Size. Without it the string would end before the NUL.
    descriptor += std::string("NV-0042\0", 8);
    Orvena::Testing::WriteFile(disk / "descriptor", descriptor);
    Orvena::Testing::SmbiosMachine machine;
    machine.systemSerial = "SYS-42";
    machine.baseboardSerial = "BRD-42";
    machine.chassisSerial = "CHS-42";
    machine.chassisType = 0x0A;

    // Harvest in the same statement: the harvester can be given a weak pointer, and this test
    // keeps no reader of its own beyond the full expression.
    const auto inventory = FirstInventoryHarvester(SmbiosReader(machine), 1234).GetFirstInventory();
    // As a property tree the inventory can have single values replaced by path before it is
    // printed.
    auto tree = static_cast<boost::property_tree::ptree>(inventory);
    // Physical memory is the live machine's.
    tree.put("memory.availablePhysicalBytes", "<live>");
    tree.put("memory.totalPhysicalBytes", "<live>");
    std::ostringstream text;
    boost::property_tree::write_json(text, tree);
    // The agent version is the build's own.
    std::string record = text.str();
    const std::string version = Common::GetAgentVersion();
    // An empty version would match at position 0 forever, hence the check. Each search starts
    // again from the front until no occurrence is left.
    for (auto at = record.find(version); !version.empty() && at != std::string::npos; at = record.find(version)) {
        record.replace(at, version.size(), "<agent version>");
    }
    const std::filesystem::path golden = ORV_IDENTIFICATION_TEST_DATA "/first-inventory.json";
    // With the variable set, the record is written first and then compared with itself, so such a
    // run renews the golden file and tests nothing.
    if (std::getenv("ORV_UPDATE_GOLDEN") != nullptr) Orvena::Testing::WriteFile(golden, record);
    EXPECT_EQ(record, Orvena::Testing::ReadFile(golden));
}

// On this machine: the firmware table, when it has one, gives the set-up that dmidecode reads.
TEST(LiveFirstInventoryTest, FirmwareTableOrTheAlternativePath) {
    Orvena::Testing::ScopedPlatformRoot root;
    // Here the reader looks for the table itself instead of being handed bytes, and no table
    // fixture has been written.
    const auto smbios = std::make_shared<Common::SmBios>();
    CapturedLog log;
    const auto inventory = FirstInventoryHarvester(smbios, 0).GetFirstInventory();
    // A machine without a usable table still checks something, namely that the alternative path
    // was taken, and then passes rather than being skipped.
    if (!smbios->IsValid()) {
        EXPECT_EQ(log.Count("INF", "There is not BIOS information. Using alternative method"), 1u);
        EXPECT_EQ(inventory.setup.smbiosVersion, "");
        return;
    }
    const auto dmidecode = Orvena::Testing::RunProcess("/usr/sbin/dmidecode", {"-s", "system-serial-number"});
    if (dmidecode.exitStatus != 0) GTEST_SKIP() << "dmidecode cannot read this machine's table";
    // Trailing line ends and padding are cut off, so "SYS-1 \n" is compared as "SYS-1". A blank
    // answer shrinks to an empty string, where the loop must stop before calling back().
    std::string serial = dmidecode.output;
    while (!serial.empty() && (serial.back() == '\n' || serial.back() == ' ')) serial.pop_back();
    EXPECT_EQ(inventory.setup.system.serialNumber, serial);
}

}  // namespace
}  // namespace Orvena::CORE::Testing
