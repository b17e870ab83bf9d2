#include "Platform/Windows/Files/ElfImage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace Platform {
namespace {

constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
// A bound far above any library's, so that a malformed file costs little to read.
constexpr std::uint64_t kMostDynamicEntries = 65536;

constexpr std::uint64_t kDynamicNull = 0;
constexpr std::uint64_t kDynamicNeeded = 1;
constexpr std::uint64_t kDynamicStringTable = 5;
constexpr std::uint64_t kDynamicStringTableSize = 10;
constexpr std::uint64_t kDynamicSoname = 14;
constexpr std::uint64_t kDynamicRpath = 15;
constexpr std::uint64_t kDynamicRunpath = 29;
constexpr std::uint64_t kDynamicFlags1 = 0x6ffffffb;

// What a DT_FLAGS_1 may hold. NOW, GLOBAL, GROUP, NODELETE, NOOPEN (the loader refuses it in its
// own words), ORIGIN, NODEFLIB (it only narrows a search, and none is left to the loader) and
// NODUMP change nothing in what is mapped or run; PIE is refused as a program before this. Not
// taken: LOADFLTR, ENDFILTEE and WEAKFILTER (filters), GLOBAUDIT (auditors), INITFIRST (its
// initializers would run before those of libraries loaded before it), INTERPOSE and the rest,
// which no library of ours carries.
constexpr std::uint64_t kHarmlessFlags1 = 0x1 | 0x2 | 0x4 | 0x8 | 0x40 | 0x80 | 0x800 | 0x1000 | 0x08000000;

// The name of a dynamic entry's tag, for the words of a refusal; empty when this reader has none.
std::string DynamicTagName(std::uint64_t tag) {
    switch (tag) {
        case 32: return "DT_PREINIT_ARRAY";
        case 33: return "DT_PREINIT_ARRAYSZ";
        case 0x6ffffdf5: return "DT_GNU_PRELINKED";
        case 0x6ffffef8: return "DT_GNU_CONFLICT";
        case 0x6ffffef9: return "DT_GNU_LIBLIST";
        case 0x6ffffefa: return "DT_CONFIG";
        case 0x6ffffefb: return "DT_DEPAUDIT";
        case 0x6ffffefc: return "DT_AUDIT";
        case 0x6ffffdfd: return "DT_POSFLAG_1";
        case 0x6ffffefd: return "DT_PLTPAD";
        case 0x6ffffefe: return "DT_MOVETAB";
        case 0x6ffffeff: return "DT_SYMINFO";
        case 0x7ffffffd: return "DT_AUXILIARY";
        case 0x7ffffffe: return "DT_USED";
        case 0x7fffffff: return "DT_FILTER";
        default: return {};
    }
}

// Whether a dynamic entry is one the reader knows and knows to be harmless: what the loader does
// with it is map, relocate, bind and run the image itself, never open another file or hand
// control to code outside the image. Those a g++/ld-built library carries: the needed names,
// SONAME and search path (read above), the string, symbol and hash tables, the relocations of
// every form (RELA, REL, RELR, the PLT's, their counts and entry sizes), the initializers and
// finalizers, DT_DEBUG (the loader fills it in), TEXTREL (the loader makes text writable while it
// relocates, still the image's own), BIND_NOW, SYMBOLIC, FLAGS (ORIGIN, SYMBOLIC, TEXTREL,
// BIND_NOW, STATIC_TLS: all about the image itself), the version tables and SYMTAB_SHNDX, and the
// processor's own PLT entries. Refused with the rest: DT_AUXILIARY and DT_FILTER (a filtee the
// loader loads with the library and looks symbols up in first), DT_AUDIT and DT_DEPAUDIT (an
// auditor it loads and calls), DT_PREINIT_ARRAY (run only for a program), prelink's tables, and
// any tag this reader does not know.
bool HarmlessDynamicTag(std::uint64_t tag) {
    if (tag <= 30) return true;  // DT_NULL .. DT_FLAGS, every one of them
    switch (tag) {
        case 34:          // DT_SYMTAB_SHNDX
        case 35:          // DT_RELRSZ
        case 36:          // DT_RELR
        case 37:          // DT_RELRENT
        case 0x6ffffef5:  // DT_GNU_HASH
        case 0x6ffffff0:  // DT_VERSYM
        case 0x6ffffff9:  // DT_RELACOUNT
        case 0x6ffffffa:  // DT_RELCOUNT
        case 0x6ffffffb:  // DT_FLAGS_1, its flags judged on their own
        case 0x6ffffffc:  // DT_VERDEF
        case 0x6ffffffd:  // DT_VERDEFNUM
        case 0x6ffffffe:  // DT_VERNEED
        case 0x6fffffff:  // DT_VERNEEDNUM
            return true;
#if defined(__x86_64__)
        case 0x70000000:  // DT_X86_64_PLT
        case 0x70000001:  // DT_X86_64_PLTSZ
        case 0x70000003:  // DT_X86_64_PLTENT
            return true;
#elif defined(__aarch64__)
        case 0x70000001:  // DT_AARCH64_BTI_PLT
        case 0x70000003:  // DT_AARCH64_PAC_PLT
        case 0x70000005:  // DT_AARCH64_VARIANT_PCS
            return true;
#endif
        default: return false;
    }
}

std::string HexNumber(std::uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), kDigits[value & 0xf]);
        value >>= 4;
    } while (value != 0);
    return "0x" + text;
}

#if defined(__x86_64__)
constexpr std::uint16_t kThisMachine = kElfMachineX8664;
#elif defined(__aarch64__)
constexpr std::uint16_t kThisMachine = kElfMachineArm64;
#else
#error "the processor this platform runs on has no ELF machine number here"
#endif

// `start` + `length`, or UINT64_MAX where the sum would wrap: an offset near the top is past the
// end of any file, never back at its start.
std::uint64_t End(std::uint64_t start, std::uint64_t length) { return length > kMost - start ? kMost : start + length; }

// Whether [start, start + length) reaches past `size`; compared as the room left after the
// start, so that no sum wraps.
bool Past(std::uint64_t size, std::uint64_t start, std::uint64_t length) { return start > size || length > size - start; }

std::uint64_t Field(const unsigned char* at, unsigned width, bool bigEndian) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value = (value << 8) | at[bigEndian ? i : width - 1 - i];
    return value;
}

}  // namespace

ImageBytes ImageBytes::OfDescriptor(int descriptor) {
    ImageBytes bytes;
    bytes._descriptor = descriptor;
    struct stat info {};
    if (::fstat(descriptor, &info) == 0 && info.st_size > 0) bytes._size = static_cast<std::uint64_t>(info.st_size);
    return bytes;
}

ImageBytes ImageBytes::OfMemory(const void* data, std::size_t size) {
    ImageBytes bytes;
    bytes._memory = static_cast<const unsigned char*>(data);
    bytes._size = size;
    return bytes;
}

bool ImageBytes::Read(std::uint64_t offset, void* out, std::size_t size) const {
    if (Past(_size, offset, size)) return false;
    if (_memory != nullptr) {
        if (size != 0) std::memcpy(out, _memory + offset, size);
        return true;
    }
    auto* bytes = static_cast<char*>(out);
    for (std::size_t done = 0; done < size;) {
        const ssize_t got = ::pread(_descriptor, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<ElfHeaders> ReadElfHeaders(const ImageBytes& bytes) {
    unsigned char header[64] = {};
    const std::uint64_t size = bytes.Size();
    if (!bytes.Read(0, header, 4) || std::memcmp(header, "\x7f" "ELF", 4) != 0) return std::nullopt;
    ElfHeaders headers;
    headers.size = size;
    bytes.Read(0, header, static_cast<std::size_t>(std::min<std::uint64_t>(size, 6)));
    headers.wide = size > 4 && header[4] == 2;
    headers.bigEndian = size > 5 && header[5] == 2;
    const std::uint64_t headerSize = headers.wide ? 64 : 52;
    headers.described = headerSize;
    if (!bytes.Read(0, header, headerSize)) {
        headers.cutShort = "its ELF header reaches past its end (" + std::to_string(size) + " bytes)";
        return headers;
    }
    headers.headerWhole = true;
    const bool big = headers.bigEndian;
    const unsigned word = headers.wide ? 8 : 4;
    headers.type = static_cast<std::uint16_t>(Field(header + 16, 2, big));
    headers.machine = static_cast<std::uint16_t>(Field(header + 18, 2, big));
    const std::uint64_t programOffset = Field(header + (headers.wide ? 32 : 28), word, big);
    const std::uint64_t sectionOffset = Field(header + (headers.wide ? 40 : 32), word, big);
    const std::uint64_t programEntrySize = Field(header + (headers.wide ? 54 : 42), 2, big);
    const std::uint64_t programCount = Field(header + (headers.wide ? 56 : 44), 2, big);
    const std::uint64_t sectionEntrySize = Field(header + (headers.wide ? 58 : 46), 2, big);
    const std::uint64_t sectionCount = Field(header + (headers.wide ? 60 : 48), 2, big);
    // Both products are of 16-bit numbers: they cannot wrap.
    const std::uint64_t programTable = programEntrySize * programCount;
    headers.described = std::max({headerSize, End(programOffset, programTable),
                                  End(sectionOffset, sectionEntrySize * sectionCount)});
    if (Past(size, programOffset, programTable)) {
        headers.cutShort = "its program headers reach past its end (" + std::to_string(size) + " bytes)";
        return headers;
    }
    const std::uint64_t entrySize = headers.wide ? 56 : 32;
    if (programEntrySize < entrySize) return headers;
    std::vector<ElfSegment> segments;
    for (std::uint64_t i = 0; i < programCount; ++i) {
        unsigned char entry[56] = {};
        if (!bytes.Read(programOffset + i * programEntrySize, entry, entrySize)) return headers;
        ElfSegment segment;
        segment.type = static_cast<std::uint32_t>(Field(entry, 4, big));
        segment.offset = Field(entry + (headers.wide ? 8 : 4), word, big);
        segment.address = Field(entry + (headers.wide ? 16 : 8), word, big);
        segment.fileSize = Field(entry + (headers.wide ? 32 : 16), word, big);
        segment.memorySize = Field(entry + (headers.wide ? 40 : 20), word, big);
        segment.flags = static_cast<std::uint32_t>(Field(entry + (headers.wide ? 4 : 24), 4, big));
        segments.push_back(segment);
    }
    for (const auto& segment : segments) {
        if (segment.type != kElfSegmentLoad) continue;
        headers.described = std::max(headers.described, End(segment.offset, segment.fileSize));
        if (!headers.cutShort && Past(size, segment.offset, segment.fileSize)) {
            headers.cutShort = "a loadable segment of " + std::to_string(segment.fileSize) + " bytes at byte " +
                               std::to_string(segment.offset) + " reaches past its end (" + std::to_string(size) +
                               " bytes)";
        }
    }
    headers.segments = std::move(segments);
    return headers;
}

bool IsForThisMachine(const ElfHeaders& headers) {
    constexpr bool kWide = sizeof(void*) == 8;
    constexpr bool kBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    return headers.headerWhole && headers.wide == kWide && headers.bigEndian == kBigEndian &&
           headers.machine == kThisMachine;
}

std::string ElfMachineName(std::uint16_t machine) {
    switch (machine) {
        case 2: return "SPARC";
        case 8: return "MIPS";
        case kElfMachineX86: return "x86";
        case 20: return "PowerPC";
        case 21: return "PowerPC 64";
        case 22: return "IBM Z";
        case 40: return "ARM";
        case 43: return "SPARC V9";
        case kElfMachineX8664: return "x86-64";
        case kElfMachineArm64: return "ARM64";
        case 243: return "RISC-V";
        case 258: return "LoongArch";
        default: return "processor number " + std::to_string(machine);
    }
}

std::string ThisMachineName() { return ElfMachineName(kThisMachine); }

std::optional<std::string> DynamicSegmentMisplaced(const ElfHeaders& headers, const ImageBytes& bytes) {
    const ElfSegment* dynamic = nullptr;
    for (const auto& segment : headers.segments) {
        if (segment.type != kElfSegmentDynamic) continue;
        // The loader takes the last, this reader the first: two would let them read two tables.
        if (dynamic != nullptr) return std::string("it has more than one dynamic segment");
        dynamic = &segment;
    }
    if (dynamic == nullptr) return std::nullopt;  // the loader refuses a library without one itself
    const auto holder = std::find_if(headers.segments.begin(), headers.segments.end(), [&](const ElfSegment& s) {
        return s.type == kElfSegmentLoad && dynamic->address >= s.address &&
               dynamic->address - s.address <= s.memorySize &&
               dynamic->memorySize <= s.memorySize - (dynamic->address - s.address);
    });
    const std::string where = "its dynamic segment (" + std::to_string(dynamic->memorySize) + " bytes at address " +
                              HexNumber(dynamic->address) + ")";
    if (holder == headers.segments.end()) return where + " lies in no loadable segment";
    if ((holder->flags & kElfSegmentWritable) == 0) {
        return where + " lies in a read-only loadable segment, where the loader writes";
    }
    const std::uint64_t within = dynamic->address - holder->address;
    if (dynamic->offset != End(holder->offset, within) || within > holder->fileSize ||
        dynamic->fileSize > holder->fileSize - within || dynamic->fileSize > dynamic->memorySize) {
        return where + " is not where its loadable segment maps it from in the file";
    }
    const auto read = ReadElfDynamic(bytes, headers);
    if (!read || !read->ended) return where + " does not end inside its size";
    for (const auto& table : read->tables) {
        const bool inside = std::any_of(headers.segments.begin(), headers.segments.end(), [&](const ElfSegment& s) {
            return s.type == kElfSegmentLoad && table.address >= s.address && table.address - s.address < s.memorySize &&
                   table.size <= s.memorySize - (table.address - s.address);
        });
        if (!inside) {
            // The verb agrees with the name: "the finalizers ... lie", "the string table ... lies".
            const std::string name(table.name);
            return "the " + name + " its dynamic segment gives (" + std::to_string(table.size) + " bytes at address " +
                   HexNumber(table.address) + ") " + (name.ends_with('s') ? "lie" : "lies") + " in no loadable segment";
        }
    }
    // The loader reads the names wherever the table's address points; this reader, and so the
    // search for what the library needs, only inside the table's size in a loadable segment.
    const bool names = !read->needed.empty() || read->soname || read->runpath || read->rpath;
    if (names && !read->named) {
        return std::string("the string table its dynamic segment names libraries and folders in does not lie whole "
                           "inside a loadable segment");
    }
    return std::nullopt;
}

std::optional<ElfDynamic> ReadElfDynamic(const ImageBytes& bytes, const ElfHeaders& headers) {
    const auto dynamic = std::find_if(headers.segments.begin(), headers.segments.end(),
                                      [](const ElfSegment& segment) { return segment.type == kElfSegmentDynamic; });
    if (dynamic == headers.segments.end() || dynamic->offset > headers.size) return std::nullopt;
    const bool big = headers.bigEndian;
    const unsigned word = headers.wide ? 8 : 4;
    const std::uint64_t inside = std::min(dynamic->fileSize, headers.size - dynamic->offset);
    std::vector<unsigned char> table(
        static_cast<std::size_t>(std::min(inside / (2 * word), kMostDynamicEntries) * (2 * word)));
    if (!bytes.Read(dynamic->offset, table.data(), table.size())) return std::nullopt;

    ElfDynamic result;
    std::optional<std::uint64_t> tableAddress;
    std::size_t needed = 0;
    for (std::size_t at = 0; at < table.size(); at += 2 * word) {
        const std::uint64_t tag = Field(table.data() + at, word, big);
        const std::uint64_t value = Field(table.data() + at + word, word, big);
        if (tag == kDynamicNull) {
            result.ended = true;
            break;
        }
        if (!result.unreadEntry && !HarmlessDynamicTag(tag)) {
            const std::string name = DynamicTagName(tag);
            result.unreadEntry = "its dynamic segment holds " +
                                 (name.empty() ? "an entry of a tag the loader's gate does not know (" + HexNumber(tag) + ")"
                                               : name + " (" + HexNumber(tag) + ")") +
                                 ", which is not among those known to be harmless";
        }
        if (tag == kDynamicFlags1 && !result.unreadEntry && (value & ~kHarmlessFlags1) != 0) {
            result.unreadEntry = "its DT_FLAGS_1 holds " + HexNumber(value & ~kHarmlessFlags1) +
                                 ", flags not among those known to be harmless (filters, auditors, initializers run first)";
        }
        result.values[tag] = value;
        switch (tag) {
            case kDynamicStringTable: tableAddress = value; break;
            case kDynamicStringTableSize: result.stringTableSize = value; break;
            case kDynamicNeeded:
                if (++needed <= kMostNeededNames) result.needed.push_back(value);
                break;
            case kDynamicSoname: result.soname = value; break;
            case kDynamicRunpath: result.runpath = value; break;
            case kDynamicRpath: result.rpath = value; break;
            case kDynamicFlags1: result.flags1 = value; break;
            default: break;
        }
    }
    // Each table the loader reads through an address the segment gives, with the entry that gives
    // its size where one does.
    static constexpr struct {
        const char* name;
        std::uint64_t addressTag;
        std::uint64_t sizeTag;  // 0: none
    } kTables[] = {
        {"string table", 5, 10}, {"symbol table", 6, 0}, {"hash table", 4, 0}, {"GNU hash table", 0x6ffffef5, 0},
        {"relocations", 7, 8}, {"relocations", 17, 18}, {"relative relocations", 36, 35},
        {"procedure linkage relocations", 23, 2}, {"global offset table", 3, 0}, {"initializer", 12, 0},
        {"finalizer", 13, 0}, {"initializers", 25, 27}, {"finalizers", 26, 28}, {"symbol versions", 0x6ffffff0, 0},
        {"version definitions", 0x6ffffffc, 0}, {"version needs", 0x6ffffffe, 0},
    };
    for (const auto& wanted : kTables) {
        const auto address = result.values.find(wanted.addressTag);
        const auto size = wanted.sizeTag != 0 ? result.values.find(wanted.sizeTag) : result.values.end();
        if (address != result.values.end()) {
            result.tables.push_back({wanted.name, address->second, size != result.values.end() ? size->second : 0});
        }
    }
    if (needed > kMostNeededNames) {
        result.pastBounds = "it names " + std::to_string(needed) + " libraries it needs, more than " +
                            std::to_string(kMostNeededNames);
    }
    if (!tableAddress || result.stringTableSize == 0) return result;
    // The string table is found by its address once loaded: its place in the file is that of the
    // loaded segment that holds it.
    const auto segment = std::find_if(headers.segments.begin(), headers.segments.end(), [&](const ElfSegment& s) {
        return s.type == kElfSegmentLoad && *tableAddress >= s.address && *tableAddress - s.address < s.fileSize;
    });
    if (segment == headers.segments.end()) return result;
    result.stringTable = End(segment->offset, *tableAddress - segment->address);
    if (Past(headers.size, result.stringTable, result.stringTableSize) ||
        result.stringTableSize > segment->fileSize - (*tableAddress - segment->address)) {
        return result;
    }
    result.named = true;
    return result;
}

std::optional<std::string> ReadElfName(const ImageBytes& bytes, const ElfDynamic& dynamic, std::uint64_t offset,
                                       std::size_t longest) {
    if (!dynamic.named || offset >= dynamic.stringTableSize) return std::nullopt;
    // Read up to the NUL that must end it within `longest` bytes, and no further into the table.
    const std::uint64_t room = std::min<std::uint64_t>(dynamic.stringTableSize - offset, longest + 1);
    std::string text(static_cast<std::size_t>(room), '\0');
    if (!bytes.Read(dynamic.stringTable + offset, text.data(), text.size())) return std::nullopt;
    const std::size_t end = text.find('\0');
    if (end == std::string::npos) return std::nullopt;
    text.resize(end);
    return text;
}

}  // namespace Platform
