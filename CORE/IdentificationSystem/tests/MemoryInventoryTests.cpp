/*
 * Checks the memory inventory against machines built in code: a test describes SMBIOS tables,
 * Collect runs the inventory over them, and the resulting record is compared with literal values.
 * The first test also writes a WMI fixture, which supplies the virtual memory and page file
 * figures and lets the query texts be checked. Machines with memory arrays and devices take one
 * route and older ones with controllers and modules another, so the tests choose version and
 * structures together. Where dmidecode is installed, it decodes the same tables as an independent
 * reference.
 */
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CORE/IdentificationSystem/Private/FirstInventory/MemoryInventory.h"
#include "CORE/IdentificationSystem/tests/CapturedLog.h"
#include "CORE/IdentificationSystem/tests/InventoryTestSupport.h"
#include "CORE/IdentificationSystem/tests/Dmidecode.h"
#include "Platform/TestSupport/SmbiosFixture.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Wmi/WmiProvider.h"

namespace Orvena::CORE::Testing {
namespace {

using nlohmann::json;
using Orvena::Testing::ScopedPlatformRoot;
using Orvena::Testing::SmbiosMachine;
using Orvena::Testing::SmbiosMemoryArray;
using Orvena::Testing::SmbiosMemoryController;
using Orvena::Testing::SmbiosMemoryDevice;
using Orvena::Testing::SmbiosMemoryModule;

// 64 bits wide, so that products such as 65536 * MB (2^36) do not overflow.
constexpr std::uint64_t MB = 1ull << 20;

// Fields other than the version keep the fixture's defaults, so a test states just what it depends
// on.
SmbiosMachine Version(std::uint8_t major, std::uint8_t minor) {
    SmbiosMachine machine;
    machine.majorVersion = major;
    machine.minorVersion = minor;
    return machine;
}

// The reader stays in a local variable so that it lives until GetInfo has returned.
Common::MemoryInfo Collect(const SmbiosMachine& machine) {
    const auto smbios = SmbiosReader(machine);
    return MemoryInventory(smbios).GetInfo();
}

class MemoryInventoryTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so no two tests share a root.
    ScopedPlatformRoot root;
};

TEST_F(MemoryInventoryTest, AFixtureMachineGivesTheGoldenRecord) {
    // The operating system figures are in kilobytes and the page file figures in megabytes, hence
    // the different factors in the expectations below. Two page files are given to show that they
    // are summed.
    Orvena::Testing::WriteFile(Platform::Wmi::FixturePath(), R"({"namespaces": {"ROOT\\CIMV2": {"classes": {
        "Win32_OperatingSystem": [{"TotalVirtualMemorySize": {"uint64": "33554432"},
                                   "FreeVirtualMemory": {"uint64": "16777216"}}],
        "Win32_PageFileUsage": [{"AllocatedBaseSize": {"uint32": 1024}, "CurrentUsage": {"uint32": 100}},
                                {"AllocatedBaseSize": {"uint32": 2048}, "CurrentUsage": {"uint32": 0}}]}}}})");
    SmbiosMachine machine = Version(3, 2);
    machine.memoryArrays = {SmbiosMemoryArray{}};
    SmbiosMemoryDevice second;
    second.handle = 0x0041;
    second.deviceLocator = "DIMM 1";
    second.serial = "MEM-0002";
    machine.memoryDevices = {SmbiosMemoryDevice{}, second};
    const auto info = Collect(machine);
    // The expected physical total is the host's own: the first line of /proc/meminfo holds a
    // label, then the total in kilobytes, so two extractions are enough.
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kilobytes = 0;
    meminfo >> key >> kilobytes;
    EXPECT_EQ(info.totalPhysicalBytes, kilobytes * 1024);
    EXPECT_EQ(info.totalVirtualBytes, 33554432ull * 1024);
    EXPECT_EQ(info.freeVirtualBytes, 16777216ull * 1024);
    // Total is 1024 + 2048 = 3072 MB; free is that less the usage of both files, 3072 - 100 - 0 =
    // 2972 MB.
    EXPECT_EQ(info.pageFileTotalBytes, 3072 * MB);
    EXPECT_EQ(info.pageFileFreeBytes, 2972 * MB);
    EXPECT_EQ(info.maximumCapacityBytes, 0x02000000ull * 1024);
    EXPECT_EQ(info.deviceCount, 2);
    // The texts are compared character by character, line breaks included, and in the order they
    // were issued.
    EXPECT_EQ(RecordedQueries(), (std::vector<std::string>{"SELECT TotalVirtualMemorySize,FreeVirtualMemory\nFROM Win32_OperatingSystem",
                                                 "SELECT AllocatedBaseSize, CurrentUsage\nFROM Win32_PageFileUsage"}));
    ASSERT_EQ(info.devices.size(), 2u);
    // The last device is `second`, so table order is kept. Its locator, serial and handle were set
    // above and the other values are fixture defaults. The handle 0x0041 is written in hexadecimal
    // without leading zeros.
    EXPECT_EQ(json(info.devices.back()), json({{"speed", 3200},
                                               {"sizeBytes", 8192 * MB},
                                               {"bankLocator", "BANK 0"},
                                               {"formFactor", "DIMM"},
                                               {"manufacturer", "Test Memory"},
                                               {"deviceLocator", "DIMM 1"},
                                               {"partNumber", "TM-8G"},
                                               {"handle", "41"},
                                               {"serialNumber", "MEM-0002"},
                                               {"memoryType", "DDR4"}}))
        << json(info.devices.back()).dump(2);
}

// Sizes and capacities of the modern path, by table version.
TEST_F(MemoryInventoryTest, SizesAndCapacitiesFollowTheTableVersion) {
    struct Case {
        std::uint8_t minor;
        std::uint32_t capacity;
        std::uint16_t size;
        std::uint64_t expectedCapacity;
        std::uint64_t expectedSize;
    };
    // In 2.6 the marker values 0x80000000 and 0x7FFF are taken literally, as kilobytes and
    // megabytes. From 2.7 they redirect to the extended fields: 6 << 40 bytes and 65536 MB. Bit 15
    // of the size switches its unit to kilobytes: 0x8200 is 0x200 = 512 KB, and 0xFFFF is 32767
    // KB. A size of 0 gives 0 bytes, and the device is still listed.
    for (const Case& c : {Case{6, 0x80000000, 0x7FFF, 0x80000000ull * 1024, 32767 * MB},
                          Case{7, 0x80000000, 0x7FFF, 6ull << 40, 65536 * MB},
                          Case{7, 0x00400000, 0x8200, 0x00400000ull * 1024, 512 * 1024},
                          Case{3, 0x00400000, 0xFFFF, 0x00400000ull * 1024, 32767 * 1024},
                          Case{3, 0x00400000, 0, 0x00400000ull * 1024, 0}}) {
        // Without the cast to int the minor version would be streamed as a character.
        SCOPED_TRACE(::testing::Message() << "2." << int(c.minor) << " size " << std::hex << c.size);
        SmbiosMachine machine = Version(2, c.minor);
        SmbiosMemoryArray array;
        array.maximumCapacity = c.capacity;
        // Both extended fields are filled in every case, so reading them when the version or the
        // marker does not call for it would show up as a wrong number.
        array.extendedMaximumCapacity = 6ull << 40;
        machine.memoryArrays = {array};
        SmbiosMemoryDevice device;
        device.size = c.size;
        device.extendedSize = 65536;
        machine.memoryDevices = {device};
        const auto info = Collect(machine);
        EXPECT_EQ(info.maximumCapacityBytes, c.expectedCapacity);
        ASSERT_EQ(info.devices.size(), 1u);
        EXPECT_EQ(info.devices.front().sizeBytes, c.expectedSize);
        EXPECT_EQ(info.devices.front().speed, c.minor >= 3 ? 3200u : 0u);
    }
}

TEST_F(MemoryInventoryTest, OnlyTheSystemMemoryArraysDevicesAreListed) {
    SmbiosMachine machine = Version(3, 0);
    SmbiosMemoryArray video;
    video.handle = 0x1001;
    video.use = 0x05;
    // The video array comes first, so taking the first array instead of looking at its use would
    // list the wrong device.
    machine.memoryArrays = {video, SmbiosMemoryArray{}};
    SmbiosMemoryDevice onVideo;
    onVideo.arrayHandle = 0x1001;
    onVideo.deviceLocator = "VIDEO";
    // Keeps the default array handle, which ties it to the default array, and the default locator
    // "DIMM 0".
    SmbiosMemoryDevice odd;
    // Type 21 has no name in the table, so it must come out as "Invalid" while the device stays
    // listed.
    odd.memoryType = 21;
    machine.memoryDevices = {onVideo, odd};
    const auto info = Collect(machine);
    ASSERT_EQ(info.devices.size(), 1u);
    EXPECT_EQ(info.devices.front().deviceLocator, "DIMM 0");
    EXPECT_EQ(info.devices.front().memoryType, "Invalid");
}

// Here the machine gets a controller and modules rather than arrays and devices. Version 2.3 is
// also used with devices in other tests, so the version number alone does not select this route.
TEST_F(MemoryInventoryTest, OldTablesListTheLegacyModules) {
    for (const auto& [major, minor] : std::vector<std::pair<std::uint8_t, std::uint8_t>>{{2, 0}, {2, 3}}) {
        SCOPED_TRACE(std::to_string(major) + "." + std::to_string(minor));
        SmbiosMachine machine = Version(major, minor);
        machine.memoryControllers = {SmbiosMemoryController{}};
        SmbiosMemoryModule single;
        single.handle = 0x0041;
        // Two type bits are set, 0x0100 and 0x0080, giving the two words "DIMM SIMM"; the bank
        // wording is added from the size byte.
        single.currentMemoryType = 0x0180;
        SmbiosMemoryModule missing;
        // This size code drops the module from the list, so four modules give a count of three.
        missing.installedSize = 0x7F;
        SmbiosMemoryModule doubleBank;
        // The top bit means double bank and the low seven bits are a power of two in megabytes:
        // 0x8A has exponent 10, so 2^10 = 1024 MB.
        doubleBank.installedSize = 0x8A;
        doubleBank.bankConnections = 0x23;
        SmbiosMemoryModule huge;
        // The exponent is 0x7D = 125. The module is still listed and counted, but with size 0.
        huge.installedSize = 0xFD;
        machine.memoryModules = {single, missing, doubleBank, huge};
        const auto info = Collect(machine);
        EXPECT_EQ(info.maximumCapacityBytes, 2 * 1024 * MB);
        EXPECT_EQ(info.deviceCount, 3);
        ASSERT_EQ(info.devices.size(), 3u);
        const auto& first = info.devices.front();
        EXPECT_EQ(first.memoryType, "DIMM SIMM SINGLE BANK");
        EXPECT_EQ(first.handle, "41");
        EXPECT_EQ(first.sizeBytes, 512 * MB);
        EXPECT_EQ(first.speed, 60u);
        const auto& second = *std::next(info.devices.begin());
        EXPECT_EQ(second.sizeBytes, 1024 * MB);
        EXPECT_EQ(second.bankLocator, "23");
        EXPECT_TRUE(second.memoryType.EndsWith("DOUBLE BANK"));
        EXPECT_EQ(info.devices.back().sizeBytes, 0u) << "2^125 MB does not fit";
    }
}

TEST_F(MemoryInventoryTest, DmidecodeReadsTheSameDevices) {
    // The tool is optional on a build machine, so its absence skips the test instead of failing
    // it.
    if (!HaveDmidecode()) GTEST_SKIP() << "dmidecode is not installed";
    for (const auto& [major, minor] : std::vector<std::pair<std::uint8_t, std::uint8_t>>{{2, 3}, {2, 6}, {2, 7}, {3, 2}}) {
        SCOPED_TRACE(std::to_string(major) + "." + std::to_string(minor));
        SmbiosMachine machine = Version(major, minor);
        machine.memoryArrays = {SmbiosMemoryArray{}};
        SmbiosMemoryDevice small;
        small.handle = 0x0041;
        // 0x0800 is 2048 MB, which both sides must show as 2 GB.
        small.size = 0x0800;
        small.deviceLocator = "DIMM 1";
        machine.memoryDevices = {SmbiosMemoryDevice{}, small};
        const auto info = Collect(machine);
        const auto decoded = Dmidecode(machine, 17);
        // The loop below advances through both lists together, so unequal lengths must stop the
        // test before the iterator can pass the end.
        ASSERT_EQ(decoded.size(), info.devices.size());
        auto device = info.devices.begin();
        for (const auto& structure : decoded) {
            EXPECT_EQ(structure.at("Locator"), device->deviceLocator);
            EXPECT_EQ(structure.at("Bank Locator"), device->bankLocator);
            EXPECT_EQ(structure.at("Serial Number"), device->serialNumber);
            // Shifting by 30 drops any fraction of a gigabyte, so the devices used here need sizes
            // in whole gigabytes.
            EXPECT_EQ(structure.at("Size"), std::to_string(device->sizeBytes >> 30) + " GB");
            // Handles are compared as numbers because the two texts may differ in prefix and
            // padding; base 16 accepts both "0x0041" and "41".
            EXPECT_EQ(std::stoi(structure.at("Handle"), nullptr, 16),
                      std::stoi(device->handle.ToStdString(), nullptr, 16));
            ++device;
        }
    }
    // Structure type 6, the legacy module, is checked separately, since the loop above asks for
    // type 17 devices.
    SmbiosMachine legacy = Version(2, 0);
    legacy.memoryModules = {SmbiosMemoryModule{}};
    const auto modules = Dmidecode(legacy, 6);
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0].at("Installed Size"), "512 MB (Single-bank Connection)");
    EXPECT_EQ(Collect(legacy).devices.front().sizeBytes, 512 * MB);
}

TEST_F(MemoryInventoryTest, NameTablesAndTheAlternative) {
    int formFactors = 0, memoryTypes = 0;
    // Running through every byte value and counting the named ones catches a name added or lost at
    // any code, not just at the ones spot-checked below.
    for (int code = 0; code < 256; ++code) {
        formFactors += MemoryInventory::GetFormFactorT17(static_cast<std::uint8_t>(code)) != "Invalid";
        memoryTypes += MemoryInventory::GetMemoryTypeT17(static_cast<std::uint8_t>(code)) != "Invalid";
    }
    EXPECT_EQ(formFactors, 17);
    EXPECT_EQ(memoryTypes, 33);
    EXPECT_EQ(MemoryInventory::GetFormFactorT17(13), "SODIMM");
    EXPECT_EQ(MemoryInventory::GetMemoryTypeT17(31), "Logical non - volatile device");
    EXPECT_EQ(MemoryInventory::GetMemoryTypeT17(36), "HBM3 ( High Bandwidth Memory Generation 3 )");
    EXPECT_EQ(MemoryInventory::FormatHandle(0x0C3A), "C3A");
    EXPECT_EQ(MemoryInventory::FormatHandle(0), "0");
    CapturedLog log;
    // On this platform the alternative logs a notice and returns a default record; a null command
    // line wrapper is refused in the constructor.
    EXPECT_EQ(AlternativeMemoryInventory(Common::CreateCommandLineWrapper()).GetInfo(), Common::MemoryInfo());
    EXPECT_EQ(log.Count("INF", "Only Mac"), 1u);
    EXPECT_THROW(AlternativeMemoryInventory(nullptr), std::logic_error);
}

}  // namespace
}  // namespace Orvena::CORE::Testing
