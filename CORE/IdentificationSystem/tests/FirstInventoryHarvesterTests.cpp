#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CORE/IdentificationSystem/Private/FirstInventoryHarvester.h"
#include "CORE/IdentificationSystem/tests/CapturedLog.h"
#include "CORE/IdentificationSystem/tests/InventoryTestSupport.h"
#include "Platform/AgentCommon/HostInfoProvider.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::CORE::Testing {
namespace {

using nlohmann::json;

// A laptop with one disk and nothing else the collectors ask for.
void InstallLaptop() {
    const json fixture{
        {"namespaces",
         {{"ROOT\\CIMV2",
           {{"classes",
             {{"Win32_Battery", json::array({{{"Name", "Main battery"}}})},
              {"Win32_OperatingSystem", json::array({{{"Caption", "Test Windows"}, {"ProductType", {{"uint32", 1}}}}})},
              {"Win32_Processor", json::array()},
              {"Win32_DiskDrive",
               json::array({{{"DeviceID", "\\\\.\\PHYSICALDRIVE0"}, {"Model", "Disk"}, {"Index", {{"uint32", 0}}}}})}}}}}}}};
    std::filesystem::create_directories(Platform::Wmi::FixturePath().parent_path());
    Orvena::Testing::WriteFile(Platform::Wmi::FixturePath(), fixture.dump());
    std::filesystem::create_directories(Common::HostInfoProvider::HostNameFixturePath().parent_path());
    Orvena::Testing::WriteFile(Common::HostInfoProvider::HostNameFixturePath(), "LAPTOP-7");
}

bool Asked(const std::string& query) {
    const auto queries = RecordedQueries();
    return std::find(queries.begin(), queries.end(), query) != queries.end();
}

class FirstInventoryHarvesterTest : public ::testing::Test {
protected:
    void SetUp() override { InstallLaptop(); }

    Orvena::Testing::ScopedPlatformRoot _root;
};

TEST_F(FirstInventoryHarvesterTest, UsableTableFeedsTheSmbiosCollectors) {
    Orvena::Testing::SmbiosMachine machine;
    machine.systemSerial = "SYS-1";
    const auto smbios = SmbiosReader(machine);
    CapturedLog log;
    const auto inventory = FirstInventoryHarvester(smbios, 42).GetFirstInventory();
    EXPECT_EQ(inventory.setup.system.serialNumber, "SYS-1");
    EXPECT_EQ(inventory.setup.smbiosVersion, "3.2");
    EXPECT_TRUE(Asked("SELECT * FROM Win32_Processor"));
    EXPECT_EQ(log.Count("INF", "There is not BIOS information. Using alternative method"), 0u);
    EXPECT_EQ(inventory.profileId, 42);
}

TEST_F(FirstInventoryHarvesterTest, UnusableTableTakesTheAlternativeCollectors) {
    const auto smbios = std::make_shared<Common::SmBios>(std::vector<std::uint8_t>{});
    ASSERT_FALSE(smbios->IsValid());
    CapturedLog log;
    const auto inventory = FirstInventoryHarvester(smbios, 1).GetFirstInventory();
    EXPECT_EQ(log.Count("INF", "There is not BIOS information. Using alternative method"), 1u);
    EXPECT_EQ(log.Count("WRN", "Windows not implemented"), 2u);
    EXPECT_EQ(log.Count("INF", "Only Mac"), 1u);
    EXPECT_FALSE(Asked("SELECT * FROM Win32_Processor"));
    EXPECT_EQ(inventory.setup.smbiosVersion, "");
    EXPECT_EQ(inventory.physicalDisks.size(), 1u);
}

TEST_F(FirstInventoryHarvesterTest, ReleasedReaderSkipsTheFirmwareCollectorsButFillsTheRest) {
    std::weak_ptr<Common::SmBios> released = std::make_shared<Common::SmBios>(std::vector<std::uint8_t>{});
    CapturedLog log;
    const auto inventory = FirstInventoryHarvester(released, 9).GetFirstInventory();
    EXPECT_EQ(log.Count("INF", "There is not BIOS information. Using alternative method"), 0u);
    EXPECT_EQ(log.Count("WRN", "Windows not implemented"), 0u);
    EXPECT_FALSE(Asked("SELECT * FROM Win32_Processor"));
    EXPECT_TRUE(inventory.processors.empty());
    EXPECT_EQ(inventory.hostName, "LAPTOP-7");
    EXPECT_EQ(inventory.machineType, "Laptop");
    EXPECT_EQ(inventory.operatingSystem.caption, "Test Windows");
    ASSERT_EQ(inventory.physicalDisks.size(), 1u);
    EXPECT_EQ(inventory.physicalDisks[0].model, "Disk");
    EXPECT_EQ(inventory.agentVersion, Common::GetAgentVersion());
    EXPECT_EQ(inventory.profileId, 9);
}

// The whole identity as another process builds it: a second start on other hardware is a clone.
TEST(IdentificationRecordToolTest, SecondRunOnOtherHardwareIsAClone) {
    Orvena::Testing::ScopedPlatformRoot root;
    Orvena::Testing::SmbiosMachine machine;
    machine.systemSerial = "FIRST";
    Orvena::Testing::WriteSmbiosFixture(machine);
    const auto first = Orvena::Testing::RunProcess(ORV_IDENTIFICATION_RECORD_TOOL, {"--no-inventory"});
    ASSERT_EQ(first.exitStatus, 0) << first.output;
    EXPECT_EQ(first.output.find("changed:"), std::string::npos) << first.output;
    const std::string logFile = Common::Paths(Common::Paths::Logs, false).LogFile();
    EXPECT_EQ(Orvena::Testing::ReadFile(logFile).find("I am a clone, change Hardware"), std::string::npos);

    machine.systemSerial = "SECOND";
    Orvena::Testing::WriteSmbiosFixture(machine);
    const auto second = Orvena::Testing::RunProcess(ORV_IDENTIFICATION_RECORD_TOOL, {"--no-inventory"});
    ASSERT_EQ(second.exitStatus, 0) << second.output;
    EXPECT_NE(second.output.find("changed: 0\nchanged: 2\n"), std::string::npos) << second.output;
    EXPECT_NE(Orvena::Testing::ReadFile(logFile).find("I am a clone, change Hardware"), std::string::npos);
}

}  // namespace
}  // namespace Orvena::CORE::Testing
