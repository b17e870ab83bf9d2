#include <gtest/gtest.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "CORE/IdentificationSystem/Private/FirstInventory/DisksInventory.h"
#include "Platform/AgentCommon/SystemWrapper.h"
#include "Platform/TestSupport/TestSupport.h"

// The disk collector on this machine's own disks (no fixture), against lsblk's reading.
namespace Orvena::CORE::Testing {
namespace {

using nlohmann::json;

TEST(LiveDisksInventoryTest, DisksAndPartitionsMatchLsblk) {
    Orvena::Testing::ScopedPlatformRoot root;
    const auto result = Orvena::Testing::RunProcess("/usr/bin/lsblk", {"-J", "-b", "-o", "NAME,SIZE,TYPE,START"});
    if (result.exitStatus != 0) GTEST_SKIP() << "lsblk is not installed";
    // Whole disks that are devices of their own, by size; their partitions by size.
    std::multimap<std::int64_t, std::multiset<std::int64_t>> expected;
    const json devices = json::parse(result.output).at("blockdevices");
    for (const auto& device : devices) {
        const std::string name = device.value("name", "");
        if (device.value("type", "") != "disk" || !std::filesystem::exists("/sys/block/" + name + "/device")) continue;
        std::multiset<std::int64_t> partitions;
        for (const auto& child : device.value("children", json::array())) {
            if (child.value("type", "") == "part") partitions.insert(child.value("size", std::int64_t{0}));
        }
        expected.emplace(device.value("size", std::int64_t{0}), partitions);
    }
    std::multimap<std::int64_t, std::multiset<std::int64_t>> collected;
    for (const auto& disk : DisksInventory(Common::CreateCommandLineWrapper()).GetInfo()) {
        std::multiset<std::int64_t> partitions;
        // A file system on the whole disk stands as one partition of the disk's size.
        if (!(disk.partitions.size() == 1 && disk.partitions.front().startingOffset == 0)) {
            for (const auto& partition : disk.partitions) partitions.insert(partition.sizeBytes);
        }
        collected.emplace(disk.sizeBytes, partitions);
    }
    EXPECT_EQ(collected, expected);
}

}  // namespace
}  // namespace Orvena::CORE::Testing
