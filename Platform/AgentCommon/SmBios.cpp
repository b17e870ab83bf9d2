/*
 * Walks a raw SMBIOS table once and indexes its structures by type and by handle. The constructors
 * that receive a table store its bytes and then call Parse, which builds structures that point
 * into those bytes instead of copying them. A copy therefore takes the bytes and parses again. The
 * pointers handed out by type lead into the reader's own storage, so assigning to the reader or
 * destroying it ends their validity.
 */
#include "Platform/AgentCommon/SmBios.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include <fmt/format.h>

#include "Platform/Windows/System/FirmwareTable.h"

namespace Orvena::Common {

namespace {

// The end-of-table structure.
constexpr std::uint8_t kEndOfTable = 127;

}  // namespace

// Copies the 12 declared bytes only, which include just the first four of the structure table.
RawSMBIOSData& RawSMBIOSData::operator=(const RawSMBIOSData&) = default;
RawSMBIOSData& RawSMBIOSData::operator=(RawSMBIOSData&&) = default;

// Keeps the pointer and the offsets but no table bytes, so the table must outlive the structure.
SmBios::CStruct::CStruct(const _HEADER* header, std::vector<std::uint32_t> strings)
    : _header(header), _entries(std::move(strings)) {}
SmBios::CStruct::CStruct(const CStruct&) = default;
// The source keeps its header pointer but loses its strings, so GetString on it gives empty text.
SmBios::CStruct::CStruct(CStruct&& other) : _header(other._header), _entries(std::move(other._entries)) {
    other._entries.clear();
}
SmBios::CStruct::~CStruct() = default;
SmBios::CStruct& SmBios::CStruct::operator=(const CStruct&) = default;
SmBios::CStruct& SmBios::CStruct::operator=(CStruct&& other) {
    // Without this check a self-move would clear the structure's own offsets.
    if (this != &other) {
        _header = other._header;
        _entries = std::move(other._entries);
        other._entries.clear();
    }
    return *this;
}

const SmBios::_HEADER* SmBios::CStruct::Header() const { return _header; }

// Strings are counted from 1 and offsets from 0. With a formatted area of 24 bytes and a first
// string "ACME", string 1 is at offset 24 and string 2 at 24 + 4 + 1 = 29. Reading up to the NUL
// stays inside the table because Parse records a string only after finding its end.
std::string SmBios::CStruct::GetString(unsigned number) const {
    if (number == 0 || number > _entries.size()) return std::string();
    return std::string(reinterpret_cast<const char*>(_header) + _entries[number - 1]);
}

SmBios::SmBios() {
    // The call without a buffer gives the size to allocate. The second call must report the same
    // size, or the data is not used.
    const Platform::UINT size = Platform::GetSystemFirmwareTable(Platform::kFirmwareProviderRsmb, 0, nullptr, 0);
    std::vector<std::uint8_t> raw(size);
    if (size == 0 ||
        Platform::GetSystemFirmwareTable(Platform::kFirmwareProviderRsmb, 0, raw.data(), size) != size) {
        _text = "The firmware has no SMBIOS table";
        return;
    }
    *this = SmBios(raw);
}

SmBios::SmBios(const std::vector<std::uint8_t>& rawSmbiosData) {
    constexpr std::size_t kHeaderSize = offsetof(RawSMBIOSData, tableData);
    if (rawSmbiosData.size() < kHeaderSize) {
        _text = "The SMBIOS data is shorter than its header";
        return;
    }
    std::uint32_t length = 0;
    // Copied bytewise because a byte vector's contents are not typed as a 32-bit integer.
    std::memcpy(&length, rawSmbiosData.data() + offsetof(RawSMBIOSData, length), sizeof(length));
    _majorVersion = rawSmbiosData[offsetof(RawSMBIOSData, majorVersion)];
    _minorVersion = rawSmbiosData[offsetof(RawSMBIOSData, minorVersion)];
    // A header that claims more than the data holds is read as far as the data goes.
    const std::size_t available = std::min<std::size_t>(length, rawSmbiosData.size() - kHeaderSize);
    _tableData.assign(rawSmbiosData.begin() + kHeaderSize, rawSmbiosData.begin() + kHeaderSize + available);
    Parse();
    // Set after Parse, which clears the text, and only if Parse found no problem of its own. A
    // header claiming 100 bytes in data of 68 leaves 68 - 8 = 60 to read and ends here.
    if (available < length && _text.empty()) _text = "The SMBIOS table is shorter than its header says";
}

SmBios::SmBios(std::uint8_t majorVersion, std::uint8_t minorVersion, std::vector<std::uint8_t> table)
    : _tableData(std::move(table)), _majorVersion(majorVersion), _minorVersion(minorVersion) {
    Parse();
}

// Copying the structures directly would leave their headers pointing into the other reader's
// table. The text is copied after Parse because Parse resets it and cannot know of a length
// mismatch found in the raw header.
SmBios::SmBios(const SmBios& other)
    : _tableData(other._tableData), _majorVersion(other._majorVersion), _minorVersion(other._minorVersion) {
    Parse();
    _text = other._text;
}

SmBios& SmBios::operator=(const SmBios& other) {
    if (this != &other) {
        _tableData = other._tableData;
        _majorVersion = other._majorVersion;
        _minorVersion = other._minorVersion;
        // Rebuilds over the new bytes; structure pointers obtained before the assignment are no
        // longer valid.
        Parse();
        _text = other._text;
    }
    return *this;
}

SmBios::~SmBios() = default;

// Each structure is its formatted area (the header's length) followed by its string set: the
// strings, each ended by a NUL, and one more NUL; a structure without strings ends with two NULs.
// The walk stops at the end-of-table structure or at the first structure that does not fit.
void SmBios::Parse() {
    // Assignment runs this on a reader that may already be filled, so earlier results go first.
    _structures.clear();
    _structuresByType.clear();
    _structureIndex.clear();
    _text.clear();
    const std::size_t size = _tableData.size();
    std::size_t offset = 0;
    while (offset + sizeof(_HEADER) <= size) {
        const auto* header = reinterpret_cast<const _HEADER*>(_tableData.data() + offset);
        // A length below 4 would not even cover the header; one past the end would place the
        // strings outside the table.
        if (header->length < sizeof(_HEADER) || offset + header->length > size) {
            _text = fmt::format("Structure at offset {} does not fit the table", offset);
            break;
        }
        std::vector<std::uint32_t> strings;
        std::size_t position = offset + header->length;
        std::size_t end = 0;
        if (position + 1 < size && _tableData[position] == 0 && _tableData[position + 1] == 0) {
            end = position + 2;
        } else {
            // Example: a 4-byte structure at offset 0 followed by "AB", NUL, "C", NUL, NUL. The
            // strings are recorded at 4 and 7, the closing NUL is at 9 and `end` becomes 10.
            while (position < size) {
                const auto* first = _tableData.data() + position;
                const auto* nul = static_cast<const std::uint8_t*>(std::memchr(first, 0, size - position));
                if (nul == nullptr) break;
                strings.push_back(static_cast<std::uint32_t>(position - offset));
                position = static_cast<std::size_t>(nul - _tableData.data()) + 1;
                if (position < size && _tableData[position] == 0) {
                    end = position + 1;
                    break;
                }
            }
        }
        // `end` is still 0 when the data ran out before the closing NUL. This structure is
        // dropped, while those before it stay usable.
        if (end == 0) {
            _text = fmt::format("Strings of the structure at offset {} are not ended", offset);
            break;
        }
        // A deque does not move its elements when it grows at the end, so the pointers stored by
        // type stay valid.
        _structures.emplace_back(header, std::move(strings));
        _structuresByType[header->type].push_back(&_structures.back());
        const std::uint32_t handle = header->handle;  // packed: read by value, never bound by reference
        // For a repeated handle, emplace keeps the first structure's offset.
        _structureIndex.emplace(handle, static_cast<std::uint32_t>(offset));
        offset = end;
        // Checked after storing, so the end-of-table structure is itself listed; bytes behind it
        // are ignored.
        if (header->type == kEndOfTable) break;
    }
    // One parsed structure is enough, so a reader can be valid and still report a problem.
    _valid = !_structures.empty();
    if (!_valid && _text.empty()) _text = "The SMBIOS table holds no structure";
}

bool SmBios::IsValid() const { return _valid; }

void SmBios::GetStructData(std::uint8_t type, std::list<const CStruct*>& structures) const {
    const auto found = _structuresByType.find(type);
    // For a type the table lacks, the caller's list stays as it was.
    if (found == _structuresByType.end()) return;
    structures.insert(structures.end(), found->second.begin(), found->second.end());
}

std::uint8_t SmBios::MajorVersion() const { return _majorVersion; }
std::uint8_t SmBios::MinorVersion() const { return _minorVersion; }
std::uint32_t SmBios::Version() const { return static_cast<std::uint32_t>(_majorVersion) * 256 + _minorVersion; }

std::ostream& operator<<(std::ostream& stream, const SmBios& smbios) {
    // The casts make the versions print as numbers; a std::uint8_t would go out as a character.
    stream << "SMBIOS " << static_cast<int>(smbios.MajorVersion()) << '.' << static_cast<int>(smbios.MinorVersion())
           << '\n';
    const auto& table = smbios.Table();
    // Lines break after 32 bytes and after the last byte: 40 bytes give lines of 32 and 8.
    for (std::size_t index = 0; index < table.size(); ++index) {
        stream << fmt::format("{:02X}", table[index]) << ((index % 32 == 31 || index + 1 == table.size()) ? "\n" : "");
    }
    return stream;
}

}  // namespace Orvena::Common
