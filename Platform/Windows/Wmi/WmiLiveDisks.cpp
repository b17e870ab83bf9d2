/*
 * Turns what sysfs, /proc/self/mountinfo and libblkid report about block devices into JSON rows
 * for the WMI disk classes, plus the associations that link a drive to its partitions and a
 * partition to its logical disk. LiveDisks reads the mounts once and then walks the disks in
 * order, joining the slices found in sysfs to the partition table by partition number and to the
 * mounts by device number. An unreadable sysfs file becomes empty text or a zero size instead of
 * an error. The next free drive letter is the state carried from one disk to the next.
 */
#include "Platform/Windows/Wmi/WmiLive.h"

#include <blkid/blkid.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Windows/Storage/StorageDevice.h"

namespace Platform::Wmi {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint64_t kSectorSize = 512;  // sysfs counts in 512-byte sectors whatever the device's

// Builds the one-member object, such as {"uint32": 5}, that ToValue in WmiProvider.cpp takes as a
// typed value; a bare integer would be read as sint32 there.
json Typed(const char* type, json value) { return json{{type, std::move(value)}}; }
// 64-bit numbers travel as decimal text, which is the form ToValue expects under "uint64".
json UInt64(std::uint64_t value) { return Typed("uint64", std::to_string(value)); }

// A file that cannot be opened yields empty text, so callers treat a missing attribute and a blank
// one alike. Leading blanks go first; the reverse search's base() then points just past the last
// character to keep, and for all-blank text both erases leave an empty string.
std::string Trimmed(const fs::path& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
    text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
    return text;
}

// Gives bytes, so a sysfs text of "2048" becomes 1048576. Empty or non-numeric text makes stoull
// throw, and the result is 0.
std::uint64_t Sectors(const fs::path& path) {
    try {
        return std::stoull(Trimmed(path)) * kSectorSize;
    } catch (...) {
        return 0;
    }
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Mount points and file systems by device number ("8:1"); the first mount of a device counts.
struct Mount {
    std::string mountPoint;
    std::string fileSystem;
};

// Mount points in mountinfo carry blanks and backslashes as a backslash and three octal digits:
// "/mnt/my\040disk" becomes "/mnt/my disk", since octal 040 is 32.
std::string Unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Three characters must follow the backslash for the substr to hold a full code; a shorter
        // tail is copied as it stands.
        if (text[i] == '\\' && i + 3 < text.size() + 0 && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8)));
            // Skips the three digits; the loop's own increment passes the backslash.
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::map<std::string, Mount> Mounts() {
    std::map<std::string, Mount> mounts;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint, field;
        fields >> id >> parent >> device >> root >> mountPoint;
        // The number of optional fields before the "-" separator varies from line to line, so the
        // file system type can be found only by reading up to that mark. In "36 35 8:1 / /data rw
        // shared:1 - ext4 /dev/sda1 rw" the key is "8:1", the mount point "/data" and the type
        // "ext4".
        while (fields >> field && field != "-") {
        }
        std::string fileSystem;
        fields >> fileSystem;
        if (!mounts.contains(device)) mounts[device] = {Unescaped(mountPoint), fileSystem};
    }
    return mounts;
}

// The partition table as libblkid reads it; empty when the device cannot be read.
struct TableEntry {
    std::string type;
    std::string uuid;
};

struct Table {
    std::string kind;  // "gpt", "dos" or empty
    std::map<int, TableEntry> entries;
};

// Entries are keyed by the table's partition number, the same number sysfs gives in a partition's
// "partition" file, which lets LiveDisks join the two. A failed probe, or one that finds nothing,
// returns the table with no kind and no entries.
Table ReadTable(const std::string& deviceName) {
    Table table;
    blkid_probe probe = blkid_new_probe_from_filename(("/dev/" + deviceName).c_str());
    if (probe == nullptr) return table;
    if (blkid_probe_enable_partitions(probe, 1) == 0 &&
        blkid_probe_set_partitions_flags(probe, BLKID_PARTS_ENTRY_DETAILS) == 0 && blkid_do_safeprobe(probe) == 0) {
        if (blkid_partlist list = blkid_probe_get_partitions(probe)) {
            if (blkid_parttable parttable = blkid_partlist_get_table(list)) {
                if (const char* kind = blkid_parttable_get_type(parttable)) table.kind = kind;
            }
            for (int i = 0; i < blkid_partlist_numof_partitions(list); ++i) {
                blkid_partition partition = blkid_partlist_get_partition(list, i);
                // Either text may be null and is then stored as empty. The strings belong to the
                // probe, so they are copied into the table before the probe is freed.
                const char* type = blkid_partition_get_type_string(partition);
                const char* uuid = blkid_partition_get_uuid(partition);
                table.entries[blkid_partition_get_partno(partition)] = {type ? type : "", uuid ? uuid : ""};
            }
        }
    }
    blkid_free_probe(probe);
    return table;
}

std::string GptTypeText(const std::string& type) {
    // GUID text may come in either case, while the constants below are in upper case.
    const std::string upper = Upper(type);
    if (upper == "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7") return "GPT: Basic Data";
    if (upper == "C12A7328-F81F-11D2-BA4B-00A0C93EC93B") return "GPT: System";
    return "GPT: Unknown";
}

struct Slice {
    std::string deviceName;  // "vda1", or the disk's own name for a file system on the whole disk
    int number = 0;          // the table's partition number, 0 for the whole disk
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::string deviceNumber;
};

// Finds a disk's partitions as the subfolders of its sysfs folder that hold a "partition" file;
// others, such as "queue", have none and are passed over. If the folder cannot be opened, the
// error code leaves the loop with nothing to visit instead of throwing.
std::vector<Slice> Slices(const fs::path& disk, const std::map<std::string, Mount>& mounts) {
    std::vector<Slice> slices;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(disk, error)) {
        if (!fs::exists(entry.path() / "partition")) continue;
        Slice slice;
        slice.deviceName = entry.path().filename().string();
        try {
            slice.number = std::stoi(Trimmed(entry.path() / "partition"));
        } catch (...) {
            continue;
        }
        slice.offset = Sectors(entry.path() / "start");
        slice.size = Sectors(entry.path() / "size");
        slice.deviceNumber = Trimmed(entry.path() / "dev");
        slices.push_back(slice);
    }
    // Directory order is unspecified, and LiveDisks numbers partitions by their place in this
    // list, so without the sort the partition IDs and drive letters could change between calls.
    std::sort(slices.begin(), slices.end(), [](const Slice& a, const Slice& b) { return a.number < b.number; });
    // A file system on the whole disk stands as one partition from its first byte, as Windows
    // shows a disk without a partition table.
    const std::string diskNumber = Trimmed(disk / "dev");
    // A disk with neither partitions nor a mount of its own gives no slices. Number 0 keeps this
    // slice apart from table entries, whose numbers start at 1, so it gets no GUID.
    if (slices.empty() && mounts.contains(diskNumber)) {
        slices.push_back({disk.filename().string(), 0, 0, Sectors(disk / "size"), diskNumber});
    }
    return slices;
}

}  // namespace

// The class arrays are replaced, while the associations are appended to what the caller already
// holds, so that argument must be an array or null.
void LiveDisks(json& cimv2Classes, json& cimv2Associations, json& storageClasses) {
    json drives = json::array(), partitions = json::array(), logicalDisks = json::array();
    json msftPartitions = json::array(), volumes = json::array(), physicalDisks = json::array();
    const auto mounts = Mounts();
    // Declared outside the disk loop so that letters stay unique across disks. They are handed out
    // by disk, then by partition number, to mounted slices.
    char nextLetter = 'C';
    // The position in this list is the drive number used in every path, DiskIndex and DiskNumber
    // below, so its order must agree with the storage facility's.
    const auto disks = LiveDiskFolders();
    for (std::size_t index = 0; index < disks.size(); ++index) {
        const fs::path& disk = disks[index];
        const std::string name = disk.filename().string();
        std::string model = Trimmed(disk / "device" / "model");
        if (model.empty()) model = name;
        std::string vendor = Trimmed(disk / "device" / "vendor");
        // virtio and NVMe disks show a PCI vendor number there, not a name.
        if (vendor.empty() || vendor.starts_with("0x")) vendor = "(Standard disk drives)";
        const bool removable = Trimmed(disk / "removable") == "1";
        // This text serves both as the drive's __RELPATH and as the "from" end of its
        // associations. The provider compares the two as text, so they must stay identical.
        const std::string drivePath = "Win32_DiskDrive.DeviceID='PHYSICALDRIVE" + std::to_string(index) + "'";
        drives.push_back({{"DeviceID", "\\\\.\\PHYSICALDRIVE" + std::to_string(index)},
                          {"Index", Typed("uint32", index)},
                          {"Model", model},
                          {"Manufacturer", vendor},
                          {"Size", UInt64(Sectors(disk / "size"))},
                          {"MediaType", removable ? "Removable Media" : "Fixed hard disk media"},
                          {"__RELPATH", drivePath}});
        // A rotational flag of "1" gives 3; anything else, a missing file included, gives 4.
        physicalDisks.push_back(
            {{"Model", model}, {"MediaType", Typed("uint16", Trimmed(disk / "queue" / "rotational") == "1" ? 3 : 4)}});
        const Table table = ReadTable(name);
        // Counts from 0 on each disk, whatever the table's own numbers: partitions 1 and 3 of disk
        // 0 become "Disk #0, Partition 0" and "Disk #0, Partition 1".
        int windowsIndex = 0;
        for (const Slice& slice : Slices(disk, mounts)) {
            const std::string id = "Disk #" + std::to_string(index) + ", Partition " + std::to_string(windowsIndex);
            const std::string partitionPath = "Win32_DiskPartition.DeviceID='" + id + "'";
            // Looked up by the table's number, not by windowsIndex. It is end() when the table
            // could not be read or the slice is the whole disk, so it must be checked before use.
            const auto entry = table.entries.find(slice.number);
            std::string type = "Unknown";
            if (entry != table.entries.end() && table.kind == "gpt") type = GptTypeText(entry->second.type);
            partitions.push_back({{"DeviceID", id},
                                  {"DiskIndex", Typed("uint32", index)},
                                  {"Index", Typed("uint32", windowsIndex)},
                                  {"Name", id},
                                  {"Size", UInt64(slice.size)},
                                  {"StartingOffset", UInt64(slice.offset)},
                                  {"Type", type},
                                  {"__RELPATH", partitionPath}});
            cimv2Associations.push_back(
                {{"from", drivePath}, {"to", partitionPath}, {"assocClass", "Win32_DiskDriveToDiskPartition"}});
            // Stays 0 for a slice without a drive letter, and that 0 is what MSFT_Partition then
            // reports; a slice lettered C: reports 67.
            char letter = 0;
            const auto mount = mounts.find(slice.deviceNumber);
            // A GUID that is not empty implies that entry was found, which the MSFT_Partition row
            // below relies on when it reads the entry's type.
            const std::string guid = entry != table.entries.end() && !entry->second.uuid.empty()
                                         ? "{" + Upper(entry->second.uuid) + "}"
                                         : "";
            // After Z the counter passes the range, so further mounted slices keep their partition
            // rows but get no logical disk or volume.
            if (mount != mounts.end() && nextLetter <= 'Z') {
                letter = nextLetter++;
                struct statvfs stats {};
                const bool counted = ::statvfs(mount->second.mountPoint.c_str(), &stats) == 0;
                // Block counts are in units of f_frsize: 262144 blocks of 4096 bytes make
                // 1073741824. If statvfs fails, the logical disk is still listed, with both sizes
                // 0.
                const std::uint64_t size = counted ? std::uint64_t{stats.f_blocks} * stats.f_frsize : 0;
                // f_bavail leaves out blocks reserved for the superuser, so this can be lower than
                // all the unused space.
                const std::uint64_t free = counted ? std::uint64_t{stats.f_bavail} * stats.f_frsize : 0;
                const std::string drive = std::string(1, letter) + ":";
                const std::string logicalPath = "Win32_LogicalDisk.DeviceID='" + drive + "'";
                logicalDisks.push_back({{"DeviceID", drive},
                                        {"FileSystem", Upper(mount->second.fileSystem)},
                                        {"Size", UInt64(size)},
                                        {"FreeSpace", UInt64(free)},
                                        {"Description", "Local Fixed Disk"},
                                        {"VolumeName", mount->second.mountPoint},
                                        {"__RELPATH", logicalPath}});
                cimv2Associations.push_back(
                    {{"from", partitionPath}, {"to", logicalPath}, {"assocClass", "Win32_LogicalDiskToPartition"}});
                // The volume's UniqueId embeds the same braced GUID as the MSFT_Partition row,
                // which lets a reader pair the two. A lettered slice without a GUID has a logical
                // disk but no volume.
                if (!guid.empty()) {
                    volumes.push_back({{"UniqueId", "\\\\?\\Volume" + guid + "\\"},
                                       {"FileSystem", Upper(mount->second.fileSystem)},
                                       {"SizeRemaining", UInt64(free)}});
                }
            }
            // Unmounted partitions are listed too. A partition of a "dos" table can also have an
            // identifier; its GptType is then empty.
            if (!guid.empty()) {
                msftPartitions.push_back({{"DiskNumber", Typed("uint32", index)},
                                          {"Offset", UInt64(slice.offset)},
                                          {"Guid", guid},
                                          {"GptType", table.kind == "gpt" ? "{" + Upper(entry->second.type) + "}" : ""},
                                          {"Size", UInt64(slice.size)},
                                          {"DriveLetter", Typed("sint16", static_cast<int>(letter))}});
            }
            ++windowsIndex;
        }
    }
    // Assigned even when empty: ExecQuery takes a class key with an empty array as a known class
    // without instances, but reports an absent key as an invalid class.
    cimv2Classes["Win32_DiskDrive"] = drives;
    cimv2Classes["Win32_DiskPartition"] = partitions;
    cimv2Classes["Win32_LogicalDisk"] = logicalDisks;
    storageClasses["MSFT_PhysicalDisk"] = physicalDisks;
    storageClasses["MSFT_Partition"] = msftPartitions;
    storageClasses["MSFT_Volume"] = volumes;
}

}  // namespace Platform::Wmi
