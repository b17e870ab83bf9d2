/*
 * Fills a setup record from the firmware's SMBIOS table: the system, base board, chassis and port
 * connector structures. GetInfo locks the weakly held reader and runs the four Load steps in turn;
 * they share the member _info, so whatever was stored before an exception is still returned. The
 * Load steps read through Byte and Text, which take offsets from the start of a structure, and the
 * Get...T functions turn codes into names through Lookup. The alternative class has no table to
 * read and returns a default record.
 */
#include "CORE/IdentificationSystem/Private/FirstInventory/SetupInventory.h"

#include <map>
#include <stdexcept>

#include "Base/Common/LogMessage.h"
#include "CORE/IdentificationSystem/SmBiosUuidReader.h"

namespace Orvena::CORE {
namespace {

using Common::SmBios;

// SMBIOS 2.4 added the system's SKU and family.
constexpr std::uint32_t kSkuAndFamilyVersion = 0x0204;

// Shared by the code tables below. A code the table lacks gives "Invalid" instead of failing. The
// returned pointer refers to a string literal, so it stays valid after the call.
const char* Lookup(const std::map<std::uint8_t, const char*>& table, std::uint8_t code) {
    const auto it = table.find(code);
    return it != table.end() ? it->second : "Invalid";
}

// Gives the first structure of a type, or null if the table has none; callers must check. The
// pointer is not owned here, and GetInfo keeps the reader locked while it is in use.
const SmBios::CStruct* First(const SmBios& smbios, std::uint8_t type) {
    std::list<const SmBios::CStruct*> structures;
    smbios.GetStructData(type, structures);
    return structures.empty() ? nullptr : structures.front();
}

// A byte of the structure's formatted area; 0 past its end, as the table leaves absent
// fields of older versions.
std::uint8_t Byte(const SmBios::CStruct& structure, std::size_t offset) {
    const auto* header = structure.Header();
    // The structure's own length decides which fields exist. A chassis structure of 9 bytes has no
    // security status at 0x0C, so 0 is returned and its name becomes "Invalid".
    if (offset >= header->length) return 0;
    return reinterpret_cast<const std::uint8_t*>(header)[offset];
}

// SMBIOS keeps texts behind the formatted area, and the field holds only the number of a string,
// counted from 1. The byte read here is therefore an index for GetString, not a character.
std::string Text(const SmBios::CStruct& structure, std::size_t offset) {
    return structure.GetString(Byte(structure, offset));
}

}  // namespace

SetupInventory::SetupInventory(std::weak_ptr<Common::SmBios> smbios) : _smbios(std::move(smbios)) {}

Common::SetupInfo SetupInventory::GetInfo() {
    try {
        // The shared pointer is held until the Load steps are done, so the reader cannot be
        // destroyed while raw structure pointers are in use.
        const auto smbios = _smbios.lock();
        // Thrown inside the try block, so it does not reach the caller: it is logged below, and
        // the record is returned without new data.
        if (!smbios) throw std::logic_error("The SMBIOS reader is gone");
        // The casts make sure that the parts are written as numbers, not as characters: major 3
        // and minor 2 give "3.2".
        _info.smbiosVersion << static_cast<unsigned>(smbios->MajorVersion()) << "."
                            << static_cast<unsigned>(smbios->MinorVersion());
        LoadSystem(smbios);
        LoadBaseBoard(*smbios);
        LoadChassis(*smbios);
        LoadPortConnectors(*smbios);
    } catch (...) {
        LOG_ERR("Error getting Setup Info");
    }
    return _info;
}

// Takes the shared pointer where the other Load steps take a reference, because SmBiosUuidReader
// is constructed from it. A table without a type 1 structure leaves the system fields untouched.
void SetupInventory::LoadSystem(const std::shared_ptr<Common::SmBios>& smbios) {
    const auto* system = First(*smbios, 1);
    if (system == nullptr) return;
    _info.system.manufacturer = Text(*system, 0x04);
    _info.system.productName = Text(*system, 0x05);
    _info.system.version = Text(*system, 0x06);
    _info.system.serialNumber = Text(*system, 0x07);
    // The constant holds the major version in its high byte and the minor in its low byte, so a
    // plain comparison orders versions: 3.0 as 0x0300 passes, 2.3 as 0x0203 does not. Older tables
    // leave both fields unset.
    if (smbios->Version() >= kSkuAndFamilyVersion) {
        _info.system.family = Text(*system, 0x1A);
        _info.system.skuNumber = Text(*system, 0x19);
    }
    _info.system.uuid = wxString(SmBiosUuidReader(smbios).GetUuid());
}

void SetupInventory::LoadBaseBoard(const Common::SmBios& smbios) {
    // Type 2 is the base board. A machine may describe several; only the first one found is
    // reported.
    const auto* board = First(smbios, 2);
    if (board == nullptr) return;
    _info.baseBoardAssetTag = Text(*board, 0x08);
    _info.baseBoardManufacturer = Text(*board, 0x04);
    _info.baseBoardProduct = Text(*board, 0x05);
    _info.baseBoardVersion = Text(*board, 0x06);
    _info.baseBoardSerialNumber = Text(*board, 0x07);
}

void SetupInventory::LoadChassis(const Common::SmBios& smbios) {
    const auto* chassis = First(smbios, 3);
    // A missing chassis is logged but not thrown, so the port connectors are still read
    // afterwards.
    if (chassis == nullptr) {
        LOG_ERR("smBIOS information not found");
        return;
    }
    // One byte carries two facts: bit 7 tells whether a lock is present, the lower seven bits give
    // the chassis type. 0x83 means type 3, "Desktop", with a lock.
    const std::uint8_t typeByte = Byte(*chassis, 0x05);
    _info.chassis.manufacturer = Text(*chassis, 0x04);
    _info.chassis.typeCode = typeByte & 0x7F;
    // Uses the masked code stored just above; the raw byte with its lock bit set would not be
    // found in the table.
    _info.chassis.type = GetChassisTypeT(_info.chassis.typeCode);
    _info.chassis.lockPresent = (typeByte & 0x80) != 0;
    _info.chassis.version = wxString(Text(*chassis, 0x06));
    _info.chassis.serialNumber = wxString(Text(*chassis, 0x07));
    _info.chassis.assetTag = wxString(Text(*chassis, 0x08));
    _info.chassis.securityStatus = wxString(GetSecurityStatusT(Byte(*chassis, 0x0C)));
}

// Unlike the other steps, which use First, this one reads every structure of type 8 and adds one
// record for each. With none in the table the loop does not run.
void SetupInventory::LoadPortConnectors(const Common::SmBios& smbios) {
    std::list<const SmBios::CStruct*> ports;
    smbios.GetStructData(8, ports);
    for (const auto* port : ports) {
        Common::SmbPortConnectorInfo info;
        // Only the low byte of the structure's handle is kept: 0x0012 becomes 0x12.
        info.handle = static_cast<std::uint8_t>(port->Header()->handle & 0xFF);
        info.internalReferenceDesignator = wxString(Text(*port, 0x04));
        // Connector types are looked up separately for the inside and outside of the port, since
        // the two ends may differ, such as a pin header within and "RJ-45" without.
        info.internalConnectorType = wxString(GetConnectorTypeT(Byte(*port, 0x05)));
        info.externalReferenceDesignator = wxString(Text(*port, 0x06));
        info.externalConnectorType = wxString(GetConnectorTypeT(Byte(*port, 0x07)));
        info.portType = wxString(GetPortTypeT(Byte(*port, 0x08)));
        _info.portConnectors.push_back(std::move(info));
    }
}

// The table has no entry for 0, so a chassis structure too short to hold the field is reported as
// "Invalid", not as "None", which is code 3.
std::string SetupInventory::GetSecurityStatusT(std::uint8_t code) {
    static const std::map<std::uint8_t, const char*> table{{0x01, "Other"},
                                                           {0x02, "Unknown"},
                                                           {0x03, "None"},
                                                           {0x04, "External interface locked out"},
                                                           {0x05, "External interface enabled"}};
    return Lookup(table, code);
}

// Expects the type without the lock bit, as LoadChassis passes it; the table ends at 0x20, and
// other codes give "Invalid".
std::string SetupInventory::GetChassisTypeT(std::uint8_t code) {
    // Static, so the map is built on the first call and reused by later ones.
    static const std::map<std::uint8_t, const char*> table{
        {0x01, "Other"},
        {0x02, "Unknown"},
        {0x03, "Desktop"},
        {0x04, "Low Profile Desktop"},
        {0x05, "Pizza Box"},
        {0x06, "Mini Tower"},
        {0x07, "Tower"},
        {0x08, "Portable"},
        {0x09, "LapTop"},
        {0x0A, "Notebook"},
        {0x0B, "Hand Held"},
        {0x0C, "Docking Station"},
        {0x0D, "All in One"},
        {0x0E, "Sub Notebook"},
        {0x0F, "Space-saving"},
        {0x10, "Lunch Box"},
        {0x11, "Main Server Chassis"},
        {0x12, "Expansion Chassis"},
        {0x13, "SubChassis"},
        {0x14, "Bus Expansion Chassis"},
        {0x15, "Peripheral Chassis"},
        {0x16, "RAID Chassis"},
        {0x17, "Rack Mount Chassis"},
        {0x18, "Sealed-case PC"},
        {0x19, "Multi-system chassis"},
        {0x1A, "CompactPCI"},
        {0x1B, "AdvancedTCA"},
        {0x1C, "Blade"},
        {0x1D, "Blade Enclosure"},
        {0x1E, "Tablet"},
        {0x1F, "Convertible"},
        {0x20, "Detachable"},
    };
    return Lookup(table, code);
}

// Here 0 is a real entry, "None", so a field past the end of a short structure also reads as
// "None". The codes are not contiguous: after 0x22 come 0xA0 to 0xA4 and 0xFF, and a code in the
// gaps gives "Invalid".
std::string SetupInventory::GetConnectorTypeT(std::uint8_t code) {
    static const std::map<std::uint8_t, const char*> table{
        {0x00, "None"},
        {0x01, "Centronics"},
        {0x02, "Mini Centronics"},
        {0x03, "Propietary"},
        {0x04, "DB-25 Pin male"},
        {0x05, "DB-25 Pin female"},
        {0x06, "DB-15 Pin male"},
        {0x07, "DB-15 Pin female"},
        {0x08, "DB-9 Pin male"},
        {0x09, "DB-9 Pin female"},
        {0x0A, "RJ-11"},
        {0x0B, "RJ-45"},
        {0x0C, "50-pin MiniSCSI"},
        {0x0D, "Mini-DIN"},
        {0x0E, "Micro-DIN"},
        {0x0F, "PS/2"},
        {0x10, "Infrared"},
        {0x11, "HP_HIL"},
        {0x12, "Access Bus (USB)"},
        {0x13, "SSA SCSI"},
        {0x14, "Circular DIN-8 male"},
        {0x15, "Circular DIN-8 female"},
        {0x16, "On Board IDE"},
        {0x17, "On Board Floppy"},
        {0x18, "9-pin Dual Inline (pin 10 cut)"},
        {0x19, "25-pin Dual Inline (pin 26 cut)"},
        {0x1A, "50-pin Dual Inline"},
        {0x1B, "68-pin Dual Inline"},
        {0x1C, "On Board Sound Input from CD-ROM"},
        {0x1D, "Mini-Centronics Type-14"},
        {0x1E, "Mini-Centronics Type-26"},
        {0x1F, "Mini-jack (headphones)"},
        {0x20, "BNC"},
        {0x21, "1394"},
        {0x22, "SAS/SATA Plug Receptable"},
        {0xA0, "PC-98"},
        {0xA1, "PC-98Hireso"},
        {0xA2, "PC-H98"},
        {0xA3, "PC-98Note"},
        {0xA4, "PC-98Full"},
        {0xFF, "Other"},
    };
    return Lookup(table, code);
}

// Names what the port is used for, not its plug, so its codes must not be mixed with the connector
// table: 0x10 is "USB" here but "Infrared" there. Code 0 is "None", and codes between 0x21 and
// 0xA0 give "Invalid".
std::string SetupInventory::GetPortTypeT(std::uint8_t code) {
    static const std::map<std::uint8_t, const char*> table{
        {0x00, "None"},
        {0x01, "Parallel Port XT/AT Compatible"},
        {0x02, "Parallel Port PS/2"},
        {0x03, "Parallel Port ECP"},
        {0x04, "Parallel Port EPP"},
        {0x05, "Parallel Port ECP/EPP"},
        {0x06, "Serial Port XT/AT Compatible"},
        {0x07, "Serial Port 16450 Compatible"},
        {0x08, "Serial Port 16550 Compatible"},
        {0x09, "Serial Port 16550A Compatible"},
        {0x0A, "SCSI Port"},
        {0x0B, "MIDI Port"},
        {0x0C, "Joy Stick Port"},
        {0x0D, "Keyboard Port"},
        {0x0E, "Mouse Port"},
        {0x0F, "SSA SCSI"},
        {0x10, "USB"},
        {0x11, "FireWire (IEEE P1394)"},
        {0x12, "PCMCIA Type I"},
        {0x13, "PCMCIA Type II"},
        {0x14, "PCMCIA Type III"},
        {0x15, "Cardbus"},
        {0x16, "Access Bus Port"},
        {0x17, "SCSI II"},
        {0x18, "SCSI Wide"},
        {0x19, "PC-98"},
        {0x1A, "PC-98-Hireso"},
        {0x1B, "PC-H98"},
        {0x1C, "Video Port"},
        {0x1D, "Audio Port"},
        {0x1E, "Modem Port"},
        {0x1F, "Network Port"},
        {0x20, "SATA"},
        {0x21, "SAS"},
        {0xA0, "8251 Compatible"},
        {0xA1, "8251 FIFO Compatible"},
        {0xFF, "Other"},
    };
    return Lookup(table, code);
}

AlternativeSetupInventory::AlternativeSetupInventory(std::unique_ptr<Common::ICommandLineWrapper> commandLine)
    : _commandLine(std::move(commandLine)) {
    // Tests the member because the parameter was emptied by the move.
    if (!_commandLine) throw std::logic_error("System cannot be nullptr");
}

// Returns a default record without running any command; the warning in the log is the only sign
// that nothing was collected.
Common::SetupInfo AlternativeSetupInventory::GetInfo() {
    LOG_WRN("Windows not implemented");
    return Common::SetupInfo();
}

}  // namespace Orvena::CORE
