/*
 * Answers Windows disk controls from byte blocks gathered once, when a drive is opened.
 * OpenPhysicalDrive turns a number into those bytes through FindDrive, from fixture files or from
 * sysfs, and registers them behind a handle. DeviceIoControl looks the handle up and passes the
 * bytes to one of three handlers. Each handler checks the request, builds its reply in a local
 * vector and copies it out through Answer, or reports a code through Fail. A drive already open
 * does not notice later changes to the files.
 */
#include "Platform/Windows/Storage/StorageDevice.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <vector>

#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WinError.h"

namespace Platform {
namespace {

using Bytes = std::vector<BYTE>;

// What a drive answers; each part is missing when the drive cannot give it.
struct DriveAnswers {
    std::optional<Bytes> descriptor;
    // May be shorter or longer than 512 bytes, since SmartIdentify pads or cuts it. LiveDrive
    // leaves it unset.
    std::optional<Bytes> identify;
    std::optional<Bytes> unitSerial;
};

// The answers are const, so one control cannot change what a later control on the same handle
// reads.
class DriveObject final : public HandleObject {
public:
    explicit DriveObject(DriveAnswers answers) : answers(std::move(answers)) {}
    const DriveAnswers answers;
};

// A file that cannot be opened gives nothing, while an empty file gives an empty vector, which
// still counts as an answer.
std::optional<Bytes> ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Stream buffer iterators take the bytes raw; formatted reading would drop values such as 0x20
    // as white space.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string Trimmed(std::string text) {
    // The parameter is unsigned char because std::isspace is undefined for negative values, which
    // a plain char above 0x7F can be.
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
    // base() of the reverse hit points just past the last non-blank character. Text that was all
    // blank is already empty here, so nothing more is erased.
    text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
    return text;
}

// Block devices that are disks of their own: no partitions, loops, RAM disks or mapper devices.
bool IsWholeDisk(const std::filesystem::path& block) {
    const std::string name = block.filename().string();
    for (const char* prefix : {"loop", "ram", "zram", "dm-", "md", "sr", "fd", "nbd"}) {
        if (name.starts_with(prefix)) return false;
    }
    // LiveDrive reads everything below this entry, so a block folder without it has nothing to
    // answer with.
    return std::filesystem::exists(block / "device");
}

// A descriptor as a storage driver builds it: the fixed part, then the serial text.
Bytes BuildDescriptor(DWORD busType, const std::string& serial) {
    // The serial goes straight after the 40-byte fixed part. A serial of 5 characters gives
    // SerialNumberOffset 40 and Size 46, terminator included; an empty one leaves the offset at 0,
    // meaning no serial.
    Bytes bytes(sizeof(STORAGE_DEVICE_DESCRIPTOR), 0);
    STORAGE_DEVICE_DESCRIPTOR descriptor{};
    descriptor.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
    descriptor.BusType = busType;
    if (!serial.empty()) {
        descriptor.SerialNumberOffset = static_cast<DWORD>(bytes.size());
        // Grown first and then filled: g++ 12 at -O2 reads an insert at the end of this
        // fixed-size start as a copy past its bounds (-Warray-bounds), though none is.
        bytes.resize(bytes.size() + serial.size() + 1, 0);
        std::copy(serial.begin(), serial.end(), bytes.begin() + descriptor.SerialNumberOffset);
    }
    // The fixed part is copied in last because its size and offset fields are known only once the
    // serial has been placed.
    descriptor.Size = static_cast<DWORD>(bytes.size());
    std::memcpy(bytes.data(), &descriptor, sizeof(descriptor));
    return bytes;
}

DriveAnswers LiveDrive(const std::filesystem::path& block) {
    std::error_code error;
    // Resolving the link yields the full device path, whose parent folders name the bus. On
    // failure the path is empty and the bus stays unknown.
    const std::string devicePath = std::filesystem::canonical(block / "device", error).string();
    DWORD busType = BusTypeUnknown;
    // The first match wins, so the order matters: a SATA path such as ".../ata1/host0/..." also
    // contains "/host" and would be reported as SCSI if that test came earlier.
    if (devicePath.find("/usb") != std::string::npos) busType = BusTypeUsb;
    else if (devicePath.find("/nvme") != std::string::npos) busType = BusTypeNvme;
    else if (devicePath.find("/ata") != std::string::npos) busType = BusTypeSata;
    else if (devicePath.find("/mmc") != std::string::npos) busType = BusTypeSd;
    else if (devicePath.find("/virtio") != std::string::npos) busType = BusTypeScsi;
    else if (devicePath.find("/host") != std::string::npos) busType = BusTypeScsi;
    DriveAnswers answers;
    // Only NVMe drives get a serial in the descriptor here; for the others it can come only from
    // the unit serial page below.
    answers.descriptor =
        BuildDescriptor(busType, busType == BusTypeNvme ? Trimmed(ReadLine(block / "device" / "serial")) : "");
    // The unit serial number page as the kernel cached it from the device.
    answers.unitSerial = ReadBytes(block / "device" / "vpd_pg80");
    return answers;
}

std::optional<DriveAnswers> FindDrive(unsigned number) {
    const auto fixtures = DiskFixtureFolder();
    // The folder's mere existence switches to fixtures: a number without its own subfolder is then
    // absent and does not fall back to a live disk.
    if (std::filesystem::is_directory(fixtures)) {
        const auto folder = fixtures / ("PhysicalDrive" + std::to_string(number));
        if (!std::filesystem::is_directory(folder)) return std::nullopt;
        return DriveAnswers{ReadBytes(folder / "descriptor"), ReadBytes(folder / "identify"),
                            ReadBytes(folder / "unit-serial")};
    }
    // The list is rebuilt at each open and the number is an index into it, so numbers can shift
    // when disks come or go.
    const auto disks = LiveDiskFolders();
    if (number >= disks.size()) return std::nullopt;
    return LiveDrive(disks[number]);
}

// Returns the failure value so that a handler can set the error and leave in one statement.
BOOL Fail(LONG error) {
    SetLastError(static_cast<std::uint32_t>(error));
    return 0;
}

// Requires bytes to be no longer than outSize; the size is not checked here, so each handler must
// cut or verify its reply first.
BOOL Answer(const Bytes& bytes, void* out, DWORD outSize, DWORD* returned) {
    std::memcpy(out, bytes.data(), bytes.size());
    if (returned != nullptr) *returned = static_cast<DWORD>(bytes.size());
    SetLastError(ERROR_SUCCESS);
    (void)outSize;
    return 1;
}

BOOL QueryProperty(const DriveAnswers& drive, const void* in, DWORD inSize, void* out, DWORD outSize,
                   DWORD* returned) {
    // Eight bytes cover PropertyId and QueryType; the parameters after them may be left out and
    // then read as zero.
    if (in == nullptr || inSize < 8 || out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    STORAGE_PROPERTY_QUERY query{};
    std::memcpy(&query, in, std::min<std::size_t>(inSize, sizeof(query)));
    if (query.PropertyId != StorageDeviceProperty || query.QueryType != PropertyStandardQuery) {
        return Fail(ERROR_NOT_SUPPORTED);
    }
    if (!drive.descriptor) return Fail(ERROR_NOT_SUPPORTED);
    if (outSize < sizeof(STORAGE_DESCRIPTOR_HEADER)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    const auto& descriptor = *drive.descriptor;
    // Callers can ask twice: an 8-byte buffer receives just Version and Size, and Size still gives
    // the full length, say 40, to allocate for the second call.
    Bytes part(descriptor.begin(), descriptor.begin() + std::min<std::size_t>(outSize, descriptor.size()));
    return Answer(part, out, outSize, returned);
}

BOOL SmartIdentify(const DriveAnswers& drive, const void* in, DWORD inSize, void* out, DWORD outSize,
                   DWORD* returned) {
    // The input may stop at offset 32, where bBuffer starts, because this command sends no data
    // with it.
    if (in == nullptr || inSize < offsetof(SENDCMDINPARAMS, bBuffer) || out == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    SENDCMDINPARAMS command{};
    std::memcpy(&command, in, std::min<std::size_t>(inSize, sizeof(command)));
    // Only the command register is examined; the other registers and the drive number do not
    // affect the answer, as the handle already selects the drive.
    if (command.irDriveRegs.bCommandReg != ID_CMD) return Fail(ERROR_NOT_SUPPORTED);
    if (!drive.identify) return Fail(ERROR_NOT_SUPPORTED);
    // The reply has a fixed length of 16 + 512 = 528 bytes, so unlike the descriptor it is refused
    // rather than cut.
    if (outSize < offsetof(SENDCMDOUTPARAMS, bBuffer) + IDENTIFY_BUFFER_SIZE) return Fail(ERROR_INSUFFICIENT_BUFFER);
    // Zero filling leaves the driver status at no error and pads identify data shorter than 512
    // bytes.
    Bytes answer(offsetof(SENDCMDOUTPARAMS, bBuffer) + IDENTIFY_BUFFER_SIZE, 0);
    const DWORD size = IDENTIFY_BUFFER_SIZE;
    std::memcpy(answer.data(), &size, sizeof(size));
    std::copy_n(drive.identify->begin(), std::min<std::size_t>(drive.identify->size(), IDENTIFY_BUFFER_SIZE),
                answer.begin() + offsetof(SENDCMDOUTPARAMS, bBuffer));
    return Answer(answer, out, outSize, returned);
}

BOOL PassThrough(const DriveAnswers& drive, const void* in, DWORD inSize, void* out, DWORD outSize,
                 DWORD* returned) {
    if (in == nullptr || inSize < sizeof(SCSI_PASS_THROUGH) || out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    SCSI_PASS_THROUGH request{};
    std::memcpy(&request, in, sizeof(request));
    // Accepts one command only: INQUIRY with the vital product data bit set and page 0x80, so a
    // CDB starting 12 01 80.
    const bool serialPage = request.CdbLength >= 6 && request.Cdb[0] == SCSIOP_INQUIRY && (request.Cdb[1] & 1) != 0 &&
                            request.Cdb[2] == 0x80 && request.DataIn == SCSI_IOCTL_DATA_IN;
    if (!serialPage || !drive.unitSerial) return Fail(ERROR_NOT_SUPPORTED);
    // The data area must lie inside the output buffer, as the port driver checks.
    if (request.DataBufferOffset < sizeof(SCSI_PASS_THROUGH) ||
        static_cast<std::uint64_t>(request.DataBufferOffset) + request.DataTransferLength > outSize) {
        // The end of the data area is summed in 64 bits because in 32 bits offset 0xFFFFFFF0 plus
        // length 0x20 would wrap to 0x10 and pass.
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Bytes answer(static_cast<const BYTE*>(in), static_cast<const BYTE*>(in) + sizeof(SCSI_PASS_THROUGH));
    answer.resize(outSize, 0);
    // The whole output buffer is written back, so its present content is carried over first;
    // otherwise bytes outside the data area would be zeroed.
    if (outSize > sizeof(SCSI_PASS_THROUGH)) {
        std::memcpy(answer.data() + sizeof(SCSI_PASS_THROUGH), static_cast<const BYTE*>(out) + sizeof(SCSI_PASS_THROUGH),
                    outSize - sizeof(SCSI_PASS_THROUGH));
    }
    // A 12-byte page asked for with a length of 255 copies 12 bytes and reports 12 in
    // DataTransferLength.
    const std::size_t length = std::min<std::size_t>(drive.unitSerial->size(), request.DataTransferLength);
    std::copy_n(drive.unitSerial->begin(), length, answer.begin() + request.DataBufferOffset);
    SCSI_PASS_THROUGH done = request;
    done.ScsiStatus = 0;
    done.DataTransferLength = static_cast<DWORD>(length);
    std::memcpy(answer.data(), &done, sizeof(done));
    return Answer(answer, out, outSize, returned);
}

}  // namespace

std::filesystem::path DiskFixtureFolder() { return Root() / "disks"; }

std::vector<std::filesystem::path> LiveDiskFolders() {
    std::vector<std::filesystem::path> disks;
    std::error_code error;
    // With the error argument, a missing /sys/block gives an empty list instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block", error)) {
        if (IsWholeDisk(entry.path())) disks.push_back(entry.path());
    }
    // Directory order is unspecified, so sorting is what makes the drive numbers repeatable. It
    // compares text, so sdaa comes before sdb.
    std::sort(disks.begin(), disks.end());
    return disks;
}

std::optional<unsigned> PhysicalDriveNumber(std::wstring_view path) {
    constexpr std::wstring_view kPrefix = L"\\\\.\\physicaldrive";
    // A bare prefix without any digit is refused here.
    if (path.size() <= kPrefix.size()) return std::nullopt;
    for (std::size_t i = 0; i < kPrefix.size(); ++i) {
        if (static_cast<wchar_t>(std::towlower(static_cast<wint_t>(path[i]))) != kPrefix[i]) return std::nullopt;
    }
    unsigned number = 0;
    for (std::size_t i = kPrefix.size(); i < path.size(); ++i) {
        // The limit is tested before each digit is added: 99999 still passes, a further digit is
        // refused, and the multiplication cannot overflow. Leading zeros are accepted.
        if (path[i] < L'0' || path[i] > L'9' || number > 9999) return std::nullopt;
        number = number * 10 + static_cast<unsigned>(path[i] - L'0');
    }
    return number;
}

HANDLE OpenPhysicalDrive(unsigned number, DWORD) {
    auto drive = FindDrive(number);
    if (!drive) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = RegisterHandle(std::make_shared<DriveObject>(std::move(*drive)));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, void* lpInBuffer, DWORD nInBufferSize, void* lpOutBuffer,
                     DWORD nOutBufferSize, DWORD* lpBytesReturned, OVERLAPPED*) {
    // Cleared first so that every failure below reports zero bytes; Answer sets the real count.
    if (lpBytesReturned != nullptr) *lpBytesReturned = 0;
    const auto drive = LookupHandleAs<DriveObject>(hDevice);
    // No error is set here, so the caller sees whatever code the handle lookup left.
    if (!drive) return 0;
    switch (dwIoControlCode) {
        case IOCTL_STORAGE_QUERY_PROPERTY:
            return QueryProperty(drive->answers, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                                 lpBytesReturned);
        case SMART_RCV_DRIVE_DATA:
            return SmartIdentify(drive->answers, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                                 lpBytesReturned);
        case IOCTL_SCSI_PASS_THROUGH:
            return PassThrough(drive->answers, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                               lpBytesReturned);
        default:
            return Fail(ERROR_INVALID_FUNCTION);
    }
}

}  // namespace Platform
