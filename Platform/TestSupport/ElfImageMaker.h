#pragma once
// A small ELF library image of this machine made from what its dynamic segment should name:
// the needed names and the search path, as a crafted file would give them. One loadable segment
// covers the file; the loader could not run it, the reader and the sealing of a held library's
// dependencies take it as a library.
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace Orvena::Testing {

inline std::string MakeElfLibraryImage(const std::vector<std::string>& needed,
                                       const std::optional<std::string>& runpath = std::nullopt) {
    std::string strings(1, '\0');
    std::vector<ElfW(Dyn)> dynamic;
    for (const auto& name : needed) {
        dynamic.push_back({DT_NEEDED, {static_cast<ElfW(Xword)>(strings.size())}});
        strings += name;
        strings += '\0';
    }
    if (runpath) {
        dynamic.push_back({DT_RUNPATH, {static_cast<ElfW(Xword)>(strings.size())}});
        strings += *runpath;
        strings += '\0';
    }
    const std::size_t programs = sizeof(ElfW(Ehdr));
    const std::size_t dynamicAt = programs + 2 * sizeof(ElfW(Phdr));
    const std::size_t dynamicSize = (dynamic.size() + 3) * sizeof(ElfW(Dyn));
    const std::size_t stringsAt = dynamicAt + dynamicSize;
    dynamic.push_back({DT_STRTAB, {static_cast<ElfW(Xword)>(stringsAt)}});
    dynamic.push_back({DT_STRSZ, {static_cast<ElfW(Xword)>(strings.size())}});
    dynamic.push_back({DT_NULL, {0}});
    std::string image(stringsAt + strings.size(), '\0');

    ElfW(Ehdr) header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    header.e_ident[EI_DATA] = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? ELFDATA2MSB : ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
#if defined(__x86_64__)
    header.e_machine = EM_X86_64;
#elif defined(__aarch64__)
    header.e_machine = EM_AARCH64;
#endif
    header.e_version = EV_CURRENT;
    header.e_phoff = programs;
    header.e_ehsize = sizeof(ElfW(Ehdr));
    header.e_phentsize = sizeof(ElfW(Phdr));
    header.e_phnum = 2;
    std::memcpy(image.data(), &header, sizeof header);

    ElfW(Phdr) load{};
    load.p_type = PT_LOAD;
    load.p_flags = PF_R;
    load.p_filesz = load.p_memsz = image.size();
    load.p_align = 0x1000;
    ElfW(Phdr) segment{};
    segment.p_type = PT_DYNAMIC;
    segment.p_flags = PF_R;
    segment.p_offset = segment.p_vaddr = dynamicAt;
    segment.p_filesz = segment.p_memsz = dynamic.size() * sizeof(ElfW(Dyn));
    std::memcpy(image.data() + programs, &load, sizeof load);
    std::memcpy(image.data() + programs + sizeof load, &segment, sizeof segment);
    std::memcpy(image.data() + dynamicAt, dynamic.data(), dynamic.size() * sizeof(ElfW(Dyn)));
    std::memcpy(image.data() + stringsAt, strings.data(), strings.size());
    return image;
}

// `bytes` (a library image of this machine) with the loadable segment that holds its dynamic
// segment made read-only, as a crafted file may be: the loader, which writes into the dynamic
// segment where it maps it, would kill the process there.
inline std::string WithReadOnlyDynamicSegment(std::string bytes) {
    ElfW(Ehdr) header{};
    if (bytes.size() < sizeof header) return bytes;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.e_phoff + std::size_t{header.e_phnum} * sizeof(ElfW(Phdr)) > bytes.size()) return bytes;
    const auto program = [&](std::size_t i) {
        return reinterpret_cast<ElfW(Phdr)*>(bytes.data() + header.e_phoff + i * sizeof(ElfW(Phdr)));
    };
    for (std::size_t d = 0; d < header.e_phnum; ++d) {
        if (program(d)->p_type != PT_DYNAMIC) continue;
        for (std::size_t i = 0; i < header.e_phnum; ++i) {
            ElfW(Phdr)* load = program(i);
            if (load->p_type == PT_LOAD && program(d)->p_vaddr >= load->p_vaddr &&
                program(d)->p_vaddr < load->p_vaddr + load->p_memsz) {
                load->p_flags &= ~static_cast<ElfW(Word)>(PF_W);
            }
        }
    }
    return bytes;
}

// Where a copy of `bytes` (a library image of this machine) that stopped early would leave its
// loadable segments short: halfway between the end of its program headers and the end of the
// last byte a loadable segment maps from the file. Half the file is not that: in a library with
// debug information, the second half may hold only sections the loader never maps.
inline std::size_t CutInsideLoadedSegments(const std::string& bytes) {
    ElfW(Ehdr) header{};
    if (bytes.size() < sizeof header) return bytes.size();
    std::memcpy(&header, bytes.data(), sizeof header);
    const std::size_t headersEnd = header.e_phoff + std::size_t{header.e_phnum} * sizeof(ElfW(Phdr));
    if (headersEnd > bytes.size()) return bytes.size();
    std::size_t loadedEnd = headersEnd;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) program{};
        std::memcpy(&program, bytes.data() + header.e_phoff + i * sizeof program, sizeof program);
        if (program.p_type == PT_LOAD) loadedEnd = std::max<std::size_t>(loadedEnd, program.p_offset + program.p_filesz);
    }
    return headersEnd + (std::min(loadedEnd, bytes.size()) - headersEnd) / 2;
}

// An address no library's base can reach: added to one, it leaves the user part of the address
// space, so that whatever the loader writes or calls there faults wherever the library lies.
inline constexpr ElfW(Addr) kAddressNowhere = ElfW(Addr){0x4000} << 32;

// `bytes` (a library image of this machine, with relocations) with its first relative
// relocation outside its initializers and finalizers moved to kAddressNowhere, as a crafted file may have it:
// the loader, writing there, would kill the process. Unchanged when it has none.
inline std::string WithARelocationOutside(std::string bytes) {
    ElfW(Ehdr) header{};
    if (bytes.size() < sizeof header) return bytes;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.e_phoff + std::size_t{header.e_phnum} * sizeof(ElfW(Phdr)) > bytes.size()) return bytes;
    std::vector<ElfW(Phdr)> programs(header.e_phnum);
    std::memcpy(programs.data(), bytes.data() + header.e_phoff, programs.size() * sizeof(ElfW(Phdr)));
    const auto fileOffset = [&](ElfW(Addr) address, std::size_t size) -> std::optional<std::size_t> {
        for (const auto& program : programs) {
            if (program.p_type == PT_LOAD && address >= program.p_vaddr &&
                address - program.p_vaddr + size <= program.p_filesz &&
                program.p_offset + (address - program.p_vaddr) + size <= bytes.size()) {
                return program.p_offset + (address - program.p_vaddr);
            }
        }
        return std::nullopt;
    };
    ElfW(Addr) rela = 0, relaSize = 0, init = 0, initSize = 0, fini = 0, finiSize = 0;
    for (const auto& program : programs) {
        if (program.p_type != PT_DYNAMIC) continue;
        for (std::size_t at = program.p_offset; at + sizeof(ElfW(Dyn)) <= std::min<std::size_t>(bytes.size(), program.p_offset + program.p_filesz); at += sizeof(ElfW(Dyn))) {
            ElfW(Dyn) entry{};
            std::memcpy(&entry, bytes.data() + at, sizeof entry);
            if (entry.d_tag == DT_NULL) break;
            if (entry.d_tag == DT_RELA) rela = entry.d_un.d_ptr;
            if (entry.d_tag == DT_RELASZ) relaSize = entry.d_un.d_val;
            if (entry.d_tag == DT_INIT_ARRAY) init = entry.d_un.d_ptr;
            if (entry.d_tag == DT_INIT_ARRAYSZ) initSize = entry.d_un.d_val;
            if (entry.d_tag == DT_FINI_ARRAY) fini = entry.d_un.d_ptr;
            if (entry.d_tag == DT_FINI_ARRAYSZ) finiSize = entry.d_un.d_val;
        }
    }
    const auto table = fileOffset(rela, relaSize);
    if (rela == 0 || !table) return bytes;
    for (std::size_t i = 0; i < relaSize / sizeof(ElfW(Rela)); ++i) {
        ElfW(Rela) r{};
        std::memcpy(&r, bytes.data() + *table + i * sizeof r, sizeof r);
        if (ELF64_R_TYPE(r.r_info) != R_X86_64_RELATIVE || (r.r_offset >= init && r.r_offset < init + initSize) ||
            (r.r_offset >= fini && r.r_offset < fini + finiSize)) {
            continue;
        }
        r.r_offset = kAddressNowhere;
        std::memcpy(bytes.data() + *table + i * sizeof r, &r, sizeof r);
        break;
    }
    return bytes;
}

// `bytes` (a library image of this machine with an initializer, DT_INIT, and after it a
// finalizer, DT_FINI) with the finalizer's entry turned into a second DT_INIT naming the dynamic
// segment, which is data: the loader keeps the last entry of a tag and would call it. Unchanged
// when it has no such entries.
inline std::string WithASecondInitializerAtData(std::string bytes) {
    ElfW(Ehdr) header{};
    if (bytes.size() < sizeof header) return bytes;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.e_phoff + std::size_t{header.e_phnum} * sizeof(ElfW(Phdr)) > bytes.size()) return bytes;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) program{};
        std::memcpy(&program, bytes.data() + header.e_phoff + i * sizeof program, sizeof program);
        if (program.p_type != PT_DYNAMIC) continue;
        bool initFirst = false;
        for (std::size_t at = program.p_offset;
             at + sizeof(ElfW(Dyn)) <= std::min<std::size_t>(bytes.size(), program.p_offset + program.p_filesz);
             at += sizeof(ElfW(Dyn))) {
            ElfW(Dyn) entry{};
            std::memcpy(&entry, bytes.data() + at, sizeof entry);
            if (entry.d_tag == DT_NULL) break;
            if (entry.d_tag == DT_INIT) initFirst = true;
            if (entry.d_tag == DT_FINI && initFirst) {
                entry.d_tag = DT_INIT;
                entry.d_un.d_ptr = program.p_vaddr;
                std::memcpy(bytes.data() + at, &entry, sizeof entry);
                break;
            }
        }
    }
    return bytes;
}

// `bytes` (a library image of this machine with a DT_SONAME and a finalizer, DT_FINI) with the
// entry of its finalizer turned into one tagged `tag` whose value is the place of its own
// DT_SONAME: a filter (DT_AUXILIARY, DT_FILTER) or an auditor (DT_AUDIT, DT_DEPAUDIT) naming a
// library by a name the loader can find. Empty when the image lacks either entry.
inline std::string WithItsFinalizerEntryNamingItself(std::string bytes, ElfW(Sxword) tag) {
    ElfW(Ehdr) header{};
    if (bytes.size() < sizeof header) return {};
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.e_phoff + std::size_t{header.e_phnum} * sizeof(ElfW(Phdr)) > bytes.size()) return {};
    std::optional<std::size_t> soname, finalizer;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) program{};
        std::memcpy(&program, bytes.data() + header.e_phoff + i * sizeof program, sizeof program);
        if (program.p_type != PT_DYNAMIC) continue;
        const std::size_t end = std::min<std::size_t>(bytes.size(), program.p_offset + program.p_filesz);
        for (std::size_t at = program.p_offset; at + sizeof(ElfW(Dyn)) <= end; at += sizeof(ElfW(Dyn))) {
            ElfW(Dyn) entry{};
            std::memcpy(&entry, bytes.data() + at, sizeof entry);
            if (entry.d_tag == DT_NULL) break;
            if (entry.d_tag == DT_SONAME) soname = at;
            if (entry.d_tag == DT_FINI) finalizer = at;
        }
    }
    if (!soname || !finalizer) return {};
    ElfW(Dyn) named{};
    std::memcpy(&named, bytes.data() + *soname, sizeof named);
    const ElfW(Dyn) turned{tag, {named.d_un.d_val}};
    std::memcpy(bytes.data() + *finalizer, &turned, sizeof turned);
    return bytes;
}

// The file places of `bytes`' program headers of type `type` (a library image of this machine).
inline std::vector<std::size_t> ElfProgramHeadersOfType(const std::string& bytes, ElfW(Word) type) {
    std::vector<std::size_t> found;
    ElfW(Ehdr) header{};
    if (bytes.size() < sizeof header) return found;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.e_phoff + std::size_t{header.e_phnum} * sizeof(ElfW(Phdr)) > bytes.size()) return found;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) program{};
        const std::size_t at = header.e_phoff + i * sizeof program;
        std::memcpy(&program, bytes.data() + at, sizeof program);
        if (program.p_type == type) found.push_back(at);
    }
    return found;
}

// The file places of the entries of `bytes`' dynamic segment tagged `tag`, in their order.
inline std::vector<std::size_t> ElfDynamicEntriesTagged(const std::string& bytes, ElfW(Sxword) tag) {
    std::vector<std::size_t> found;
    for (const std::size_t place : ElfProgramHeadersOfType(bytes, PT_DYNAMIC)) {
        ElfW(Phdr) program{};
        std::memcpy(&program, bytes.data() + place, sizeof program);
        const std::size_t end = std::min<std::size_t>(bytes.size(), program.p_offset + program.p_filesz);
        for (std::size_t at = program.p_offset; at + sizeof(ElfW(Dyn)) <= end; at += sizeof(ElfW(Dyn))) {
            ElfW(Dyn) entry{};
            std::memcpy(&entry, bytes.data() + at, sizeof entry);
            if (entry.d_tag == DT_NULL) break;
            if (entry.d_tag == tag) found.push_back(at);
        }
    }
    return found;
}

// `bytes` (a library image of this machine whose DT_RUNPATH is `placeholder`, with a finalizer,
// DT_FINI) searching along `search` and needing `needed` besides what it needs already: both are
// written into the room of the placeholder, and the finalizer's entry (an empty function's)
// becomes one more DT_NEEDED naming the second (with `needed` empty, only the search path is
// written). Unchanged when it lacks either entry or the room.
inline std::string WithASearchAndANeededName(std::string bytes, const std::string& placeholder, const std::string& search,
                                             const std::string& needed) {
    if (needed.empty()) {  // the search path alone
        const std::size_t room = bytes.find(placeholder + '\0');
        if (room == std::string::npos || search.size() > placeholder.size()) return bytes;
        std::string written = search;
        written.resize(placeholder.size(), '\0');
        bytes.replace(room, placeholder.size(), written);
        return bytes;
    }
    const std::size_t room = bytes.find(placeholder + '\0');
    const auto runpath = ElfDynamicEntriesTagged(bytes, DT_RUNPATH);
    const auto finalizer = ElfDynamicEntriesTagged(bytes, DT_FINI);
    if (room == std::string::npos || runpath.size() != 1 || finalizer.empty() ||
        search.size() + 1 + needed.size() > placeholder.size()) {
        return bytes;
    }
    std::string written = search + '\0' + needed;
    written.resize(placeholder.size(), '\0');
    bytes.replace(room, placeholder.size(), written);
    ElfW(Dyn) named{};
    std::memcpy(&named, bytes.data() + runpath.front(), sizeof named);
    const ElfW(Dyn) turned{DT_NEEDED, {named.d_un.d_val + search.size() + 1}};
    std::memcpy(bytes.data() + finalizer.front(), &turned, sizeof turned);
    return bytes;
}

// `bytes` (a library image of this machine with section headers, which imports `__cxa_finalize`
// through a relocation other than a jump slot, as g++'s libraries do) with that symbol renamed
// `name` (no longer than it), of no version, an object of `size` bytes, and its relocation turned
// into a copy of it to `place` (kAddressNowhere unless given): a copy relocation outside the image
// of a symbol only what defines `name` answers. Unchanged when it lacks what is changed.
inline std::string WithACopyOutsideOf(std::string bytes, const std::string& name, ElfW(Xword) size,
                                      ElfW(Addr) place = kAddressNowhere) {
    ElfW(Ehdr) header{};
    if (bytes.size() < sizeof header || name.size() > std::strlen("__cxa_finalize")) return bytes;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.e_shoff + std::size_t{header.e_shnum} * sizeof(ElfW(Shdr)) > bytes.size()) return bytes;
    std::vector<ElfW(Shdr)> sections(header.e_shnum);
    std::memcpy(sections.data(), bytes.data() + header.e_shoff, sections.size() * sizeof(ElfW(Shdr)));
    for (std::size_t table = 0; table < sections.size(); ++table) {
        const ElfW(Shdr)& symbols = sections[table];
        if (symbols.sh_type != SHT_DYNSYM || symbols.sh_link >= sections.size()) continue;
        const ElfW(Shdr)& names = sections[symbols.sh_link];
        for (std::size_t index = 0; index < symbols.sh_size / sizeof(ElfW(Sym)); ++index) {
            const std::size_t at = symbols.sh_offset + index * sizeof(ElfW(Sym));
            if (at + sizeof(ElfW(Sym)) > bytes.size()) return bytes;
            ElfW(Sym) symbol{};
            std::memcpy(&symbol, bytes.data() + at, sizeof symbol);
            if (names.sh_offset + symbol.st_name >= bytes.size() ||
                std::strcmp(bytes.c_str() + names.sh_offset + symbol.st_name, "__cxa_finalize") != 0) {
                continue;
            }
            for (const auto& relocations : sections) {
                if (relocations.sh_type != SHT_RELA || relocations.sh_link != table) continue;
                for (std::size_t r = 0; r < relocations.sh_size / sizeof(ElfW(Rela)); ++r) {
                    const std::size_t where = relocations.sh_offset + r * sizeof(ElfW(Rela));
                    ElfW(Rela) relocation{};
                    if (where + sizeof relocation > bytes.size()) return bytes;
                    std::memcpy(&relocation, bytes.data() + where, sizeof relocation);
                    if (ELF64_R_SYM(relocation.r_info) != index || ELF64_R_TYPE(relocation.r_info) == R_X86_64_JUMP_SLOT) {
                        continue;
                    }
                    std::memcpy(bytes.data() + names.sh_offset + symbol.st_name, name.c_str(), name.size() + 1);
                    for (const auto& versions : sections) {
                        const std::size_t version = versions.sh_offset + index * sizeof(ElfW(Half));
                        if (versions.sh_type != SHT_GNU_versym || version + sizeof(ElfW(Half)) > bytes.size()) continue;
                        const ElfW(Half) global = 1;  // global, no version
                        std::memcpy(bytes.data() + version, &global, sizeof global);
                    }
                    symbol.st_size = size;
                    symbol.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_OBJECT);
                    std::memcpy(bytes.data() + at, &symbol, sizeof symbol);
                    relocation.r_info = ELF64_R_INFO(index, R_X86_64_COPY);
                    relocation.r_offset = place;
                    relocation.r_addend = 0;
                    std::memcpy(bytes.data() + where, &relocation, sizeof relocation);
                    return bytes;
                }
            }
            return bytes;
        }
    }
    return bytes;
}

// `bytes` (a library image of this machine with a GLOB_DAT relocation and a PT_GNU_EH_FRAME
// header) with thread-local data whose image reaches past the file, given a static block: the
// GLOB_DAT relocation becomes one of the thread pointer's offset (TPOFF64), the EH_FRAME header
// a PT_TLS of 1024 bytes from 64 bytes before the file's end, at an address past every loadable
// segment. The loader copies the image into the static block at the load, which a trial in trace
// mode never does; whether the copy faults depends on what lies past the image. Unchanged when
// it lacks either.
inline std::string WithATlsImagePastTheFile(std::string bytes) {
    const auto frame = ElfProgramHeadersOfType(bytes, PT_GNU_EH_FRAME);
    const auto rela = ElfDynamicEntriesTagged(bytes, DT_RELA);
    const auto relaSize = ElfDynamicEntriesTagged(bytes, DT_RELASZ);
    if (frame.empty() || rela.empty() || relaSize.empty() || bytes.size() < 64) return bytes;
    ElfW(Dyn) table{}, tableSize{};
    std::memcpy(&table, bytes.data() + rela.back(), sizeof table);
    std::memcpy(&tableSize, bytes.data() + relaSize.back(), sizeof tableSize);
    ElfW(Addr) end = 0;
    std::optional<std::size_t> tableAt;
    for (const std::size_t place : ElfProgramHeadersOfType(bytes, PT_LOAD)) {
        ElfW(Phdr) load{};
        std::memcpy(&load, bytes.data() + place, sizeof load);
        end = std::max<ElfW(Addr)>(end, load.p_vaddr + load.p_memsz);
        if (table.d_un.d_ptr >= load.p_vaddr && table.d_un.d_ptr - load.p_vaddr + tableSize.d_un.d_val <= load.p_filesz) {
            tableAt = load.p_offset + (table.d_un.d_ptr - load.p_vaddr);
        }
    }
    if (!tableAt || *tableAt + tableSize.d_un.d_val > bytes.size()) return bytes;
    for (std::size_t r = 0; r < tableSize.d_un.d_val / sizeof(ElfW(Rela)); ++r) {
        ElfW(Rela) relocation{};
        std::memcpy(&relocation, bytes.data() + *tableAt + r * sizeof relocation, sizeof relocation);
        if (ELF64_R_TYPE(relocation.r_info) != R_X86_64_GLOB_DAT) continue;
        relocation.r_info = ELF64_R_INFO(0, R_X86_64_TPOFF64);
        relocation.r_addend = 0;
        std::memcpy(bytes.data() + *tableAt + r * sizeof relocation, &relocation, sizeof relocation);
        ElfW(Phdr) tls{};
        std::memcpy(&tls, bytes.data() + frame.front(), sizeof tls);
        tls.p_type = PT_TLS;
        tls.p_flags = PF_R;
        tls.p_offset = bytes.size() - 64;
        tls.p_vaddr = tls.p_paddr = ((end + 0xfff) & ~ElfW(Addr){0xfff}) - 64;
        tls.p_filesz = tls.p_memsz = 1024;
        tls.p_align = 8;
        std::memcpy(bytes.data() + frame.front(), &tls, sizeof tls);
        return bytes;
    }
    return bytes;
}

// The dynamic symbol table of `bytes` (a library image of this machine with section headers):
// the file place of its first entry, its count, and the file place of its names; nothing when it
// has none.
struct ElfDynamicSymbols {
    std::size_t at = 0;
    std::size_t count = 0;
    std::size_t names = 0;
    std::size_t section = 0;  // its index among the section headers
};
inline std::optional<ElfDynamicSymbols> DynamicSymbolsOf(const std::string& bytes) {
    ElfW(Ehdr) header{};
    if (bytes.size() < sizeof header) return std::nullopt;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.e_shoff + std::size_t{header.e_shnum} * sizeof(ElfW(Shdr)) > bytes.size()) return std::nullopt;
    std::vector<ElfW(Shdr)> sections(header.e_shnum);
    std::memcpy(sections.data(), bytes.data() + header.e_shoff, sections.size() * sizeof(ElfW(Shdr)));
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (sections[i].sh_type != SHT_DYNSYM || sections[i].sh_link >= sections.size()) continue;
        if (sections[i].sh_offset + sections[i].sh_size > bytes.size()) return std::nullopt;
        return ElfDynamicSymbols{sections[i].sh_offset, sections[i].sh_size / sizeof(ElfW(Sym)),
                                 sections[sections[i].sh_link].sh_offset, i};
    }
    return std::nullopt;
}

// The index of the dynamic symbol named `name` in `bytes`, or nothing.
inline std::optional<std::size_t> DynamicSymbolIndex(const std::string& bytes, const std::string& name) {
    const auto table = DynamicSymbolsOf(bytes);
    if (!table) return std::nullopt;
    for (std::size_t i = 1; i < table->count; ++i) {
        ElfW(Sym) symbol{};
        std::memcpy(&symbol, bytes.data() + table->at + i * sizeof symbol, sizeof symbol);
        if (table->names + symbol.st_name < bytes.size() && name == bytes.c_str() + table->names + symbol.st_name) return i;
    }
    return std::nullopt;
}

// Changes the dynamic symbol `index` of `bytes` by `change`.
template <typename Change>
inline void ChangeDynamicSymbol(std::string& bytes, std::size_t index, Change change) {
    const auto table = DynamicSymbolsOf(bytes);
    if (!table || index >= table->count) return;
    ElfW(Sym) symbol{};
    std::memcpy(&symbol, bytes.data() + table->at + index * sizeof symbol, sizeof symbol);
    change(symbol);
    std::memcpy(bytes.data() + table->at + index * sizeof symbol, &symbol, sizeof symbol);
}

// The file places of `bytes`' relocations with addends (every SHT_RELA section), in their order.
inline std::vector<std::size_t> ElfRelocationPlaces(const std::string& bytes) {
    std::vector<std::size_t> found;
    ElfW(Ehdr) header{};
    if (bytes.size() < sizeof header) return found;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.e_shoff + std::size_t{header.e_shnum} * sizeof(ElfW(Shdr)) > bytes.size()) return found;
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        ElfW(Shdr) section{};
        std::memcpy(&section, bytes.data() + header.e_shoff + i * sizeof section, sizeof section);
        if (section.sh_type != SHT_RELA || section.sh_offset + section.sh_size > bytes.size()) continue;
        for (std::size_t at = 0; at + sizeof(ElfW(Rela)) <= section.sh_size; at += sizeof(ElfW(Rela))) {
            found.push_back(section.sh_offset + at);
        }
    }
    return found;
}

// `bytes` (a library image of this machine with section headers that exports `name`) with that
// symbol retyped an IFUNC whose section index is SHN_ABS, its value unchanged (inside the
// library's code): the loader takes an absolute symbol's value as the address itself and calls
// it as the resolver at the first binding to the name. Unchanged when it lacks the symbol.
inline std::string WithAnAbsoluteIfunc(std::string bytes, const std::string& name) {
    if (const auto index = DynamicSymbolIndex(bytes, name)) {
        ChangeDynamicSymbol(bytes, *index, [](ElfW(Sym)& symbol) {
            symbol.st_info = ELF64_ST_INFO(ELF64_ST_BIND(symbol.st_info), STT_GNU_IFUNC);
            symbol.st_shndx = SHN_ABS;
        });
    }
    return bytes;
}

// `bytes` (a library image of this machine with section headers, an initializer list and the
// function `name`) with the relocation of its first initializer slot made an absolute one
// against `name`, whose section index becomes SHN_ABS: the loader writes the symbol's value
// itself into the slot (no address of the image) and calls it. The leading relative relocations
// the loader applies as relative whatever they name (DT_RELACOUNT) end before that one.
// Unchanged when it lacks either.
inline std::string WithAnInitializerAgainstAnAbsoluteSymbol(std::string bytes, const std::string& name) {
    const auto index = DynamicSymbolIndex(bytes, name);
    const auto list = ElfDynamicEntriesTagged(bytes, DT_INIT_ARRAY);
    if (!index || list.empty()) return bytes;
    ElfW(Dyn) array{};
    std::memcpy(&array, bytes.data() + list.back(), sizeof array);
    const auto places = ElfRelocationPlaces(bytes);
    for (std::size_t i = 0; i < places.size(); ++i) {
        ElfW(Rela) relocation{};
        std::memcpy(&relocation, bytes.data() + places[i], sizeof relocation);
        if (relocation.r_offset != array.d_un.d_ptr) continue;
        relocation.r_info = ELF64_R_INFO(*index, R_X86_64_64);
        relocation.r_addend = 0;
        std::memcpy(bytes.data() + places[i], &relocation, sizeof relocation);
        for (const std::size_t count : ElfDynamicEntriesTagged(bytes, DT_RELACOUNT)) {
            ElfW(Dyn) entry{};
            std::memcpy(&entry, bytes.data() + count, sizeof entry);
            entry.d_un.d_val = std::min<ElfW(Xword)>(entry.d_un.d_val, i);
            std::memcpy(bytes.data() + count, &entry, sizeof entry);
        }
        ChangeDynamicSymbol(bytes, *index, [](ElfW(Sym)& symbol) { symbol.st_shndx = SHN_ABS; });
        return bytes;
    }
    return bytes;
}

// `bytes` (a library image of this machine with section headers, a GLOB_DAT relocation past
// its leading relative ones, and the function `name` it defines) with that relocation turned into
// a copy of `name`, whose value is moved to kAddressNowhere and its size made 8: the copy is
// written inside the image, but read from outside it, where the process's own load finds the
// library's own definition. Unchanged when it lacks either.
inline std::string WithACopyFromOutside(std::string bytes, const std::string& name) {
    const auto index = DynamicSymbolIndex(bytes, name);
    if (!index) return bytes;
    ElfW(Xword) leading = 0;
    for (const std::size_t count : ElfDynamicEntriesTagged(bytes, DT_RELACOUNT)) {
        ElfW(Dyn) entry{};
        std::memcpy(&entry, bytes.data() + count, sizeof entry);
        leading = entry.d_un.d_val;
    }
    const auto places = ElfRelocationPlaces(bytes);
    for (std::size_t i = leading; i < places.size(); ++i) {
        ElfW(Rela) relocation{};
        std::memcpy(&relocation, bytes.data() + places[i], sizeof relocation);
        if (ELF64_R_TYPE(relocation.r_info) != R_X86_64_GLOB_DAT) continue;
        relocation.r_info = ELF64_R_INFO(*index, R_X86_64_COPY);
        relocation.r_addend = 0;
        std::memcpy(bytes.data() + places[i], &relocation, sizeof relocation);
        ChangeDynamicSymbol(bytes, *index, [](ElfW(Sym)& symbol) {
            symbol.st_value = kAddressNowhere;
            symbol.st_size = 8;
        });
        return bytes;
    }
    return bytes;
}

}  // namespace Orvena::Testing
