#pragma once
// The fixed values of encoded data files. The key and IV are not among them: every file
// carries its own in its header.
#include <array>
#include <cstdint>

namespace crypto::EncodedData {

// Magic of the header that precedes the ciphertext of every encoded file.
inline constexpr std::array<std::uint8_t, 8> HeaderMagic = {'K', 'V', 'B', 'H', 'D', 'R', '0', '1'};
// Magic of the older fixed 24-byte header, of which only the version is read.
inline constexpr std::array<std::uint8_t, 8> LegacyHeaderMagic = {'B', 'R', 'E', 'N', 'F', 'M', '0', '7'};
inline constexpr std::uint32_t LegacyHeaderSize = 24;
inline constexpr std::uint16_t LegacyHeaderFormat = 1;

// Header record ids.
inline constexpr std::int16_t EndRecordId = 0;
inline constexpr std::int16_t DesKeyId = 102;
inline constexpr std::int16_t DesIvId = 103;
inline constexpr std::int16_t FileVersionId = -1;
// Four signed 32-bit numbers: major, minor, build, revision.
inline constexpr std::uint32_t FileVersionSize = 16;

}  // namespace crypto::EncodedData
