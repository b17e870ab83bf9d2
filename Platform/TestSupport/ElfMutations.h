#pragma once
// Seeded changes to a library image of this machine where the system loader acts on it at load
// time: an entry of its dynamic segment (its tag among those the loader acts on, or its value),
// a program header (its type, PT_TLS among them, or a field), a relocation (its type among every
// type of this machine, its place, its addend or its symbol), a dynamic symbol (its section index,
// SHN_ABS and SHN_UNDEF among them, its type, IFUNC among them, its value, size or binding), and
// the shapes a trial apart cannot see: a
// needed name only a search or the loading process answers (a system file's real file name with
// a search folder a file is written into late, a system library held from a folder outside the
// default search), a copy relocation of a symbol only the loading process's libraries define
// (xmlFree), a PT_TLS image past the file with static TLS, a second DT_INIT at data, and what
// the loader takes as absolute or copies from the library itself (an IFUNC or an initializer's
// symbol of section index SHN_ABS, a copy relocation of a symbol the library defines, moved
// outside). The same
// images for the same seed and context, everywhere: the loader mutation test and the loader
// gate's fuzz target share them.
#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "Platform/TestSupport/ElfImageMaker.h"

namespace Orvena::Testing {

namespace ElfMutationDetail {

struct Table {
    std::size_t offset;
    std::size_t entrySize;
    std::size_t count;
};

// The image's dynamic segment and relocation tables, as its section headers place them.
inline std::vector<Table> SectionTables(const std::string& image, std::uint32_t type, std::size_t entrySize) {
    std::vector<Table> tables;
    ElfW(Ehdr) header{};
    if (image.size() < sizeof header) return tables;
    std::memcpy(&header, image.data(), sizeof header);
    if (header.e_shoff == 0 || header.e_shoff > image.size() ||
        std::size_t{header.e_shnum} * sizeof(ElfW(Shdr)) > image.size() - header.e_shoff) {
        return tables;
    }
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        ElfW(Shdr) section{};
        std::memcpy(&section, image.data() + header.e_shoff + i * sizeof section, sizeof section);
        if (section.sh_type != type || section.sh_offset > image.size() || section.sh_size > image.size() - section.sh_offset) {
            continue;
        }
        if (section.sh_size >= entrySize) tables.push_back({section.sh_offset, entrySize, section.sh_size / entrySize});
    }
    return tables;
}

}  // namespace ElfMutationDetail

// What the changes may name beyond the image: with `placeholder` (the text of the image's
// DT_RUNPATH, written over), every image searches `search`, and a quarter of them also need one
// of `needed`; a copy relocation copies one of `symbols`.
struct LoaderMutationContext {
    std::string placeholder;
    std::string search;
    std::vector<std::string> needed;
    std::vector<std::string> symbols = {"xmlFree"};
    // Functions the image defines, which the shapes make absolute or copy.
    std::vector<std::string> defined = {"OrvenaModuleProbe"};
};

// The image every change of `whole` starts from under `context`: its search path written.
inline std::string LoaderMutationBase(const std::string& whole, const LoaderMutationContext& context) {
    return context.placeholder.empty() ? whole : WithASearchAndANeededName(whole, context.placeholder, context.search, {});
}

// `count` images of `whole`, each with one to three of the changes above. Images equal to
// the base (LoaderMutationBase) are not given.
inline std::vector<std::string> SeededLoaderMutations(const std::string& whole, std::uint64_t seed, std::size_t count,
                                                      const LoaderMutationContext& context = {}) {
    using namespace ElfMutationDetail;
    std::vector<std::string> images;
    const std::string base = LoaderMutationBase(whole, context);
    ElfW(Ehdr) header{};
    if (whole.size() < sizeof header) return images;
    std::memcpy(&header, whole.data(), sizeof header);
    if (header.e_phoff > whole.size() || std::size_t{header.e_phnum} * sizeof(ElfW(Phdr)) > whole.size() - header.e_phoff) {
        return images;
    }
    const std::vector<Table> dynamic = SectionTables(whole, SHT_DYNAMIC, sizeof(ElfW(Dyn)));
    const std::vector<Table> relocations = SectionTables(whole, SHT_RELA, sizeof(ElfW(Rela)));
    const std::vector<Table> symbols = SectionTables(whole, SHT_DYNSYM, sizeof(ElfW(Sym)));
    const std::uint64_t words[] = {0, 1, 8, 0x10, 0x1000, 0x7fffffff, 0xffffffff, std::uint64_t{1} << 32,
                                   ~std::uint64_t{0}, whole.size(), whole.size() - 8, kAddressNowhere};
    const std::int64_t tags[] = {DT_NULL, DT_NEEDED, DT_INIT, DT_FINI, DT_INIT_ARRAY, DT_INIT_ARRAYSZ, DT_FINI_ARRAY,
                                 DT_FINI_ARRAYSZ, DT_PREINIT_ARRAY, DT_RUNPATH, DT_RPATH, DT_SONAME, DT_TEXTREL,
                                 DT_FLAGS, DT_FLAGS_1, DT_RELA, DT_RELASZ, DT_RELAENT, DT_RELACOUNT, DT_JMPREL,
                                 DT_PLTRELSZ, DT_PLTREL, DT_PLTGOT, DT_SYMTAB, DT_STRTAB, DT_STRSZ, DT_HASH,
                                 DT_GNU_HASH, DT_VERSYM, DT_VERNEED, DT_VERNEEDNUM, DT_VERDEF, DT_VERDEFNUM,
                                 DT_RELR, DT_RELRSZ, DT_RELRENT, DT_BIND_NOW, DT_SYMBOLIC};
    const std::uint32_t types[] = {PT_NULL, PT_LOAD, PT_DYNAMIC, PT_INTERP, PT_NOTE, PT_PHDR, PT_TLS,
                                   PT_GNU_EH_FRAME, PT_GNU_STACK, PT_GNU_RELRO, PT_GNU_PROPERTY};
#if defined(__x86_64__)
    constexpr std::uint32_t kRelocationTypes = R_X86_64_NUM;
#else
    constexpr std::uint32_t kRelocationTypes = 1100;  // AArch64's dynamic types lie near 1024
#endif
    std::mt19937_64 random(seed);
    const auto word = [&] { return words[random() % std::size(words)]; };
    std::size_t tries = 0;
    while (images.size() < count && tries++ < count * 16) {
        std::string image = base;
        if (!context.placeholder.empty() && !context.needed.empty() && random() % 4 == 0) {
            image = WithASearchAndANeededName(whole, context.placeholder, context.search,
                                              context.needed[random() % context.needed.size()]);
        }
        for (std::uint64_t changes = 1 + random() % 3; changes > 0; --changes) {
            switch (random() % 5) {
            case 0: {  // an entry of the dynamic segment
                if (dynamic.empty()) break;
                const Table& t = dynamic[random() % dynamic.size()];
                const std::size_t at = t.offset + (random() % t.count) * t.entrySize;
                ElfW(Dyn) entry{};
                std::memcpy(&entry, image.data() + at, sizeof entry);
                if (random() % 2 == 0) {
                    entry.d_tag = tags[random() % std::size(tags)];
                } else if (random() % 2 == 0) {
                    entry.d_un.d_val = word();
                } else {  // the value of another entry: a place or size the image does hold
                    ElfW(Dyn) other{};
                    std::memcpy(&other, image.data() + t.offset + (random() % t.count) * t.entrySize, sizeof other);
                    entry.d_un.d_val = other.d_un.d_val;
                }
                std::memcpy(image.data() + at, &entry, sizeof entry);
                break;
            }
            case 1: {  // a program header
                if (header.e_phnum == 0) break;
                const std::size_t at = header.e_phoff + (random() % header.e_phnum) * sizeof(ElfW(Phdr));
                ElfW(Phdr) program{};
                std::memcpy(&program, image.data() + at, sizeof program);
                switch (random() % 7) {
                case 0: program.p_type = types[random() % std::size(types)]; break;
                case 1: program.p_offset = word(); break;
                case 2: program.p_vaddr = program.p_paddr = word(); break;
                case 3: program.p_filesz = word(); break;
                case 4: program.p_memsz = word(); break;
                case 5: program.p_flags = static_cast<ElfW(Word)>(random() % 8); break;
                default: program.p_align = word(); break;
                }
                std::memcpy(image.data() + at, &program, sizeof program);
                break;
            }
            case 4: {  // a dynamic symbol
                if (symbols.empty()) break;
                const Table& t = symbols[random() % symbols.size()];
                const std::size_t at = t.offset + (random() % t.count) * t.entrySize;
                ElfW(Sym) symbol{};
                std::memcpy(&symbol, image.data() + at, sizeof symbol);
                ElfW(Sym) other{};
                std::memcpy(&other, image.data() + t.offset + (random() % t.count) * t.entrySize, sizeof other);
                const ElfW(Section) indexes[] = {SHN_UNDEF, SHN_ABS, SHN_COMMON, SHN_XINDEX, 1, other.st_shndx};
                const unsigned char kinds[] = {STT_NOTYPE, STT_OBJECT, STT_FUNC, STT_SECTION, STT_FILE, STT_COMMON,
                                               STT_TLS, STT_GNU_IFUNC};
                const unsigned char bindings[] = {STB_LOCAL, STB_GLOBAL, STB_WEAK, STB_GNU_UNIQUE};
                switch (random() % 6) {
                case 0: symbol.st_shndx = indexes[random() % std::size(indexes)]; break;
                case 1: symbol.st_info = ELF64_ST_INFO(ELF64_ST_BIND(symbol.st_info), kinds[random() % std::size(kinds)]); break;
                case 2: symbol.st_value = random() % 2 == 0 ? word() : other.st_value; break;
                case 3: symbol.st_size = word(); break;
                case 4:
                    symbol.st_info = ELF64_ST_INFO(bindings[random() % std::size(bindings)], ELF64_ST_TYPE(symbol.st_info));
                    break;
                default:  // an IFUNC of another section index, its value in place
                    symbol.st_info = ELF64_ST_INFO(ELF64_ST_BIND(symbol.st_info), STT_GNU_IFUNC);
                    symbol.st_shndx = indexes[random() % std::size(indexes)];
                    break;
                }
                std::memcpy(image.data() + at, &symbol, sizeof symbol);
                break;
            }
            case 3: {  // a shape a trial apart cannot see
                switch (random() % 7) {
                case 0:
                    if (!context.symbols.empty()) {
                        const ElfW(Xword) sizes[] = {8, 64, 4096};
                        image = WithACopyOutsideOf(image, context.symbols[random() % context.symbols.size()],
                                                   sizes[random() % std::size(sizes)], random() % 2 == 0 ? kAddressNowhere : word());
                    }
                    break;
                case 1: image = WithATlsImagePastTheFile(image); break;
                case 2: image = WithASecondInitializerAtData(image); break;
                case 3:
                case 4:
                case 5:
                    if (!context.defined.empty()) {
                        const std::string& name = context.defined[random() % context.defined.size()];
                        const auto kind = random() % 3;
                        image = kind == 0   ? WithAnAbsoluteIfunc(image, name)
                                : kind == 1 ? WithAnInitializerAgainstAnAbsoluteSymbol(image, name)
                                            : WithACopyFromOutside(image, name);
                    }
                    break;
                default: image = WithARelocationOutside(image); break;
                }
                break;
            }
            default: {  // a relocation
                if (relocations.empty()) break;
                const Table& t = relocations[random() % relocations.size()];
                const std::size_t at = t.offset + (random() % t.count) * t.entrySize;
                ElfW(Rela) r{};
                std::memcpy(&r, image.data() + at, sizeof r);
                switch (random() % 4) {
                case 0:
                    r.r_info = ELF64_R_INFO(ELF64_R_SYM(r.r_info), static_cast<std::uint32_t>(random() % kRelocationTypes));
                    break;
                case 1: r.r_offset = word(); break;
                case 2: {  // another symbol of the table, or an index past it
                    const std::size_t count = symbols.empty() ? 1 : symbols.front().count;
                    const auto index = random() % 8 == 0 ? static_cast<std::uint32_t>(word()) : static_cast<std::uint32_t>(random() % count);
                    r.r_info = ELF64_R_INFO(index, static_cast<std::uint32_t>(ELF64_R_TYPE(r.r_info)));
                    break;
                }
                default: r.r_addend = static_cast<ElfW(Sxword)>(word()); break;
                }
                std::memcpy(image.data() + at, &r, sizeof r);
                break;
            }
            }
        }
        if (image != base) images.push_back(std::move(image));
    }
    return images;
}

}  // namespace Orvena::Testing
