#pragma once
// SMBIOS tables for tests: a machine's identity (system, baseboard, chassis, processors) laid
// out as firmware writes it, in the structure lengths of a chosen SMBIOS version, and written
// where the platform layer reads it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Orvena::Testing {

struct SmbiosProcessor {
    std::uint64_t id = 0;   // Processor ID (offset 0x08), little-endian in the table
    std::string serial;     // Serial Number (offset 0x20); the field exists from SMBIOS 2.3
    std::string socket = "CPU0";
    std::string manufacturer = "Test Silicon";
    std::string version = "Test Processor";
};

// One port connector (type 8). Connector and port types are the table's codes.
struct SmbiosPort {
    std::string internalDesignator = "J1";
    std::uint8_t internalType = 0x00;
    std::string externalDesignator = "USB 1";
    std::uint8_t externalType = 0x12;  // access bus (USB)
    std::uint8_t portType = 0x10;      // USB
};

// A memory device (type 17) of the array it names by handle. Sizes are the table's fields.
struct SmbiosMemoryDevice {
    std::uint16_t handle = 0x1100;
    std::uint16_t arrayHandle = 0x1000;
    std::uint16_t size = 0x2000;        // 8,192 MB; bit 15 counts in KB; 0x7FFF defers to extendedSize
    std::uint32_t extendedSize = 0;     // MB, from SMBIOS 2.7
    std::uint8_t formFactor = 0x09;     // DIMM
    std::uint8_t memoryType = 0x1A;     // DDR4
    std::string deviceLocator = "DIMM 0";
    std::string bankLocator = "BANK 0";
    std::uint16_t speed = 3200;         // from SMBIOS 2.3, as the strings below
    std::string manufacturer = "Test Memory";
    std::string serial = "MEM-0001";
    std::string partNumber = "TM-8G";
};

// A physical memory array (type 16, from SMBIOS 2.1).
struct SmbiosMemoryArray {
    std::uint16_t handle = 0x1000;
    std::uint8_t use = 0x03;                 // system memory
    std::uint32_t maximumCapacity = 0x02000000;  // KB; 0x80000000 defers to the extended field
    std::uint64_t extendedMaximumCapacity = 0;   // bytes, from SMBIOS 2.7
    std::uint16_t deviceCount = 2;
};

// A legacy memory module (type 6).
struct SmbiosMemoryModule {
    std::uint16_t handle = 0x0600;
    std::uint8_t bankConnections = 0x01;
    std::uint8_t currentSpeed = 60;          // ns
    std::uint16_t currentMemoryType = 0x0100;
    std::uint8_t installedSize = 0x09;       // 2^9 MB, single bank
};

// A legacy memory controller (type 5): modules of up to 2^maximumModuleSize MB in each slot.
struct SmbiosMemoryController {
    std::uint16_t handle = 0x0500;
    std::uint8_t maximumModuleSize = 10;
    std::uint8_t slots = 2;
};

// An empty text is written as string number 0 ("no string"), as firmware does.
struct SmbiosMachine {
    std::uint8_t majorVersion = 3;
    std::uint8_t minorVersion = 2;
    // Type 1, system.
    std::string systemManufacturer = "Test Maker";
    std::string systemProduct = "Test Machine";
    std::string systemVersion = "1.0";
    std::string systemSerial;
    // The 16 UUID bytes as the table holds them at offset 0x08 (from SMBIOS 2.1).
    std::array<std::uint8_t, 16> systemUuid{};
    // From SMBIOS 2.4.
    std::string systemSku;
    std::string systemFamily;
    // Type 2, baseboard.
    std::string baseboardManufacturer = "Test Maker";
    std::string baseboardProduct = "Test Board";
    std::string baseboardSerial;
    std::string baseboardVersion = "1.0";
    std::string baseboardAssetTag;
    // Type 3, chassis.
    std::string chassisManufacturer = "Test Maker";
    std::uint8_t chassisType = 3;  // desktop; bit 7 says a lock is present
    std::string chassisSerial;
    std::string chassisVersion;
    std::string chassisAssetTag;
    std::uint8_t chassisSecurityStatus = 0x03;  // none (from SMBIOS 2.1)
    // Type 8, in table order.
    std::vector<SmbiosPort> ports;
    // Memory, in table order: types 5, 6, 16 and 17 with the handles given.
    std::vector<SmbiosMemoryController> memoryControllers;
    std::vector<SmbiosMemoryModule> memoryModules;
    std::vector<SmbiosMemoryArray> memoryArrays;
    std::vector<SmbiosMemoryDevice> memoryDevices;
    // Type 4, one structure per processor.
    std::vector<SmbiosProcessor> processors;
};

// The structure table: types 1, 2, 3, the processors' type 4 structures, the ports' type 8
// structures, the memory structures (5, 6, 16, 17) and the type 127 end-of-table, each with the fields and length its SMBIOS version defines.
std::string BuildSmbiosTable(const SmbiosMachine& machine);

// The table in the layout the firmware-table call returns (an 8-byte header, then the table).
std::string BuildRawSmbiosData(const SmbiosMachine& machine);

// Writes that layout as the fixture of the current platform root's machine.
void WriteSmbiosFixture(const SmbiosMachine& machine);

// An entry point for a table of `tableLength` bytes at `tableAddress`, with valid checksums:
// "_SM3_" (24 bytes) for SMBIOS 3 and later, "_SM_" with its "_DMI_" part (31 bytes) before.
std::string BuildSmbiosEntryPoint(const SmbiosMachine& machine, std::size_t tableLength, std::uint64_t tableAddress);

// The kernel's two files, smbios_entry_point and DMI, written into `folder` as
// /sys/firmware/dmi/tables holds them.
void WriteKernelSmbiosTables(const SmbiosMachine& machine, const std::filesystem::path& folder);

// A dump in dmidecode's own binary format: the entry point at offset 0, padded to 32 bytes,
// pointing to the table at offset 0x20.
std::string BuildDmidecodeDump(const SmbiosMachine& machine);

}  // namespace Orvena::Testing
