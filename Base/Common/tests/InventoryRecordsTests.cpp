/*
 * Checks the hardware and software inventory records as values and in their property tree and JSON
 * forms. Adapter, Processor and Inventory build one fixed, nested sample that the tests copy,
 * change, move and serialize. Inventory() gives equal content on each call, so a second call
 * serves as the reference after an operation that might have altered the first object. The move
 * tests also fix what remains in the source: containers and narrow texts are emptied, while wide
 * texts and numbers stay.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include "Base/Common/Inventory/InventoryForms.h"
#include "Base/Common/Inventory/InventoryRecords.h"

namespace Orvena::Common::Testing {
namespace {

using boost::property_tree::ptree;

// The name goes into the description, which is what tells the two sample adapters apart. The
// second address carries a scope suffix, and the lease time is too large for 32 bits, so both
// would expose careless conversion.
NetworkAdapterInfo Adapter(const std::string& name) {
    NetworkAdapterInfo adapter;
    adapter.dnsServers = {L"10.0.0.1", L"10.0.0.2"};
    adapter.gateways = {L"10.0.0.254"};
    adapter.winsServers = {L"10.0.0.3"};
    adapter.dhcpEnabled = true;
    adapter.speed = 1'000'000'000;
    adapter.addresses = {{"10.0.0.5", "255.255.255.0"}, {"fe80::1%12", "64"}};
    adapter.dhcpLeaseExpires = 1'700'000'000'000;
    adapter.description = name;
    adapter.macAddress = L"00:11:22:33:44:55";
    adapter.manufacturer = "Maker";
    return adapter;
}

ProcessorInfo Processor(std::int64_t index) {
    ProcessorInfo processor;
    // Fills three caches, L1 to L3, with sizes 512, 1024 and 1536. The braces assign by position,
    // so reordering the members of the cache record would change what these values mean.
    for (std::uint8_t level = 1; level <= 3; ++level) {
        processor.caches.push_back({"L" + std::to_string(level), "Internal", level, 512 * level, true});
    }
    processor.characteristics = {L"64-bit Capable", L"Multi-Core"};
    processor.statusKnown = true;
    processor.coreCount = 8;
    processor.index = index;
    // Above the signed 32-bit maximum of 2147483647, so a narrower member or conversion would
    // corrupt it.
    processor.maxClockSpeedHz = 3'000'000'000;
    processor.logicalProcessorCount = 16;
    // A wide character outside ASCII; the JSON test expects it back as its two UTF-8 bytes.
    processor.serialNumber = L"\u00e9-serial";
    processor.name = "CPU " + std::to_string(index);
    processor.vPro = "false";
    return processor;
}

FirstInventoryInfo Inventory() {
    FirstInventoryInfo inventory;
    inventory.memory.deviceCount = 2;
    inventory.memory.totalPhysicalBytes = 17'179'869'184;
    SmbMemoryDeviceInfo device;
    // Each device holds half of the total set above, so the two devices add up to 17179869184
    // bytes.
    device.sizeBytes = 8'589'934'592;
    device.handle = L"1100";
    inventory.memory.devices = {device, device};
    inventory.setup.baseBoardManufacturer = "Board Maker";
    inventory.setup.chassis.lockPresent = true;
    inventory.setup.chassis.typeCode = 10;
    inventory.setup.chassis.type = "Notebook";
    inventory.setup.system.uuid = L"01234567-89AB-CDEF-0123-456789ABCDEF";
    inventory.setup.smbiosVersion = L"3.2";
    SmbPortConnectorInfo port;
    port.handle = 0x23;
    port.portType = L"USB";
    inventory.setup.portConnectors = {port};
    inventory.operatingSystem.caption = L"Windows";
    inventory.operatingSystem.machineType = L"Laptop";
    inventory.operatingSystem.installDate = 1'600'000'000'000;
    inventory.agentVersion = "9.25.1.0";
    inventory.hostName = "HOST";
    inventory.machineType = "Laptop";
    inventory.profileId = -3;
    inventory.networkAdapters = {Adapter("first"), Adapter("second")};
    PhysicalDiskInfo disk;
    disk.sizeBytes = 512'000'000'000;
    disk.model = "Disk";
    // Gives partitions "{0}", "{1}" and "{2}" at offsets 0, 1048576 and 2097152. Only the middle
    // one has a known file system, so a mix-up of entries would show in a comparison.
    for (int index = 0; index < 3; ++index) {
        DiskPartitionInfo partition;
        partition.id = "{" + std::to_string(index) + "}";
        partition.startingOffset = 1'048'576 * index;
        partition.knownFileSystem = index == 1;
        disk.partitions.push_back(partition);
    }
    // The first logical disk keeps its defaults and only the last is filled, so both a plain and a
    // filled entry pass through the copies and the tree.
    disk.logicalDisks.resize(2);
    disk.logicalDisks.back().text1 = "C:";
    disk.logicalDisks.back().number2 = -1;
    inventory.physicalDisks = {disk};
    inventory.processors = {Processor(0), Processor(1)};
    return inventory;
}

TEST(FirstInventoryInfoTest, DefaultIsEmpty) {
    const FirstInventoryInfo inventory;
    EXPECT_TRUE(inventory.agentVersion.empty() && inventory.hostName.empty() && inventory.domain.empty());
    EXPECT_TRUE(inventory.networkAdapters.empty() && inventory.physicalDisks.empty() && inventory.processors.empty());
    EXPECT_EQ(inventory.profileId, 0);
    // The install date is optional, and the default is absence, not a date of zero.
    EXPECT_FALSE(inventory.operatingSystem.installDate);
    EXPECT_TRUE(inventory.memory.devices.empty());
    EXPECT_TRUE(inventory.setup.portConnectors.empty());
    EXPECT_FALSE(inventory.setup.chassis.lockPresent);
}

// One change to the sample inventory. The name becomes the test name suffix, so it must be unique
// and made of letters and digits, and the change must produce a value that Inventory() does not
// set.
struct InventoryChange {
    const char* name;
    std::function<void(FirstInventoryInfo&)> change;
};

class FirstInventoryCopyTest : public ::testing::TestWithParam<InventoryChange> {};

// Every member counts in the comparison, and a change to a copy never reaches its source.
TEST_P(FirstInventoryCopyTest, CopiesAreEqualAndIndependent) {
    const FirstInventoryInfo source = Inventory();
    FirstInventoryInfo copy(source);
    ASSERT_TRUE(copy == source);
    // The change reaches into nested lists in several cases, so a copy that shared its storage
    // would alter the source too, and the comparison with a fresh Inventory() below would fail.
    GetParam().change(copy);
    EXPECT_FALSE(copy == source);
    EXPECT_TRUE(source == Inventory());
    // Assignment must restore the changed value, whether it was a removed list entry, a cleared
    // date or a single flag.
    copy = source;
    EXPECT_TRUE(copy == source);
}

// The cases index into lists and call front() and back(), so Inventory() has to keep them filled:
// two adapters with addresses, a disk with partitions and logical disks, and two processors with
// caches. AdapterAddress, for example, turns the "64" of the second adapter's last address into
// "48".
INSTANTIATE_TEST_SUITE_P(
    Changes, FirstInventoryCopyTest,
    ::testing::Values(
        InventoryChange{"MemoryDevice", [](auto& i) { i.memory.devices.back().serialNumber = L"x"; }},
        InventoryChange{"MemoryTotal", [](auto& i) { i.memory.freeVirtualBytes = 1; }},
        InventoryChange{"Chassis", [](auto& i) { i.setup.chassis.reserved = 1; }},
        InventoryChange{"System", [](auto& i) { i.setup.system.skuNumber = "sku"; }},
        InventoryChange{"Port", [](auto& i) { i.setup.portConnectors.front().handle = 0; }},
        InventoryChange{"InstallDate", [](auto& i) { i.operatingSystem.installDate.reset(); }},
        InventoryChange{"ReservedText", [](auto& i) { i.reservedText = "r"; }},
        InventoryChange{"ProfileId", [](auto& i) { i.profileId = 0; }},
        InventoryChange{"AdapterAddress", [](auto& i) { i.networkAdapters[1].addresses.back().second = "48"; }},
        InventoryChange{"AdapterWide", [](auto& i) { i.networkAdapters[0].macAddress = L"x"; }},
        InventoryChange{"Partition", [](auto& i) { i.physicalDisks[0].partitions.back().protectionOn = true; }},
        InventoryChange{"LogicalDisk", [](auto& i) { i.physicalDisks[0].logicalDisks.front().text5 = "t"; }},
        InventoryChange{"Cache", [](auto& i) { i.processors[1].caches.back().statusOk = false; }},
        InventoryChange{"Characteristic", [](auto& i) { i.processors[0].characteristics.pop_back(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InventoryRecordsMoveTest, TextsAndContainersMoveWideTextsStay) {
    NetworkAdapterInfo adapter = Adapter("first");
    // Kept as the reference, since the adapter itself is about to be emptied.
    const NetworkAdapterInfo original = adapter;
    NetworkAdapterInfo moved(std::move(adapter));
    EXPECT_TRUE(moved == original);
    EXPECT_TRUE(adapter.dnsServers.empty() && adapter.gateways.empty() && adapter.winsServers.empty());
    EXPECT_TRUE(adapter.addresses.empty());
    EXPECT_TRUE(adapter.description.empty() && adapter.manufacturer.empty());
    // Wide texts are copied by the move, so the source keeps its MAC address while its narrow
    // description is gone. Code that reuses a moved-from record must not expect it to be wholly
    // empty.
    EXPECT_EQ(adapter.macAddress, original.macAddress);
    EXPECT_EQ(adapter.speed, original.speed);

    NetworkAdapterInfo target;
    // Move assignment is a separate operation from move construction and has to leave the same
    // state behind.
    target = std::move(moved);
    EXPECT_TRUE(target == original);
    EXPECT_TRUE(moved.addresses.empty());
    EXPECT_EQ(moved.macAddress, original.macAddress);
}

TEST(InventoryRecordsMoveTest, RecordsOfWideTextsAndNumbersMoveByCopying) {
    OperatingSystemInfo system = Inventory().operatingSystem;
    const OperatingSystemInfo original = system;
    OperatingSystemInfo moved(std::move(system));
    // The source is read after the move on purpose: with only wide texts and numbers in the
    // record, it must remain equal to the original.
    EXPECT_TRUE(system == original);
    EXPECT_TRUE(moved == original);
    OperatingSystemInfo target;
    target = std::move(moved);
    EXPECT_TRUE(moved == original);
}

TEST(InventoryRecordsMoveTest, AWholeInventoryMovesAndAssigningItselfChangesNothing) {
    FirstInventoryInfo inventory = Inventory();
    FirstInventoryInfo& alias = inventory;
    // Assigning through the reference makes source and target the same object. Clearing the target
    // before reading the source would lose the lists.
    inventory = alias;
    EXPECT_TRUE(inventory == Inventory());
    // The same check for a move, where emptying the source afterwards would wipe the object
    // itself.
    inventory = std::move(alias);
    EXPECT_TRUE(inventory == Inventory());

    FirstInventoryInfo moved(std::move(inventory));
    EXPECT_TRUE(moved == Inventory());
    EXPECT_TRUE(inventory.networkAdapters.empty() && inventory.hostName.empty());
    // The emptying reaches into nested records as well, not just the direct members of the
    // inventory.
    EXPECT_TRUE(inventory.memory.devices.empty());
    inventory = Inventory();  // a moved-from record is reusable
    FirstInventoryInfo target;
    target = std::move(inventory);
    EXPECT_TRUE(target == Inventory());

    PhysicalDiskInfo disk = Inventory().physicalDisks[0];
    PhysicalDiskInfo& diskAlias = disk;
    // A disk is tested on its own too, because its partition list must also survive a move onto
    // itself.
    disk = std::move(diskAlias);
    EXPECT_EQ(disk.partitions.size(), 3u);
}

TEST(InventoryRecordsCopyTest, TheInstallDateFollowsTheSource) {
    OperatingSystemInfo withDate;
    withDate.installDate = 5;
    OperatingSystemInfo withoutDate;
    OperatingSystemInfo target = withDate;
    // The target holds 5 here and must end up without a date; the next assignment has to create
    // the value again.
    target = withoutDate;
    EXPECT_FALSE(target.installDate);
    target = withDate;
    EXPECT_EQ(target.installDate, boost::optional<std::int64_t>(5));
}

TEST(FirstInventoryTreeTest, TheRegisterRequestCarriesItUnderFirstInventoryAndItReadsBack) {
    const FirstInventoryInfo inventory = Inventory();
    ptree request;
    request.put("hardwareHash", "0123");
    // The inventory is placed as a subtree beside another key, and only that subtree is handed to
    // the reader.
    request.add_child("firstInventory", static_cast<ptree>(inventory));
    std::ostringstream json;
    // The last argument turns off pretty printing. Going through real text, not just the tree,
    // shows that numbers, wide texts and lists survive being written and parsed.
    boost::property_tree::write_json(json, request, false);

    std::istringstream text(json.str());
    ptree received;
    boost::property_tree::read_json(text, received);
    const FirstInventoryInfo read = ReadFirstInventory(received.get_child("firstInventory"));
    EXPECT_TRUE(read == inventory) << json.str();

    EXPECT_TRUE(ReadFirstInventory(static_cast<ptree>(FirstInventoryInfo())) == FirstInventoryInfo());
    // Missing keys are accepted and leave the defaults, so an empty tree reads as an empty
    // inventory.
    EXPECT_TRUE(ReadFirstInventory(ptree()) == FirstInventoryInfo());
}

TEST(FirstInventoryTreeTest, ValuesOutsideTheirMembersRangeAreRefused) {
    for (const auto& [path, value] : std::vector<std::pair<std::string, std::string>>{
             {"memory.deviceCount", "65536"},
             {"profileId", "x"},
             {"setup.chassis.lockPresent", "1"},
             {"memory.totalPhysicalBytes", "-1"}}) {
        // A valid tree is built for each entry and put() replaces the one value at the dotted
        // path, so nothing else can cause the refusal. 65536 is one above the 16-bit range, "1"
        // does not count as a boolean, and -1 must not wrap round to a huge size.
        ptree tree = static_cast<ptree>(Inventory());
        tree.put(path, value);
        EXPECT_THROW(ReadFirstInventory(tree), std::invalid_argument) << path;
    }
}

TEST(InventoryJsonTest, EachRecordHasItsJsonValue) {
    const FirstInventoryInfo inventory = Inventory();
    const auto adapter = static_cast<json::JSON>(inventory.networkAdapters[0]);
    EXPECT_EQ(adapter.at("macAddress"), "00:11:22:33:44:55");
    // Each address pair becomes an object with named members, and the list keeps its order, so
    // index 1 is the address with the scope suffix.
    EXPECT_EQ(adapter.at("addresses").at(1).at("address"), "fe80::1%12");
    EXPECT_EQ(adapter.at("speed"), 1'000'000'000);
    const auto system = static_cast<json::JSON>(inventory.operatingSystem);
    EXPECT_EQ(system.at("installDate"), 1'600'000'000'000);
    // An absent date is written as null and the key stays; at() would throw if the key were left
    // out.
    EXPECT_TRUE(static_cast<json::JSON>(OperatingSystemInfo()).at("installDate").is_null());
    const auto processor = static_cast<json::JSON>(inventory.processors[1]);
    EXPECT_EQ(processor.at("caches").size(), 3u);
    // The wide text is converted to UTF-8, so its first character takes two bytes.
    EXPECT_EQ(processor.at("serialNumber"), "\xC3\xA9-serial");
    const auto setup = static_cast<json::JSON>(inventory.setup);
    EXPECT_EQ(setup.at("chassis").at("type"), "Notebook");
    const auto disk = static_cast<json::JSON>(inventory.physicalDisks[0]);
    EXPECT_EQ(disk.at("partitions").size(), 3u);
    EXPECT_EQ(static_cast<json::JSON>(inventory.memory).at("devices").size(), 2u);
}

}  // namespace
}  // namespace Orvena::Common::Testing
