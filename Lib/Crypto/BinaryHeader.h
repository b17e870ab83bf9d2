#pragma once
// The binary header of encoded data files ("KVBHDR01", then id/length/value records up to an
// end record with id 0), and the fixed 24-byte header of older data files.
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "NativeFramework/KVCore/KVCore/IO/Stream.h"

namespace KVSerialization {

// One record: a signed 16-bit id and at most 65,535 value bytes (the length field's range).
class CBinaryHeaderValue {
public:
    // A longer value throws CArgumentException ("Length too long").
    CBinaryHeaderValue(std::int16_t id, std::vector<std::uint8_t> value);
    std::int16_t GetId() const { return m_id; }
    const std::vector<std::uint8_t>& GetValue() const { return m_value; }

private:
    std::int16_t m_id;
    std::vector<std::uint8_t> m_value;
};

class CBinaryHeader {
public:
    // Reads the magic and every record from the stream's position; the stream is left just
    // after the end record, at the first byte of the data. The end record's length field is
    // ignored (no value bytes follow it); of two records with one id the first counts. A wrong
    // magic or a stream that ends inside the header throws CInvalidOperationException.
    static CBinaryHeader Read(KVCore::IO::CStream& stream);

    // The value of a record; a missing id throws CInvalidOperationException ("Not found: %d").
    const std::vector<std::uint8_t>& Get(std::int16_t id) const;
    bool Contains(std::int16_t id) const { return m_values.count(id) != 0; }

private:
    std::map<std::int16_t, std::vector<std::uint8_t>> m_values;
};

// The legacy header, checked on construction: 24 bytes or more, "BRENFM07", size 24, format 1,
// reserved 0; anything else throws CArgumentException ("buffer", "Invalid data").
class BinaryDataHeader {
public:
    explicit BinaryDataHeader(std::span<const std::uint8_t> buffer);
    std::uint16_t GetMajor() const { return m_major; }
    std::uint16_t GetMinor() const { return m_minor; }
    std::uint16_t GetBuild() const { return m_build; }
    std::uint16_t GetRevision() const { return m_revision; }

private:
    std::uint16_t m_major = 0;
    std::uint16_t m_minor = 0;
    std::uint16_t m_build = 0;
    std::uint16_t m_revision = 0;
};

}  // namespace KVSerialization
