/*
 * Lays out SMBIOS structures from an SmbiosMachine and wraps the resulting table as raw firmware
 * data, as the kernel's two files or as a dmidecode dump. BuildSmbiosTable does the central work:
 * it picks each structure's length, by version where the layout grew, and writes the fields
 * without further version checks, because Structure drops what lies past its length. The table is
 * built before its header or entry point, which records its size. BuildSmbiosEntryPoint counts the
 * structures on its own, so a structure added to the table must be counted there too.
 */
#include "Platform/TestSupport/SmbiosFixture.h"

#include <stdexcept>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/FirmwareTable.h"

namespace Orvena::Testing {
namespace {

// Packs a version so that plain comparison orders it: 2.1 is 513, 2.7 is 519 and 3.0 is 768.
constexpr unsigned Version(unsigned major, unsigned minor) { return major * 256 + minor; }

// One structure: its formatted area and its string set.
class Structure {
public:
    // Writes the four-byte header that every structure starts with. The length counts this header
    // but not the strings, and fields that are never set stay 0.
    Structure(std::uint8_t type, std::uint8_t length, std::uint16_t handle) : _area(length, '\0') {
        _area[0] = static_cast<char>(type);
        _area[1] = static_cast<char>(length);
        Word(2, handle);
    }
    void Byte(std::size_t offset, std::uint8_t value) {
        // Dropping writes past the end is what lets one list of fields serve all versions. Wider
        // values go through here byte by byte, so they are cut at the same limit.
        if (offset < _area.size()) _area[offset] = static_cast<char>(value);
    }
    void Word(std::size_t offset, std::uint16_t value) {
        // Low byte first, as SMBIOS stores numbers: 0x0102 becomes 02 01.
        Byte(offset, static_cast<std::uint8_t>(value));
        Byte(offset + 1, static_cast<std::uint8_t>(value >> 8));
    }
    void Dword(std::size_t offset, std::uint32_t value) {
        Word(offset, static_cast<std::uint16_t>(value));
        Word(offset + 2, static_cast<std::uint16_t>(value >> 16));
    }
    void Qword(std::size_t offset, std::uint64_t value) {
        Dword(offset, static_cast<std::uint32_t>(value));
        Dword(offset + 4, static_cast<std::uint32_t>(value >> 32));
    }
    // Stores `text` as the string the byte at `offset` numbers; empty text is number 0.
    void String(std::size_t offset, const std::string& text) {
        // This must come before the text is stored: a field that the version lacks would otherwise
        // leave a string in the set that no byte refers to.
        if (offset >= _area.size()) return;
        if (text.empty()) {
            Byte(offset, 0);
            return;
        }
        // A NUL would split the text in two and shift the number of every later string.
        if (text.find('\0') != std::string::npos) throw std::invalid_argument("SMBIOS strings hold no NUL");
        _strings.push_back(text);
        // Numbers start at 1, so the size after adding is the new string's number.
        Byte(offset, static_cast<std::uint8_t>(_strings.size()));
    }
    // The strings "A" and "BC" follow the formatted area as 41 00 42 43 00 00.
    std::string Bytes() const {
        std::string out = _area;
        for (const auto& text : _strings) {
            out += text;
            out += '\0';
        }
        // The string set ends with an extra NUL; a structure without strings has two.
        if (_strings.empty()) out += '\0';
        out += '\0';
        return out;
    }

private:
    std::string _area;
    std::vector<std::string> _strings;
};

// Gives the byte that brings the sum of the range to 0 modulo 256: a sum of 0x1F0 gives 0x10. The
// checksum's own byte must still be 0 when this runs.
std::uint8_t Checksum(const std::string& bytes, std::size_t from, std::size_t count) {
    unsigned sum = 0;
    for (std::size_t i = from; i < from + count; ++i) sum += static_cast<unsigned char>(bytes[i]);
    return static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
}

// Overwrites `width` bytes in place, low byte first, and drops higher ones. The range must already
// exist in `bytes`.
void Put(std::string& bytes, std::size_t offset, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::string BuildSmbiosTable(const SmbiosMachine& m) {
    const unsigned v = Version(m.majorVersion, m.minorVersion);
    // The system gets 0x0100, the baseboard 0x0101 and the chassis 0x0102, which the baseboard
    // refers to by number, so the order of these blocks matters. Processors and ports continue the
    // count.
    std::uint16_t handle = 0x0100;
    std::string table;

    {
        // Before 2.1 the structure ends after the four strings. 2.1 adds the UUID and the wake-up
        // type, and 2.4 the SKU and family.
        const std::uint8_t length = v < Version(2, 1) ? 0x08 : v < Version(2, 4) ? 0x19 : 0x1B;
        Structure s(1, length, handle++);
        s.String(0x04, m.systemManufacturer);
        s.String(0x05, m.systemProduct);
        s.String(0x06, m.systemVersion);
        s.String(0x07, m.systemSerial);
        // The bytes are copied in the order given, with no swapping of the UUID's leading fields.
        for (std::size_t i = 0; i < m.systemUuid.size(); ++i) s.Byte(0x08 + i, m.systemUuid[i]);
        s.Byte(0x18, 0x06);  // woken by the power switch
        s.String(0x19, m.systemSku);
        s.String(0x1A, m.systemFamily);
        table += s.Bytes();
    }
    {
        Structure s(2, 0x0F, handle++);
        s.String(0x04, m.baseboardManufacturer);
        s.String(0x05, m.baseboardProduct);
        s.String(0x06, m.baseboardVersion);
        s.String(0x07, m.baseboardSerial);
        s.String(0x08, m.baseboardAssetTag);
        s.Byte(0x09, 0x01);  // hosting board
        s.Word(0x0B, 0x0102);  // the chassis below
        s.Byte(0x0D, 0x0A);  // motherboard
        table += s.Bytes();
    }
    {
        // 0x09 ends after the asset tag, 0x0D adds the states and the security status, and 0x15
        // reaches the record length at 0x14. The last byte of the 0x16 form stays 0, which means
        // no string.
        const std::uint8_t length = v < Version(2, 1) ? 0x09 : v < Version(2, 3) ? 0x0D : v < Version(2, 7) ? 0x15 : 0x16;
        Structure s(3, length, handle++);
        s.String(0x04, m.chassisManufacturer);
        s.Byte(0x05, m.chassisType);
        s.String(0x06, m.chassisVersion);
        s.String(0x07, m.chassisSerial);
        s.String(0x08, m.chassisAssetTag);
        for (std::size_t offset : {0x09, 0x0A, 0x0B}) s.Byte(offset, 0x03);  // safe
        s.Byte(0x0C, m.chassisSecurityStatus);
        s.Byte(0x14, 0x03);  // contained element record length (no elements)
        table += s.Bytes();
    }
    for (const auto& p : m.processors) {
        // A version 2.4 processor gets 0x23 bytes: it keeps the serial at 0x20 but loses the core
        // counts, which start at 0x23.
        const std::uint8_t length = v < Version(2, 1)   ? 0x1A
                                    : v < Version(2, 3) ? 0x20
                                    : v < Version(2, 5) ? 0x23
                                    : v < Version(2, 6) ? 0x28
                                    : v < Version(3, 0) ? 0x2A
                                                        : 0x30;
        Structure s(4, length, handle++);
        s.String(0x04, p.socket);
        s.Byte(0x05, 0x03);  // central processor
        s.Byte(0x06, 0x01);  // family: other
        s.String(0x07, p.manufacturer);
        s.Qword(0x08, p.id);
        s.String(0x10, p.version);
        s.Byte(0x11, 0x8C);  // 1.2 V
        s.Word(0x12, 100);
        s.Word(0x14, 3000);
        s.Word(0x16, 3000);
        s.Byte(0x18, 0x41);  // populated, enabled
        s.Byte(0x19, 0x01);
        // The three cache handles; 0xFFFF refers to no cache structure, and the table holds none.
        s.Word(0x1A, 0xFFFF);
        s.Word(0x1C, 0xFFFF);
        s.Word(0x1E, 0xFFFF);
        if (length > 0x20) s.String(0x20, p.serial);
        s.Byte(0x23, 4);
        s.Byte(0x24, 4);
        s.Byte(0x25, 8);
        s.Word(0x26, 0x0004);  // 64-bit capable
        s.Word(0x28, 0x0001);
        // The core and thread counts again as words, which only the 0x30 form has room for.
        s.Word(0x2A, 4);
        s.Word(0x2C, 4);
        s.Word(0x2E, 8);
        table += s.Bytes();
    }
    for (const auto& port : m.ports) {
        Structure s(8, 0x09, handle++);
        s.String(0x04, port.internalDesignator);
        s.Byte(0x05, port.internalType);
        s.String(0x06, port.externalDesignator);
        s.Byte(0x07, port.externalType);
        s.Byte(0x08, port.portType);
        table += s.Bytes();
    }
    for (const auto& controller : m.memoryControllers) {
        // Memory structures take their handles from the machine instead of the counter, so that
        // devices can name their array. The caller must keep them distinct from each other and
        // from the counted ones.
        Structure s(5, 0x0F, controller.handle);
        s.Byte(0x04, 0x03);  // error detection: none
        s.Byte(0x08, controller.maximumModuleSize);
        s.Byte(0x0E, controller.slots);
        table += s.Bytes();
    }
    for (const auto& module : m.memoryModules) {
        Structure s(6, 0x0C, module.handle);
        // Numbered by the handle's low byte in decimal: 0x0600 is SOCKET 0 and 0x060A is SOCKET
        // 10.
        s.String(0x04, "SOCKET " + std::to_string(module.handle & 0xFF));
        s.Byte(0x05, module.bankConnections);
        s.Byte(0x06, module.currentSpeed);
        s.Word(0x07, module.currentMemoryType);
        s.Byte(0x09, module.installedSize);
        // The enabled size, equal to the installed size above.
        s.Byte(0x0A, module.installedSize);
        table += s.Bytes();
    }
    for (const auto& array : m.memoryArrays) {
        // The 0x0F form ends right before the extended capacity, which needs the eight bytes up to
        // 0x17.
        Structure s(16, v < Version(2, 7) ? 0x0F : 0x17, array.handle);
        s.Byte(0x04, 0x03);  // system board
        s.Byte(0x05, array.use);
        s.Byte(0x06, 0x03);  // no error correction
        s.Dword(0x07, array.maximumCapacity);
        s.Word(0x0B, 0xFFFE);
        s.Word(0x0D, array.deviceCount);
        s.Qword(0x0F, array.extendedMaximumCapacity);
        table += s.Bytes();
    }
    for (const auto& device : m.memoryDevices) {
        // 0x15 ends before the speed and the strings after it, 0x1B after the part number, and
        // only 0x22 holds the extended size and the second speed field.
        const std::uint8_t length = v < Version(2, 3) ? 0x15 : v < Version(2, 6) ? 0x1B : v < Version(2, 7) ? 0x1C : 0x22;
        Structure s(17, length, device.handle);
        s.Word(0x04, device.arrayHandle);
        s.Word(0x06, 0xFFFE);
        s.Word(0x08, 64);
        s.Word(0x0A, 64);
        s.Word(0x0C, device.size);
        s.Byte(0x0E, device.formFactor);
        s.String(0x10, device.deviceLocator);
        s.String(0x11, device.bankLocator);
        s.Byte(0x12, device.memoryType);
        s.Word(0x13, 0x0080);  // synchronous
        s.Word(0x15, device.speed);
        s.String(0x17, device.manufacturer);
        s.String(0x18, device.serial);
        s.String(0x1A, device.partNumber);
        s.Dword(0x1C, device.extendedSize);
        s.Word(0x20, device.speed);
        table += s.Bytes();
    }
    // Marks the end for readers that walk the table. It takes the next free handle, and its six
    // bytes include the two closing NULs.
    table += Structure(127, 0x04, handle).Bytes();
    return table;
}

std::string BuildRawSmbiosData(const SmbiosMachine& m) {
    const std::string table = BuildSmbiosTable(m);
    std::string out(sizeof(Platform::RawSmbiosHeader), '\0');
    out[1] = static_cast<char>(m.majorVersion);
    out[2] = static_cast<char>(m.minorVersion);
    out[3] = 0;
    // The length leaves out the header: a table of 300 bytes is stored as 2C 01 00 00.
    Put(out, 4, table.size(), 4);
    return out + table;
}

void WriteSmbiosFixture(const SmbiosMachine& m) { WriteFile(Platform::SmbiosFixturePath(), BuildRawSmbiosData(m)); }

std::string BuildSmbiosEntryPoint(const SmbiosMachine& m, std::size_t tableLength, std::uint64_t tableAddress) {
    // The 4 stands for types 1, 2, 3 and 127, so one processor and two ports make 7.
    const std::size_t structures = 4 + m.processors.size() + m.ports.size() + m.memoryControllers.size() +
                                   m.memoryModules.size() + m.memoryArrays.size() + m.memoryDevices.size();
    if (m.majorVersion >= 3) {
        std::string e(0x18, '\0');
        e.replace(0, 5, "_SM3_");
        e[0x06] = 0x18;
        e[0x07] = static_cast<char>(m.majorVersion);
        e[0x08] = static_cast<char>(m.minorVersion);
        e[0x09] = 0;     // document revision
        e[0x0A] = 0x01;  // entry point revision
        Put(e, 0x0C, tableLength, 4);
        Put(e, 0x10, tableAddress, 8);
        // Computed last, because a later change to any byte would make it wrong.
        e[0x05] = static_cast<char>(Checksum(e, 0, 0x18));
        return e;
    }
    std::string e(0x1F, '\0');
    e.replace(0, 4, "_SM_");
    e[0x05] = 0x1F;
    e[0x06] = static_cast<char>(m.majorVersion);
    e[0x07] = static_cast<char>(m.minorVersion);
    Put(e, 0x08, 0x80, 2);  // largest structure, generously
    e.replace(0x10, 5, "_DMI_");
    // This form has 16 bits for the table length and 32 for the address, so the table must stay
    // below 64 KB and its address below 4 GB.
    Put(e, 0x16, tableLength, 2);
    Put(e, 0x18, tableAddress, 4);
    Put(e, 0x1C, structures, 2);
    // Major and minor share one byte, four bits each: 2.7 becomes 0x27.
    e[0x1E] = static_cast<char>((m.majorVersion << 4) | (m.minorVersion & 0x0F));
    // The inner checksum covers 0x10 to 0x1E and must come first, since the outer one sums the
    // whole entry point including this byte.
    e[0x15] = static_cast<char>(Checksum(e, 0x10, 0x0F));
    e[0x04] = static_cast<char>(Checksum(e, 0, 0x1F));
    return e;
}

void WriteKernelSmbiosTables(const SmbiosMachine& m, const std::filesystem::path& folder) {
    const std::string table = BuildSmbiosTable(m);
    // Both files come from one table, so the recorded length matches DMI.
    WriteFile(folder / "smbios_entry_point", BuildSmbiosEntryPoint(m, table.size(), 0x000F0000));
    WriteFile(folder / "DMI", table);
}

std::string BuildDmidecodeDump(const SmbiosMachine& m) {
    const std::string table = BuildSmbiosTable(m);
    std::string dump = BuildSmbiosEntryPoint(m, table.size(), 0x20);
    // Pads 24 or 31 bytes to the 0x20 that the entry point gives as the table's address; the two
    // values must change together.
    dump.resize(0x20, '\0');
    return dump + table;
}

}  // namespace Orvena::Testing
