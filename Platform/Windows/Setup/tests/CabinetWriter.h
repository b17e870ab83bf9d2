#pragma once
// Writes small cabinets of stored (uncompressed) files, for tests that need what the cabinet
// tool will not make: names of any bytes, a cabinet that continues in another file.
#include <cstdint>
#include <string>
#include <vector>

namespace SetupTests {

struct CabinetEntry {
    std::string name;  // bytes as stored
    std::string data;
    bool utf8Name = true;
};

struct CabinetOptions {
    std::string nextCabinet;  // when set, the header says the set continues in this file
    bool checksums = true;
};

// The cabinet's bytes: one folder, one data block (so at most 32 KiB of data in all).
inline std::string MakeCabinet(const std::vector<CabinetEntry>& entries, const CabinetOptions& options = {}) {
    auto u16 = [](std::string& out, std::uint32_t v) {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>((v >> 8) & 0xFF);
    };
    auto u32 = [&u16](std::string& out, std::uint32_t v) {
        u16(out, v & 0xFFFF);
        u16(out, v >> 16);
    };
    std::string data;
    std::string files;
    for (const CabinetEntry& entry : entries) {
        u32(files, static_cast<std::uint32_t>(entry.data.size()));
        u32(files, static_cast<std::uint32_t>(data.size()));
        u16(files, 0);                                       // folder 0
        u16(files, (45 << 9) | (6 << 5) | 15);               // 2025-06-15
        u16(files, (12 << 11) | (30 << 5));                  // 12:30:00
        u16(files, 0x20 | (entry.utf8Name ? 0x80 : 0));      // archive, name encoding
        files += entry.name;
        files += '\0';
        data += entry.data;
    }
    std::string header;
    const bool next = !options.nextCabinet.empty();
    std::string names;
    if (next) names = options.nextCabinet + '\0' + "Disk 2" + '\0';
    const std::uint32_t filesOffset = 36 + static_cast<std::uint32_t>(names.size()) + 8;
    const std::uint32_t dataOffset = filesOffset + static_cast<std::uint32_t>(files.size());

    // The data block's checksum: the block's bytes folded into 32-bit little-endian words,
    // then its two sizes.
    std::string sizes;
    u16(sizes, static_cast<std::uint32_t>(data.size()));
    u16(sizes, static_cast<std::uint32_t>(data.size()));
    auto fold = [](const std::string& bytes, std::uint32_t seed) {
        std::uint32_t sum = seed;
        std::size_t i = 0;
        for (; i + 4 <= bytes.size(); i += 4) {
            sum ^= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 3])) << 24;
        }
        std::uint32_t last = 0;
        switch (bytes.size() - i) {
            case 3: last |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i++])) << 16; [[fallthrough]];
            case 2: last |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i++])) << 8; [[fallthrough]];
            case 1: last |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i++])); break;
            default: break;
        }
        return sum ^ last;
    };
    const std::uint32_t checksum = options.checksums ? fold(sizes, fold(data, 0)) : 0;

    std::string block;
    u32(block, checksum);
    block += sizes;
    block += data;

    const std::uint32_t total = dataOffset + static_cast<std::uint32_t>(block.size());
    header += "MSCF";
    u32(header, 0);
    u32(header, total);
    u32(header, 0);
    u32(header, filesOffset);
    u32(header, 0);
    header += static_cast<char>(3);
    header += static_cast<char>(1);
    u16(header, 1);                                          // folders
    u16(header, static_cast<std::uint32_t>(entries.size())); // files
    u16(header, next ? 0x0002 : 0);                          // flags
    u16(header, 0x1234);                                     // set id
    u16(header, 0);                                          // number in the set
    header += names;
    u32(header, dataOffset);                                 // the folder's first data block
    u16(header, 1);                                          // one block
    u16(header, 0);                                          // stored
    return header + files + block;
}

}  // namespace SetupTests
