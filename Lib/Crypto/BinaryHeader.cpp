/*
 * Turns the raw bytes of two header layouts into values that can be looked up. The record layout
 * is read strictly forwards from a stream into a map keyed by id, and later lookups go to that
 * map, not to the stream. The fixed layout is checked field by field in a buffer before its four
 * version numbers are taken. Multi-byte numbers in both are stored low byte first.
 */
#include "Lib/Crypto/BinaryHeader.h"

#include <algorithm>

#include "Lib/Crypto/EncodedDataConstants.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"

namespace KVSerialization {
namespace {

using KVCore::CArgumentException;
using KVCore::CInvalidOperationException;

void SafeRead(KVCore::IO::CStream& stream, void* buffer, std::uint32_t count) {
    if (stream.GreedyRead(buffer, count) < count) {
        KV_THROW(CInvalidOperationException, L"Short read; unexpected EOF");
    }
}

// The bytes 0x18 0x00 give 24. 0xFF 0xFF gives 65535, which the cast to int16_t in Read turns into
// id -1.
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

CBinaryHeaderValue::CBinaryHeaderValue(std::int16_t id, std::vector<std::uint8_t> value)
    : m_id(id), m_value(std::move(value)) {
    if (m_value.size() > 0xFFFF) KV_THROW(CArgumentException, L"value", L"Length too long");
}

CBinaryHeader CBinaryHeader::Read(KVCore::IO::CStream& stream) {
    std::uint8_t magic[8];
    SafeRead(stream, magic, sizeof(magic));
    if (!std::equal(std::begin(magic), std::end(magic), crypto::EncodedData::HeaderMagic.begin())) {
        KV_THROW(CInvalidOperationException, L"Wrong magic number found for CBinaryHeader");
    }
    CBinaryHeader header;
    for (;;) {
        std::uint8_t fields[4];
        SafeRead(stream, fields, sizeof(fields));
        const auto id = static_cast<std::int16_t>(Get16(fields));
        if (id == crypto::EncodedData::EndRecordId) break;
        std::vector<std::uint8_t> value(Get16(fields + 2));
        if (!value.empty()) SafeRead(stream, value.data(), static_cast<std::uint32_t>(value.size()));
        // emplace leaves an existing entry alone, so a repeated id keeps its first value. The
        // later value's bytes have been consumed by then, which keeps the stream aligned on the
        // next record.
        header.m_values.emplace(id, std::move(value));
    }
    return header;
}

const std::vector<std::uint8_t>& CBinaryHeader::Get(std::int16_t id) const {
    const auto it = m_values.find(id);
    if (it == m_values.end()) {
        KV_THROW(CInvalidOperationException, KVCore::CString::Format(L"Not found: %d", static_cast<int>(id)));
    }
    return it->second;
}

BinaryDataHeader::BinaryDataHeader(std::span<const std::uint8_t> buffer) {
    namespace E = crypto::EncodedData;
    auto invalid = [] { KV_THROW(CArgumentException, L"buffer", L"Invalid data"); };
    // Must come first: the checks and reads below go as far as byte 23 without testing the length
    // again.
    if (buffer.size() < E::LegacyHeaderSize) invalid();
    if (!std::equal(E::LegacyHeaderMagic.begin(), E::LegacyHeaderMagic.end(), buffer.begin())) invalid();
    const std::uint8_t* p = buffer.data();
    if (Get16(p + 8) != E::LegacyHeaderSize) invalid();
    if (Get16(p + 10) != E::LegacyHeaderFormat) invalid();
    if (Get16(p + 12) != 0 || Get16(p + 14) != 0) invalid();
    m_major = Get16(p + 16);
    m_minor = Get16(p + 18);
    m_build = Get16(p + 20);
    m_revision = Get16(p + 22);
}

}  // namespace KVSerialization
