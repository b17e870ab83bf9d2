#pragma once
// The first inventory: the hardware and system description the agent gathers at start-up and
// sends with a registration that asks for it. Module libraries receive it through the
// identification system, so these records are shared: field order never changes.
//
// Every default constructor gives zeros, false, empty texts and containers and absent optional
// members. Moving takes over texts, lists and vectors (the source is left empty) and copies
// numbers, flags, optional values and wide texts. No destructor is virtual.
#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional/optional.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <nlohmann/json_fwd.hpp>
#include <wx/string.h>

namespace Orvena::Common {

namespace json {
using JSON = nlohmann::json;
}  // namespace json

// A record with a JSON value form.
class ISerializerJson {
public:
    explicit virtual operator json::JSON() const = 0;
    bool operator==(const ISerializerJson&) const = default;

protected:
    ~ISerializerJson() = default;
};

// One memory device, from SMBIOS type 17 (or type 6 on old firmware).
struct SmbMemoryDeviceInfo final : ISerializerJson {
    std::uint32_t speed = 0;
    std::uint64_t sizeBytes = 0;
    wxString bankLocator;
    wxString formFactor;
    wxString manufacturer;
    wxString deviceLocator;
    wxString partNumber;
    // Upper-case hexadecimal without leading zeros.
    wxString handle;
    wxString serialNumber;
    wxString memoryType;

    SmbMemoryDeviceInfo();
    SmbMemoryDeviceInfo(const SmbMemoryDeviceInfo&);
    SmbMemoryDeviceInfo(SmbMemoryDeviceInfo&&);
    ~SmbMemoryDeviceInfo();
    SmbMemoryDeviceInfo& operator=(const SmbMemoryDeviceInfo&);
    SmbMemoryDeviceInfo& operator=(SmbMemoryDeviceInfo&&);
    bool operator==(const SmbMemoryDeviceInfo&) const;
    explicit operator json::JSON() const override;
};

// Memory totals (bytes) and memory devices.
struct MemoryInfo final : ISerializerJson {
    std::uint16_t deviceCount = 0;
    std::uint64_t pageFileFreeBytes = 0;
    std::uint64_t pageFileTotalBytes = 0;
    std::uint64_t availablePhysicalBytes = 0;
    std::uint64_t totalPhysicalBytes = 0;
    std::uint64_t maximumCapacityBytes = 0;
    std::uint64_t freeVirtualBytes = 0;
    std::uint64_t totalVirtualBytes = 0;
    std::list<SmbMemoryDeviceInfo> devices;

    MemoryInfo();
    MemoryInfo(const MemoryInfo&);
    MemoryInfo(MemoryInfo&&);
    ~MemoryInfo();
    MemoryInfo& operator=(const MemoryInfo&);
    MemoryInfo& operator=(MemoryInfo&&);
    bool operator==(const MemoryInfo&) const;
    explicit operator json::JSON() const override;
};

// The system enclosure (SMBIOS type 3).
struct SmbChassisInfo {
    bool lockPresent = false;
    std::uint32_t reserved = 0;
    std::uint8_t typeCode = 0;
    wxString assetTag;
    std::string manufacturer;
    wxString securityStatus;
    wxString serialNumber;
    wxString version;
    std::string type;
    bool operator==(const SmbChassisInfo&) const = default;
};

// The system information (SMBIOS type 1).
struct SmbSystemInfo {
    std::string family;
    std::string manufacturer;
    std::string productName;
    std::string skuNumber;
    std::string serialNumber;
    std::string version;
    // Hyphenated 8-4-4-4-12 hexadecimal.
    wxString uuid;
    bool operator==(const SmbSystemInfo&) const = default;
};

// One port connector (SMBIOS type 8).
struct SmbPortConnectorInfo final : ISerializerJson {
    // The low byte of the structure's handle.
    std::uint8_t handle = 0;
    wxString externalReferenceDesignator;
    wxString externalConnectorType;
    wxString internalConnectorType;
    wxString internalReferenceDesignator;
    wxString portType;

    SmbPortConnectorInfo();
    SmbPortConnectorInfo(const SmbPortConnectorInfo&);
    SmbPortConnectorInfo(SmbPortConnectorInfo&&);
    ~SmbPortConnectorInfo();
    SmbPortConnectorInfo& operator=(const SmbPortConnectorInfo&);
    SmbPortConnectorInfo& operator=(SmbPortConnectorInfo&&);
    bool operator==(const SmbPortConnectorInfo&) const;
    explicit operator json::JSON() const override;
};

// The machine's set-up as SMBIOS describes it.
struct SetupInfo final : ISerializerJson {
    std::string baseBoardManufacturer;
    std::string baseBoardProduct;
    std::string baseBoardVersion;
    std::string baseBoardSerialNumber;
    std::string baseBoardAssetTag;
    SmbChassisInfo chassis;
    SmbSystemInfo system;
    // "major.minor", in decimal.
    wxString smbiosVersion;
    std::list<SmbPortConnectorInfo> portConnectors;

    SetupInfo();
    SetupInfo(const SetupInfo&);
    SetupInfo(SetupInfo&&);
    ~SetupInfo();
    SetupInfo& operator=(const SetupInfo&);
    SetupInfo& operator=(SetupInfo&&);
    bool operator==(const SetupInfo&) const;
    explicit operator json::JSON() const override;
};

// The installed operating system.
struct OperatingSystemInfo final : ISerializerJson {
    wxString caption;
    // "64-bit", "32-bit" or "UNKNOWN".
    wxString architecture;
    wxString manufacturer;
    wxString buildType;
    // "Laptop", "Workstation" or "Server".
    wxString machineType;
    wxString csdVersion;
    wxString version;
    wxString serialNumber;
    wxString registeredUser;
    wxString organization;
    wxString windowsDirectory;
    wxString osLanguage;
    wxString locale;
    wxString platform;
    // Milliseconds since 1970-01-01 00:00 UTC.
    boost::optional<std::int64_t> installDate;

    OperatingSystemInfo();
    OperatingSystemInfo(const OperatingSystemInfo&);
    OperatingSystemInfo(OperatingSystemInfo&&);
    ~OperatingSystemInfo();
    OperatingSystemInfo& operator=(const OperatingSystemInfo&);
    OperatingSystemInfo& operator=(OperatingSystemInfo&&);
    bool operator==(const OperatingSystemInfo&) const;
    explicit operator json::JSON() const override;
};

// One connected network adapter.
struct NetworkAdapterInfo final : ISerializerJson {
    std::vector<wxString> dnsServers;
    std::vector<wxString> gateways;
    std::vector<wxString> winsServers;
    bool dhcpEnabled = false;
    bool winsLmHostsLookup = false;
    // Bits per second.
    std::int64_t speed = 0;
    // Address and subnet mask.
    std::list<std::pair<std::string, std::string>> addresses;
    // Milliseconds since 1970-01-01 00:00 UTC.
    std::int64_t dhcpLeaseExpires = 0;
    std::int64_t dhcpLeaseObtained = 0;
    std::string description;
    std::string dhcpServer;
    wxString macAddress;
    std::string adapterType;
    std::string manufacturer;

    NetworkAdapterInfo();
    NetworkAdapterInfo(const NetworkAdapterInfo&);
    NetworkAdapterInfo(NetworkAdapterInfo&&);
    ~NetworkAdapterInfo();
    NetworkAdapterInfo& operator=(const NetworkAdapterInfo&);
    NetworkAdapterInfo& operator=(NetworkAdapterInfo&&);
    bool operator==(const NetworkAdapterInfo&) const;
    explicit operator json::JSON() const override;
};

// One logical disk; the common library fills it.
struct LogicalDiskInfo final : ISerializerJson {
    std::int64_t number1 = 0;
    std::int64_t number2 = 0;
    std::string text1;
    std::string text2;
    std::string text3;
    std::string text4;
    std::string text5;

    LogicalDiskInfo();
    LogicalDiskInfo(const LogicalDiskInfo&);
    LogicalDiskInfo(LogicalDiskInfo&&);
    ~LogicalDiskInfo();
    LogicalDiskInfo& operator=(const LogicalDiskInfo&);
    LogicalDiskInfo& operator=(LogicalDiskInfo&&);
    bool operator==(const LogicalDiskInfo&) const;
    explicit operator json::JSON() const override;
};

// One partition of a disk drive.
struct DiskPartitionInfo final : ISerializerJson {
    std::string id;
    std::int64_t startingOffset = 0;
    std::string name;
    std::int64_t sizeBytes = 0;
    std::int64_t freeBytes = 0;
    std::string fileSystem;
    bool knownFileSystem = false;
    std::string type;
    bool protectionOn = false;
    std::string encryptionMethod;

    DiskPartitionInfo();
    DiskPartitionInfo(const DiskPartitionInfo&);
    DiskPartitionInfo(DiskPartitionInfo&&);
    ~DiskPartitionInfo();
    DiskPartitionInfo& operator=(const DiskPartitionInfo&);
    DiskPartitionInfo& operator=(DiskPartitionInfo&&);
    bool operator==(const DiskPartitionInfo&) const;
    explicit operator json::JSON() const override;
};

// One disk drive.
struct PhysicalDiskInfo final : ISerializerJson {
    std::int64_t sizeBytes = 0;
    std::string busType;
    std::string deviceId;
    std::string manufacturer;
    std::string mediaType;
    std::string model;
    std::string serialNumber;
    std::list<LogicalDiskInfo> logicalDisks;
    std::list<DiskPartitionInfo> partitions;

    PhysicalDiskInfo();
    PhysicalDiskInfo(const PhysicalDiskInfo&);
    PhysicalDiskInfo(PhysicalDiskInfo&&);
    ~PhysicalDiskInfo();
    PhysicalDiskInfo& operator=(const PhysicalDiskInfo&);
    PhysicalDiskInfo& operator=(PhysicalDiskInfo&&);
    bool operator==(const PhysicalDiskInfo&) const;
    explicit operator json::JSON() const override;
};

// One processor cache.
struct ProcessorCacheInfo {
    std::string purpose;
    std::string location;
    // 1, 2 or 3.
    std::uint8_t level = 0;
    std::int64_t installedSizeKb = 0;
    bool statusOk = false;
    bool operator==(const ProcessorCacheInfo&) const = default;
};

// One processor.
struct ProcessorInfo final : ISerializerJson {
    std::list<ProcessorCacheInfo> caches;
    std::list<wxString> characteristics;
    bool statusKnown = false;
    std::uint16_t coreCount = 0;
    std::int64_t index = 0;
    std::int64_t maxClockSpeedHz = 0;
    std::int64_t currentClockSpeedHz = 0;
    std::uint16_t cpuStatus = 0;
    std::uint8_t logicalProcessorCount = 0;
    std::string family;
    std::string manufacturer;
    wxString serialNumber;
    wxString socketDesignation;
    std::string upgradeMethod;
    std::string name;
    // "true" or "false".
    std::string vPro;

    ProcessorInfo();
    ProcessorInfo(const ProcessorInfo&);
    ProcessorInfo(ProcessorInfo&&);
    ~ProcessorInfo();
    ProcessorInfo& operator=(const ProcessorInfo&);
    ProcessorInfo& operator=(ProcessorInfo&&);
    bool operator==(const ProcessorInfo&) const;
    explicit operator json::JSON() const override;
};

struct FirstInventoryInfo {
    MemoryInfo memory;
    SetupInfo setup;
    OperatingSystemInfo operatingSystem;
    std::string agentVersion;
    std::string hostName;
    // The operating system's machineType as narrow text.
    std::string machineType;
    // The Windows domain when the machine is part of one.
    std::string domain;
    std::string reservedText;
    // The agent profile when the identification system was created.
    std::int64_t profileId = 0;
    std::vector<NetworkAdapterInfo> networkAdapters;
    std::vector<PhysicalDiskInfo> physicalDisks;
    std::vector<ProcessorInfo> processors;

    FirstInventoryInfo();
    FirstInventoryInfo(const FirstInventoryInfo&);
    FirstInventoryInfo(FirstInventoryInfo&&);
    ~FirstInventoryInfo();
    FirstInventoryInfo& operator=(const FirstInventoryInfo&);
    FirstInventoryInfo& operator=(FirstInventoryInfo&&);
    bool operator==(const FirstInventoryInfo&) const;

    // The whole first inventory as a tree; the register request carries it under
    // "firstInventory". InventoryForms.h reads it back.
    explicit operator boost::property_tree::ptree() const;
};

}  // namespace Orvena::Common
