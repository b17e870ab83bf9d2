/*
 * Checks the processor inventory against a WMI fixture with processors, caches and the management
 * engine's own namespace. Processor and Cache build instances, Install writes them, and Collect
 * runs the inventory, whose records, queries and log entries are then compared. The tests cover a
 * complete machine, odd values in single properties, missing classes, and the tables that turn
 * numeric codes into names.
 */
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CORE/IdentificationSystem/Private/FirstInventory/ProcessorsInventory.h"
#include "CORE/IdentificationSystem/tests/CapturedLog.h"
#include "CORE/IdentificationSystem/tests/InventoryTestSupport.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Wmi/WmiProvider.h"

namespace Orvena::CORE::Testing {
namespace {

using nlohmann::json;
using Orvena::Testing::ScopedPlatformRoot;

// Clock speeds are in megahertz and reach the record in hertz, so 3000 becomes 3000000000. Changes
// replace top-level properties whole, type wrapper included.
json Processor(const json& changes = json::object()) {
    json processor{{"DeviceID", "CPU0"},
                   {"Manufacturer", "GenuineIntel"},
                   {"MaxClockSpeed", {{"uint32", 3000}}},
                   {"CurrentClockSpeed", {{"uint32", 2400}}},
                   {"Name", "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz"},
                   {"SocketDesignation", "U3E1"},
                   {"UpgradeMethod", {{"uint16", 0x24}}},
                   {"SerialNumber", "To Be Filled By O.E.M."},
                   {"Family", {{"uint16", 0xC6}}},
                   {"Characteristics", {{"uint32", 0xFC}}},
                   {"NumberOfCores", {{"uint32", 4}}},
                   {"NumberOfLogicalProcessors", {{"uint32", 8}}},
                   {"CpuStatus", {{"uint16", 1}}}};
    processor.update(changes);
    return processor;
}

// The WMI level is two above the usual cache level: 3 stands for L1, 4 for L2 and 5 for L3, which
// is why the purpose subtracts 2.
json Cache(int level, int location, int kilobytes) {
    return {{"Level", {{"uint16", level}}},
            {"Location", {{"uint16", location}}},
            {"Purpose", "L" + std::to_string(level - 2)},
            {"InstalledSize", {{"uint32", kilobytes}}},
            {"Status", "OK"}};
}

// The default engine reports manageability mode 2, for which the golden record expects vPro
// "true"; a test passes mode 1 to get "false".
void Install(json processors, json caches, json managementEngine = json::array({{{"ManageabilityMode", {{"uint32", 2}}}}})) {
    json spaces{{"ROOT\\CIMV2",
                 {{"classes", {{"Win32_Processor", std::move(processors)}, {"Win32_CacheMemory", std::move(caches)}}}}}};
    if (!managementEngine.is_null()) spaces["ROOT\\Intel_ME"] = {{"classes", {{"ME_System", std::move(managementEngine)}}}};
    Orvena::Testing::WriteFile(Platform::Wmi::FixturePath(), json{{"namespaces", spaces}}.dump());
}

// Passes an empty weak pointer: these tests have no SMBIOS tables, and the values they check come
// from WMI.
std::list<Common::ProcessorInfo> Collect() { return ProcessorsInventory(std::weak_ptr<Common::SmBios>()).GetInfo(); }

TEST(ProcessorsInventoryTest, AFixtureMachineGivesTheGoldenRecord) {
    ScopedPlatformRoot root;
    // Location 256 is 0x100. Its low byte is 0, the same as the first cache, so both must be
    // reported as internal.
    Install(json::array({Processor()}), json::array({Cache(3, 0, 256), Cache(4, 256, 1024), Cache(5, 1, 8192)}));
    const auto processors = Collect();
    ASSERT_EQ(processors.size(), 1u);
    const json record(processors.front());
    EXPECT_EQ(record.at("index"), 0);
    EXPECT_EQ(record.at("maxClockSpeedHz"), 3000000000ll);
    EXPECT_EQ(record.at("currentClockSpeedHz"), 2400000000ll);
    EXPECT_EQ(record.at("family"), "Intel(R) Core(TM) i7 processor");
    EXPECT_EQ(record.at("upgradeMethod"), "Socket BGA1155");
    // 0xFC sets bits 2 to 7, and the six names follow in bit order.
    EXPECT_EQ(record.at("characteristics"),
              json({"64-bit Capable", "Multi-Core", "Hardware Thread", "Execute Protection", "Enhanced Virtualization",
                    "Power/Performance Control"}));
    EXPECT_EQ(record.at("vPro"), "true");
    EXPECT_EQ(record.at("coreCount"), 4);
    EXPECT_EQ(record.at("logicalProcessorCount"), 8);
    EXPECT_EQ(record.at("statusKnown"), true);
    const auto& caches = processors.front().caches;
    ASSERT_EQ(caches.size(), 3u);
    EXPECT_EQ(caches.front().level, 1);
    // The record holds the fixture's number times 1024, so 256 becomes 262144.
    EXPECT_EQ(caches.front().installedSizeKb, 256 * 1024);
    EXPECT_EQ(std::next(caches.begin())->location, "Internal") << "location 256 keeps its low byte";
    EXPECT_EQ(caches.back().location, "External");
    EXPECT_TRUE(caches.back().statusOk);
    // The namespace is checked with the text, since the engine's class lives outside ROOT\CIMV2.
    // Caches are asked for one level at a time, after the engine.
    EXPECT_EQ(RecordedQueriesWithNamespaces(), (std::vector<std::pair<std::string, std::string>>{
                           {"ROOT\\CIMV2", "SELECT * FROM Win32_Processor"},
                           {"ROOT\\Intel_ME", "SELECT ManageabilityMode FROM ME_System"},
                           {"ROOT\\CIMV2", "SELECT * FROM Win32_CacheMemory WHERE Level=3"},
                           {"ROOT\\CIMV2", "SELECT * FROM Win32_CacheMemory WHERE Level=4"},
                           {"ROOT\\CIMV2", "SELECT * FROM Win32_CacheMemory WHERE Level=5"}}));
}

TEST(ProcessorsInventoryTest, EdgeCasesOfOneProcessor) {
    ScopedPlatformRoot root;
    // One processor combines several odd values: a current clock of 0 falls back to the maximum,
    // an empty name to the family name, and a status of 0 counts as not known. Characteristics
    // 0x02 sets a bit that has no name in the list, so the list is empty. The index comes from the
    // digits of the device id, not from the position.
    Install(json::array({Processor({{"DeviceID", "CPU1"}, {"CurrentClockSpeed", {{"uint32", 0}}}, {"Name", ""},
                                    {"Family", {{"uint16", 0x6B}}}, {"Characteristics", {{"uint32", 0x02}}},
                                    {"CpuStatus", {{"uint16", 0}}}}),
                         Processor({{"DeviceID", "CPU"}}),
                         Processor({{"DeviceID", "CPU2"}, {"Family", {{"uint16", 0xFE}}}, {"Name", ""}})}),
            json::array({Cache(3, 0, 32), Cache(4, 0, 256)}), json::array({{{"ManageabilityMode", {{"uint32", 1}}}}}));
    CapturedLog log;
    const auto processors = Collect();
    ASSERT_EQ(processors.size(), 2u) << "the processor without a number in its id is left out";
    // The id "CPU" has no digits, so std::stoll throws, and the end of the entry is that
    // exception's own text. Just this processor is lost; CPU2 after it is still read.
    EXPECT_EQ(log.Count("ERR", "Error getting processor information: stoll"), 1u);
    const auto& first = processors.front();
    EXPECT_EQ(first.index, 1);
    EXPECT_EQ(first.currentClockSpeedHz, first.maxClockSpeedHz);
    EXPECT_EQ(first.name, "AMD Zen Processor Family");
    EXPECT_TRUE(first.characteristics.empty());
    EXPECT_FALSE(first.statusKnown);
    EXPECT_EQ(first.vPro, "false");
    EXPECT_EQ(first.caches.size(), 2u) << "no level-5 cache";
    EXPECT_EQ(processors.back().name, "Indicator to obtain the processor family from the Processor Family 2 field");
}

TEST(ProcessorsInventoryTest, MissingClassesAndTheManagementEngine) {
    ScopedPlatformRoot root;
    // Without Win32_CacheMemory each cache query fails; without the engine's namespace vPro is false.
    Orvena::Testing::WriteFile(
        Platform::Wmi::FixturePath(),
        json{{"namespaces", {{"ROOT\\CIMV2", {{"classes", {{"Win32_Processor", json::array({Processor()})}}}}}}}}.dump());
    CapturedLog log;
    const auto processors = Collect();
    ASSERT_EQ(processors.size(), 1u);
    EXPECT_EQ(processors.front().vPro, "false");
    EXPECT_TRUE(processors.front().caches.empty());
    // The spelling is that of the logged message and has to match it as it stands.
    EXPECT_EQ(log.Count("ERR", "WMI Quey doesn't return any cache for level 3"), 1u);
    // Now the processor class is missing as well, which ends in an empty list and an error of its
    // own. The log opened above is still capturing.
    Orvena::Testing::WriteFile(Platform::Wmi::FixturePath(), R"({"namespaces": {"ROOT\\CIMV2": {"classes": {}}}})");
    EXPECT_TRUE(Collect().empty());
    EXPECT_EQ(log.Count("ERR", "WMI Query does not return any processor"), 1u);
    // On this platform the alternative warns and returns an empty list, while a null command line
    // wrapper makes its constructor throw.
    EXPECT_TRUE(AlternativeProcessorsInventory(Common::CreateCommandLineWrapper()).GetInfo().empty());
    EXPECT_EQ(log.Count("WRN", "Windows not implemented"), 1u);
    EXPECT_THROW(AlternativeProcessorsInventory(nullptr), std::logic_error);
}

TEST(ProcessorsInventoryTest, NameTables) {
    int families = 0, upgrades = 0;
    // Goes through all 16-bit codes. The counter is an int because a 16-bit one would wrap to 0
    // and the loop would never end.
    for (int code = 0; code < 0x10000; ++code) {
        families += ProcessorsInventory::GetProcessorFamily(static_cast<std::uint16_t>(code)) != "Invalid";
    }
    for (int code = 0; code < 256; ++code) {
        upgrades += ProcessorsInventory::GetProcessorUpgrade(static_cast<std::uint8_t>(code)) != "Invalid";
    }
    // The totals catch a name added or lost at a code that the samples below do not touch.
    EXPECT_EQ(families, 213);
    EXPECT_EQ(upgrades, 60);
    // The samples include codes without a name, such as 0x102 right after ARMv8 and 0x1F5 right
    // after the video processor. Texts are compared exactly, so unusual spellings such as
    // "procesor" have to be kept here as the table has them.
    const std::vector<std::pair<std::uint16_t, std::string>> telling{
        {0x01, "Other"},
        {0x02, "Unknown"},
        {0x05, "Intel386(TM) processor"},
        {0x0B, "Intel(R) Pentium(R) processor"},
        {0x0F, "Intel(R) Celeron(TM) processor"},
        {0x2D, "Intel(R) Core(TM) m3 processor"},
        {0x56, "UltraSPARC Iii"},
        {0x6B, "AMD Zen Processor Family"},
        {0xB3, "Intel(R) Xeon(TM) procesor"},
        {0xBE, "Intel Core 2 processors"},
        {0xBF, "Intel(R) Core(TM) 2 Duo Processor"},
        {0xC0, "Intel(R) Core(TM)2 Solo processor"},
        {0xCC, "z/Architectur base"},
        {0xCF, "Intel(R) Core(TM) i9 processor"},
        {0xFE, "Indicator to obtain the processor family from the Processor Family 2 field"},
        {0x100, "ARMv7"},
        {0x101, "ARMv8"},
        {0x1F4, "Video Processor"},
        {0x16, "Invalid"},
        {0x17, "Invalid"},
        {0x59, "Invalid"},
        {0x102, "Invalid"},
        {0x1F5, "Invalid"}};
    for (const auto& [code, text] : telling) EXPECT_EQ(ProcessorsInventory::GetProcessorFamily(code), text) << code;
    EXPECT_EQ(ProcessorsInventory::GetProcessorUpgrade(0x3C), "Socket BGA1528");
    EXPECT_EQ(ProcessorsInventory::GetProcessorUpgrade(0x3D), "Invalid");
    // Location 3 still has a name, "Unknown", which differs from the "Invalid" given for a code
    // outside the table such as 4.
    EXPECT_EQ(ProcessorsInventory::GetCacheLocation(3), "Unknown");
    EXPECT_EQ(ProcessorsInventory::GetCacheLocation(4), "Invalid");
}

}  // namespace
}  // namespace Orvena::CORE::Testing
