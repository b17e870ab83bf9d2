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

}  // namespace Orvena::Testing
