#pragma once
// The headers of an ELF image, read from its bytes whatever its class and byte order (no Windows
// counterpart). One reader serves the loader's gate (a file cut short, a processor that is not
// this one, no image at all), the copies of a held library's neighbours (its DT_NEEDED names and
// search path) and the words that tell an operator why a library does not load. Every offset and
// size comes from the file: no sum of them is trusted not to wrap.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

// The bytes of an image: those of a descriptor (its size as fstat gives it now) or of memory.
class ImageBytes {
public:
    static ImageBytes OfDescriptor(int descriptor);
    static ImageBytes OfMemory(const void* data, std::size_t size);

    std::uint64_t Size() const { return _size; }
    // False unless all `size` bytes at `offset` lie inside the image and were read.
    bool Read(std::uint64_t offset, void* out, std::size_t size) const;

private:
    int _descriptor = -1;
    const unsigned char* _memory = nullptr;
    std::uint64_t _size = 0;
};

inline constexpr std::uint16_t kElfMachineX86 = 3;
inline constexpr std::uint16_t kElfMachineX8664 = 62;
inline constexpr std::uint16_t kElfMachineArm64 = 183;
inline constexpr std::uint16_t kElfTypeRelocatable = 1;
inline constexpr std::uint16_t kElfTypeExecutable = 2;
inline constexpr std::uint16_t kElfTypeShared = 3;
inline constexpr std::uint16_t kElfTypeCore = 4;
inline constexpr std::uint32_t kElfSegmentLoad = 1;
inline constexpr std::uint32_t kElfSegmentDynamic = 2;
inline constexpr std::uint32_t kElfSegmentWritable = 2;  // PF_W

struct ElfSegment {
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t fileSize = 0;
    std::uint64_t address = 0;
    std::uint64_t memorySize = 0;
    std::uint32_t flags = 0;  // kElfSegmentWritable and the rest of p_flags
};

struct ElfHeaders {
    bool wide = false;       // 64-bit
    bool bigEndian = false;
    // False when the image ends inside its ELF header: nothing below but `size` and `described`
    // is then known.
    bool headerWhole = false;
    std::uint16_t type = 0;
    std::uint16_t machine = 0;
    std::uint64_t size = 0;  // the bytes the image holds
    // How far the ELF header, both header tables and every loadable segment reach, at most
    // UINT64_MAX: more than `size` for an image cut short.
    std::uint64_t described = 0;
    // Why the loader could not map the image whole: its ELF header, its program headers or a
    // loadable segment reach past its end. Nothing when all lie inside it.
    std::optional<std::string> cutShort;
    // Its program headers; empty when their table does not lie whole inside the image or its
    // entries are too small for the image's class.
    std::vector<ElfSegment> segments;
};

// The headers of the ELF image in `bytes`; nothing when they do not start with the ELF magic.
std::optional<ElfHeaders> ReadElfHeaders(const ImageBytes& bytes);

// Whether the image is one this process's loader can map: its class and processor are this
// machine's.
bool IsForThisMachine(const ElfHeaders& headers);

// The processor an ELF machine number names ("ARM64", "x86-64"; "processor number N" otherwise),
// and this machine's.
std::string ElfMachineName(std::uint16_t machine);
std::string ThisMachineName();

// Why the system loader could not take the image's dynamic segment without faulting, in words;
// nothing when it can. The loader reads the segment where it is mapped, up to its terminating
// entry however far that lies, and writes the relocated addresses of its entries back into it:
// in a read-only segment that write kills the process, outside every loadable segment the read
// does. So there must be one, lying whole inside a writable loadable segment, at the place in the
// file that segment maps it from (where this reader reads it), and it must end inside its size.
// Every table its entries give the address of must lie in a loadable segment too: the loader
// reads each where it points.
std::optional<std::string> DynamicSegmentMisplaced(const ElfHeaders& headers, const ImageBytes& bytes);

// Bounds of what the dynamic segment of a library may name, far above any library's own: past
// them an image is refused in words, so that what the file says costs little to read and search.
inline constexpr std::size_t kMostNeededNames = 256;    // DT_NEEDED entries
inline constexpr std::size_t kMostSearchEntries = 64;   // folders of its RUNPATH (or RPATH)
inline constexpr std::size_t kLongestFileName = 255;    // a needed name or its SONAME: a file name
inline constexpr std::size_t kLongestSearchPath = 4095; // its RUNPATH (or RPATH) whole: a path

// What the dynamic segment of an image says. Its names are kept as offsets into its string table,
// each read when asked for (ReadElfName), so a file that names much costs no more than its size.
struct ElfDynamic {
    std::uint64_t flags1 = 0;  // DT_FLAGS_1
    bool ended = false;        // its DT_NULL lies inside the segment's bytes in the file
    // False when its string table cannot be found: the names below cannot then be read.
    bool named = false;
    std::uint64_t stringTable = 0;      // its place in the file
    std::uint64_t stringTableSize = 0;
    std::vector<std::uint64_t> needed;  // offsets into the string table
    std::optional<std::uint64_t> soname;
    std::optional<std::uint64_t> runpath;
    std::optional<std::uint64_t> rpath;
    // The tables and code its entries give the address of, as the loader reads them (the string,
    // symbol and hash tables, the relocations, the initializers and finalizers, the version
    // tables), each with its size where an entry gives one (0 where none does).
    struct Table {
        const char* name;
        std::uint64_t address;
        std::uint64_t size;
    };
    std::vector<Table> tables;
    // Each tag's value as the loader reads it: the LAST entry of the tag before the DT_NULL, as
    // the system loader keeps one entry per tag and each later one takes the place of the one
    // before (DT_NEEDED, of which every entry counts, is `needed`). Every reader of a tag's value
    // reads it here.
    std::map<std::uint64_t, std::uint64_t> values;
    // Why the segment names more than the bounds above take, in words; nothing when it does not.
    std::optional<std::string> pastBounds;
    // The first entry (before its DT_NULL) that is none of those the reader knows to be harmless,
    // or a DT_FLAGS_1 with a flag that is not: why the image is refused, in words that name the
    // tag. Nothing when every entry is read and harmless.
    std::optional<std::string> unreadEntry;
};

// The dynamic segment of the image; nothing when it has none or it lies outside the image. At
// most kMostNeededNames needed names are kept: past them `pastBounds` says so.
std::optional<ElfDynamic> ReadElfDynamic(const ImageBytes& bytes, const ElfHeaders& headers);

// The text at `offset` in the string table of `dynamic`, read from `bytes`: nothing when it does
// not end inside the table within `longest` bytes (its terminating NUL not counted).
std::optional<std::string> ReadElfName(const ImageBytes& bytes, const ElfDynamic& dynamic, std::uint64_t offset,
                                       std::size_t longest);

}  // namespace Platform
