/*
 * Builds small PE32 images byte by byte in zero-filled strings, so a field that is not written
 * stays zero. The headers are shared; the variant with a resource adds one section header and a
 * three-level resource tree at fixed offsets. A version block made here can be passed in as that
 * resource's bytes.
 */
#include "Platform/TestSupport/PeFixture.h"

#include <algorithm>
#include <cstring>

namespace Orvena::Testing {
namespace {

// The PE header starts at 0x40 and its signature takes 4 bytes.
constexpr std::size_t kCoff = 0x44;
constexpr std::size_t kOptional = kCoff + 20;
// 96 bytes of fixed PE32 fields plus 16 data directories of 8 bytes each.
constexpr std::size_t kOptionalSize = 224;
constexpr std::size_t kSectionTable = kOptional + kOptionalSize;
constexpr std::size_t kResourceOffset = 0x200;
constexpr std::uint32_t kResourceRva = 0x1000;
// Three directories of 24 bytes (a 16-byte header and one 8-byte entry) end at 0x48, and the
// 16-byte data entry ends at 0x58.
constexpr std::size_t kResourceData = 0x58;  // after the three directories and the data entry

// Low byte first, as PE stores numbers: 0x14C becomes 4C 01. The caller makes sure both bytes lie
// inside the image.
void Put16(std::string& image, std::size_t at, std::uint32_t value) {
    image[at] = static_cast<char>(value);
    image[at + 1] = static_cast<char>(value >> 8);
}

void Put32(std::string& image, std::size_t at, std::uint32_t value) {
    Put16(image, at, value & 0xFFFF);
    Put16(image, at + 2, value >> 16);
}

std::string Headers(std::size_t size, std::uint16_t sectionCount) {
    std::string image(size, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    Put32(image, 0x3C, 0x40);
    std::memcpy(&image[0x40], "PE\0\0", 4);
    Put16(image, kCoff, 0x14C);  // i386
    Put16(image, kCoff + 2, sectionCount);
    Put16(image, kCoff + 16, kOptionalSize);
    Put16(image, kCoff + 18, 0x0102);  // executable, 32-bit
    Put16(image, kOptional, 0x10B);    // PE32
    Put32(image, kOptional + 92, 16);  // data directories
    return image;
}

}  // namespace

std::string VersionBlock(std::uint16_t major, std::uint16_t minor, std::uint16_t build, std::uint16_t revision) {
    std::string block(92, '\0');
    Put16(block, 0, 92);
    Put16(block, 2, 52);
    const char16_t key[] = u"VS_VERSION_INFO";
    // Sixteen units include the terminator, so the key fills bytes 6 to 37; two zero bytes then
    // align the fixed information at 40.
    for (std::size_t i = 0; i < 16; ++i) Put16(block, 6 + 2 * i, key[i]);
    Put32(block, 40, 0xFEEF04BD);
    Put32(block, 44, 0x00010000);
    Put32(block, 48, (static_cast<std::uint32_t>(major) << 16) | minor);
    Put32(block, 52, (static_cast<std::uint32_t>(build) << 16) | revision);
    return block;
}

std::string TinyPeWithoutResources() { return Headers(0x400, 0); }

std::string TinyPe(std::uint32_t type, const std::string& resource) {
    // A resource of up to 424 bytes fits the 0x400 minimum; a larger one lengthens the image and
    // its section.
    const std::size_t size = std::max<std::size_t>(0x400, kResourceOffset + kResourceData + resource.size());
    std::string image = Headers(size, 1);
    const auto sectionSize = static_cast<std::uint32_t>(size - kResourceOffset);
    // Data directory 2 is the resource table.
    Put32(image, kOptional + 96 + 2 * 8, kResourceRva);
    Put32(image, kOptional + 96 + 2 * 8 + 4, sectionSize);
    std::memcpy(&image[kSectionTable], ".rsrc", 5);
    Put32(image, kSectionTable + 8, sectionSize);
    Put32(image, kSectionTable + 12, kResourceRva);
    Put32(image, kSectionTable + 16, sectionSize);
    Put32(image, kSectionTable + 20, kResourceOffset);

    // type -> name -> language -> data entry, each directory with one id entry
    const std::size_t rsrc = kResourceOffset;
    Put16(image, rsrc + 14, 1);
    Put32(image, rsrc + 16, type);
    // The high bit marks a subdirectory, and the rest is its offset from the start of the section.
    Put32(image, rsrc + 20, 0x80000000u | 0x18);
    Put16(image, rsrc + 0x18 + 14, 1);
    Put32(image, rsrc + 0x18 + 16, 1);
    Put32(image, rsrc + 0x18 + 20, 0x80000000u | 0x30);
    Put16(image, rsrc + 0x30 + 14, 1);
    Put32(image, rsrc + 0x30 + 16, 0x409);
    // Without the high bit the offset leads to the data entry, which ends the tree.
    Put32(image, rsrc + 0x30 + 20, 0x48);
    // Unlike the offsets above, this is an address in the loaded image: 0x1000 + 0x58 = 0x1058.
    Put32(image, rsrc + 0x48, kResourceRva + kResourceData);
    Put32(image, rsrc + 0x48 + 4, static_cast<std::uint32_t>(resource.size()));
    std::memcpy(&image[rsrc + kResourceData], resource.data(), resource.size());
    return image;
}

}  // namespace Orvena::Testing
