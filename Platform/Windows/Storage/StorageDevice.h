#pragma once
// Disk devices: "\\.\PhysicalDriveN" opened through CreateFileW and queried with
// DeviceIoControl for the storage device descriptor, the ATA IDENTIFY data and the SCSI unit
// serial number page, in their Windows byte layouts (the 32-bit agent's: SCSI_PASS_THROUGH is
// 44 bytes).
//
// A fixture machine describes its disks under <root>/disks/PhysicalDriveN/: "descriptor" (the
// STORAGE_DEVICE_DESCRIPTOR bytes), "identify" (512 bytes of IDENTIFY DEVICE data) and
// "unit-serial" (the INQUIRY page 0x80 bytes). A disk folder that is missing cannot be opened
// (ERROR_FILE_NOT_FOUND); a missing file fails its call with ERROR_NOT_SUPPORTED. Without a
// <root>/disks folder the machine's own disks answer: /sys/block's disks in name order are
// PhysicalDrive0, 1, ..., with the bus type from their sysfs path and the serial numbers that
// sysfs shows (no command reaches a device).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

inline constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY = 0x002D1400;
inline constexpr DWORD SMART_RCV_DRIVE_DATA = 0x0007C088;
inline constexpr DWORD IOCTL_SCSI_PASS_THROUGH = 0x0004D004;

inline constexpr BYTE ID_CMD = 0xEC;  // ATA IDENTIFY DEVICE
inline constexpr BYTE SCSIOP_INQUIRY = 0x12;
inline constexpr BYTE SCSI_IOCTL_DATA_IN = 1;

enum STORAGE_PROPERTY_ID : DWORD { StorageDeviceProperty = 0 };
enum STORAGE_QUERY_TYPE : DWORD { PropertyStandardQuery = 0 };

enum STORAGE_BUS_TYPE : DWORD {
    BusTypeUnknown = 0,
    BusTypeScsi = 1,
    BusTypeAtapi = 2,
    BusTypeAta = 3,
    BusType1394 = 4,
    BusTypeSsa = 5,
    BusTypeFibre = 6,
    BusTypeUsb = 7,
    BusTypeRAID = 8,
    BusTypeiScsi = 9,
    BusTypeSas = 10,
    BusTypeSata = 11,
    BusTypeSd = 12,
    BusTypeMmc = 13,
    BusTypeVirtual = 14,
    BusTypeFileBackedVirtual = 15,
    BusTypeSpaces = 16,
    BusTypeNvme = 17,
    BusTypeSCM = 18,
};

#pragma pack(push, 1)
struct STORAGE_PROPERTY_QUERY {
    DWORD PropertyId;
    DWORD QueryType;
    BYTE AdditionalParameters[4];
};
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);

struct STORAGE_DESCRIPTOR_HEADER {
    DWORD Version;
    DWORD Size;
};

struct STORAGE_DEVICE_DESCRIPTOR {
    DWORD Version;
    DWORD Size;
    BYTE DeviceType;
    BYTE DeviceTypeModifier;
    BYTE RemovableMedia;
    BYTE CommandQueueing;
    DWORD VendorIdOffset;
    DWORD ProductIdOffset;
    DWORD ProductRevisionOffset;
    DWORD SerialNumberOffset;
    DWORD BusType;
    DWORD RawPropertiesLength;
    BYTE RawDeviceProperties[4];
};
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, SerialNumberOffset) == 24);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) == 28);

struct IDEREGS {
    BYTE bFeaturesReg;
    BYTE bSectorCountReg;
    BYTE bSectorNumberReg;
    BYTE bCylLowReg;
    BYTE bCylHighReg;
    BYTE bDriveHeadReg;
    BYTE bCommandReg;
    BYTE bReserved;
};

struct SENDCMDINPARAMS {
    DWORD cBufferSize;
    IDEREGS irDriveRegs;
    BYTE bDriveNumber;
    BYTE bReserved[3];
    DWORD dwReserved[4];
    BYTE bBuffer[1];
};
static_assert(sizeof(SENDCMDINPARAMS) == 33);

struct DRIVERSTATUS {
    BYTE bDriverError;
    BYTE bIDEError;
    BYTE bReserved[2];
    DWORD dwReserved[2];
};

struct SENDCMDOUTPARAMS {
    DWORD cBufferSize;
    DRIVERSTATUS DriverStatus;
    BYTE bBuffer[1];
};
static_assert(offsetof(SENDCMDOUTPARAMS, bBuffer) == 16);

inline constexpr DWORD IDENTIFY_BUFFER_SIZE = 512;

// The 32-bit layout: DataBufferOffset is pointer-sized there.
struct SCSI_PASS_THROUGH {
    std::uint16_t Length;
    BYTE ScsiStatus;
    BYTE PathId;
    BYTE TargetId;
    BYTE Lun;
    BYTE CdbLength;
    BYTE SenseInfoLength;
    BYTE DataIn;
    BYTE Padding[3];
    DWORD DataTransferLength;
    DWORD TimeOutValue;
    DWORD DataBufferOffset;
    DWORD SenseInfoOffset;
    BYTE Cdb[16];
};
static_assert(sizeof(SCSI_PASS_THROUGH) == 44);
static_assert(offsetof(SCSI_PASS_THROUGH, DataTransferLength) == 12);
static_assert(offsetof(SCSI_PASS_THROUGH, Cdb) == 28);
#pragma pack(pop)

struct OVERLAPPED;

// Only the three controls above, on a handle of a physical drive; anything else fails with
// ERROR_INVALID_FUNCTION (ERROR_INVALID_HANDLE for a handle that is not a drive's). A short
// output buffer fails with ERROR_INSUFFICIENT_BUFFER, except the descriptor query, which like
// Windows fills what fits (its header first).
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, void* lpInBuffer, DWORD nInBufferSize,
                     void* lpOutBuffer, DWORD nOutBufferSize, DWORD* lpBytesReturned, OVERLAPPED* lpOverlapped);

// --- for CreateFileW ---

// The drive number of "\\.\PhysicalDriveN" (any case), or nothing for any other name.
std::optional<unsigned> PhysicalDriveNumber(std::wstring_view path);
// Opens drive `number` (ERROR_FILE_NOT_FOUND when there is none). The access is kept: every
// control works with read access alone.
HANDLE OpenPhysicalDrive(unsigned number, DWORD desiredAccess);

// <root>/disks.
std::filesystem::path DiskFixtureFolder();
// The machine's own disks (their /sys/block folders), PhysicalDrive0 first.
std::vector<std::filesystem::path> LiveDiskFolders();

}  // namespace Platform
