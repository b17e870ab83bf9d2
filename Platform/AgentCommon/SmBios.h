#pragma once
// The SMBIOS reader: the machine's SMBIOS structure table, walked once into structures that
// the hardware hash and the inventory collectors read by type.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace Orvena::Common {

static_assert(std::endian::native == std::endian::little, "SMBIOS fields are read in place as little-endian");

// The header of a raw SMBIOS table in the layout the firmware-table call returns it; the
// structure table follows the first eight bytes.
#pragma pack(push, 1)
struct RawSMBIOSData {
    std::uint8_t used20CallingMethod;
    std::uint8_t majorVersion;
    std::uint8_t minorVersion;
    std::uint8_t dmiRevision;
    std::uint32_t length;  // bytes of structure table
    std::uint8_t tableData[4];

    RawSMBIOSData& operator=(const RawSMBIOSData&);
    RawSMBIOSData& operator=(RawSMBIOSData&&);
};
#pragma pack(pop)
static_assert(sizeof(RawSMBIOSData) == 12);
static_assert(offsetof(RawSMBIOSData, length) == 4);
static_assert(offsetof(RawSMBIOSData, tableData) == 8);

class SmBios final {
public:
    // The first four bytes of every SMBIOS structure, exactly as in the table.
#pragma pack(push, 1)
    struct _HEADER {
        std::uint8_t type;
        std::uint8_t length;  // of the formatted area, header included
        std::uint16_t handle;
    };
#pragma pack(pop)
    static_assert(sizeof(_HEADER) == 4);

    // One structure inside a reader's table. The table belongs to the reader: a structure is
    // valid while the reader that handed it out lives.
    class CStruct {
    public:
        // `strings`: the offset of each of the structure's strings from its header.
        CStruct(const _HEADER* header, std::vector<std::uint32_t> strings);
        CStruct(const CStruct&);
        CStruct(CStruct&&);
        ~CStruct();
        CStruct& operator=(const CStruct&);
        CStruct& operator=(CStruct&&);

        // The start of the formatted area; further fields are read by offset from it.
        const _HEADER* Header() const;
        // String `number` (counted from 1) of the structure; empty for 0 or a number the
        // structure does not have.
        std::string GetString(unsigned number) const;

    private:
        const _HEADER* _header;
        std::vector<std::uint32_t> _entries;
    };

    // Reads the machine's table through the firmware-table call; invalid when there is none.
    SmBios();
    // A table in the firmware-table call's layout (RawSMBIOSData header, then the structures).
    explicit SmBios(const std::vector<std::uint8_t>& rawSmbiosData);
    // A structure table and its SMBIOS version.
    SmBios(std::uint8_t majorVersion, std::uint8_t minorVersion, std::vector<std::uint8_t> table);
    // A copy has its own table and structures: it stays valid when its source is gone.
    SmBios(const SmBios& other);
    SmBios& operator=(const SmBios& other);
    ~SmBios();

    // True when a table was read and at least one structure parsed.
    bool IsValid() const;
    // Appends the structures of `type`, in table order.
    void GetStructData(std::uint8_t type, std::list<const CStruct*>& structures) const;
    std::uint8_t MajorVersion() const;
    std::uint8_t MinorVersion() const;
    // Major version times 256 plus minor version (2.7 reads 0x207).
    virtual std::uint32_t Version() const;

    // Why the table is not (entirely) usable; empty when every structure parsed.
    const std::string& Problem() const { return _text; }
    // The raw structure table.
    const std::vector<std::uint8_t>& Table() const { return _tableData; }

private:
    void Parse();

    std::vector<std::uint8_t> _tableData;
    std::string _text;
    std::map<std::uint8_t, std::list<const CStruct*>> _structuresByType;
    // Structure handle to the structure's offset in the table.
    std::map<std::uint32_t, std::uint32_t> _structureIndex;
    std::uint8_t _majorVersion = 0;
    std::uint8_t _minorVersion = 0;
    bool _valid = false;
    // Owns the structures the indexes point to; rebuilt over this reader's own table on copy.
    std::deque<CStruct> _structures;
};

// A stable text form of the reader: its version and the table in hexadecimal.
std::ostream& operator<<(std::ostream& stream, const SmBios& smbios);

}  // namespace Orvena::Common
