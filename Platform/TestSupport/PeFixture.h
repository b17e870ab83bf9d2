#pragma once
// Tiny PE32 images for tests of the version-resource calls: headers and one ".rsrc" section
// whose resource tree holds one resource of a chosen type with the given bytes.
#include <cstdint>
#include <string>

namespace Orvena::Testing {

inline constexpr std::uint32_t kRtVersion = 16;
inline constexpr std::uint32_t kRtIcon = 3;

// A VS_VERSIONINFO block holding only the fixed file information of this file version
// (92 bytes: header, key, padding, VS_FIXEDFILEINFO).
std::string VersionBlock(std::uint16_t major, std::uint16_t minor, std::uint16_t build, std::uint16_t revision);

// A PE32 image whose resource tree holds `type` -> name 1 -> language 0x409 -> `resource`.
std::string TinyPe(std::uint32_t type, const std::string& resource);
// A PE32 image without sections, and so without resources.
std::string TinyPeWithoutResources();

}  // namespace Orvena::Testing
