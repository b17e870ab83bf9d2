#pragma once
// Where the system loader of this machine takes each address it calls or writes in a library
// image: a symbol's, by its section index and type, and a relocation's place and value, by its
// type. Every check of what the loader will call (an initializer, a finalizer, an IFUNC resolver)
// or write reads the address here, so that no reader computes it another way; docs/orchestrator.md's
// ELF table lists the same rules.
#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>

namespace Platform {

// Where a symbol's address lies once the image is loaded.
enum class SymbolPlace {
    Elsewhere,  // SHN_UNDEF: another object's definition, found by name
    Absolute,   // SHN_ABS: the value itself, wherever the image lies
    Image,      // any other index: the value past the image's base
};

struct SymbolAddress {
    SymbolPlace place = SymbolPlace::Elsewhere;
    std::uint64_t value = 0;  // the image's own address for Image, the absolute one for Absolute
};

// A symbol's address as the loader computes it: SHN_ABS absolute, SHN_UNDEF resolved elsewhere,
// any other index relative to the image.
SymbolAddress AddressOfSymbol(const Elf64_Sym& symbol);

// Whether binding `symbol` calls code: a defined IFUNC's value is its resolver, called at every
// binding to it.
bool IsResolver(const Elf64_Sym& symbol);

// What the loader writes for a relocation of one type.
enum class RelocationValue {
    None,         // writes nothing (NONE)
    Base,         // the image's base plus the addend (RELATIVE)
    Resolved,     // what the resolver at base plus addend returns (IRELATIVE): the resolver is called
    Symbol,       // the symbol's address plus the addend
    SymbolAlone,  // the symbol's address (GLOB_DAT, JUMP_SLOT)
    Copy,         // the symbol's bytes, copied from its definition in another object
    NoAddress,    // a number that is no address the loader calls (TLS offsets and modules, sizes,
                  // a place-relative offset)
    Unknown,      // a type the loader does not apply: it refuses the image in its own words
};

struct RelocationRule {
    const char* name;
    RelocationValue value;
    std::uint64_t width;  // bytes written at the place; a copy's are its symbol's size
};

// The rule of one relocation type of this machine.
RelocationRule RuleOfRelocation(std::uint32_t type);

// The address a relocation leaves at its place, as the loader computes it, where it is one of
// the image's own: nothing when it is another object's, absolute or no address at all. `absolute`
// is set when the value is an absolute address (a symbol whose section index is SHN_ABS), which
// no check of the image's own places can place in it.
struct RelocatedAddress {
    std::optional<std::uint64_t> inImage;
    std::optional<std::uint64_t> absolute;
};
RelocatedAddress AddressOfRelocation(std::uint32_t type, std::int64_t addend, const Elf64_Sym* symbol);

std::string DescribeRelocation(std::uint32_t type);

// This machine's relative relocation type, which the loader applies to the first DT_RELACOUNT
// entries of DT_RELA whatever type they name.
std::uint32_t RelativeRelocationType();

}  // namespace Platform
