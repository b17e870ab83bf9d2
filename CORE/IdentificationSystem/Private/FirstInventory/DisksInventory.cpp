/*
 * Builds the list of physical disks with their partitions by joining WMI's Win32 classes, the MSFT
 * classes of the storage namespace, and control calls sent to the disk device. GetInfo walks the
 * drives and, for each one, reads bus type and serial number from the device, then adds logical
 * disks, partitions and medium type in that order. MSFT partitions and volumes are first put into
 * maps, keyed by byte offset and by braced GUID, so that LoadDiskPartitions can match them to the
 * Win32 rows. A source that gives no answer mostly leaves fields at their defaults, and the disk
 * is still listed.
 */
#include "CORE/IdentificationSystem/Private/FirstInventory/DisksInventory.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/LogicalDisks.h"
#include "Platform/AgentCommon/SystemWrapper.h"
#include "Platform/AgentCommon/Wbem.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/Storage/StorageDevice.h"
#include "Platform/Windows/System/WideText.h"

namespace Orvena::CORE {

using namespace DiskQueries;

namespace {

// Return-immediately lets ExecQuery come back before the results exist, so the waiting happens in
// Next, under kTimeout. Forward-only lets WMI release objects once they are delivered, so an
// answer can be walked a single time.
constexpr std::int32_t kQueryFlags =
    Common::WbemServices::WBEM_FLAG_FORWARD_ONLY | Common::WbemServices::WBEM_FLAG_RETURN_IMMEDIATELY;
constexpr std::int32_t kTimeout = Common::WbemServices::WMI_QUERY_TIMEOUT_MS;
// The MSFT_ and encryption classes live outside the default namespace, so their queries name one
// of these two; the Win32_ disk queries use a WbemServices built without a name.
const wchar_t* const kStorageNamespace = L"ROOT\\Microsoft\\Windows\\Storage";
const wchar_t* const kEncryptionNamespace = L"Root\\CIMv2\\Security\\MicrosoftVolumeEncryption";

// Visits every object of a query's answer; false when the query gave no enumerator.
template <typename Visit>
bool ForEachObject(const Common::WbemEnumObject& enumerator, Visit visit) {
    if (enumerator.Pointer() == nullptr) return false;
    // The first object without a pointer ends the walk, so a visitor can use what it is given
    // without its own null check.
    for (auto object = enumerator.Next(kTimeout); object.Pointer() != nullptr; object = enumerator.Next(kTimeout)) {
        visit(object);
    }
    return true;
}

// A missing property becomes 0, which callers cannot tell from a real zero. Where that difference
// matters, as for the partition offset used as a map key, the property is tested directly instead.
std::uint64_t GetUInt64(const Common::WbemObject& object, const wchar_t* name) {
    const auto value = object.Get(name);
    return value ? Common::WbemObject::GetUInt64Property(*value) : 0;
}

// Narrow text from a device (bytes of the machine's code page; here Latin-1) as UTF-8.
std::string DeviceTextToUtf8(const std::string& text) {
    // This first copy mainly gives the wide string its length. Where char is signed it turns byte
    // 0xE9 into 0xFFE9; the transform then overwrites it with 0x00E9, the Latin-1 character.
    std::wstring wide(text.begin(), text.end());
    std::transform(text.begin(), text.end(), wide.begin(), [](char c) { return static_cast<unsigned char>(c); });
    return Platform::ToUtf8(wide);
}

std::string Trimmed(const std::string& text) {
    // The parameter is unsigned char because std::isspace is undefined for negative values, which
    // bytes above 0x7F would be as signed char.
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    const auto first = std::find_if_not(text.begin(), text.end(), blank);
    // The backward search ends on the last character that is not blank, and base() is the position
    // after it. For " AB " the range is 1 to 3, giving "AB"; for blank or empty text first is not
    // before last, and the result is empty.
    const auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
    return first < last ? std::string(first, last) : std::string();
}

// Brings GUIDs and file system names to the capitals in which the lookup tables are written.
std::string ToUpper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Closes the device when the disk has been read.
class DeviceHandle {
public:
    explicit DeviceHandle(Platform::HANDLE handle) : _handle(handle) {}
    ~DeviceHandle() {
        if (Valid()) Platform::CloseHandle(_handle);
    }
    // A copy would close the same handle a second time, so the object cannot be copied.
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null, so both values count as no
    // device.
    bool Valid() const { return _handle != nullptr && _handle != Platform::INVALID_HANDLE_VALUE; }
    Platform::HANDLE Get() const { return _handle; }

private:
    Platform::HANDLE _handle;
};

// Reads four bytes in the machine's byte order, and gives 0 when they would pass the end of the
// buffer. The copy by memcpy also works for an offset that is not aligned.
std::uint32_t ReadDword(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    if (offset + sizeof(value) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// The path is a __RELPATH as WMI delivered it, with its own quoting, so it goes between the braces
// as it is and not through WqlLiteral.
void LoadLogicalDisk(Common::PhysicalDiskInfo& disk, const std::string& partitionPath) {
    const std::wstring query =
        L"ASSOCIATORS OF {" + Platform::FromUtf8(partitionPath) + L"}\nWHERE ResultClass=Win32_LogicalDisk";
    LOG_VER(boost::format("Query: %s") % Platform::ToUtf8(query));
    Common::Win32Functions::LoadLogicalDisks(Common::WbemServices().ExecQuery(query, kQueryFlags), disk.logicalDisks);
    LOG_EXIT(Common::Logger::Verbose);
}

// Fills the disk's logicalDisks, going through each associated partition to the logical disks on
// it. The disk's partitions list is filled separately, by LoadDiskPartitions.
void LoadPartitions(Common::PhysicalDiskInfo& disk, const std::string& diskPath) {
    LOG_ENTER(Common::Logger::Verbose);
    const std::wstring query =
        L"ASSOCIATORS OF {" + Platform::FromUtf8(diskPath) + L"}\nWHERE ResultClass=Win32_DiskPartition";
    LOG_VER(boost::format("Query: %s") % Platform::ToUtf8(query));
    const auto enumerator = Common::WbemServices().ExecQuery(query, kQueryFlags);
    if (enumerator.Pointer() != nullptr) LOG_DET("Interface not null");
    ForEachObject(enumerator, [&disk](const Common::WbemObject& partition) {
        LOG_VER("Inner interface not null");
        if (partition.ExistsProperty(L"__RELPATH")) LoadLogicalDisk(disk, partition.GetString(L"__RELPATH"));
    });
    LOG_EXIT(Common::Logger::Verbose);
}

// Wraps the media type already set in "HDD (...)" or "SSD (...)", so it has to run after both
// model and mediaType are filled. With MediaType 4, "Fixed hard disk media" becomes "SSD (Fixed
// hard disk media)"; values other than 3 and 4 leave the text alone.
void GetMediumType(Common::PhysicalDiskInfo& disk) {
    LOG_ENTER(Common::Logger::Detail);
    try {
        const auto enumerator = Common::WbemServices(wxString(kStorageNamespace))
                                    .ExecQuery(L"SELECT MediaType,Model FROM MSFT_PhysicalDisk", kQueryFlags);
        LOG_DET("ExecQuery");
        if (enumerator.Pointer() == nullptr) {
            LOG_DBG("Media type is not detected");
        } else {
            for (auto physical = enumerator.Next(kTimeout); physical.Pointer() != nullptr;
                 physical = enumerator.Next(kTimeout)) {
                // The model text is the link between the two classes here. The first object with
                // the same model and a MediaType decides, and the loop stops there.
                if (physical.GetString(L"Model") != disk.model || !physical.ExistsProperty(L"MediaType")) continue;
                const auto mediaType = physical.GetInt(L"MediaType");
                LOG_DBG(boost::format("Detected MediaType: %1%") % mediaType);
                if (mediaType == 3) disk.mediaType = (boost::format("HDD (%1%)") % disk.mediaType).str();
                if (mediaType == 4) disk.mediaType = (boost::format("SSD (%1%)") % disk.mediaType).str();
                break;
            }
        }
    } catch (const std::exception& error) {
        // Swallowed here so that a machine where this query fails still reports the disk with its
        // Win32 media type.
        LOG_WRN(boost::format("Error getting Media type: %1%") % error.what());
    }
    LOG_EXIT(Common::Logger::Detail);
}

// --- partitions ---

struct MsftPartitionInfo {
    // Empty when the partition has no GUID; LoadDiskPartitions then uses the Win32 device id as
    // the partition's id.
    std::string guid;
    std::string gptType;
    std::uint64_t size = 0;
    // Zero means that the partition has no drive letter.
    char driveLetter = 0;
};

// Stands in for the logical disk's facts when a partition has none, for instance a volume without
// a drive letter.
struct MsftVolumeInfo {
    std::string fileSystem;
    std::uint64_t sizeRemaining = 0;
};

// Keyed by starting offset in bytes, the value by which LoadDiskPartitions recognises the same
// partition in Win32_DiskPartition. If the query fails midway, the entries gathered so far are
// still returned.
std::map<std::uint64_t, MsftPartitionInfo> BuildMsftPartitionMap(std::uint32_t diskNumber) {
    std::map<std::uint64_t, MsftPartitionInfo> partitions;
    try {
        const auto enumerator =
            Common::WbemServices(wxString(kStorageNamespace))
                .ExecQuery(L"SELECT Offset, Guid, GptType, Size, DriveLetter FROM MSFT_Partition WHERE DiskNumber=" +
                               std::to_wstring(diskNumber),
                           kQueryFlags);
        ForEachObject(enumerator, [&partitions](const Common::WbemObject& object) {
            MsftPartitionInfo info;
            info.guid = object.GetString(L"Guid");
            info.gptType = object.GetString(L"GptType");
            info.size = GetUInt64(object, L"Size");
            const auto letter = object.Get(L"DriveLetter");
            // The letter arrives as a 16-bit character code in a VT_I2 variant, 0 when there is
            // none. Code 67 becomes 'C'; a variant of another type leaves the letter unset.
            if (letter && letter->vt == Platform::VT_I2 && letter->iVal != 0) {
                info.driveLetter = static_cast<char>(letter->iVal & 0xFF);
            }
            const auto offset = object.Get(L"Offset");
            // An entry without an offset is dropped, as it could not be matched, and of two with
            // the same offset the later one stays. The move comes last because info is not used
            // afterwards.
            if (offset) partitions[Common::WbemObject::GetUInt64Property(*offset)] = std::move(info);
        });
    } catch (...) {
        LOG_ERR(boost::format("Error building MSFT_Partition map for DiskNumber=%1%") % diskNumber);
    }
    return partitions;
}

// Maps a volume's braced GUID to its file system and free space. Volumes without a file system are
// left out, so an entry found here has a file system name that is not empty.
std::map<std::string, MsftVolumeInfo> BuildMsftVolumeMap() {
    std::map<std::string, MsftVolumeInfo> volumes;
    try {
        const auto enumerator = Common::WbemServices(wxString(kStorageNamespace))
                                    .ExecQuery(L"SELECT UniqueId, FileSystem, SizeRemaining FROM MSFT_Volume", kQueryFlags);
        ForEachObject(enumerator, [&volumes](const Common::WbemObject& object) {
            const std::string uniqueId = object.GetString(L"UniqueId");
            const std::string fileSystem = object.GetString(L"FileSystem");
            const auto open = uniqueId.find('{');
            const auto close = uniqueId.find('}');
            if (open == std::string::npos || close == std::string::npos || fileSystem.empty()) return;
            // A "}" before the first "{" gives no key at all rather than a wrapped-around one.
            if (close < open) return;
            // Cuts the GUID out with its braces, the form in which partition ids are looked up.
            // For "\\?\Volume{ab}\" the braces are at 10 and 13, so four characters are taken and
            // the key is "{ab}".
            volumes[uniqueId.substr(open, close - open + 1)] = {fileSystem, GetUInt64(object, L"SizeRemaining")};
        });
    } catch (...) {
        LOG_ERR("Error building MSFT_Volume map");
    }
    return volumes;
}

// The defaults double as the answer for "no logical disk": the caller tests fileSystem and
// deviceId for being empty.
struct LogicalDiskFacts {
    std::uint64_t freeSpace = 0;
    std::string fileSystem;
    std::string deviceId;
};

// Takes the first logical disk associated with the partition. No answer, no object and an
// exception all give the default facts, so the caller has a single case to handle.
LogicalDiskFacts GetLogicalDiskInfo(const std::string& partitionId) {
    try {
        const auto enumerator = Common::WbemServices().ExecQuery(
            L"ASSOCIATORS OF {Win32_DiskPartition.DeviceID='" + WqlLiteral(partitionId) +
                L"'} WHERE AssocClass=Win32_LogicalDiskToPartition",
            kQueryFlags);
        if (enumerator.Pointer() == nullptr) return {};
        const auto logical = enumerator.Next(kTimeout);
        if (logical.Pointer() == nullptr) return {};
        // The values are assigned by position, so their order must follow the fields of
        // LogicalDiskFacts.
        return {GetUInt64(logical, L"FreeSpace"), logical.GetString(L"FileSystem"), logical.GetString(L"DeviceID")};
    } catch (...) {
        LOG_ERR("Error querying logical disk for partition: " + partitionId);
        return {};
    }
}

// Called for volumes whose protection is on, so a method outside the table still gives the plain
// "BitLocker" and not an empty text.
std::string EncryptionMethodName(std::int32_t method) {
    static const std::map<std::int32_t, std::string> kMethods{
        {1, "BitLocker AES_128_WITH_DIFFUSER"}, {2, "BitLocker AES_256_WITH_DIFFUSER"},
        {3, "BitLocker AES_128"},               {4, "BitLocker AES_256"},
        {5, "BitLocker HARDWARE_ENCRYPTION"},   {6, "BitLocker XTS_AES_128"},
        {7, "BitLocker XTS_AES_256"}};
    const auto found = kMethods.find(method);
    return found != kMethods.end() ? found->second : "BitLocker";
}

// Gives whether protection is on, and the method's name if it is. The drive is a logical disk id
// such as "C:", which is also how Win32_EncryptableVolume writes DriveLetter.
std::pair<bool, std::string> GetEncryptionInfo(const std::string& drive) {
    try {
        const auto enumerator = Common::WbemServices(wxString(kEncryptionNamespace))
                                    .ExecQuery(L"SELECT ProtectionStatus, EncryptionMethod FROM Win32_EncryptableVolume "
                                               L"WHERE DriveLetter='" + WqlLiteral(drive) + L"'",
                                               kQueryFlags);
        if (enumerator.Pointer() == nullptr) return {false, {}};
        const auto volume = enumerator.Next(kTimeout);
        if (volume.Pointer() == nullptr) return {false, {}};
        // Status 1 means protection is on. Every other value, including the one for an unknown
        // state, is reported as not protected and without a method.
        if (volume.GetInt(L"ProtectionStatus") != 1) return {false, {}};
        return {true, EncryptionMethodName(volume.GetInt(L"EncryptionMethod"))};
    } catch (...) {
        LOG_ERR(boost::format("Error querying Win32_EncryptableVolume for drive: %1%") % drive);
        return {false, {}};
    }
}

}  // namespace

// --- device queries ---

namespace DiskQueries {

// Asks twice because the descriptor's length varies: the first call fetches the header alone to
// learn Size, the second fetches that many bytes. A Size of 0 counts as failure.
std::optional<std::vector<std::uint8_t>> QueryStorageDeviceDescriptor(Platform::HANDLE device) {
    Platform::STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = Platform::StorageDeviceProperty;
    query.QueryType = Platform::PropertyStandardQuery;
    Platform::STORAGE_DESCRIPTOR_HEADER header{};
    Platform::DWORD returned = 0;
    if (!Platform::DeviceIoControl(device, Platform::IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), &header,
                                   sizeof(header), &returned, nullptr) ||
        header.Size == 0) {
        return std::nullopt;
    }
    // Room for the fixed part at least, so the offsets read below lie inside the buffer.
    std::vector<std::uint8_t> descriptor(std::max<std::size_t>(header.Size, sizeof(Platform::STORAGE_DEVICE_DESCRIPTOR)),
                                         0);
    // The length passed is header.Size, which can be less than the buffer's. Bytes beyond it keep
    // their zeros, so a field the device did not return reads as 0.
    if (!Platform::DeviceIoControl(device, Platform::IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query),
                                   descriptor.data(), header.Size, &returned, nullptr)) {
        return std::nullopt;
    }
    return descriptor;
}

// Takes the serial number from the storage descriptor, with no command of its own to the drive.
std::string ReadNvmeSerialNumber(Platform::HANDLE device) {
    const auto descriptor = QueryStorageDeviceDescriptor(device);
    if (!descriptor) return {};
    const std::uint32_t offset = ReadDword(*descriptor, offsetof(Platform::STORAGE_DEVICE_DESCRIPTOR, SerialNumberOffset));
    // The offset counts from the start of the descriptor, and 0 means that the device gave no
    // serial number. The range test must come before the byte is read and before the iterator is
    // moved.
    if (offset == 0 || offset >= descriptor->size() || (*descriptor)[offset] == 0) return {};
    // The text ends at its zero, or at the end of what the device returned.
    const auto begin = descriptor->begin() + offset;
    return std::string(begin, std::find(begin, descriptor->end(), std::uint8_t{0}));
}

// Has the driver send the ATA IDENTIFY command and takes the serial number out of the answer; a
// refused request gives an empty text.
std::string ReadAtaSerialNumber(Platform::HANDLE device) {
    std::uint8_t input[sizeof(Platform::SENDCMDINPARAMS)] = {};
    Platform::SENDCMDINPARAMS command{};
    command.irDriveRegs.bCommandReg = Platform::ID_CMD;
    std::memcpy(input, &command, sizeof(input));
    std::uint8_t output[offsetof(Platform::SENDCMDOUTPARAMS, bBuffer) + Platform::IDENTIFY_BUFFER_SIZE + 1] = {};
    Platform::DWORD returned = 0;
    if (!Platform::DeviceIoControl(device, Platform::SMART_RCV_DRIVE_DATA, input, sizeof(input), output, sizeof(output),
                                   &returned, nullptr)) {
        return {};
    }
    // Words 10 to 19 of the IDENTIFY data, each stored with its bytes swapped.
    constexpr std::size_t kSerialOffset = offsetof(Platform::SENDCMDOUTPARAMS, bBuffer) + 20;
    std::string serial;
    serial.reserve(21);
    // Word 10 starts at byte 20 of the IDENTIFY data, and ten words hold up to 20 characters. The
    // inner loop reads the higher byte of each pair first, so stored "BA" comes out as "AB".
    for (std::size_t word = 0; word < 10; ++word) {
        for (const std::size_t byte : {kSerialOffset + 2 * word + 1, kSerialOffset + 2 * word}) {
            // Zero bytes are skipped, so an unfilled field gives an empty text and not a string of
            // zeros.
            if (output[byte] != 0) serial.push_back(static_cast<char>(output[byte]));
        }
    }
    // ATA pads the field with blanks, which must go after the bytes are swapped back, when they
    // stand at the ends of the text.
    return DeviceTextToUtf8(Trimmed(serial));
}

// Asks for the unit serial number page with a SCSI INQUIRY. One buffer carries the whole exchange:
// the request first, then 24 bytes for sense data, then 192 for the answer.
std::string ReadScsiSerialNumber(Platform::HANDLE device) {
    constexpr std::size_t kSenseOffset = sizeof(Platform::SCSI_PASS_THROUGH);
    constexpr std::size_t kSenseLength = 24;
    constexpr std::size_t kDataOffset = kSenseOffset + kSenseLength;
    constexpr std::size_t kDataLength = 192;
    std::uint8_t buffer[kDataOffset + kDataLength] = {};
    Platform::SCSI_PASS_THROUGH request{};
    request.Length = sizeof(Platform::SCSI_PASS_THROUGH);
    request.CdbLength = 6;
    request.SenseInfoLength = kSenseLength;
    request.DataIn = Platform::SCSI_IOCTL_DATA_IN;
    request.DataTransferLength = kDataLength;
    request.TimeOutValue = 2;
    // Both offsets count from the start of the buffer, so they have to follow its layout; the
    // driver writes sense data and answer at these places.
    request.SenseInfoOffset = kSenseOffset;
    request.DataBufferOffset = kDataOffset;
    // Byte 1 asks for a vital product data page, byte 2 names page 0x80, and byte 4 is the space
    // for the answer. 0xC0 is 192 and must stay equal to kDataLength.
    const std::uint8_t cdb[6] = {Platform::SCSIOP_INQUIRY, 0x01, 0x80, 0x00, 0xC0, 0x00};
    std::memcpy(request.Cdb, cdb, sizeof(cdb));
    std::memcpy(buffer, &request, sizeof(request));
    Platform::DWORD returned = 0;
    // The input length covers the request alone, while the output length covers the whole buffer,
    // since the answer comes back behind the request.
    if (!Platform::DeviceIoControl(device, Platform::IOCTL_SCSI_PASS_THROUGH, buffer, sizeof(request), buffer,
                                   sizeof(buffer), &returned, nullptr)) {
        return {};
    }
    const std::uint8_t* data = buffer + kDataOffset;
    // The device repeats the page code in byte 1. Another code, or a buffer still holding zeros,
    // means that this is not the serial number page.
    if (data[1] != 0x80) return {};
    // A page length beyond the data area is cut to what the area holds.
    const std::size_t length = std::min<std::size_t>(data[3], kDataLength - 4);
    // Byte 3 holds the text's length and the text starts at byte 4. A length of 20 is taken as it
    // is; 200 is cut to 188, the 192 bytes less the four of the page header.
    return DeviceTextToUtf8(std::string(reinterpret_cast<const char*>(data + 4), length));
}

// GetInfo compares the names "USB", "SD" and "MMC" when it has to derive a media type, so changing
// one here changes that choice too. Numbers without an entry give "Reserved".
std::string GetBusTypeName(std::uint32_t busType) {
    const std::map<std::uint32_t, std::string> names{
        {0, "Unknown"}, {1, "SCSI"},  {2, "ATAPI"}, {3, "ATA"},   {4, "IEEE-1394"}, {5, "SSA"},
        {6, "Fibre"},   {7, "USB"},   {8, "RAID"},  {9, "iSCSI"}, {10, "SAS"},      {11, "SATA"},
        {12, "SD"},     {13, "MMC"},  {17, "NVMe"}};
    const auto found = names.find(busType);
    return found != names.end() ? found->second : "Reserved";
}

// Gives an empty text for a type not in the table, which callers take as the sign to use another
// name. Keys need braces and capitals, because only the argument is converted.
std::string GetGptTypeName(const std::string& guid) {
    static const std::map<std::string, std::string> kTypes{
        {"{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}", "System Partition"},
        {"{DE94BBA4-06D1-4D40-A16A-BFD50179D6AC}", "Microsoft Recovery"},
        {"{E3C9E316-0B5C-4DB8-817D-F92DF00215AE}", "Microsoft Reserved"},
        {"{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}", "Basic Data"},
        {"{5808C8AA-7E8F-42E0-85D2-E1E90434CFB3}", "LDM Metadata"},
        {"{AF9B60A0-1431-4F62-BC68-3311714A69AD}", "LDM Data"},
        {"{37AFFC90-EF7D-4E96-91C3-2D7AE055B174}", "IBM General Parallel File System"},
        {"{0FC63DAF-8483-4772-8E79-3D69D8477DE4}", "Linux Filesystem Data"},
        {"{0657FD6D-A4AB-43C4-84E5-0933C84B4F4F}", "Linux Swap"},
        {"{E6D6D379-F507-44C2-A23C-238F2A3DF928}", "Linux LVM"},
        {"{48465300-0000-11AA-AA11-00306543ECAC}", "Apple HFS+"},
        {"{7C3457EF-0000-11AA-AA11-00306543ECAC}", "Apple APFS "},
        {"{426F6F74-0000-11AA-AA11-00306543ECAC}", "Apple Boot Partition"}};
    const auto found = kTypes.find(ToUpper(guid));
    return found != kTypes.end() ? found->second : std::string();
}

// Compares the whole name without regard to case, so "exFAT" is known, while an empty name is not.
bool IsKnownFileSystem(const std::string& name) {
    static const std::vector<std::string> kNames{"NTFS", "FAT",  "FAT32", "FAT16", "EXFAT", "REFS",
                                                 "APFS", "HFS+", "HFS",   "EXT4",  "EXT3",  "EXT2",
                                                 "BTRFS", "XFS", "ZFS",   "UDF",   "ISO9660"};
    const std::string upper = ToUpper(name);
    return std::find(kNames.begin(), kNames.end(), upper) != kNames.end();
}

// Escapes text for use between single quotes in a WQL query; the caller adds the quotes. A quote
// or backslash in the text would otherwise end or alter the literal: O'B becomes O\'B.
std::wstring WqlLiteral(const std::string& text) {
    std::wstring escaped;
    for (const unsigned char c : text) {
        if (c == '\\' || c == '\'') escaped.push_back(L'\\');
        // Widened byte by byte, as the ids and drive names are plain ASCII.
        escaped.push_back(static_cast<wchar_t>(c));
    }
    return escaped;
}

}  // namespace DiskQueries

// --- the collector ---

DisksInventory::DisksInventory(std::unique_ptr<Common::ICommandLineWrapper> commandLine)
    : _commandLine(std::move(commandLine)) {
    if (!_commandLine) throw std::logic_error("command line is null");
}

DisksInventory::~DisksInventory() = default;

// Returns what could be collected. An exception that reaches this level ends the walk: disks
// already added are kept, the one in progress is dropped, and the caller gets no error.
std::vector<Common::PhysicalDiskInfo> DisksInventory::GetInfo() {
    LOG_ENTER(Common::Logger::Verbose);
    std::vector<Common::PhysicalDiskInfo> disks;
    try {
        const std::wstring query = L"SELECT __RELPATH,DeviceID,Index,MediaType,Model,Manufacturer,Size FROM Win32_DiskDrive";
        LOG_VER(boost::format("Query: %s") % Platform::ToUtf8(query));
        const auto enumerator = Common::WbemServices().ExecQuery(query, kQueryFlags);
        LOG_DET("ExecQuery");
        if (enumerator.Pointer() == nullptr) return disks;
        LOG_DET("Interface not null");
        for (auto drive = enumerator.Next(kTimeout); drive.Pointer() != nullptr; drive = enumerator.Next(kTimeout)) {
            LOG_VER("Inner interface not null");
            // Without a DeviceID there is no path by which to open the disk, so the drive is left
            // out.
            if (!drive.ExistsProperty(L"DeviceID")) continue;
            Common::PhysicalDiskInfo disk;
            disk.deviceId = drive.GetString(L"DeviceID");
            LOG_VER(boost::format("DeviceID: %1%") % disk.deviceId);
            // The queries only read, so the device is opened for reading alone.
            const DeviceHandle device(Platform::CreateFileW(Platform::FromUtf8(disk.deviceId).c_str(),
                                                            Platform::GENERIC_READ,
                                                            Platform::FILE_SHARE_READ | Platform::FILE_SHARE_WRITE,
                                                            nullptr, Platform::OPEN_EXISTING, 0, nullptr));
            LOG_VER("Get DeviceID handler");
            // A device that cannot be opened, for example for lack of rights, costs the disk its
            // bus type and serial number; everything that comes from WMI is still filled in.
            if (device.Valid()) {
                LOG_VER("DeviceID handler not null");
                if (const auto descriptor = QueryStorageDeviceDescriptor(device.Get())) {
                    LOG_VER("Storage descriptor not null");
                    const std::uint32_t busType =
                        ReadDword(*descriptor, offsetof(Platform::STORAGE_DEVICE_DESCRIPTOR, BusType));
                    disk.busType = GetBusTypeName(busType);
                    LOG_DBG(boost::format("Bus type detected:  %1%") % disk.busType);
                    // The bus decides which serial number request is sent. Unknown and USB devices
                    // are sent none, RAID is asked like ATA, and buses not named here, such as
                    // SAS, get the SCSI inquiry.
                    switch (busType) {
                        case Platform::BusTypeUnknown:
                        case Platform::BusTypeUsb:
                            break;
                        case Platform::BusTypeAta:
                        case Platform::BusTypeRAID:
                        case Platform::BusTypeSata:
                            disk.serialNumber = ReadAtaSerialNumber(device.Get());
                            break;
                        case Platform::BusTypeNvme:
                            disk.serialNumber = ReadNvmeSerialNumber(device.Get());
                            break;
                        default:
                            disk.serialNumber = ReadScsiSerialNumber(device.Get());
                    }
                }
            }
            if (drive.ExistsProperty(L"MediaType")) {
                disk.mediaType = drive.GetString(L"MediaType");
                LOG_VER(boost::format("media: %1%") % disk.mediaType);
            } else {
                // Derived from the bus when WMI gives no media type. A bus name left unset because
                // the device did not open leads to "Fixed".
                disk.mediaType =
                    disk.busType == "USB" || disk.busType == "SD" || disk.busType == "MMC" ? "Removable" : "Fixed";
            }
            disk.model = drive.GetString(L"Model");
            disk.manufacturer = drive.GetString(L"Manufacturer");
            const std::string size = drive.GetString(L"Size");
            LOG_VER(boost::format("model: %1%, manufacturer: %2%, size: %3%") % disk.model % disk.manufacturer % size);
            // WMI delivers this 64-bit number as text. An empty one is not converted, and
            // sizeBytes keeps its default.
            if (!size.empty()) {
                disk.sizeBytes = static_cast<std::int64_t>(Common::WbemObject::GetUInt64Property(Platform::FromUtf8(size)));
                LOG_VER(boost::format("disk size: %1%") % disk.sizeBytes);
            }
            if (drive.ExistsProperty(L"__RELPATH")) {
                LoadPartitions(disk, drive.GetString(L"__RELPATH"));
                LOG_VER("Load partitions");
            }
            // The drive's Index is the number that Win32_DiskPartition calls DiskIndex and
            // MSFT_Partition calls DiskNumber, so one value serves both queries.
            LoadDiskPartitions(disk, drive.GetUint(L"Index"));
            GetMediumType(disk);
            disks.push_back(std::move(disk));
        }
    } catch (...) {
        LOG_ERR("Error getting Disks Info");
    }
    LOG_EXIT(Common::Logger::Verbose);
    return disks;
}

// Works in two passes: the Win32 partitions, completed from the MSFT maps, and then the MSFT
// partitions that Win32 did not list. Exceptions end here, so GetInfo still adds the disk with the
// partitions found so far.
void DisksInventory::LoadDiskPartitions(Common::PhysicalDiskInfo& disk, std::uint32_t diskIndex) {
    LOG_ENTER(Common::Logger::Verbose);
    try {
        const auto partitionMap = BuildMsftPartitionMap(diskIndex);
        const auto volumeMap = BuildMsftVolumeMap();
        const auto enumerator = Common::WbemServices().ExecQuery(
            L"SELECT DeviceID, Index, Name, Size, Type, StartingOffset FROM Win32_DiskPartition WHERE DiskIndex=" +
                std::to_wstring(diskIndex),
            kQueryFlags);
        if (enumerator.Pointer() == nullptr) {
            LOG_WRN(boost::format("LoadPartitions: no enum result for DiskIndex=%1%") % diskIndex);
            return;
        }
        // Records the offsets handled in the first pass, so that the second does not list the same
        // partition again.
        std::set<std::uint64_t> usedOffsets;
        ForEachObject(enumerator, [&](const Common::WbemObject& object) {
            Common::DiskPartitionInfo partition;
            const std::string deviceId = object.GetString(L"DeviceID");
            const std::uint64_t offset = GetUInt64(object, L"StartingOffset");
            partition.startingOffset = static_cast<std::int64_t>(offset);
            std::string gptName;
            const auto msft = partitionMap.find(offset);
            // The GUID is preferred as id because the volume map is keyed by it. Without a match
            // or a GUID, the Win32 device id serves instead and the type name stays empty.
            if (msft != partitionMap.end() && !msft->second.guid.empty()) {
                partition.id = msft->second.guid;
                gptName = GetGptTypeName(msft->second.gptType);
                partition.name = gptName.empty() ? object.GetString(L"Name") : gptName;
            } else {
                partition.id = deviceId;
                partition.name = object.GetString(L"Name");
            }
            partition.type = object.GetString(L"Type");
            // Turns "GPT: Basic Data" into "Basic Data". This has to come before the next test, so
            // that "GPT: Unknown" is also seen as "Unknown" and replaced by the name from the type
            // GUID.
            if (partition.type.starts_with("GPT: ")) partition.type.erase(0, 5);
            if (partition.type == "Unknown" && !gptName.empty()) partition.type = gptName;
            partition.sizeBytes = static_cast<std::int64_t>(GetUInt64(object, L"Size"));
            auto logical = GetLogicalDiskInfo(deviceId);
            // A volume without a logical disk gets its file system and free space from the MSFT
            // map. The logical device id stays empty, so the drive name and encryption steps below
            // are passed over.
            if (logical.fileSystem.empty() && !partition.id.empty()) {
                if (const auto volume = volumeMap.find(partition.id); volume != volumeMap.end()) {
                    logical.fileSystem = volume->second.fileSystem;
                    logical.freeSpace = volume->second.sizeRemaining;
                }
            }
            partition.freeBytes = static_cast<std::int64_t>(logical.freeSpace);
            partition.fileSystem = logical.fileSystem;
            partition.knownFileSystem = IsKnownFileSystem(logical.fileSystem);
            // Free space and size come from different queries, so free space is limited to the
            // partition's size: 120 free of 100 is stored as 100. A size of 0 is taken as unknown
            // and sets no limit.
            if (partition.sizeBytes > 0 && logical.freeSpace > static_cast<std::uint64_t>(partition.sizeBytes)) {
                partition.freeBytes = partition.sizeBytes;
            }
            if (!logical.deviceId.empty()) {
                // A drive letter such as "C:" replaces the name chosen above, and is also the key
                // for the encryption query.
                partition.name = logical.deviceId;
                std::tie(partition.protectionOn, partition.encryptionMethod) = GetEncryptionInfo(logical.deviceId);
            }
            usedOffsets.insert(offset);
            LOG_VER(boost::format("Partition: %1% | Name: %2% | Type: %3% | Offset: %4% | FS: %5%") % partition.id %
                    partition.name % partition.type % partition.startingOffset % partition.fileSystem);
            disk.partitions.push_back(std::move(partition));
        });
        // What remains are partitions known to the storage namespace alone. Their offset, size and
        // type come from the map, and no logical disk or encryption query is made for them.
        for (const auto& [offset, msft] : partitionMap) {
            if (usedOffsets.contains(offset)) continue;
            Common::DiskPartitionInfo partition;
            partition.id = msft.guid;
            partition.startingOffset = static_cast<std::int64_t>(offset);
            partition.sizeBytes = static_cast<std::int64_t>(msft.size);
            const std::string gptName = GetGptTypeName(msft.gptType);
            partition.type = gptName.empty() ? "Unknown" : gptName;
            if (const auto volume = volumeMap.find(msft.guid); volume != volumeMap.end()) {
                partition.fileSystem = volume->second.fileSystem;
                partition.freeBytes = static_cast<std::int64_t>(volume->second.sizeRemaining);
                partition.knownFileSystem = IsKnownFileSystem(partition.fileSystem);
            }
            // Letter 'D' gives "D:". Without a letter the type's name is used, which is empty for
            // a type not in the table.
            partition.name = msft.driveLetter != 0 ? std::string(1, msft.driveLetter) + ":" : gptName;
            LOG_VER(boost::format("MSFT-only partition: %1% | Name: %2% | Type: %3% | Offset: %4%") % partition.id %
                    partition.name % partition.type % partition.startingOffset);
            disk.partitions.push_back(std::move(partition));
        }
        // The second pass appends behind the first, so offsets 1, 9 and then 5 must be sorted to
        // 1, 5, 9 to follow the layout on the disk.
        disk.partitions.sort([](const Common::DiskPartitionInfo& a, const Common::DiskPartitionInfo& b) {
            return a.startingOffset < b.startingOffset;
        });
    } catch (const std::exception& error) {
        LOG_ERR(boost::format("Error in LoadPartitions(DiskIndex=%1%): %2%") % diskIndex % error.what());
    } catch (...) {
        LOG_ERR(boost::format("Error in LoadPartitions(DiskIndex=%1%)") % diskIndex);
    }
    LOG_EXIT(Common::Logger::Verbose);
}

}  // namespace Orvena::CORE
