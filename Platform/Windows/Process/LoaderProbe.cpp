#include "Platform/Windows/Process/LoaderProbe.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

#include "Platform/Windows/Files/ElfImage.h"
#include "Platform/Windows/Files/ElfLoaderRules.h"
#include "Platform/Windows/Files/FilePaths.h"
#include "Platform/Windows/Files/LibrarySearch.h"
#include "Platform/Windows/System/WinError.h"

extern char** environ;

namespace Platform {
namespace {

// Bounds of what the image is read for: past them an image is refused, not read on.
constexpr std::uint64_t kMostRelocations = std::uint64_t{1} << 24;
constexpr std::uint64_t kMostSymbols = std::uint64_t{1} << 22;
constexpr std::uint64_t kMostInitializers = std::uint64_t{1} << 16;

// The name a copy is loaded by: its descriptor's, which only this process (and a child given the
// descriptor at the same number) resolves to it.
std::string DescriptorName(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// The image as the loader maps it: what lies at an address of its own, and whether code runs
// there.
class MappedImage {
public:
    MappedImage(const ImageBytes& bytes, const ElfHeaders& headers) : _bytes(bytes), _headers(headers) {}

    bool Executable(std::uint64_t address) const {
        return std::any_of(_headers.segments.begin(), _headers.segments.end(), [&](const ElfSegment& s) {
            return s.type == kElfSegmentLoad && (s.flags & PF_X) != 0 && address >= s.address &&
                   address - s.address < s.memorySize;
        });
    }
    // Whether the `size` bytes at `address` lie whole in one loadable segment mapped writable (or
    // in any loadable one, with `anyLoadable`).
    bool Writable(std::uint64_t address, std::uint64_t size, bool anyLoadable) const {
        return std::any_of(_headers.segments.begin(), _headers.segments.end(), [&](const ElfSegment& s) {
            return s.type == kElfSegmentLoad && (anyLoadable || (s.flags & PF_W) != 0) && address >= s.address &&
                   address - s.address <= s.memorySize && s.memorySize - (address - s.address) >= size;
        });
    }
    // Whether the `size` bytes at `address` lie whole in one loadable segment.
    bool Holds(std::uint64_t address, std::uint64_t size) const {
        return std::any_of(_headers.segments.begin(), _headers.segments.end(), [&](const ElfSegment& s) {
            return s.type == kElfSegmentLoad && address >= s.address && address - s.address <= s.memorySize &&
                   s.memorySize - (address - s.address) >= size;
        });
    }
    // The `size` bytes at `address`; false when they do not lie whole in one loadable segment.
    bool Read(std::uint64_t address, void* out, std::size_t size) const {
        for (const ElfSegment& s : _headers.segments) {
            if (s.type != kElfSegmentLoad || address < s.address || address - s.address > s.memorySize ||
                s.memorySize - (address - s.address) < size) {
                continue;
            }
            const std::uint64_t at = address - s.address;
            std::memset(out, 0, size);
            if (at >= s.fileSize) return true;  // zero-filled memory past the file's part
            const std::size_t inFile = static_cast<std::size_t>(std::min<std::uint64_t>(size, s.fileSize - at));
            return _bytes.Read(s.offset + at, out, inFile);
        }
        return false;
    }
    template <typename T>
    bool ReadAll(std::uint64_t address, std::uint64_t count, std::vector<T>& out) const {
        out.resize(static_cast<std::size_t>(count));
        return count == 0 || Read(address, out.data(), out.size() * sizeof(T));
    }

private:
    const ImageBytes& _bytes;
    const ElfHeaders& _headers;
};

// Why the loader would read past its table of versions for a symbol of the image: it keeps one
// entry per version index the image's needed and defined versions use (DT_VERNEED, DT_VERDEF),
// and takes each symbol's index from the version table (DT_VERSYM) into it unchecked, on a
// relocation and on every look-up of a name. Nothing when each of the image's `count` symbols has
// a version the image names (0 and 1, local and global, always are).
std::optional<std::string> VersionsOutside(const MappedImage& image, const std::map<std::uint64_t, std::uint64_t>& tags,
                                           std::uint64_t count) {
    const auto tag = [&](std::int64_t t) {
        const auto it = tags.find(static_cast<std::uint64_t>(t));
        return it != tags.end() ? it->second : 0;
    };
    if (tag(DT_VERSYM) == 0 || count == 0) return std::nullopt;
    std::uint64_t highest = 1;
    // Each needed file's list of versions, and the list of the versions it defines: chains of
    // entries linked by their offsets from one another.
    for (std::uint64_t at = tag(DT_VERNEED), left = tag(DT_VERNEEDNUM); at != 0 && left > 0; --left) {
        Elf64_Verneed need{};
        if (left > kMostSymbols || !image.Read(at, &need, sizeof need)) {
            return std::string("its list of needed versions (DT_VERNEED) reaches past what is mapped of it");
        }
        std::uint64_t aux = at + need.vn_aux;
        for (std::uint64_t each = need.vn_cnt; each > 0; --each) {
            Elf64_Vernaux version{};
            if (!image.Read(aux, &version, sizeof version)) {
                return std::string("its list of needed versions (DT_VERNEED) reaches past what is mapped of it");
            }
            highest = std::max<std::uint64_t>(highest, version.vna_other & 0x7fff);
            aux += version.vna_next;
        }
        if (need.vn_next == 0) break;
        at += need.vn_next;
    }
    for (std::uint64_t at = tag(DT_VERDEF), left = tag(DT_VERDEFNUM); at != 0 && left > 0; --left) {
        Elf64_Verdef definition{};
        if (left > kMostSymbols || !image.Read(at, &definition, sizeof definition)) {
            return std::string("its list of defined versions (DT_VERDEF) reaches past what is mapped of it");
        }
        highest = std::max<std::uint64_t>(highest, definition.vd_ndx & 0x7fff);
        if (definition.vd_next == 0) break;
        at += definition.vd_next;
    }
    std::vector<std::uint16_t> versions;
    if (!image.ReadAll(tag(DT_VERSYM), count, versions)) {
        return "its version table (DT_VERSYM, " + std::to_string(count) + " symbols) reaches past what is mapped of it";
    }
    for (std::size_t i = 0; i < versions.size(); ++i) {
        if ((versions[i] & 0x7fff) > highest) {
            return "its symbol " + std::to_string(i) + " has version " + std::to_string(versions[i] & 0x7fff) +
                   ", of " + std::to_string(highest) + " it names (DT_VERSYM)";
        }
    }
    return std::nullopt;
}

// Why the loader would read past what is mapped of the image when it gives a thread the image's
// thread-local data (PT_TLS): it copies the segment's file part from where it is mapped into the
// block of every thread, which the trial apart never does. Nothing when the segment's
// image lies whole in the file and in one readable loadable segment.
constexpr std::uint64_t kLargestThreadData = std::uint64_t{64} << 20;
std::optional<std::string> ThreadDataOutside(const ElfHeaders& headers) {
    std::size_t found = 0;
    for (const ElfSegment& tls : headers.segments) {
        if (tls.type != PT_TLS) continue;
        if (++found > 1) return std::string("it has two thread-local data segments (PT_TLS), of which the loader takes one");
        if (tls.memorySize == 0) continue;  // none, as the loader reads it
        const std::string what = "its thread-local data segment (PT_TLS, " + std::to_string(tls.fileSize) +
                                 " bytes from the file at address " + Hex(tls.address) + ")";
        if (tls.fileSize > tls.memorySize) return what + " holds more bytes in the file than in memory (" + std::to_string(tls.memorySize) + ")";
        if (tls.memorySize > kLargestThreadData) {
            return what + " takes " + std::to_string(tls.memorySize) + " bytes a thread, more than " +
                   std::to_string(kLargestThreadData);
        }
        if (tls.offset > headers.size || tls.fileSize > headers.size - tls.offset) return what + " reaches past the end of its file";
        const bool inside = std::any_of(headers.segments.begin(), headers.segments.end(), [&](const ElfSegment& s) {
            return s.type == kElfSegmentLoad && (s.flags & PF_R) != 0 && tls.address >= s.address &&
                   tls.address - s.address <= s.memorySize && s.memorySize - (tls.address - s.address) >= tls.fileSize;
        });
        if (tls.fileSize != 0 && !inside) {
            return what + " does not lie in a readable loadable segment, where the loader copies it from";
        }
    }
    return std::nullopt;
}

// Why the loader would change the protection of memory that is not the image's when it makes the
// image's RELRO range read-only after relocating it: it does so for the whole pages from the
// range's start to its end, each rounded down, in the process itself, before the load returns.
// Nothing when every PT_GNU_RELRO range lies inside the pages the image's loadable segments span.
std::optional<std::string> RelroOutside(const ElfHeaders& headers) {
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::optional<std::uint64_t> low;
    std::uint64_t high = 0;
    for (const ElfSegment& s : headers.segments) {
        if (s.type != kElfSegmentLoad) continue;
        low = std::min(low.value_or(s.address), s.address);
        if (s.memorySize > ~std::uint64_t{0} - s.address) return std::nullopt;  // the gate's to say
        high = std::max(high, s.address + s.memorySize);
    }
    for (const ElfSegment& relro : headers.segments) {
        if (relro.type != PT_GNU_RELRO) continue;
        const std::string what = "its read-only-after-relocation range (PT_GNU_RELRO, " + std::to_string(relro.memorySize) +
                                 " bytes at address " + Hex(relro.address) + ")";
        // Its sums wrap as the loader's do: a range whose end wraps below its start is one the
        // loader hands mprotect with a length past the top of memory, which changes what it
        // reaches before the first hole.
        const std::uint64_t start = relro.address / page * page;
        const std::uint64_t end = (relro.address + relro.memorySize) / page * page;
        if (start == end) continue;  // no whole page: the loader leaves it
        const std::uint64_t top = high > ~std::uint64_t{0} - page ? high : (high + page - 1) / page * page;
        if (end < start || !low || start < *low / page * page || end > top) {
            return what + " reaches outside the pages of its own loadable segments, whose protection the loader would change";
        }
    }
    return std::nullopt;
}

// Why a call the loader makes into the image during a load (an initializer, an IFUNC resolver)
// would land outside the image's code; nothing when each lies in an executable segment of it.
// Only what the trial cannot find out is read here: the trial relocates without calling either.
std::optional<std::string> CallsOutside(int descriptor) {
    const ImageBytes bytes = ImageBytes::OfDescriptor(descriptor);
    const auto headers = ReadElfHeaders(bytes);
    if (!headers || !headers->wide || !IsForThisMachine(*headers)) return std::nullopt;  // the gate's to say
    const MappedImage image(bytes, *headers);
    if (const auto why = ThreadDataOutside(*headers)) return why;
    if (const auto why = RelroOutside(*headers)) return why;
    // The dynamic segment as the loader reads it: the last entry of each tag counts (the gate
    // has made sure the segment read from the file is the one mapped).
    const auto dynamic = ReadElfDynamic(bytes, *headers);
    if (!dynamic) return std::nullopt;
    const std::map<std::uint64_t, std::uint64_t>& tags = dynamic->values;
    const auto has = [&](std::int64_t t) { return tags.count(static_cast<std::uint64_t>(t)) != 0; };
    const auto tag = [&](std::int64_t t) {
        const auto it = tags.find(static_cast<std::uint64_t>(t));
        return it != tags.end() ? it->second : 0;
    };
    for (const auto& [single, name] : {std::pair{DT_INIT, "initializer (DT_INIT)"}, std::pair{DT_FINI, "finalizer (DT_FINI)"}}) {
        if (has(single) && !image.Executable(tag(single))) {
            return std::string("its ") + name + " lies at " + Hex(tag(single)) + ", outside its code";
        }
    }
    const std::uint64_t symbols = tag(DT_SYMTAB);
    const auto symbolAt = [&](std::uint64_t index, Elf64_Sym& symbol) {
        return symbols != 0 && image.Read(symbols + index * sizeof symbol, &symbol, sizeof symbol);
    };
    // Its relocations with addends (DT_RELA, and DT_JMPREL when they are of that kind); a table
    // that cannot be read is the trial's to judge.
    std::vector<Elf64_Rela> relocations;
    for (const auto& [at, size] : {std::pair{DT_RELA, DT_RELASZ}, std::pair{DT_JMPREL, DT_PLTRELSZ}}) {
        std::vector<Elf64_Rela> table;
        if ((at != DT_JMPREL || tag(DT_PLTREL) == DT_RELA) && tag(at) != 0 &&
            image.ReadAll(tag(at), std::min(tag(size) / sizeof(Elf64_Rela), kMostRelocations), table)) {
            // The loader applies the first DT_RELACOUNT of DT_RELA as relative ones, whatever
            // type and symbol they name.
            if (at == DT_RELA) {
                const std::uint64_t leading = std::min<std::uint64_t>(tag(DT_RELACOUNT), table.size());
                for (std::uint64_t i = 0; i < leading; ++i) table[i].r_info = ELF64_R_INFO(0, RelativeRelocationType());
            }
            relocations.insert(relocations.end(), table.begin(), table.end());
        }
    }
    for (const Elf64_Rela& r : relocations) {
        const auto addend = static_cast<std::uint64_t>(r.r_addend);
        if (RuleOfRelocation(static_cast<std::uint32_t>(ELF64_R_TYPE(r.r_info))).value == RelocationValue::Resolved &&
            !image.Executable(addend)) {
            return "an IFUNC resolver it relocates (IRELATIVE at " + Hex(r.r_offset) + ") lies at " + Hex(addend) +
                   ", outside its code";
        }
    }
    std::vector<std::uint64_t> packed;  // relative relocations packed (DT_RELR)
    if (tag(DT_RELR) != 0) image.ReadAll(tag(DT_RELR), std::min(tag(DT_RELRSZ) / 8, kMostRelocations), packed);

    // Where each slot of an initializer or finalizer list points once relocated: by its
    // relocation, or its bytes as they are when none applies (then it is no address of the image).
    for (const auto& [arrayTag, sizeTag, what] :
         {std::tuple{DT_INIT_ARRAY, DT_INIT_ARRAYSZ, "initializer"}, std::tuple{DT_FINI_ARRAY, DT_FINI_ARRAYSZ, "finalizer"}}) {
        const std::uint64_t array = tag(arrayTag);
        if (array == 0 || tag(sizeTag) == 0) continue;
        const std::string named = arrayTag == DT_INIT_ARRAY ? " (DT_INIT_ARRAY)" : " (DT_FINI_ARRAY)";
        if (!image.Holds(array, tag(sizeTag)) || tag(sizeTag) / 8 > kMostInitializers) {
            return std::string("its list of each ") + what + named + " reaches past what is mapped of it";
        }
        std::vector<std::optional<std::uint64_t>> targets(tag(sizeTag) / 8);
        std::vector<std::optional<std::uint64_t>> absolutes(targets.size());
        std::vector<bool> relocated(targets.size(), false);
        const auto slot = [&](std::uint64_t place) -> std::optional<std::size_t> {
            if (place < array || (place - array) % 8 != 0 || (place - array) / 8 >= targets.size()) return std::nullopt;
            return static_cast<std::size_t>((place - array) / 8);
        };
        for (const Elf64_Rela& r : relocations) {
            const auto index = slot(r.r_offset);
            if (!index) continue;
            relocated[*index] = true;
            Elf64_Sym symbol{};
            const bool named = symbolAt(ELF64_R_SYM(r.r_info), symbol);
            // One that another library defines is that library's code; an absolute one is no
            // code of the image, wherever its value points.
            const RelocatedAddress at = AddressOfRelocation(static_cast<std::uint32_t>(ELF64_R_TYPE(r.r_info)), r.r_addend,
                                                            named ? &symbol : nullptr);
            targets[*index] = at.inImage;
            absolutes[*index] = at.absolute;
        }
        // Packed: an address, then bitmaps of the 63 words after it.
        const auto packedRelative = [&](std::uint64_t place) {
            if (const auto index = slot(place)) {
                std::uint64_t value = 0;
                relocated[*index] = true;
                targets[*index].reset();
                absolutes[*index].reset();
                if (image.Read(place, &value, sizeof value)) targets[*index] = value;
            }
        };
        std::uint64_t where = 0;
        for (const std::uint64_t entry : packed) {
            if ((entry & 1) == 0) {
                packedRelative(entry);
                where = entry + 8;
                continue;
            }
            for (unsigned bit = 1; bit < 64; ++bit) {
                if (((entry >> bit) & 1) != 0) packedRelative(where + (bit - 1) * 8);
            }
            where += 63 * 8;
        }
        for (std::size_t i = 0; i < targets.size(); ++i) {
            std::uint64_t raw = 0;
            if (!relocated[i] && image.Read(array + i * 8, &raw, sizeof raw)) {
                return std::string("its ") + what + " " + std::to_string(i) + named + " is " + Hex(raw) +
                       ", which no relocation makes an address of its code";
            }
            if (absolutes[i]) {
                return std::string("its ") + what + " " + std::to_string(i) + named + " is the absolute address " +
                       Hex(*absolutes[i]) + " of a symbol whose section index is SHN_ABS, outside its code";
            }
            if (targets[i] && !image.Executable(*targets[i])) {
                return std::string("its ") + what + " " + std::to_string(i) + named + " lies at " + Hex(*targets[i]) +
                       ", outside its code";
            }
        }
    }

    // The symbols it defines as IFUNC: any load that binds one calls its resolver. Their number
    // is the hash table's, which every lookup of a name in the image reads, as far as the
    // name's hash takes it: a table reaching past what is mapped kills the process that looks a
    // name up in it (a GetProcAddress, long after a load the trial passed).
    std::uint64_t count = 0;
    if (const std::uint64_t sysv = tag(DT_HASH); sysv != 0) {
        std::uint32_t header[2] = {};
        if (!image.Read(sysv, header, sizeof header) || header[0] == 0 ||
            !image.Holds(sysv + sizeof header, (std::uint64_t{header[0]} + header[1]) * 4)) {
            return std::string("its symbol hash table (DT_HASH) reaches past what is mapped of it");
        }
        count = header[1];
    }
    if (const std::uint64_t gnu = tag(DT_GNU_HASH); gnu != 0) {
        // Buckets, the symbol index they start from, bloom words, bloom shift.
        std::uint32_t header[4] = {};
        std::vector<std::uint32_t> buckets;
        // The loader takes the bloom word count as a mask, and asserts it is a power of two.
        if (image.Read(gnu, header, sizeof header) && (header[2] == 0 || (header[2] & (header[2] - 1)) != 0)) {
            return "its symbol hash table (DT_GNU_HASH) has " + std::to_string(header[2]) +
                   " bloom words, not a power of two";
        }
        if (!image.Read(gnu, header, sizeof header) || header[0] == 0 || header[0] > kMostSymbols ||
            !image.Holds(gnu + sizeof header, std::uint64_t{header[2]} * 8) ||
            !image.ReadAll(gnu + sizeof header + std::uint64_t{header[2]} * 8, header[0], buckets)) {
            return std::string("its symbol hash table (DT_GNU_HASH) reaches past what is mapped of it");
        }
        const std::uint64_t chains = gnu + sizeof header + std::uint64_t{header[2]} * 8 + std::uint64_t{header[0]} * 4;
        std::uint64_t last = 0;
        for (const std::uint32_t bucket : buckets) {
            last = std::max<std::uint64_t>(last, bucket);
        }
        std::uint64_t end = std::max<std::uint64_t>(count, header[1]);
        // The chain that starts last ends at the last symbol: a word with its lowest bit set.
        for (std::uint64_t at = last; last >= header[1] && last != 0; ++at) {
            std::uint32_t word = 0;
            if (at - header[1] >= kMostSymbols || !image.Read(chains + (at - header[1]) * 4, &word, sizeof word)) {
                return std::string("its symbol hash table (DT_GNU_HASH) reaches past what is mapped of it");
            }
            if ((word & 1) != 0) {
                end = std::max(end, at + 1);
                break;
            }
        }
        count = end;
    }
    std::vector<Elf64_Sym> table;
    if (count > kMostSymbols || (count != 0 && (symbols == 0 || !image.ReadAll(symbols, count, table)))) {
        return "its symbol table (" + std::to_string(count) + " symbols) reaches past what is mapped of it";
    }
    // Every binding to a defined IFUNC symbol calls its resolver at the symbol's address, as the
    // loader computes it: those the table hashes (any object may bind to them by name) and any a
    // relocation names (a local one binds to itself, hashed or not).
    const auto resolverOutside = [&](const Elf64_Sym& symbol) -> std::optional<std::string> {
        if (!IsResolver(symbol)) return std::nullopt;
        const SymbolAddress at = AddressOfSymbol(symbol);
        if (at.place == SymbolPlace::Absolute) {
            return "the resolver of an IFUNC symbol it defines is the absolute address " + Hex(at.value) +
                   " (its section index is SHN_ABS), outside its code";
        }
        if (!image.Executable(at.value)) {
            return "the resolver of an IFUNC symbol it defines lies at " + Hex(at.value) + ", outside its code";
        }
        return std::nullopt;
    };
    for (const Elf64_Sym& symbol : table) {
        if (auto why = resolverOutside(symbol)) return why;
    }
    // A relocation names its symbol by its index, which the loader takes into the symbol table
    // and the version table unchecked: past them it reads whatever memory follows, which kills
    // the process or not by where the loader's own data happened to lie (so a trial apart cannot
    // tell). The hash tables count only the symbols they hash: the undefined ones a relocation
    // names mostly lie before those, and a library that exports nothing hashes none. So the table
    // is taken to run on to the first of the image's other dynamic tables that follows it (the
    // linker lays the names right after the symbols), as far as that is mapped.
    std::uint64_t named = count;
    if (symbols != 0) {
        std::uint64_t next = 0;
        for (const std::int64_t other : {DT_STRTAB, DT_HASH, DT_GNU_HASH, DT_VERSYM, DT_VERDEF, DT_VERNEED, DT_RELA,
                                         DT_JMPREL, DT_INIT_ARRAY, DT_FINI_ARRAY}) {
            const std::uint64_t at = tag(other);
            if (at > symbols && (next == 0 || at < next)) next = at;
        }
        const std::uint64_t spans = next == 0 ? 0 : (next - symbols) / sizeof(Elf64_Sym);
        if (spans > named && spans <= kMostSymbols && image.Holds(symbols, spans * sizeof(Elf64_Sym))) named = spans;
    }
    if (named != 0) {
        for (const Elf64_Rela& r : relocations) {
            if (ELF64_R_SYM(r.r_info) >= named) {
                return "a relocation it makes (at " + Hex(r.r_offset) + ") names symbol " +
                       std::to_string(ELF64_R_SYM(r.r_info)) + " of its " + std::to_string(named);
            }
        }
    }
    for (const Elf64_Rela& r : relocations) {
        const RelocationValue value = RuleOfRelocation(static_cast<std::uint32_t>(ELF64_R_TYPE(r.r_info))).value;
        Elf64_Sym symbol{};
        if (value == RelocationValue::None || value == RelocationValue::Base || value == RelocationValue::Resolved ||
            ELF64_R_SYM(r.r_info) == 0 || !symbolAt(ELF64_R_SYM(r.r_info), symbol)) {
            continue;
        }
        if (auto why = resolverOutside(symbol)) return why;
    }
    // Every place the loader writes a relocation to (or copies a symbol's bytes to) must lie in
    // a segment it may write: one mapped writable, or any loadable one where the image asks for
    // its text to be made writable while it is relocated (DT_TEXTREL). A symbol the image does
    // not define is relocated only where the process finds it, which the trial apart may not.
    const bool textWritable = has(DT_TEXTREL) || (tag(DT_FLAGS) & DF_TEXTREL) != 0;
    for (const Elf64_Rela& r : relocations) {
        const auto type = static_cast<std::uint32_t>(ELF64_R_TYPE(r.r_info));
        Elf64_Sym symbol{};
        std::uint64_t width = RuleOfRelocation(type).width;
        const bool copy = RuleOfRelocation(type).value == RelocationValue::Copy;
        if (copy) width = symbolAt(ELF64_R_SYM(r.r_info), symbol) ? symbol.st_size : 0;
        if (width != 0 && !image.Writable(r.r_offset, width, textWritable)) {
            return "a relocation it makes (" + DescribeRelocation(type) + " at " + Hex(r.r_offset) + ", " +
                   std::to_string(width) + " bytes) lies outside every segment the loader may write";
        }
    }
    {
        std::uint64_t where = 0;
        for (const std::uint64_t entry : packed) {
            if ((entry & 1) == 0) {
                if (!image.Writable(entry, 8, textWritable)) {
                    return "a relative relocation it makes (DT_RELR at " + Hex(entry) +
                           ") lies outside every segment the loader may write";
                }
                where = entry + 8;
                continue;
            }
            for (unsigned bit = 1; bit < 64; ++bit) {
                if (((entry >> bit) & 1) != 0 && !image.Writable(where + (bit - 1) * 8, 8, textWritable)) {
                    return "a relative relocation it makes (DT_RELR at " + Hex(where + (bit - 1) * 8) +
                           ") lies outside every segment the loader may write";
                }
            }
            where += 63 * 8;
        }
    }
    // A copy relocation copies its symbol's bytes from wherever the loader finds the symbol defined
    // (in a library, the library itself among the rest) into the image. No linker makes one for
    // a library: a program's is the only kind, so a library carrying one is refused whatever it
    // copies, rather than its source read by a look-up only the process makes.
    for (const Elf64_Rela& r : relocations) {
        const auto type = static_cast<std::uint32_t>(ELF64_R_TYPE(r.r_info));
        if (RuleOfRelocation(type).value == RelocationValue::Copy) {
            return "a relocation it makes (COPY at " + Hex(r.r_offset) +
                   ") copies a symbol's bytes into it, which no linker makes for a library";
        }
    }
    if (const auto why = VersionsOutside(image, tags, named)) return why;
    return std::nullopt;
}

int VisitForInterpreter(dl_phdr_info* info, size_t, void* data) {
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_INTERP) {
            *static_cast<std::string*>(data) = reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            break;
        }
    }
    return 1;  // the first object is the program
}

// The system loader this program runs under, as its PT_INTERP names it.
const std::string& Interpreter() {
    static const std::string path = [] {
        std::string found;
        dl_iterate_phdr(VisitForInterpreter, &found);
        return found;
    }();
    return path;
}

int VisitForNames(dl_phdr_info* info, size_t, void* data) {
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
        static_cast<std::set<std::string>*>(data)->insert(info->dlpi_name);
    }
    return 0;
}

// The libraries this program links (its DT_NEEDED), each by the path this process loaded it from;
// those the process does not hold by such a name are left out.
const std::vector<std::string>& ProgramLinks() {
    static const std::vector<std::string> links = [] {
        std::vector<std::string> list;
        const int program = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        if (program < 0) return list;
        const ImageBytes bytes = ImageBytes::OfDescriptor(program);
        if (const auto headers = ReadElfHeaders(bytes)) {
            if (const auto dynamic = ReadElfDynamic(bytes, *headers)) {
                for (const auto offset : dynamic->needed) {
                    const auto name = ReadElfName(bytes, *dynamic, offset, kLongestFileName);
                    if (!name) continue;
                    const auto path = LoadedLibraryMatching(*name);
                    if (path && path->is_absolute() && !path->native().starts_with("/proc/")) list.push_back(path->native());
                }
            }
        }
        ::close(program);
        return list;
    }();
    return links;
}

// Variables of the trial's own, in place of any the process has.
constexpr const char* kTrialVariables[] = {"LD_TRACE_LOADED_OBJECTS=1", "LD_WARN=yes", "LD_BIND_NOW=yes",
                                           "LD_DEBUG=files"};

bool TrialVariable(const char* variable) {
    for (const char* own : {"LD_PRELOAD=", "LD_TRACE_LOADED_OBJECTS=", "LD_WARN=", "LD_BIND_NOW=", "LD_DEBUG=", "LD_DEBUG_OUTPUT=",
                            "LD_VERBOSE=", "LD_TRACE_PRELINKING="}) {
        if (std::strncmp(variable, own, std::strlen(own)) == 0) return true;
    }
    return false;
}

constexpr std::size_t kMostOutput = 256 * 1024;
constexpr std::chrono::seconds kLongestTrial{20};

struct TrialRun {
    int error = 0;  // errno of the call that failed to run it
    std::string call;
    int status = 0;
    bool cutOff = false;  // outlasted its time or said too much, and was killed
    std::string output;
    std::set<std::string> preloaded;  // the names LD_PRELOAD gave it, each as given
};

// `held`: the names of the objects the process has loaded (one walk of them, which the caller
// judges the trial's list against as well).
TrialRun RunTrial(const LoaderProbeEarlier& earlier, const std::vector<std::filesystem::path>& system,
                  const std::vector<LoaderProbeImage>& loads, const std::set<std::string>& held) {
    TrialRun run;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        run.error = errno;
        run.call = "pipe";
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    // The same numbers, inherited: the names the loader is given reach the copies through them.
    for (const auto& load : loads) posix_spawn_file_actions_adddup2(&actions, load.descriptor, load.descriptor);
    for (const int descriptor : earlier.descriptors) posix_spawn_file_actions_adddup2(&actions, descriptor, descriptor);
    // What the process loaded at its start stays first, as it is there; then what this load
    // brings in before the held library, in the order it does.
    std::string preload = "LD_PRELOAD=";
    const auto add = [&](const std::string& file) {
        preload += (preload.size() > 11 ? ":" : "") + file;
        run.preloaded.insert(file);
    };
    // Of the variable's names, those the process holds: the variable may have been set or changed
    // after the start, and the child is to load only what the process has loaded.
    std::vector<char*> environment;
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, "LD_PRELOAD=", 11) == 0) {
            const std::string_view names(*variable + 11);
            for (std::size_t start = 0; start < names.size();) {
                const std::size_t end = std::min(names.find_first_of(": ", start), names.size());
                const std::string name(names.substr(start, end - start));
                if (!name.empty() && held.count(name) != 0) add(name);
                start = end + 1;
            }
        }
        if (!TrialVariable(*variable)) environment.push_back(*variable);
    }
    // What this process holds that the child would otherwise lack: the libraries the program
    // links, then those the process holds that answer a needed name of the load.
    std::vector<std::string> added;
    for (const auto& file : ProgramLinks()) {
        if (std::find(added.begin(), added.end(), file) == added.end() && preload.find(file) == std::string::npos) {
            add(file);
            added.push_back(file);
        }
    }
    for (const auto& file : earlier.holding) {
        if (std::find(added.begin(), added.end(), file) == added.end()) {
            add(file);
            added.push_back(file);
        }
    }
    for (const auto& file : earlier.preload) add(file);
    for (const auto& file : system) {
        if (std::find(earlier.preload.begin(), earlier.preload.end(), file.native()) == earlier.preload.end()) add(file.native());
    }
    for (std::size_t i = 0; i + 1 < loads.size(); ++i) add(DescriptorName(loads[i].descriptor));
    for (const char* own : kTrialVariables) environment.push_back(const_cast<char*>(own));
    if (preload.size() > 11) environment.push_back(preload.data());
    environment.push_back(nullptr);
    std::string program = Interpreter();
    std::string target = DescriptorName(loads.back().descriptor);
    char* arguments[] = {program.data(), target.data(), nullptr};
    pid_t child = -1;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, arguments, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        run.error = spawned;
        run.call = "start of " + program;
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + kLongestTrial;
    char buffer[16 * 1024];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.cutOff = true;
            break;
        }
        pollfd wait{ends[0], POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;  // the deadline decides
        const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(got));
        if (run.output.size() > kMostOutput) {
            run.cutOff = true;
            break;
        }
    }
    if (run.cutOff) ::kill(child, SIGKILL);
    ::close(ends[0]);
    while (::waitpid(child, &run.status, 0) < 0) {
        if (errno != EINTR) {
            run.error = errno;
            run.call = "wait for " + program;
            break;
        }
    }
    return run;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// A line of LD_DEBUG output ("   1234:\t..."): what follows the process number.
std::optional<std::string_view> DebugText(std::string_view line) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    std::size_t digits = start;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    if (digits == start || line.substr(digits, 2) != ":\t") return std::nullopt;
    return line.substr(digits + 2);
}

}  // namespace

std::optional<LoaderProbeRefusal> ProbeLoad(const LoaderProbeEarlier& earlier,
                                             const std::vector<std::filesystem::path>& system,
                                             const std::vector<LoaderProbeImage>& loads,
                                             const std::vector<std::pair<std::string, std::string>>& names) {
    if (loads.empty()) return std::nullopt;
    const std::string shown = loads.back().shown;
    const std::string name = DescriptorName(loads.back().descriptor);
    const auto refused = [&](std::string why) {
        for (const auto& [loadedAs, as] : names) ReplaceAll(why, loadedAs, as);
        return LoaderProbeRefusal{static_cast<DWORD>(ERROR_BAD_EXE_FORMAT),
                                  shown + " is not a library this platform can load: " + why};
    };
    for (const auto& image : loads) {
        if (const auto why = CallsOutside(image.descriptor)) {
            return LoaderProbeRefusal{static_cast<DWORD>(ERROR_BAD_EXE_FORMAT),
                                      image.shown + " is not a library this platform can load: " + *why};
        }
    }
    if (Interpreter().empty()) return refused("this program names no system loader to try it with");
    std::set<std::string> held;
    dl_iterate_phdr(VisitForNames, &held);
    const TrialRun run = RunTrial(earlier, system, loads, held);
    if (run.error != 0) {
        return LoaderProbeRefusal{ErrorFromErrno(run.error), "the system loader's trial of " + shown +
                                                                 " could not run: " + run.call + " failed: " +
                                                                 std::strerror(run.error)};
    }
    if (run.cutOff) {
        return refused(run.output.size() > kMostOutput
                           ? "the system loader, trying it apart, said more than " + std::to_string(kMostOutput) + " bytes"
                           : "the system loader, trying it apart, did not end within " +
                                 std::to_string(kLongestTrial.count()) + " seconds");
    }

    std::set<std::string> sealed;  // the names the set's copies are loaded by
    for (const auto& load : loads) sealed.insert(DescriptorName(load.descriptor));
    sealed.insert(earlier.preload.begin(), earlier.preload.end());
    // What the loader mapped, in its order, with the namespace it mapped it in, and why: the
    // object that needed it (by its DT_NEEDED, as a preload or as a filter's filtee alike), from
    // its LD_DEBUG=files record.
    struct Mapping {
        std::string file;
        std::string space;
        std::string neededBy;
    };
    std::map<std::string, std::string> neededBy;
    bool missing = false;
    std::string missingHeld;  // a name the child lacks that this process answers
    bool listed = false;
    std::set<std::string> listedNames;
    std::vector<Mapping> mapped;
    std::string outside;
    std::string said;
    std::string_view rest(run.output);
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (const auto debug = DebugText(line)) {
            constexpr std::string_view kMapped = ";  generating link map";
            constexpr std::string_view kNeeded = ";  needed by ";
            if (!debug->starts_with("file=")) continue;
            const std::string_view record = debug->substr(5);
            const std::size_t because = record.find(kNeeded);
            if (record.ends_with(kMapped)) {
                const std::string_view file = record.substr(0, record.size() - kMapped.size());
                const std::size_t space = file.rfind(" [");
                const std::string object(file.substr(0, space));
                const auto why = neededBy.find(object);
                mapped.push_back({object, space == std::string_view::npos ? std::string() : std::string(file.substr(space)),
                                  why != neededBy.end() ? why->second : std::string()});
            } else if (because != std::string_view::npos) {
                const std::string_view by = record.substr(because + kNeeded.size());
                neededBy[std::string(record.substr(0, record.rfind(" [", because)))] = std::string(by.substr(0, by.rfind(" [")));
            }
            continue;
        }
        if (!line.starts_with('\t')) {
            if (!line.empty() && said.size() < 2048) said += (said.empty() ? "" : "; ") + std::string(line);
            continue;
        }
        const std::string_view entry = line.substr(1);
        const std::size_t arrow = entry.find(" => ");
        // An object of the list names where it lies ("(0x...)") or that it was not found; any other
        // line the loader indents ("statically linked", for an object that needs nothing) lists
        // nothing.
        if (arrow == std::string_view::npos && (!entry.ends_with(")") || entry.find(" (0x") == std::string_view::npos)) {
            if (said.size() < 2048) said += (said.empty() ? "" : "; ") + std::string(entry);
            continue;
        }
        listed = true;
        if (arrow == std::string_view::npos) {
            // An object listed by its path alone: the program, a preloaded copy, the loader, the
            // kernel's own (no folder), or one named by its path in a needed or filter entry,
            // which is judged like any library the loader takes.
            const std::string path(entry.substr(0, entry.rfind(" (")));
            listedNames.insert(path);
            if (outside.empty() && path.find('/') != std::string::npos && sealed.count(path) == 0 &&
                held.count(path) == 0 && path != Interpreter() && !IsSystemLibrary(path)) {
                outside = "the system loader loads " + path + " with it, a library outside the checked set";
            }
            continue;
        }
        const std::string needed(entry.substr(0, arrow));
        listedNames.insert(needed);
        const std::string_view found = entry.substr(arrow + 4);
        if (found == "not found") {
            missing = true;
            if (missingHeld.empty()) {
                if (const auto holding = LoadedLibraryMatching(needed)) missingHeld = needed + " (" + holding->native() + ")";
            }
            continue;
        }
        const std::string path(found.substr(0, found.rfind(" (")));
        if (outside.empty() && sealed.count(path) == 0 && held.count(path) == 0 && !IsSystemLibrary(path)) {
            outside = "the system loader takes " + path + " for the " + needed +
                      " it needs, a library outside the checked set";
        }
    }

    if (WIFSIGNALED(run.status) || (WIFEXITED(run.status) && WEXITSTATUS(run.status) != 0)) {
        // With the list whole and a dependency missing, the process's own load stops at the missing
        // one before anything is relocated, and says so.
        // Not so for a name this process answers: its loader finds that library and goes on.
        if (missing && listed && missingHeld.empty()) return std::nullopt;
        std::string why = "the system loader, trying it apart, ";
        if (WIFSIGNALED(run.status)) {
            const int signal = WTERMSIG(run.status);
            why += "died of signal " + std::to_string(signal) + " (" + (sigabbrev_np(signal) != nullptr ? std::string("SIG") + sigabbrev_np(signal) : "?") + ")";
        } else {
            why += "ended with exit status " + std::to_string(WEXITSTATUS(run.status));
        }
        if (!said.empty()) why += ": " + said;
        if (!missingHeld.empty()) why += "; it lacked " + missingHeld + ", which this process holds";
        return refused(why);
    }
    if (!outside.empty()) return refused(outside);
    // Each object mapped besides the library itself, judged by why the loader mapped it. The
    // list names every object of the load when the library needs anything; for one that needs
    // nothing the loader lists none ("statically linked") though it maps the preloads and what
    // they need, so then each is judged by its record: one the trial preloaded, or a name this
    // process answers with a library it holds, as it answers it at the load.
    const char* audit = std::getenv("LD_AUDIT");
    for (std::size_t i = 1; i < mapped.size(); ++i) {
        const Mapping& object = mapped[i];
        if (object.file == name) continue;
        const bool auditor = audit != nullptr && std::string_view(audit).find(object.file) != std::string_view::npos;
        const std::string unchecked = auditor ? "an auditor LD_AUDIT names" : "a filter's filtee";
        if (object.space != " [0]") {
            return refused("the system loader maps " + object.file + " with it in a namespace of its own (" + unchecked +
                           ", which the gate does not check)");
        }
        if (listed) {
            if (listedNames.count(object.file) == 0) {
                return refused("the system loader maps " + object.file + " with it without listing it (" + unchecked +
                               ", which the gate does not check)");
            }
            continue;
        }
        if (run.preloaded.count(object.file) != 0 && object.neededBy == mapped.front().file) continue;
        const auto holding = object.file.find('/') == std::string::npos ? LoadedLibraryMatching(object.file) : std::nullopt;
        if (!holding || holding->empty()) {
            return refused("the system loader maps " + object.file + " with it" +
                           (object.neededBy.empty() ? std::string() : " for " + object.neededBy) +
                           ", a library the trial did not preload and this process holds under no such name, which "
                           "the gate does not check");
        }
    }
    return std::nullopt;
}

}  // namespace Platform
