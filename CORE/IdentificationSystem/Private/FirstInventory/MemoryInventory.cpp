/*
 * Fills one memory record from three sources: the system call for physical totals, WMI for virtual
 * memory and page files, and the SMBIOS table for the installed devices. The loaders write
 * straight into the shared _info, system part first, so an exception leaves what was stored before
 * it. The table version picks the path: from 2.1 on, memory arrays (type 16) and their devices
 * (type 17), with the legacy controllers and modules (types 5 and 6) as the fallback; 2.0 goes to
 * the legacy path directly. Sizes are stored in bytes, whatever unit the source uses.
 */
#include "CORE/IdentificationSystem/Private/FirstInventory/MemoryInventory.h"

#include <cstring>
#include <map>
#include <stdexcept>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/SystemInfo.h"
#include "Platform/Windows/System/WideText.h"

namespace Orvena::CORE {
namespace {

using Common::Logger;
using Common::SmBios;
using Common::WbemServices;

// Forward-only rows can be walked once, and the query returns before they are ready, so the
// waiting happens in Next.
constexpr std::int32_t kQueryFlags = WbemServices::WBEM_FLAG_FORWARD_ONLY | WbemServices::WBEM_FLAG_RETURN_IMMEDIATELY;
constexpr std::uint64_t kMegabyte = 1ull << 20;

// Table versions that changed what the memory structures hold.
constexpr std::uint32_t kVersion20 = 0x0200;
constexpr std::uint32_t kVersion21 = 0x0201;  // physical memory arrays and devices
constexpr std::uint32_t kVersion23 = 0x0203;  // device speed, manufacturer, serial, part number
constexpr std::uint32_t kVersion27 = 0x0207;  // extended capacity and size

// The use byte of a type 16 array; arrays with another use, such as video or flash memory, are
// passed over.
constexpr std::uint8_t kSystemMemoryUse = 0x03;
// This value in the 32-bit capacity field, counted in kilobytes, sends the reader to the 64-bit
// field at 0x0F, counted in bytes.
constexpr std::uint32_t kCapacityInExtendedField = 0x80000000;
// This value in the 16-bit size field sends the reader to the 32-bit field at 0x1C, counted in
// megabytes.
constexpr std::uint16_t kSizeInExtendedField = 0x7FFF;

// Legacy module type flags, in the order their names are written.
constexpr std::pair<std::uint16_t, const char*> kModuleTypeFlags[] = {
    {0x0100, "DIMM "},   {0x0200, "Burst EDO "}, {0x0400, "SDRAM "},    {0x0010, "EDO "},
    {0x0020, "Parity "}, {0x0040, "ECC "},       {0x0080, "SIMM "},     {0x0001, "Other "},
    {0x0002, "Unknown "}, {0x0004, "Standard "}, {0x0008, "Fast Page Mode "}};

// Offsets count from the start of the header, as in the SMBIOS tables. The whole field has to lie
// inside the structure's length: the two-byte speed at 0x15 needs a length of at least 0x17.
template <class T>
T Field(const SmBios::CStruct& structure, std::size_t offset) {
    const auto* header = structure.Header();
    T value{};
    // A field past the structure's formatted area is absent (an older version): 0.
    if (offset + sizeof(T) <= header->length) {
        // Structures are packed bytes, so a field may sit at an odd address; copying avoids a
        // misaligned read.
        std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(header) + offset, sizeof(T));
    }
    return value;
}

// The byte at the offset is the number of a string kept behind the formatted area, not the text.
// An absent field reads as 0, the number SMBIOS uses for "no string".
wxString Text(const SmBios::CStruct& structure, std::size_t offset) {
    return wxString::FromUTF8(structure.GetString(Field<std::uint8_t>(structure, offset)));
}

// 2^exponent MB in bytes; 0 when that does not fit 64 bits (the shift would be undefined).
std::uint64_t PowerOfTwoMegabytes(unsigned exponent) { return exponent + 20 < 64 ? 1ull << (exponent + 20) : 0; }

std::list<const SmBios::CStruct*> Structures(const SmBios& smbios, std::uint8_t type) {
    std::list<const SmBios::CStruct*> structures;
    smbios.GetStructData(type, structures);
    return structures;
}

}  // namespace

MemoryInventory::MemoryInventory(std::weak_ptr<Common::SmBios> smbios) : _smbios(std::move(smbios)) {}

Common::MemoryInfo MemoryInventory::GetInfo() {
    try {
        LoadSystemMemory();
        // Still runs when the system call merely fails, since that is logged and returned from; an
        // exception out of the system part skips it.
        LoadSmBiosMemory();
    } catch (...) {
        LOG_ERR("Error getting Memory Info");
    }
    return _info;
}

void MemoryInventory::LoadSystemMemory() {
    Platform::MEMORYSTATUSEX status{};
    // GlobalMemoryStatusEx requires the caller to set the structure's size first and fails without
    // it.
    status.dwLength = sizeof(status);
    if (!Platform::GlobalMemoryStatusEx(&status)) {
        LOG_ERR(boost::format("Unable to get system memory information: code %d") % Platform::GetLastError());
        // Leaves before the two WMI loaders, so virtual memory and page file figures are not
        // filled in either.
        return;
    }
    _info.totalPhysicalBytes = status.ullTotalPhys;
    _info.availablePhysicalBytes = status.ullAvailPhys;
    LoadVirtualMemory();
    LoadPageFileMemory();
}

void MemoryInventory::LoadVirtualMemory() {
    LOG_VER(">>");
    const std::wstring query = L"SELECT TotalVirtualMemorySize,FreeVirtualMemory\nFROM Win32_OperatingSystem";
    LOG_VER(boost::format("Query: %s") % Platform::ToUtf8(query));
    const auto systems = WbemServices().ExecQuery(query, kQueryFlags);
    LOG_DET("ExecQuery");
    if (systems.Pointer() != nullptr) {
        LOG_VER("Interface not null");
        for (auto os = systems.Next(WbemServices::WBEM_INFINITE); os.Pointer() != nullptr;
             os = systems.Next(WbemServices::WBEM_INFINITE)) {
            LOG_VER("inner Interface not null");
            if (const auto total = os.Get(L"TotalVirtualMemorySize")) {
                // Win32_OperatingSystem counts in kilobytes: 16777216 becomes 17179869184 bytes,
                // which is 16 GB.
                _info.totalVirtualBytes = Common::WbemObject::GetUInt64Property(*total) * 1024;
                LOG_VER(boost::format("memory virtual size: %1%") % _info.totalVirtualBytes);
            }
            if (const auto free = os.Get(L"FreeVirtualMemory")) {
                _info.freeVirtualBytes = Common::WbemObject::GetUInt64Property(*free) * 1024;
                LOG_VER(boost::format("memory virtual free: %1%") % _info.freeVirtualBytes);
            }
        }
    }
    LOG_VER("<<");
}

// Sums the page files in megabytes and converts once at the end. Files of 4096 and 1024 MB with
// 512 and 0 MB in use give 5120 MB in total and 4608 MB free. No rows give 0 for both; a null
// enumerator leaves the fields untouched.
void MemoryInventory::LoadPageFileMemory() {
    LOG_VER(">>");
    const std::wstring query = L"SELECT AllocatedBaseSize, CurrentUsage\nFROM Win32_PageFileUsage";
    LOG_VER(boost::format("Query: %s") % Platform::ToUtf8(query));
    const auto files = WbemServices().ExecQuery(query, kQueryFlags);
    if (files.Pointer() != nullptr) {
        LOG_VER("Interface not null");
        std::uint64_t allocated = 0;
        std::uint64_t used = 0;
        for (auto file = files.Next(WbemServices::WBEM_INFINITE); file.Pointer() != nullptr;
             file = files.Next(WbemServices::WBEM_INFINITE)) {
            LOG_VER("innner Interface not null");
            if (file.ExistsProperty(L"AllocatedBaseSize")) allocated += file.GetUint(L"AllocatedBaseSize", 0);
            if (file.ExistsProperty(L"CurrentUsage")) used += file.GetUint(L"CurrentUsage", 0);
        }
        _info.pageFileTotalBytes = allocated * kMegabyte;
        _info.pageFileFreeBytes = (allocated - used) * kMegabyte;
    }
    LOG_VER("<<");
}

void MemoryInventory::LoadSmBiosMemory() {
    // The reader is held weakly, so it may have been destroyed since construction; the lock keeps
    // it alive until this method returns.
    const auto smbios = _smbios.lock();
    // GetInfo catches this, and the figures already read from the system are still returned.
    if (!smbios) throw std::logic_error("The SMBIOS reader is gone");
    const std::uint32_t version = smbios->Version();
    if (version >= kVersion21) {
        // The fallback is for tables with no type 16 structure at all. An array that is present
        // but passed over for its use still counts as found, and the modules are then not read.
        if (!LoadPhysicalMemoryArrays(*smbios)) LoadMemoryModules(*smbios);
    } else if (version >= kVersion20) {
        LoadMemoryModules(*smbios);
    }
}

bool MemoryInventory::LoadPhysicalMemoryArrays(const Common::SmBios& smbios) {
    _info.maximumCapacityBytes = 0;
    const auto arrays = Structures(smbios, 16);
    for (const auto* array : arrays) {
        // The capacity doubles as the stop flag: once a system-memory array has given a non-zero
        // one, later arrays are not looked at.
        if (_info.maximumCapacityBytes != 0) break;
        if (Field<std::uint8_t>(*array, 0x05) != kSystemMemoryUse) continue;
        const auto capacity = Field<std::uint32_t>(*array, 0x07);
        // The capacity is widened before the multiplication because the product can exceed 32
        // bits: 0x02000000 KB is 34359738368 bytes, or 32 GB. The extended field is already in
        // bytes and is not scaled.
        _info.maximumCapacityBytes = capacity == kCapacityInExtendedField && smbios.Version() >= kVersion27
                                         ? Field<std::uint64_t>(*array, 0x0F)
                                         : static_cast<std::uint64_t>(capacity) * 1024;
        // The number the array itself declares, not a count of the entries that LoadMemoryDevices
        // adds.
        _info.deviceCount = Field<std::uint16_t>(*array, 0x0D);
        LoadMemoryDevices(smbios, Field<std::uint16_t>(*array, 0x02));
    }
    return !arrays.empty();
}

// Appends the type 17 devices that belong to one array: each names its array's handle at 0x04. A
// device of size 0 is listed too, with 0 bytes. The result says whether the table has any type 17
// structure, matching or not.
bool MemoryInventory::LoadMemoryDevices(const Common::SmBios& smbios, std::uint16_t arrayHandle) {
    const auto devices = Structures(smbios, 17);
    const std::uint32_t version = smbios.Version();
    for (const auto* device : devices) {
        if (Field<std::uint16_t>(*device, 0x04) != arrayHandle) continue;
        Common::SmbMemoryDeviceInfo info;
        info.formFactor = wxString(GetFormFactorT17(Field<std::uint8_t>(*device, 0x0E)));
        const auto size = Field<std::uint16_t>(*device, 0x0C);
        if (size == kSizeInExtendedField && version >= kVersion27) {
            // The top bit is reserved and masked off; the rest is megabytes, so 0x8000 is 32768
            // MB, or 32 GB.
            info.sizeBytes = static_cast<std::uint64_t>(Field<std::uint32_t>(*device, 0x1C) & 0x7FFFFFFF) * kMegabyte;
        } else {
            // Bit 15 chooses the unit, kilobytes when set and megabytes when clear: 0x2000 is 8192
            // MB, while 0x8200 is 512 KB.
            info.sizeBytes = static_cast<std::uint64_t>(size & 0x7FFF) * ((size & 0x8000) ? 1024 : kMegabyte);
        }
        info.memoryType = wxString(GetMemoryTypeT17(Field<std::uint8_t>(*device, 0x12)));
        info.deviceLocator = Text(*device, 0x10);
        info.handle = wxString(FormatHandle(Field<std::uint16_t>(*device, 0x02)));
        info.bankLocator = Text(*device, 0x11);
        if (version >= kVersion23) {
            info.speed = Field<std::uint16_t>(*device, 0x15);
            info.serialNumber = Text(*device, 0x18);
            info.manufacturer = Text(*device, 0x17);
            info.partNumber = Text(*device, 0x1A);
        }
        _info.devices.push_back(std::move(info));
    }
    return !devices.empty();
}

bool MemoryInventory::LoadMemoryModules(const Common::SmBios& smbios) {
    // The largest memory the controllers take: in each slot a module of 2^n MB.
    _info.maximumCapacityBytes = 0;
    for (const auto* controller : Structures(smbios, 5)) {
        // Exponent 10 with 4 slots adds 4 × 1024 MB, or 4 GB. The helper returns 64 bits, so the
        // product is not cut at 32.
        _info.maximumCapacityBytes +=
            PowerOfTwoMegabytes(Field<std::uint8_t>(*controller, 0x08)) * Field<std::uint8_t>(*controller, 0x0E);
    }
    // Entries are replaced here, not added to, and the count at the end is taken from the modules
    // that were kept.
    _info.devices.clear();
    _info.deviceCount = 0;
    const auto modules = Structures(smbios, 6);
    for (const auto* module : modules) {
        // One byte carries two facts: the low seven bits are the exponent of the size in megabytes
        // and bit 7 marks a double bank. 0x87 is a double-bank module of 2^7 = 128 MB.
        const auto installed = Field<std::uint8_t>(*module, 0x09);
        // Not determinable, not enabled, not installed.
        if (installed == 0x7D || installed == 0x7E || installed == 0x7F) continue;
        Common::SmbMemoryDeviceInfo info;
        // The byte holds two bank connections, one in each half, so hexadecimal keeps them apart:
        // 0x12 is written "12".
        info.bankLocator = wxString(FormatHandle(Field<std::uint8_t>(*module, 0x05)));
        std::string type;
        const auto flags = Field<std::uint16_t>(*module, 0x07);
        // Several flags may be set, and each name brings its own trailing space: 0x0500 on a
        // single-bank module gives "DIMM SDRAM SINGLE BANK".
        for (const auto& [flag, name] : kModuleTypeFlags) {
            if (flags & flag) type += name;
        }
        type += (installed & 0x80) ? "DOUBLE BANK" : "SINGLE BANK";
        info.memoryType = wxString(type);
        // A type 6 speed is an access time in nanoseconds, whereas type 17 puts a transfer rate in
        // the same record field, so the two do not compare.
        info.speed = Field<std::uint8_t>(*module, 0x06);
        info.handle = wxString(FormatHandle(Field<std::uint16_t>(*module, 0x02)));
        info.sizeBytes = PowerOfTwoMegabytes(installed & 0x7F);
        _info.devices.push_back(std::move(info));
    }
    _info.deviceCount = static_cast<std::uint16_t>(_info.devices.size());
    // True even when each module was skipped as not installed; it reports the presence of type 6
    // structures, not of entries.
    return !modules.empty();
}

std::string MemoryInventory::GetFormFactorT17(std::uint8_t code) {
    const std::map<std::uint8_t, const char*> table{
        {1, "Other"}, {2, "Unknown"}, {3, "SIMM"}, {4, "SIP"}, {5, "Chip"}, {6, "DIP"}, {7, "ZIP"},
        {8, "Proprietary Card"}, {9, "DIMM"}, {10, "TSOP"}, {11, "Row of chips"}, {12, "RIMM"}, {13, "SODIMM"},
        {14, "SRIMM"}, {15, "FB-DIMM"}, {16, "Die"}, {17, "CAMM"}};
    // Code 0, which is also what Field gives for an absent byte, has no row and ends as "Invalid".
    const auto it = table.find(code);
    if (it != table.end()) return it->second;
    LOG_DBG(boost::format("Invalid GetFormFactorT17 %1%") % static_cast<unsigned>(code));
    return "Invalid";
}

// Codes 21 to 23 have no row and come out as "Invalid", as does any code above 36; a newer memory
// type needs a row here to be named.
std::string MemoryInventory::GetMemoryTypeT17(std::uint8_t code) {
    const std::map<std::uint8_t, const char*> table{{1, "Other"},
                                                    {2, "Unknown"},
                                                    {3, "DRAM"},
                                                    {4, "EDRAM"},
                                                    {5, "VRAM"},
                                                    {6, "SRAM"},
                                                    {7, "RAM"},
                                                    {8, "ROM"},
                                                    {9, "FLASH"},
                                                    {10, "EEPROM"},
                                                    {11, "FEPROM"},
                                                    {12, "EPROM"},
                                                    {13, "CDRAM"},
                                                    {14, "3DRAM"},
                                                    {15, "SDRAM"},
                                                    {16, "SGRAM"},
                                                    {17, "RDRAM"},
                                                    {18, "DDR"},
                                                    {19, "DDR2"},
                                                    {20, "DDR2 FB-DIMM"},
                                                    {24, "DDR3"},
                                                    {25, "FBD2"},
                                                    {26, "DDR4"},
                                                    {27, "LPDDR"},
                                                    {28, "LPDDR2"},
                                                    {29, "LPDDR3"},
                                                    {30, "LPDDR4"},
                                                    {31, "Logical non - volatile device"},
                                                    {32, "HBM ( High Bandwidth Memory )"},
                                                    {33, "HBM2 ( High Bandwidth Memory Generation 2 )"},
                                                    {34, "DDR5"},
                                                    {35, "LPDDR5"},
                                                    {36, "HBM3 ( High Bandwidth Memory Generation 3 )"}};
    const auto it = table.find(code);
    if (it != table.end()) return it->second;
    LOG_DBG("Invalid GetMemoryTypeT17");
    return "Invalid";
}

// The 16-bit parameter matters for the module's bank byte: widened by the call it prints as a
// number, while boost::format would write an 8-bit value as a character.
std::string MemoryInventory::FormatHandle(std::uint16_t handle) { return (boost::format("%X") % handle).str(); }

AlternativeMemoryInventory::AlternativeMemoryInventory(std::unique_ptr<Common::ICommandLineWrapper> commandLine)
    : _commandLine(std::move(commandLine)) {
    // The member is tested because the parameter has been moved from and is already empty.
    if (!_commandLine) throw std::logic_error("System cannot be nullptr");
}

Common::MemoryInfo AlternativeMemoryInventory::GetInfo() {
    LOG_INF("Only Mac");
    return _info;
}

}  // namespace Orvena::CORE
