#pragma once
// The physical disks of the first inventory: WMI's disk drives with the bus type and serial
// number their devices report, their logical disks, and each disk's partitions merged from
// the classic and the storage-management WMI classes.
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Base/Common/Inventory/InventoryRecords.h"
#include "Platform/Windows/System/WinTypes.h"

namespace Orvena::Common {
class ICommandLineWrapper;
}

namespace Orvena::CORE {

class DisksInventory {
public:
    // Throws std::logic_error "command line is null" for a null wrapper.
    explicit DisksInventory(std::unique_ptr<Common::ICommandLineWrapper> commandLine);
    virtual ~DisksInventory();

    // Never throws: on an error the disks completed so far.
    std::vector<Common::PhysicalDiskInfo> GetInfo();

    // Appends the partitions of the drive whose Win32_DiskDrive Index is `diskIndex`, sorted
    // by offset. Never throws.
    void LoadDiskPartitions(Common::PhysicalDiskInfo& disk, std::uint32_t diskIndex);

private:
    std::unique_ptr<Common::ICommandLineWrapper> _commandLine;
};

// The collector's queries of one disk device and of the storage classes, open for tests.
namespace DiskQueries {

// The STORAGE_DEVICE_DESCRIPTOR bytes, or nothing when the device does not give one.
std::optional<std::vector<std::uint8_t>> QueryStorageDeviceDescriptor(Platform::HANDLE device);
// Empty text when the method does not apply or fails.
std::string ReadNvmeSerialNumber(Platform::HANDLE device);
std::string ReadAtaSerialNumber(Platform::HANDLE device);
std::string ReadScsiSerialNumber(Platform::HANDLE device);
std::string GetBusTypeName(std::uint32_t busType);
std::string GetGptTypeName(const std::string& guid);
bool IsKnownFileSystem(const std::string& name);
// Quotes and backslashes escaped for a quoted WQL literal.
std::wstring WqlLiteral(const std::string& text);

}  // namespace DiskQueries
}  // namespace Orvena::CORE
