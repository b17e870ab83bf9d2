#include "Deployment/KVDeployment/LibraryImage.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "Platform/Windows/Files/FileApi.h"

namespace KVDeployment {
namespace {

// A library is read whole to be looked at; none that the package may carry is larger than this.
constexpr std::uint64_t kMaxInspectedSize = std::uint64_t{256} * 1024 * 1024;

constexpr std::uint16_t kElfMachine386 = 3;
constexpr std::uint16_t kElfMachineX8664 = 62;
constexpr std::uint16_t kElfMachineAarch64 = 183;
#if defined(__x86_64__)
constexpr std::uint16_t kHostElfMachine = kElfMachineX8664;
#elif defined(__aarch64__)
constexpr std::uint16_t kHostElfMachine = kElfMachineAarch64;
#else
#error "the processor this platform runs on has no ELF machine number here"
#endif

constexpr std::uint16_t kElfTypeRelocatable = 1;
constexpr std::uint16_t kElfTypeExecutable = 2;
constexpr std::uint16_t kElfTypeShared = 3;
constexpr std::uint16_t kElfTypeCore = 4;
constexpr std::uint32_t kSegmentLoad = 1;
constexpr std::uint32_t kSegmentDynamic = 2;
constexpr std::uint64_t kDynamicFlags1 = 0x6ffffffb;
constexpr std::uint64_t kFlag1Pie = 0x08000000;

constexpr std::uint16_t kPeMachineI386 = 0x14c;
constexpr std::uint16_t kPeCharacteristicDll = 0x2000;

// Little- or big-endian fields of a byte image; reads past the end give nothing.
class Fields {
public:
    Fields(const std::vector<std::uint8_t>& bytes, bool bigEndian) : m_bytes(bytes), m_bigEndian(bigEndian) {}

    std::optional<std::uint64_t> Get(std::uint64_t offset, unsigned width) const {
        if (offset > m_bytes.size() || m_bytes.size() - offset < width) return std::nullopt;
        std::uint64_t value = 0;
        for (unsigned i = 0; i < width; ++i) {
            const std::uint64_t byte = m_bytes[offset + (m_bigEndian ? i : width - 1 - i)];
            value = (value << 8) | byte;
        }
        return value;
    }

private:
    const std::vector<std::uint8_t>& m_bytes;
    bool m_bigEndian;
};

std::wstring ElfMachineName(std::uint16_t machine) {
    switch (machine) {
        case 2: return L"SPARC";
        case 8: return L"MIPS";
        case kElfMachine386: return L"x86";
        case 20: return L"PowerPC";
        case 21: return L"PowerPC 64";
        case 22: return L"IBM Z";
        case 40: return L"ARM";
        case 43: return L"SPARC V9";
        case kElfMachineX8664: return L"x86-64";
        case kElfMachineAarch64: return L"ARM64";
        case 243: return L"RISC-V";
        case 258: return L"LoongArch";
        default: return KVCore::CString::Format(L"processor number %u", static_cast<unsigned>(machine));
    }
}

std::wstring PeMachineName(std::uint16_t machine) {
    switch (machine) {
        case kPeMachineI386: return L"x86";
        case 0x8664: return L"x64";
        case 0xAA64: return L"ARM64";
        case 0x1C4: return L"ARM";
        case 0x200: return L"Itanium";
        default: return KVCore::CString::Format(L"processor number 0x%04X", static_cast<unsigned>(machine));
    }
}

LibraryImage Truncated(std::uint64_t needed, std::uint64_t size) {
    LibraryImage image;
    image.kind = LibraryImageKind::Truncated;
    image.needed = needed;
    image.size = size;
    return image;
}

LibraryImage InspectElf(const std::vector<std::uint8_t>& bytes) {
    const std::uint64_t size = bytes.size();
    const bool wide = bytes.size() > 4 && bytes[4] == 2;
    const bool bigEndian = bytes.size() > 5 && bytes[5] == 2;
    const Fields f(bytes, bigEndian);
    const std::uint64_t headerSize = wide ? 64 : 52;
    if (size < headerSize) return Truncated(headerSize, size);

    LibraryImage image;
    image.size = size;
    const auto type = static_cast<std::uint16_t>(*f.Get(16, 2));
    const auto machine = static_cast<std::uint16_t>(*f.Get(18, 2));
    image.machine = ElfMachineName(machine);
    if (machine == kElfMachine386) {
        image.kind = LibraryImageKind::X86;
        return image;
    }
    if (machine != kHostElfMachine) {
        image.kind = LibraryImageKind::OtherMachine;
        return image;
    }

    const unsigned word = wide ? 8 : 4;
    const std::uint64_t phoff = *f.Get(wide ? 32 : 28, word);
    const std::uint64_t shoff = *f.Get(wide ? 40 : 32, word);
    const std::uint64_t phentsize = *f.Get(wide ? 54 : 42, 2);
    const std::uint64_t phnum = *f.Get(wide ? 56 : 44, 2);
    const std::uint64_t shentsize = *f.Get(wide ? 58 : 46, 2);
    const std::uint64_t shnum = *f.Get(wide ? 60 : 48, 2);
    // The counts are 16 bits wide and the offsets come from the file: the sums cannot wrap
    // for any offset below 2^63, and a larger one is past the end of any file anyway.
    const auto end = [](std::uint64_t offset, std::uint64_t length) -> std::uint64_t {
        return offset > (std::uint64_t{1} << 62) ? ~std::uint64_t{0} : offset + length;
    };
    std::uint64_t needed = std::max({headerSize, end(phoff, phentsize * phnum), end(shoff, shentsize * shnum)});

    bool pie = false;
    for (std::uint64_t i = 0; i < phnum && phoff + (i + 1) * phentsize <= size; ++i) {
        const std::uint64_t at = phoff + i * phentsize;
        const std::uint64_t segmentType = *f.Get(at, 4);
        const std::uint64_t offset = *f.Get(at + (wide ? 8 : 4), word);
        const std::uint64_t fileSize = *f.Get(at + (wide ? 32 : 16), word);
        if (segmentType == kSegmentLoad) needed = std::max(needed, end(offset, fileSize));
        if (segmentType != kSegmentDynamic) continue;
        for (std::uint64_t entry = offset; entry + 2 * word <= std::min(size, end(offset, fileSize)); entry += 2 * word) {
            const std::uint64_t tag = *f.Get(entry, word);
            if (tag == 0) break;
            if (tag == kDynamicFlags1 && (*f.Get(entry + word, word) & kFlag1Pie) != 0) pie = true;
        }
    }

    if (type != kElfTypeShared || pie) {
        image.kind = LibraryImageKind::NotALibrary;
        switch (type) {
            case kElfTypeRelocatable: image.what = L"an object file"; break;
            case kElfTypeCore: image.what = L"a core dump"; break;
            case kElfTypeExecutable:
            case kElfTypeShared: image.what = L"a program"; break;
            default: image.what = L"an ELF file of an unknown type"; break;
        }
        return image;
    }
    if (needed > size) return Truncated(needed, size);
    image.kind = LibraryImageKind::LoadableHere;
    return image;
}

LibraryImage InspectPe(const std::vector<std::uint8_t>& bytes) {
    const std::uint64_t size = bytes.size();
    const Fields f(bytes, false);
    if (size < 0x40) return Truncated(0x40, size);
    const std::uint64_t header = *f.Get(0x3C, 4);
    if (header + 24 > size) return Truncated(header + 24, size);
    if (std::memcmp(bytes.data() + header, "PE\0\0", 4) != 0) {
        LibraryImage image;
        image.kind = LibraryImageKind::NotAnImage;
        image.size = size;
        return image;
    }
    LibraryImage image;
    image.size = size;
    const auto machine = static_cast<std::uint16_t>(*f.Get(header + 4, 2));
    image.machine = PeMachineName(machine);
    if (machine == kPeMachineI386) {
        image.kind = LibraryImageKind::X86;
        return image;
    }
    const std::uint64_t sections = *f.Get(header + 6, 2);
    const std::uint64_t optionalSize = *f.Get(header + 20, 2);
    const auto characteristics = static_cast<std::uint16_t>(*f.Get(header + 22, 2));
    const std::uint64_t table = header + 24 + optionalSize;
    std::uint64_t needed = table + 40 * sections;
    for (std::uint64_t i = 0; i < sections && table + 40 * (i + 1) <= size; ++i) {
        const std::uint64_t rawSize = *f.Get(table + 40 * i + 16, 4);
        const std::uint64_t rawOffset = *f.Get(table + 40 * i + 20, 4);
        needed = std::max(needed, rawOffset + rawSize);
    }
    if (needed > size) return Truncated(needed, size);
    if ((characteristics & kPeCharacteristicDll) == 0) {
        image.kind = LibraryImageKind::NotALibrary;
        image.what = L"a Windows program";
        return image;
    }
    image.kind = LibraryImageKind::WindowsImage;
    return image;
}

}  // namespace

LibraryImage InspectLibraryImage(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) {
        LibraryImage image;
        image.kind = LibraryImageKind::Empty;
        return image;
    }
    static constexpr std::uint8_t kElfMagic[] = {0x7F, 'E', 'L', 'F'};
    const std::size_t prefix = std::min(bytes.size(), sizeof kElfMagic);
    if (std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(prefix), kElfMagic)) {
        if (bytes.size() < sizeof kElfMagic) return Truncated(sizeof kElfMagic, bytes.size());
        return InspectElf(bytes);
    }
    if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') return InspectPe(bytes);
    LibraryImage image;
    image.kind = LibraryImageKind::NotAnImage;
    image.size = bytes.size();
    return image;
}

LibraryImage InspectLibraryImageFile(const std::wstring& path) {
    try {
        KVCore::IO::CFileStream stream(path, Platform::GENERIC_READ, Platform::FILE_SHARE_READ, nullptr,
                                       Platform::OPEN_EXISTING, Platform::FILE_ATTRIBUTE_NORMAL);
        const auto length = static_cast<std::uint64_t>(std::max<std::int64_t>(stream.GetLength(), 0));
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(length, kMaxInspectedSize)));
        bytes.resize(stream.GreedyRead(bytes.data(), static_cast<std::uint32_t>(bytes.size())));
        LibraryImage image = InspectLibraryImage(bytes);
        image.size = length;
        return image;
    } catch (const KVCore::CException&) {
        return LibraryImage{};
    }
}

std::wstring DescribeLibraryImage(const LibraryImage& image) {
    using KVCore::CString;
    switch (image.kind) {
        case LibraryImageKind::Unreadable:
            return L"cannot be read to tell why it does not load";
        case LibraryImageKind::Empty:
            return L"is empty";
        case LibraryImageKind::NotAnImage:
            return L"is not a library: it starts with no executable image header";
        case LibraryImageKind::Truncated:
            return CString::Format(L"is truncated: its headers describe %I64u bytes, the file holds %I64u", image.needed,
                                   image.size);
        case LibraryImageKind::X86:
            return L"is x86";
        case LibraryImageKind::OtherMachine:
            return CString::Format(L"is built for %s, not for this machine (%s)", image.machine,
                                   ElfMachineName(kHostElfMachine));
        case LibraryImageKind::WindowsImage:
            return CString::Format(L"is a Windows library for %s, which this platform does not load", image.machine);
        case LibraryImageKind::NotALibrary:
            return CString::Format(L"is %s, not a library", image.what);
        case LibraryImageKind::LoadableHere:
            return L"is a library for this machine, but the loader refused it (a library it needs may be missing)";
    }
    return L"cannot be loaded";
}

}  // namespace KVDeployment
