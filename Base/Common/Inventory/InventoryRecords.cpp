/*
 * Supplies copying, moving and comparison for the inventory records, mostly by default, with the
 * larger records' move assignments written by hand. Those go member by member, moving or copying
 * each, and skip an object assigned to itself; the top record's assignment runs those of the
 * records nested in it. Default copying and comparing pick up a new member on their own. A
 * hand-written move assignment does not: a member left out of it keeps the target's old value
 * after a move, without any error.
 */
#include "Base/Common/Inventory/InventoryRecords.h"

namespace Orvena::Common {

SmbMemoryDeviceInfo::SmbMemoryDeviceInfo() = default;
SmbMemoryDeviceInfo::SmbMemoryDeviceInfo(const SmbMemoryDeviceInfo&) = default;
// Has no noexcept, like the other move constructors here, so a growing std::vector of these
// records copies its elements: it could not restore the old storage if a move threw halfway.
SmbMemoryDeviceInfo::SmbMemoryDeviceInfo(SmbMemoryDeviceInfo&&) = default;
SmbMemoryDeviceInfo::~SmbMemoryDeviceInfo() = default;
SmbMemoryDeviceInfo& SmbMemoryDeviceInfo::operator=(const SmbMemoryDeviceInfo&) = default;
// Only wide texts and numbers: moving copies.
SmbMemoryDeviceInfo& SmbMemoryDeviceInfo::operator=(SmbMemoryDeviceInfo&&) = default;
bool SmbMemoryDeviceInfo::operator==(const SmbMemoryDeviceInfo&) const = default;

MemoryInfo::MemoryInfo() = default;
MemoryInfo::MemoryInfo(const MemoryInfo&) = default;
// Moves each member by default, so unlike the assignment below it needs no entry for a new member.
MemoryInfo::MemoryInfo(MemoryInfo&&) = default;
MemoryInfo::~MemoryInfo() = default;
MemoryInfo& MemoryInfo::operator=(const MemoryInfo&) = default;
MemoryInfo& MemoryInfo::operator=(MemoryInfo&& other) {
    // Assigning an object to itself must change nothing; without this test, moving devices onto
    // itself could empty the list.
    if (this != &other) {
        deviceCount = other.deviceCount;
        pageFileFreeBytes = other.pageFileFreeBytes;
        pageFileTotalBytes = other.pageFileTotalBytes;
        availablePhysicalBytes = other.availablePhysicalBytes;
        totalPhysicalBytes = other.totalPhysicalBytes;
        maximumCapacityBytes = other.maximumCapacityBytes;
        freeVirtualBytes = other.freeVirtualBytes;
        totalVirtualBytes = other.totalVirtualBytes;
        // Takes over the list without copying its devices. The source may be destroyed or assigned
        // again, but its devices must not be relied on, while its numbers are still there.
        devices = std::move(other.devices);
    }
    return *this;
}
// Free and available sizes take part, so two readings of one computer are equal only if its memory
// use was the same at both moments.
bool MemoryInfo::operator==(const MemoryInfo&) const = default;

SmbPortConnectorInfo::SmbPortConnectorInfo() = default;
SmbPortConnectorInfo::SmbPortConnectorInfo(const SmbPortConnectorInfo&) = default;
SmbPortConnectorInfo::SmbPortConnectorInfo(SmbPortConnectorInfo&&) = default;
SmbPortConnectorInfo::~SmbPortConnectorInfo() = default;
SmbPortConnectorInfo& SmbPortConnectorInfo::operator=(const SmbPortConnectorInfo&) = default;
// Only wide texts and numbers: moving copies.
SmbPortConnectorInfo& SmbPortConnectorInfo::operator=(SmbPortConnectorInfo&&) = default;
bool SmbPortConnectorInfo::operator==(const SmbPortConnectorInfo&) const = default;

SetupInfo::SetupInfo() = default;
SetupInfo::SetupInfo(const SetupInfo&) = default;
SetupInfo::SetupInfo(SetupInfo&&) = default;
SetupInfo::~SetupInfo() = default;
SetupInfo& SetupInfo::operator=(const SetupInfo&) = default;
// Goes through the same nine members as the Fields list of SetupInfo in InventoryForms.cpp. A new
// member belongs in both: left out here it is lost on a move, left out there it does not reach the
// JSON or the tree.
SetupInfo& SetupInfo::operator=(SetupInfo&& other) {
    if (this != &other) {
        baseBoardManufacturer = std::move(other.baseBoardManufacturer);
        baseBoardProduct = std::move(other.baseBoardProduct);
        baseBoardVersion = std::move(other.baseBoardVersion);
        baseBoardSerialNumber = std::move(other.baseBoardSerialNumber);
        baseBoardAssetTag = std::move(other.baseBoardAssetTag);
        // std::move only offers the nested record for moving. Should its type have no move
        // assignment, the copy assignment runs and the target ends up with the same values.
        chassis = std::move(other.chassis);
        system = std::move(other.system);
        smbiosVersion = other.smbiosVersion;
        portConnectors = std::move(other.portConnectors);
    }
    return *this;
}
// The port connectors compare in order, so the same connectors listed in another sequence make two
// setups unequal.
bool SetupInfo::operator==(const SetupInfo&) const = default;

OperatingSystemInfo::OperatingSystemInfo() = default;
OperatingSystemInfo::OperatingSystemInfo(const OperatingSystemInfo&) = default;
OperatingSystemInfo::OperatingSystemInfo(OperatingSystemInfo&&) = default;
OperatingSystemInfo::~OperatingSystemInfo() = default;
OperatingSystemInfo& OperatingSystemInfo::operator=(const OperatingSystemInfo&) = default;
// Only wide texts and numbers: moving copies.
OperatingSystemInfo& OperatingSystemInfo::operator=(OperatingSystemInfo&&) = default;
bool OperatingSystemInfo::operator==(const OperatingSystemInfo&) const = default;

NetworkAdapterInfo::NetworkAdapterInfo() = default;
NetworkAdapterInfo::NetworkAdapterInfo(const NetworkAdapterInfo&) = default;
NetworkAdapterInfo::NetworkAdapterInfo(NetworkAdapterInfo&&) = default;
NetworkAdapterInfo::~NetworkAdapterInfo() = default;
NetworkAdapterInfo& NetworkAdapterInfo::operator=(const NetworkAdapterInfo&) = default;
// Mixes moved and copied members, so afterwards the source is neither empty nor whole: it keeps
// its flags and speed but may have lost its server lists and description.
NetworkAdapterInfo& NetworkAdapterInfo::operator=(NetworkAdapterInfo&& other) {
    if (this != &other) {
        dnsServers = std::move(other.dnsServers);
        gateways = std::move(other.gateways);
        winsServers = std::move(other.winsServers);
        dhcpEnabled = other.dhcpEnabled;
        winsLmHostsLookup = other.winsLmHostsLookup;
        speed = other.speed;
        addresses = std::move(other.addresses);
        dhcpLeaseExpires = other.dhcpLeaseExpires;
        dhcpLeaseObtained = other.dhcpLeaseObtained;
        description = std::move(other.description);
        dhcpServer = std::move(other.dhcpServer);
        // Copied, not moved, so the source still holds its macAddress afterwards.
        macAddress = other.macAddress;
        adapterType = std::move(other.adapterType);
        manufacturer = std::move(other.manufacturer);
    }
    return *this;
}
// The lease times take part, so a renewed DHCP lease is enough to make two readings of one adapter
// differ.
bool NetworkAdapterInfo::operator==(const NetworkAdapterInfo&) const = default;

LogicalDiskInfo::LogicalDiskInfo() = default;
LogicalDiskInfo::LogicalDiskInfo(const LogicalDiskInfo&) = default;
LogicalDiskInfo::LogicalDiskInfo(LogicalDiskInfo&&) = default;
LogicalDiskInfo::~LogicalDiskInfo() = default;
LogicalDiskInfo& LogicalDiskInfo::operator=(const LogicalDiskInfo&) = default;
// The two numbers stay in the source; the five texts are in an unspecified state after the move
// and need a new value before they are read again.
LogicalDiskInfo& LogicalDiskInfo::operator=(LogicalDiskInfo&& other) {
    if (this != &other) {
        number1 = other.number1;
        number2 = other.number2;
        text1 = std::move(other.text1);
        text2 = std::move(other.text2);
        text3 = std::move(other.text3);
        text4 = std::move(other.text4);
        text5 = std::move(other.text5);
    }
    return *this;
}
bool LogicalDiskInfo::operator==(const LogicalDiskInfo&) const = default;

DiskPartitionInfo::DiskPartitionInfo() = default;
DiskPartitionInfo::DiskPartitionInfo(const DiskPartitionInfo&) = default;
DiskPartitionInfo::DiskPartitionInfo(DiskPartitionInfo&&) = default;
DiskPartitionInfo::~DiskPartitionInfo() = default;
DiskPartitionInfo& DiskPartitionInfo::operator=(const DiskPartitionInfo&) = default;
// The sizes, the offset and the flags are copied and the texts are offered for moving; the ten
// members match the Fields list of this record, and a new one has to be added in both places.
DiskPartitionInfo& DiskPartitionInfo::operator=(DiskPartitionInfo&& other) {
    if (this != &other) {
        id = std::move(other.id);
        startingOffset = other.startingOffset;
        name = std::move(other.name);
        sizeBytes = other.sizeBytes;
        freeBytes = other.freeBytes;
        fileSystem = std::move(other.fileSystem);
        knownFileSystem = other.knownFileSystem;
        type = std::move(other.type);
        protectionOn = other.protectionOn;
        encryptionMethod = std::move(other.encryptionMethod);
    }
    return *this;
}
// freeBytes takes part, so a partition on which files were merely written or deleted no longer
// equals its earlier reading.
bool DiskPartitionInfo::operator==(const DiskPartitionInfo&) const = default;

PhysicalDiskInfo::PhysicalDiskInfo() = default;
PhysicalDiskInfo::PhysicalDiskInfo(const PhysicalDiskInfo&) = default;
PhysicalDiskInfo::PhysicalDiskInfo(PhysicalDiskInfo&&) = default;
PhysicalDiskInfo::~PhysicalDiskInfo() = default;
PhysicalDiskInfo& PhysicalDiskInfo::operator=(const PhysicalDiskInfo&) = default;
PhysicalDiskInfo& PhysicalDiskInfo::operator=(PhysicalDiskInfo&& other) {
    if (this != &other) {
        sizeBytes = other.sizeBytes;
        busType = std::move(other.busType);
        deviceId = std::move(other.deviceId);
        manufacturer = std::move(other.manufacturer);
        mediaType = std::move(other.mediaType);
        model = std::move(other.model);
        serialNumber = std::move(other.serialNumber);
        // A moved std::vector hands over its storage, so the nested items stay where they are and
        // their own move assignments do not run.
        logicalDisks = std::move(other.logicalDisks);
        partitions = std::move(other.partitions);
    }
    return *this;
}
bool PhysicalDiskInfo::operator==(const PhysicalDiskInfo&) const = default;

ProcessorInfo::ProcessorInfo() = default;
ProcessorInfo::ProcessorInfo(const ProcessorInfo&) = default;
ProcessorInfo::ProcessorInfo(ProcessorInfo&&) = default;
ProcessorInfo::~ProcessorInfo() = default;
ProcessorInfo& ProcessorInfo::operator=(const ProcessorInfo&) = default;
// For a self-assignment the body is skipped and the processor keeps its caches and
// characteristics, which moving onto themselves could clear.
ProcessorInfo& ProcessorInfo::operator=(ProcessorInfo&& other) {
    if (this != &other) {
        caches = std::move(other.caches);
        characteristics = std::move(other.characteristics);
        statusKnown = other.statusKnown;
        coreCount = other.coreCount;
        index = other.index;
        maxClockSpeedHz = other.maxClockSpeedHz;
        currentClockSpeedHz = other.currentClockSpeedHz;
        cpuStatus = other.cpuStatus;
        logicalProcessorCount = other.logicalProcessorCount;
        family = std::move(other.family);
        manufacturer = std::move(other.manufacturer);
        // This member and socketDesignation are copied where the texts around them are moved, so
        // both can still be read from the source.
        serialNumber = other.serialNumber;
        socketDesignation = other.socketDesignation;
        upgradeMethod = std::move(other.upgradeMethod);
        name = std::move(other.name);
        vPro = std::move(other.vPro);
    }
    return *this;
}
// currentClockSpeedHz takes part, and a processor that changes its speed with load can therefore
// differ between two readings.
bool ProcessorInfo::operator==(const ProcessorInfo&) const = default;

FirstInventoryInfo::FirstInventoryInfo() = default;
FirstInventoryInfo::FirstInventoryInfo(const FirstInventoryInfo&) = default;
FirstInventoryInfo::FirstInventoryInfo(FirstInventoryInfo&&) = default;
FirstInventoryInfo::~FirstInventoryInfo() = default;
FirstInventoryInfo& FirstInventoryInfo::operator=(const FirstInventoryInfo&) = default;
// Runs the hand-written assignments of MemoryInfo and SetupInfo for the first two members, so a
// member forgotten in either is also lost when a whole inventory is moved.
FirstInventoryInfo& FirstInventoryInfo::operator=(FirstInventoryInfo&& other) {
    if (this != &other) {
        memory = std::move(other.memory);
        setup = std::move(other.setup);
        // This record's move assignment copies, so the source keeps its operating system values
        // even though the call asks for a move.
        operatingSystem = std::move(other.operatingSystem);
        agentVersion = std::move(other.agentVersion);
        hostName = std::move(other.hostName);
        machineType = std::move(other.machineType);
        domain = std::move(other.domain);
        reservedText = std::move(other.reservedText);
        profileId = other.profileId;
        networkAdapters = std::move(other.networkAdapters);
        physicalDisks = std::move(other.physicalDisks);
        processors = std::move(other.processors);
    }
    return *this;
}
// Compares down through the nested records and lists. One changed reading, such as the free bytes
// of a single partition, makes the whole inventories unequal, so equality does not answer whether
// two inventories come from the same computer.
bool FirstInventoryInfo::operator==(const FirstInventoryInfo&) const = default;

}  // namespace Orvena::Common
