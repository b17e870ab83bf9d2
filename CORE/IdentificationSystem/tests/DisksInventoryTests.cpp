/*
 * Checks the disk collector and its helper queries against a made-up machine. WriteDisk lays down
 * the raw answers of a drive as files, and Machine::Install writes the WMI classes and
 * associations as one JSON fixture. Both have to be in place before Collect or Load runs the
 * collector, and both are written while a ScopedPlatformRoot is held. The early tests call single
 * readers and tables, and the later ones compare whole disk and partition records.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CORE/IdentificationSystem/Private/FirstInventory/DisksInventory.h"
#include "CORE/IdentificationSystem/tests/CapturedLog.h"
#include "CORE/IdentificationSystem/tests/InventoryTestSupport.h"
#include "Platform/AgentCommon/SystemWrapper.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/Storage/StorageDevice.h"

namespace Orvena::CORE::Testing {
namespace {

using nlohmann::json;
using Orvena::Testing::ScopedPlatformRoot;
using Orvena::Testing::WriteFile;

// GPT type GUIDs in upper case. Some tests spell the first one in lower case, to show that the
// lookup ignores case.
const char* const kBasicData = "{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}";
const char* const kEfi = "{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}";
const char* const kReserved = "{E3C9E316-0B5C-4DB8-817D-F92DF00215AE}";

// --- disk images ---

std::string Descriptor(std::uint32_t busType, const std::string& serial = "", bool serialAtOffset = true) {
    Platform::STORAGE_DEVICE_DESCRIPTOR descriptor{};
    std::string bytes(sizeof(descriptor), '\0');
    descriptor.Version = sizeof(descriptor);
    descriptor.BusType = busType;
    // With serialAtOffset false the offset stays zero and the text is not appended either.
    // Otherwise "NV-77" starts right after the structure and adds six bytes, its terminator
    // included.
    if (serialAtOffset && !serial.empty()) {
        descriptor.SerialNumberOffset = static_cast<std::uint32_t>(bytes.size());
        bytes += serial;
        bytes.push_back('\0');
    }
    descriptor.Size = static_cast<std::uint32_t>(bytes.size());
    // Copied in last, because the offset and size fields are final only once the serial has been
    // appended, and appending may move the buffer.
    std::memcpy(bytes.data(), &descriptor, sizeof(descriptor));
    return bytes;
}

// IDENTIFY data whose serial words read, byte-swapped back, as `serial` (20 bytes).
std::string Identify(const std::string& serial) {
    std::string data(512, '\0');
    // ATA keeps the serial in words 10 to 19 with the two characters of each word swapped.
    // Flipping the lowest bit does that: serial[0] lands in byte 21 and serial[1] in byte 20.
    // Positions past a short serial stay NUL.
    for (std::size_t i = 0; i < 20 && i < serial.size(); ++i) data[20 + (i ^ 1)] = serial[i];
    return data;
}

// Builds a four-byte page header, with the code in byte 1 and the length in byte 3, followed by
// the serial. The length has one byte, so a serial may have at most 255 characters.
std::string UnitSerialPage(std::uint8_t pageCode, const std::string& serial) {
    std::string page{'\0', static_cast<char>(pageCode), '\0', static_cast<char>(serial.size())};
    return page + serial;
}

// An empty argument writes no file, so a test can leave out exactly the answer whose absence it
// wants to see.
void WriteDisk(unsigned number, const std::string& descriptor, const std::string& identify = "",
               const std::string& unitSerial = "") {
    const auto folder = Platform::DiskFixtureFolder() / ("PhysicalDrive" + std::to_string(number));
    std::filesystem::create_directories(folder);
    if (!descriptor.empty()) WriteFile(folder / "descriptor", descriptor);
    if (!identify.empty()) WriteFile(folder / "identify", identify);
    if (!unitSerial.empty()) WriteFile(folder / "unit-serial", unitSerial);
}

// Holds a drive open for the life of the object. A temporary such as OpenDrive(0).Get() passed as
// an argument stays open until the whole statement ends, so the reader gets a live handle.
class OpenDrive {
public:
    explicit OpenDrive(unsigned number)
        : _handle(Platform::CreateFileW((L"\\\\.\\PhysicalDrive" + std::to_wstring(number)).c_str(),
                                        Platform::GENERIC_READ, Platform::FILE_SHARE_READ | Platform::FILE_SHARE_WRITE,
                                        nullptr, Platform::OPEN_EXISTING, 0, nullptr)) {}
    ~OpenDrive() { Platform::CloseHandle(_handle); }
    Platform::HANDLE Get() const { return _handle; }

private:
    Platform::HANDLE _handle;
};

// --- WMI machine ---

json Drive(unsigned index, const std::string& model, bool withMediaType = true) {
    // Numbers are wrapped in an object naming their CIM type, and 64-bit values are written as
    // decimal text. Without a media type the property is missing altogether, not empty. The
    // __RELPATH text has to match the one AddLogicalDisk links from.
    json drive{{"DeviceID", "\\\\.\\PHYSICALDRIVE" + std::to_string(index)},
               {"Index", {{"uint32", index}}},
               {"Model", model},
               {"Manufacturer", "(Standard disk drives)"},
               {"Size", {{"uint64", "500107862016"}}},
               {"__RELPATH", "Win32_DiskDrive.DeviceID='PHYSICALDRIVE" + std::to_string(index) + "'"}};
    if (withMediaType) drive["MediaType"] = "Fixed hard disk media";
    return drive;
}

json Partition(unsigned disk, unsigned number, std::uint64_t offset, std::uint64_t size, const std::string& type) {
    // Disk 0 and partition 1 give "Disk #0, Partition 1", the same text a test must pass to
    // AddLogicalDisk for the association to find this partition.
    const std::string id = "Disk #" + std::to_string(disk) + ", Partition " + std::to_string(number);
    return json{{"DeviceID", id},
                {"DiskIndex", {{"uint32", disk}}},
                {"Index", {{"uint32", number}}},
                {"Name", id},
                {"Size", {{"uint64", std::to_string(size)}}},
                {"StartingOffset", {{"uint64", std::to_string(offset)}}},
                {"Type", type},
                {"__RELPATH", "Win32_DiskPartition.DeviceID='" + id + "'"}};
}

// The Storage namespace's view of a partition. The disk number and offset are what it has in
// common with a Win32_DiskPartition entry, so a test pairs the two by giving both the same offset.
// The drive letter is a character code: 'C' arrives as 67, and 0 stands for no letter.
json MsftPartition(unsigned disk, std::uint64_t offset, const std::string& guid, const std::string& gptType,
                   std::uint64_t size, int driveLetter = 0) {
    return json{{"DiskNumber", {{"uint32", disk}}},
                {"Offset", {{"uint64", std::to_string(offset)}}},
                {"Guid", guid},
                {"GptType", gptType},
                {"Size", {{"uint64", std::to_string(size)}}},
                {"DriveLetter", {{"sint16", driveLetter}}}};
}

// The WMI content of the made-up machine. Tests fill the arrays freely, but nothing reaches the
// collector until Install writes them out.
struct Machine {
    json drives = json::array();
    json partitions = json::array();
    json logicalDisks = json::array();
    json associations = json::array();
    json msftPartitions = json::array();
    json volumes = json::array();
    json physicalDisks = json::array();
    json encryptable = json::array();
    // False drops the class from the fixture, which is a different case from a class without
    // instances.
    bool withPartitionClass = true;

    void Install() const {
        json cimv2Classes{{"Win32_DiskDrive", drives}, {"Win32_LogicalDisk", logicalDisks}};
        if (withPartitionClass) cimv2Classes["Win32_DiskPartition"] = partitions;
        const json fixture{
            {"namespaces",
             {{"ROOT\\CIMV2", {{"classes", cimv2Classes}, {"associations", associations}}},
              {"ROOT\\Microsoft\\Windows\\Storage",
               {{"classes",
                 {{"MSFT_Partition", msftPartitions}, {"MSFT_Volume", volumes}, {"MSFT_PhysicalDisk", physicalDisks}}}}},
              {"Root\\CIMv2\\Security\\MicrosoftVolumeEncryption",
               {{"classes", {{"Win32_EncryptableVolume", encryptable}}}}}}}};
        std::filesystem::create_directories(Platform::Wmi::FixturePath().parent_path());
        WriteFile(Platform::Wmi::FixturePath(), fixture.dump());
    }

    // Logical disk `letter` on partition `partitionId`, which the disk's __RELPATH reaches.
    void AddLogicalDisk(unsigned disk, const std::string& partitionId, const std::string& letter,
                        const std::string& fileSystem, std::uint64_t size, std::uint64_t free) {
        const std::string path = "Win32_LogicalDisk.DeviceID='" + letter + "'";
        logicalDisks.push_back({{"DeviceID", letter},
                                {"FileSystem", fileSystem},
                                {"FreeSpace", {{"uint64", std::to_string(free)}}},
                                {"Size", {{"uint64", std::to_string(size)}}},
                                {"VolumeName", "System"},
                                {"__RELPATH", path}});
        // Two links are needed to get from a drive to its letter: drive to partition, then
        // partition to logical disk. Both use the relative paths as their ends, so a drive without
        // a path cannot be followed.
        const std::string partitionPath = "Win32_DiskPartition.DeviceID='" + partitionId + "'";
        associations.push_back({{"from", partitionPath}, {"to", path}, {"assocClass", "Win32_LogicalDiskToPartition"}});
        associations.push_back({{"from", "Win32_DiskDrive.DeviceID='PHYSICALDRIVE" + std::to_string(disk) + "'"},
                                {"to", partitionPath},
                                {"assocClass", "Win32_DiskDriveToDiskPartition"}});
    }
};

// Runs the collector over the whole machine, starting from its drives.
std::vector<Common::PhysicalDiskInfo> Collect() {
    return DisksInventory(Common::CreateCommandLineWrapper()).GetInfo();
}

// --- serial readers ---

TEST(DiskSerialTest, AtaSerialSkipsNulsAndLosesOuterBlanks) {
    ScopedPlatformRoot root;
    // The length is given because the literal holds NULs. It has 11 characters, the twelfth is its
    // own terminator, and eight blanks fill up the 20-byte field. The blank inside "X 42" has to
    // survive.
    WriteDisk(0, Descriptor(Platform::BusTypeSata), Identify(std::string("  WD-\0\0X 42", 12) + "        "));
    OpenDrive drive(0);
    EXPECT_EQ(DiskQueries::ReadAtaSerialNumber(drive.Get()), "WD-X 42");
}

TEST(DiskSerialTest, ScsiSerialNeedsTheUnitSerialPageAndKeepsItsBlanks) {
    ScopedPlatformRoot root;
    WriteDisk(0, Descriptor(Platform::BusTypeSas), "", UnitSerialPage(0x80, " SAS-9 "));
    // Same serial under another page code: the reader has to check the code, not just take the
    // text.
    WriteDisk(1, Descriptor(Platform::BusTypeSas), "", UnitSerialPage(0x83, "SAS-9"));
    EXPECT_EQ(DiskQueries::ReadScsiSerialNumber(OpenDrive(0).Get()), " SAS-9 ");
    EXPECT_EQ(DiskQueries::ReadScsiSerialNumber(OpenDrive(1).Get()), "");
}

TEST(DiskSerialTest, NvmeSerialComesFromTheDescriptorUnlessItsOffsetIsZero) {
    ScopedPlatformRoot root;
    WriteDisk(0, Descriptor(Platform::BusTypeNvme, "NV-77"));
    // This descriptor carries no serial text and a zero offset, which must read as no serial
    // instead of as text at the start of the structure.
    WriteDisk(1, Descriptor(Platform::BusTypeNvme, "NV-77", false));
    EXPECT_EQ(DiskQueries::ReadNvmeSerialNumber(OpenDrive(0).Get()), "NV-77");
    EXPECT_EQ(DiskQueries::ReadNvmeSerialNumber(OpenDrive(1).Get()), "");
}

TEST(DiskSerialTest, MissingAnswersGiveEmptySerials) {
    ScopedPlatformRoot root;
    // Only the descriptor is written, so both the identify and the unit serial requests go
    // unanswered.
    WriteDisk(0, Descriptor(Platform::BusTypeSata));
    OpenDrive drive(0);
    EXPECT_EQ(DiskQueries::ReadAtaSerialNumber(drive.Get()), "");
    EXPECT_EQ(DiskQueries::ReadScsiSerialNumber(drive.Get()), "");
}

TEST(DiskTablesTest, BusTypeNames) {
    // 17 is left out because it has a name of its own between reserved codes. 18 and 200 show that
    // larger codes fall back to the same word.
    for (const std::uint32_t reserved : {14u, 15u, 16u, 18u, 200u}) {
        EXPECT_EQ(DiskQueries::GetBusTypeName(reserved), "Reserved") << reserved;
    }
    EXPECT_EQ(DiskQueries::GetBusTypeName(17), "NVMe");
    EXPECT_EQ(DiskQueries::GetBusTypeName(11), "SATA");
    EXPECT_EQ(DiskQueries::GetBusTypeName(0), "Unknown");
}

TEST(DiskTablesTest, FileSystemsAndGptTypes) {
    EXPECT_TRUE(DiskQueries::IsKnownFileSystem("ReFS"));
    EXPECT_TRUE(DiskQueries::IsKnownFileSystem("exFAT"));
    EXPECT_FALSE(DiskQueries::IsKnownFileSystem("CDFS"));
    EXPECT_FALSE(DiskQueries::IsKnownFileSystem(""));
    EXPECT_EQ(DiskQueries::GetGptTypeName("{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}"), "Basic Data");
    // The trailing blank is part of the expected name. An unlisted GUID gives empty text, and the
    // "Unknown" seen in the partition records below is not this function's answer.
    EXPECT_EQ(DiskQueries::GetGptTypeName("{7C3457EF-0000-11AA-AA11-00306543ECAC}"), "Apple APFS ");
    EXPECT_EQ(DiskQueries::GetGptTypeName("{00000000-0000-0000-0000-000000000001}"), "");
    // Quote and backslash each gain a backslash, so a'b\c becomes a\'b\\c.
    EXPECT_EQ(DiskQueries::WqlLiteral("a'b\\c"), L"a\\'b\\\\c");
}

// --- the collector ---

class DisksInventoryTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so every test starts with its own root
    // and an empty machine.
    ScopedPlatformRoot _root;
    Machine _machine;
};

TEST_F(DisksInventoryTest, BusTypeSerialAndMediaTypePerDisk) {
    _machine.drives = {Drive(0, "SATA Disk"), Drive(1, "USB Stick", false), Drive(2, "Locked Disk", false),
                       Drive(3, "Hidden")};
    // A drive without a DeviceID is left out of the result, hence three disks from four entries.
    _machine.drives[3].erase("DeviceID");
    _machine.Install();
    WriteDisk(0, Descriptor(Platform::BusTypeSata), Identify("SATA-001"));
    // The USB drive could answer both serial requests, yet its serial must stay empty: the bus
    // type decides whether a reader is asked at all.
    WriteDisk(1, Descriptor(Platform::BusTypeUsb), Identify("USB-001"), UnitSerialPage(0x80, "USB-001"));
    // Drive 2 has no device: it cannot be opened.
    const auto disks = Collect();
    ASSERT_EQ(disks.size(), 3u);
    EXPECT_EQ(disks[0].busType, "SATA");
    EXPECT_EQ(disks[0].serialNumber, "SATA-001");
    EXPECT_EQ(disks[0].mediaType, "Fixed hard disk media");
    EXPECT_EQ(disks[0].sizeBytes, 500107862016);
    EXPECT_EQ(disks[0].deviceId, "\\\\.\\PHYSICALDRIVE0");
    EXPECT_EQ(disks[1].busType, "USB");
    EXPECT_EQ(disks[1].serialNumber, "");
    // Without a WMI media type the bus decides: USB gives "Removable", while the drive that could
    // not be opened falls back to "Fixed".
    EXPECT_EQ(disks[1].mediaType, "Removable");
    EXPECT_EQ(disks[2].busType, "");
    EXPECT_EQ(disks[2].serialNumber, "");
    EXPECT_EQ(disks[2].mediaType, "Fixed");
}

TEST_F(DisksInventoryTest, StorageMediaTypeOfTheFirstDiskWithTheModelDecides) {
    _machine.drives = {Drive(0, "Twin"), Drive(1, "Twin"), Drive(2, "Odd")};
    // Matching goes by model, so both twins get the same answer. The first "Twin" entry has no
    // media type and is passed over; the next one says 4, which gives SSD, and the later 3 no
    // longer counts. For "Odd" the 5 comes first and adds no prefix, and the 3 after it is not
    // consulted.
    _machine.physicalDisks = {{{"Model", "Odd"}, {"MediaType", {{"uint16", 5}}}},
                              {{"Model", "Twin"}},
                              {{"Model", "Twin"}, {"MediaType", {{"uint16", 4}}}},
                              {{"Model", "Twin"}, {"MediaType", {{"uint16", 3}}}},
                              {{"Model", "Odd"}, {"MediaType", {{"uint16", 3}}}}};
    _machine.Install();
    const auto disks = Collect();
    ASSERT_EQ(disks.size(), 3u);
    EXPECT_EQ(disks[0].mediaType, "SSD (Fixed hard disk media)");
    EXPECT_EQ(disks[1].mediaType, "SSD (Fixed hard disk media)");
    EXPECT_EQ(disks[2].mediaType, "Fixed hard disk media");
}

TEST_F(DisksInventoryTest, LogicalDisksComeThroughTheDiskPathOnly) {
    _machine.drives = {Drive(0, "A"), Drive(1, "B")};
    // The association for D: is still written below, so only the missing path can explain why disk
    // 1 ends up without logical disks.
    _machine.drives[1].erase("__RELPATH");
    _machine.partitions = {Partition(0, 0, 1048576, 1000, "GPT: Basic Data"),
                           Partition(1, 0, 1048576, 1000, "GPT: Basic Data")};
    _machine.AddLogicalDisk(0, "Disk #0, Partition 0", "C:", "NTFS", 1000, 400);
    _machine.AddLogicalDisk(1, "Disk #1, Partition 0", "D:", "NTFS", 1000, 400);
    _machine.Install();
    const auto disks = Collect();
    ASSERT_EQ(disks.size(), 2u);
    ASSERT_EQ(disks[0].logicalDisks.size(), 1u);
    EXPECT_EQ(disks[0].logicalDisks.front().text1, "C:");
    // For a logical disk, number2 carries the free bytes.
    EXPECT_EQ(disks[0].logicalDisks.front().number2, 400);
    EXPECT_TRUE(disks[1].logicalDisks.empty());
    // The partition list does not depend on the path.
    EXPECT_EQ(disks[1].partitions.size(), 1u);
}

class DiskPartitionsTest : public DisksInventoryTest {
protected:
    // Calls the partition step directly for disk 0, so these tests need no drive entries. The
    // machine is installed here, which means every change to it must come before the call. The
    // result is copied into a vector so that tests can index it.
    std::vector<Common::DiskPartitionInfo> Load() {
        _machine.Install();
        Common::PhysicalDiskInfo disk;
        DisksInventory(Common::CreateCommandLineWrapper()).LoadDiskPartitions(disk, 0);
        return {disk.partitions.begin(), disk.partitions.end()};
    }
};

TEST_F(DiskPartitionsTest, MergesClassicAndStoragePartitionsInOffsetOrder) {
    _machine.partitions = {
        Partition(0, 1, 122683392, 500000000, "GPT: Unknown"),   // C:, BitLocker
        Partition(0, 0, 1048576, 104857600, "GPT: System"),     // EFI
        Partition(0, 2, 900000000, 2000, "Installable File System"),  // volume only
        Partition(0, 3, 950000000, 0, "GPT: Unknown"),            // unknown size
    };
    // Reports more free space than the partition has, 600000000 of 500000000, to provoke the cut
    // to the size.
    _machine.AddLogicalDisk(0, "Disk #0, Partition 1", "C:", "NTFS", 500000000, 600000000);
    // Listed out of order on purpose. The first three lie back to back: 1048576 + 104857600 =
    // 105906176, and 16777216 more gives 122683392. The last entry belongs to disk 1 and must not
    // show up.
    _machine.msftPartitions = {
        MsftPartition(0, 1048576, "{aaaa}", kEfi, 104857600),
        MsftPartition(0, 122683392, "{bbbb}", "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}", 500000000, 'C'),
        MsftPartition(0, 105906176, "{cccc}", kReserved, 16777216),
        MsftPartition(0, 980000000, "{dddd}", "{12345678-0000-0000-0000-000000000000}", 4096),
        MsftPartition(0, 900000000, "{eeee}", "{12345678-0000-0000-0000-000000000000}", 2000),
        MsftPartition(0, 950000000, "{ffff}", kBasicData, 0),
        MsftPartition(1, 5, "{other disk}", kBasicData, 1),
    };
    // A volume belongs to a partition when its UniqueId contains the GUID with its braces. That is
    // why "cccc" without braces gives {cccc} no file system. The 9999 bytes left on {eeee} are cut
    // to its size of 2000.
    _machine.volumes = {{{"UniqueId", "\\\\?\\Volume{eeee}\\"}, {"FileSystem", "ReFS"}, {"SizeRemaining", {{"uint64", "9999"}}}},
                        {{"UniqueId", "\\\\?\\Volume{ffff}\\"}, {"FileSystem", "exFAT"}, {"SizeRemaining", {{"uint64", "777"}}}},
                        {{"UniqueId", "{dddd}"}, {"FileSystem", ""}},
                        {{"UniqueId", "cccc"}, {"FileSystem", "NTFS"}}};
    // Protection is on but the method is 0, which must give plain "BitLocker" without an
    // algorithm.
    _machine.encryptable = {{{"DriveLetter", "C:"}, {"ProtectionStatus", {{"uint32", 1}}}, {"EncryptionMethod", {{"uint32", 0}}}}};
    struct Expected {
        std::string id, name, type, fileSystem;
        std::int64_t size, free;
        bool encrypted;
        std::string method;
    };
    // Rows stand in ascending offset order, from 1048576 to 980000000, because the loop compares
    // by position.
    const std::vector<Expected> expected{
        {"{aaaa}", "System Partition", "System", "", 104857600, 0, false, ""},
        // Storage-only: named after its GPT type.
        {"{cccc}", "Microsoft Reserved", "Microsoft Reserved", "", 16777216, 0, false, ""},
        // The drive letter names it over the GPT name; free space is cut to the size.
        {"{bbbb}", "C:", "Basic Data", "NTFS", 500000000, 500000000, true, "BitLocker"},
        // Unknown GPT type: the WMI name stays; the volume gives the file system.
        {"{eeee}", "Disk #0, Partition 2", "Installable File System", "ReFS", 2000, 2000, false, ""},
        // Size 0: free space stays as reported.
        {"{ffff}", "Basic Data", "Basic Data", "exFAT", 0, 777, false, ""},
        // Storage-only with an unknown GUID; its volume has no file system.
        {"{dddd}", "", "Unknown", "", 4096, 0, false, ""},
    };
    const auto partitions = Load();
    // An assertion that stops the test, so the loop never indexes past a shorter result.
    ASSERT_EQ(partitions.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(partitions[i].id, expected[i].id);
        EXPECT_EQ(partitions[i].name, expected[i].name);
        EXPECT_EQ(partitions[i].type, expected[i].type);
        EXPECT_EQ(partitions[i].fileSystem, expected[i].fileSystem);
        // The file systems in this table are all known ones, so the flag has to be set exactly
        // where a name is present.
        EXPECT_EQ(partitions[i].knownFileSystem, !expected[i].fileSystem.empty());
        EXPECT_EQ(partitions[i].sizeBytes, expected[i].size);
        EXPECT_EQ(partitions[i].freeBytes, expected[i].free);
        EXPECT_EQ(partitions[i].protectionOn, expected[i].encrypted);
        EXPECT_EQ(partitions[i].encryptionMethod, expected[i].method);
    }
}

TEST_F(DiskPartitionsTest, DriveLetterNamesAStorageOnlyPartitionAndMethodsAreNamed) {
    // No classic partition starts at 4096, so this one exists in the Storage namespace only. Its
    // letter must win over the name "Basic Data", and its lower offset puts it ahead of D:.
    _machine.msftPartitions = {MsftPartition(0, 4096, "{abcd}", kBasicData, 10, 'E')};
    _machine.partitions = {Partition(0, 0, 1048576, 100, "GPT: Basic Data")};
    _machine.AddLogicalDisk(0, "Disk #0, Partition 0", "D:", "FAT32", 100, 50);
    // Method 7 has a name, unlike the 0 of the test above, so the algorithm is added after
    // "BitLocker".
    _machine.encryptable = {{{"DriveLetter", "D:"}, {"ProtectionStatus", {{"uint32", 1}}}, {"EncryptionMethod", {{"uint32", 7}}}}};
    const auto partitions = Load();
    ASSERT_EQ(partitions.size(), 2u);
    EXPECT_EQ(partitions[0].name, "E:");
    EXPECT_EQ(partitions[1].name, "D:");
    EXPECT_EQ(partitions[1].encryptionMethod, "BitLocker XTS_AES_256");
}

TEST_F(DiskPartitionsTest, NoPartitionEnumeratorMeansNoPartitions) {
    _machine.withPartitionClass = false;
    // A Storage partition is present, yet it must not be reported alone when the classic class
    // cannot be enumerated.
    _machine.msftPartitions = {MsftPartition(0, 4096, "{abcd}", kReserved, 10)};
    // Created before Load, so that the warning goes to the log this object reads.
    CapturedLog log;
    EXPECT_TRUE(Load().empty());
    EXPECT_EQ(log.Count("WRN", "LoadPartitions: no enum result for DiskIndex=0"), 1u);
}

TEST_F(DiskPartitionsTest, QueriesTheStorageClassesOfTheDiskAndEscapesLiterals) {
    _machine.partitions = {Partition(0, 0, 1048576, 100, "GPT: Basic Data")};
    // Changes the DeviceID alone, so a quote reaches the text of the ASSOCIATORS query.
    _machine.partitions[0]["DeviceID"] = "Disk #0, Partition 'x'";
    // The partitions do not matter here, only the queries recorded on the way.
    Load();
    const auto queries = RecordedQueries();
    // Compared as whole text, so the order of the columns counts too.
    EXPECT_NE(std::find(queries.begin(), queries.end(),
                        "SELECT Offset, Guid, GptType, Size, DriveLetter FROM MSFT_Partition WHERE DiskNumber=0"),
              queries.end());
    EXPECT_NE(std::find(queries.begin(), queries.end(),
                        "ASSOCIATORS OF {Win32_DiskPartition.DeviceID='Disk #0, Partition \\'x\\''} WHERE "
                        "AssocClass=Win32_LogicalDiskToPartition"),
              queries.end());
}

}  // namespace
}  // namespace Orvena::CORE::Testing
