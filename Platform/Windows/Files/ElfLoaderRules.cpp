#include "Platform/Windows/Files/ElfLoaderRules.h"

namespace Platform {

SymbolAddress AddressOfSymbol(const Elf64_Sym& symbol) {
    // The loader adds the image's base to every defined value but an absolute one's: an SHN_ABS
    // value inside the image's code is still an absolute address, which the image holds nowhere.
    switch (symbol.st_shndx) {
        case SHN_UNDEF: return {SymbolPlace::Elsewhere, 0};
        case SHN_ABS: return {SymbolPlace::Absolute, symbol.st_value};
        default: return {SymbolPlace::Image, symbol.st_value};
    }
}

bool IsResolver(const Elf64_Sym& symbol) {
    return ELF64_ST_TYPE(symbol.st_info) == STT_GNU_IFUNC && symbol.st_shndx != SHN_UNDEF;
}

RelocationRule RuleOfRelocation(std::uint32_t type) {
#if defined(__x86_64__)
    switch (type) {
        case R_X86_64_NONE: return {"NONE", RelocationValue::None, 0};
        case R_X86_64_RELATIVE: return {"RELATIVE", RelocationValue::Base, 8};
        case R_X86_64_IRELATIVE: return {"IRELATIVE", RelocationValue::Resolved, 8};
        case R_X86_64_64: return {"an absolute address", RelocationValue::Symbol, 8};
        case R_X86_64_GLOB_DAT: return {"GLOB_DAT", RelocationValue::SymbolAlone, 8};
        case R_X86_64_JUMP_SLOT: return {"JUMP_SLOT", RelocationValue::SymbolAlone, 8};
        case R_X86_64_COPY: return {"COPY", RelocationValue::Copy, 0};
        case R_X86_64_DTPMOD64: return {"DTPMOD64", RelocationValue::NoAddress, 8};
        case R_X86_64_DTPOFF64: return {"DTPOFF64", RelocationValue::NoAddress, 8};
        case R_X86_64_TPOFF64: return {"TPOFF64", RelocationValue::NoAddress, 8};
        case R_X86_64_TLSDESC: return {"TLSDESC", RelocationValue::NoAddress, 16};
        case R_X86_64_SIZE64: return {"SIZE64", RelocationValue::NoAddress, 8};
        case R_X86_64_SIZE32: return {"SIZE32", RelocationValue::NoAddress, 4};
        case R_X86_64_32: return {"32", RelocationValue::NoAddress, 4};
        case R_X86_64_PC32: return {"PC32", RelocationValue::NoAddress, 4};
        // The loader refuses the rest in its own words, but only once it reaches them: the
        // places of those before are judged by the width the type's name gives.
        case R_X86_64_8:
        case R_X86_64_PC8: return {"", RelocationValue::Unknown, 1};
        case R_X86_64_16:
        case R_X86_64_PC16: return {"", RelocationValue::Unknown, 2};
        case R_X86_64_32S:
        case R_X86_64_GOT32:
        case R_X86_64_PLT32:
        case R_X86_64_GOTPCREL:
        case R_X86_64_TLSGD:
        case R_X86_64_TLSLD:
        case R_X86_64_DTPOFF32:
        case R_X86_64_GOTTPOFF:
        case R_X86_64_TPOFF32:
        case R_X86_64_GOTPC32:
        case R_X86_64_GOTPC32_TLSDESC: return {"", RelocationValue::Unknown, 4};
        default: return {"", RelocationValue::Unknown, 8};
    }
#elif defined(__aarch64__)
    switch (type) {
        case R_AARCH64_NONE: return {"NONE", RelocationValue::None, 0};
        case R_AARCH64_RELATIVE: return {"RELATIVE", RelocationValue::Base, 8};
        case R_AARCH64_IRELATIVE: return {"IRELATIVE", RelocationValue::Resolved, 8};
        case R_AARCH64_ABS64: return {"an absolute address", RelocationValue::Symbol, 8};
        case R_AARCH64_GLOB_DAT: return {"GLOB_DAT", RelocationValue::Symbol, 8};
        case R_AARCH64_JUMP_SLOT: return {"JUMP_SLOT", RelocationValue::Symbol, 8};
        case R_AARCH64_COPY: return {"COPY", RelocationValue::Copy, 0};
        case R_AARCH64_TLSDESC: return {"TLSDESC", RelocationValue::NoAddress, 16};
        default: return {"", RelocationValue::Unknown, 8};
    }
#endif
}

RelocatedAddress AddressOfRelocation(std::uint32_t type, std::int64_t addend, const Elf64_Sym* symbol) {
    const RelocationRule rule = RuleOfRelocation(type);
    const auto addendBits = static_cast<std::uint64_t>(addend);
    switch (rule.value) {
        case RelocationValue::Base: return {addendBits, std::nullopt};
        case RelocationValue::Symbol:
        case RelocationValue::SymbolAlone: {
            if (symbol == nullptr) return {};
            const SymbolAddress at = AddressOfSymbol(*symbol);
            // GLOB_DAT and JUMP_SLOT write the symbol's address alone on this machine; the
            // addend a linker leaves there is 0, so both readings agree for any image it makes.
            const std::uint64_t plus = rule.value == RelocationValue::Symbol ? addendBits : 0;
            if (at.place == SymbolPlace::Image) return {at.value + plus, std::nullopt};
            if (at.place == SymbolPlace::Absolute) return {std::nullopt, at.value + plus};
            return {};
        }
        default: return {};
    }
}

std::uint32_t RelativeRelocationType() {
#if defined(__x86_64__)
    return R_X86_64_RELATIVE;
#elif defined(__aarch64__)
    return R_AARCH64_RELATIVE;
#endif
}

std::string DescribeRelocation(std::uint32_t type) {
    const RelocationRule rule = RuleOfRelocation(type);
    return rule.value == RelocationValue::Unknown ? "type " + std::to_string(type) : rule.name;
}

}  // namespace Platform
