/*
 * Tells from the bytes of a library file why it would not load. InspectLibraryImageFile gets the
 * bytes, from the copy this process holds for execution if there is one, otherwise from the path,
 * and InspectLibraryImage sends them by their first bytes to the ELF or the PE checks. These
 * checks run in a fixed order and the first that applies decides the kind, so an earlier finding
 * hides a later one. DescribeLibraryImage then words the result; which of `machine`, `what` and
 * `needed` it uses depends on the kind.
 */
#include "Deployment/KVDeployment/LibraryImage.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "Platform/Windows/Files/ElfImage.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Files/FilePaths.h"
#include "Platform/Windows/Files/LoadedFiles.h"

namespace KVDeployment {
namespace {

// A library is read whole to be looked at; none that the package may carry is larger than this.
constexpr std::uint64_t kMaxInspectedSize = std::uint64_t{256} * 1024 * 1024;

// The PIE bit of the ELF dynamic flags (DF_1_PIE): position-independent programs carry the same
// file type as shared libraries, and this bit tells them apart.
constexpr std::uint64_t kFlag1Pie = 0x08000000;

constexpr std::uint16_t kPeMachineI386 = 0x14c;
constexpr std::uint16_t kPeCharacteristicDll = 0x2000;

// Little-endian fields of a byte image; a read past the end gives nothing.
std::optional<std::uint64_t> Field(const std::vector<std::uint8_t>& bytes, std::uint64_t offset, unsigned width) {
    // The offset is tested first, so that the subtraction cannot wrap. With 10 bytes, offset 8 and
    // width 4, only 2 bytes are left and nothing is returned.
    if (offset > bytes.size() || bytes.size() - offset < width) return std::nullopt;
    std::uint64_t value = 0;
    // Goes from the last byte to the first: 4C 01 gives 0x01, then 0x014C.
    for (unsigned i = 0; i < width; ++i) value = (value << 8) | bytes[offset + width - 1 - i];
    return value;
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

std::wstring ElfMachineName(std::uint16_t machine) { return KVCore::CString::FromUtf8(Platform::ElfMachineName(machine)); }

LibraryImage Truncated(std::uint64_t needed, std::uint64_t size) {
    LibraryImage image;
    image.kind = LibraryImageKind::Truncated;
    image.needed = needed;
    image.size = size;
    return image;
}

LibraryImage NotAnImage(std::uint64_t size) {
    LibraryImage image;
    image.kind = LibraryImageKind::NotAnImage;
    image.size = size;
    return image;
}

// Read by the platform's one reader of ELF headers, which the loader's own refusal reads too.
LibraryImage InspectElf(const std::vector<std::uint8_t>& bytes) {
    const auto source = Platform::ImageBytes::OfMemory(bytes.data(), bytes.size());
    const auto headers = Platform::ReadElfHeaders(source);
    if (!headers) return NotAnImage(bytes.size());
    if (!headers->headerWhole) return Truncated(headers->described, headers->size);

    LibraryImage image;
    image.size = headers->size;
    image.machine = ElfMachineName(headers->machine);
    // 32-bit x86 is asked for before the general machine check, which could otherwise claim it as
    // OtherMachine.
    if (headers->machine == Platform::kElfMachineX86) {
        image.kind = LibraryImageKind::X86;
        return image;
    }
    if (!Platform::IsForThisMachine(*headers)) {
        image.kind = LibraryImageKind::OtherMachine;
        return image;
    }
    const auto dynamic = Platform::ReadElfDynamic(source, *headers);
    // Without a readable dynamic segment there is no PIE bit to see, and a shared-type file goes
    // on as a library.
    const bool pie = dynamic && (dynamic->flags1 & kFlag1Pie) != 0;
    if (headers->type != Platform::kElfTypeShared || pie) {
        image.kind = LibraryImageKind::NotALibrary;
        switch (headers->type) {
            case Platform::kElfTypeRelocatable: image.what = L"an object file"; break;
            case Platform::kElfTypeCore: image.what = L"a core dump"; break;
            case Platform::kElfTypeExecutable:
            case Platform::kElfTypeShared: image.what = L"a program"; break;
            default: image.what = L"an ELF file of an unknown type"; break;
        }
        return image;
    }
    // Tested only after the type, so a program or object file that is cut short behind its headers
    // is reported as NotALibrary.
    if (headers->described > headers->size) return Truncated(headers->described, headers->size);
    if (const auto why = Platform::DynamicSegmentMisplaced(*headers, source)) {
        image.kind = LibraryImageKind::Misshapen;
        image.what = KVCore::CString::FromUtf8(*why);
        return image;
    }
    if (dynamic && dynamic->unreadEntry) {
        image.kind = LibraryImageKind::Misshapen;
        image.what = KVCore::CString::FromUtf8(*dynamic->unreadEntry);
        return image;
    }
    image.kind = LibraryImageKind::LoadableHere;
    return image;
}

// A file is taken for a Windows image only when the "PE" signature stands where its DOS header
// says: text that happens to start with "MZ" is no image, not one cut short.
LibraryImage InspectPe(const std::vector<std::uint8_t>& bytes) {
    const std::uint64_t size = bytes.size();
    // The DOS header keeps the offset of the PE signature at 0x3C. The later fields are read
    // relative to that offset, and a file too short for either of these two reads is NotAnImage.
    const auto header = Field(bytes, 0x3C, 4);
    const auto signature = header ? Field(bytes, *header, 4) : std::nullopt;
    if (!signature || *signature != 0x00004550) return NotAnImage(size);
    const auto machine = Field(bytes, *header + 4, 2);
    const auto sections = Field(bytes, *header + 6, 2);
    const auto optionalSize = Field(bytes, *header + 20, 2);
    const auto characteristics = Field(bytes, *header + 22, 2);
    // The COFF header is 20 bytes after the signature; a file that ends inside it is cut short.
    if (!machine || !sections || !optionalSize || !characteristics) return Truncated(*header + 24, size);
    LibraryImage image;
    image.size = size;
    image.machine = PeMachineName(static_cast<std::uint16_t>(*machine));
    // Decided before the sizes are summed, so an x86 image that is cut short is still reported as
    // x86.
    if (*machine == kPeMachineI386) {
        image.kind = LibraryImageKind::X86;
        return image;
    }
    // Every term is at most 32 bits wide: no sum here comes near wrapping.
    const std::uint64_t table = *header + 24 + *optionalSize;
    // Starts with the end of the section table, 40 bytes an entry. With the header at 128, an
    // optional header of 240 bytes and 3 sections, the table starts at 392 and ends at 512.
    std::uint64_t needed = table + 40 * *sections;
    for (std::uint64_t i = 0; i < *sections; ++i) {
        const auto rawSize = Field(bytes, table + 40 * i + 16, 4);
        const auto rawOffset = Field(bytes, table + 40 * i + 20, 4);
        // An entry that cannot be read lies past the end of the file, and then the end of the
        // table, already in `needed`, does too: the result is Truncated without the remaining
        // entries.
        if (!rawSize || !rawOffset) break;
        // A section at 1024 with 512 raw bytes needs 1536 bytes; in a file of 1200 that is
        // Truncated.
        needed = std::max(needed, *rawOffset + *rawSize);
    }
    if (needed > size) return Truncated(needed, size);
    // Unlike the ELF path, the size comes first here: a cut-short program is Truncated, not
    // NotALibrary.
    if ((*characteristics & kPeCharacteristicDll) == 0) {
        image.kind = LibraryImageKind::NotALibrary;
        image.what = L"a Windows program";
        return image;
    }
    image.kind = LibraryImageKind::WindowsImage;
    return image;
}

}  // namespace

LibraryImage InspectLibraryImage(const std::vector<std::uint8_t>& bytes) {
    // Must come first: with no bytes the prefix below has length 0, matches, and would give
    // Truncated.
    if (bytes.empty()) {
        LibraryImage image;
        image.kind = LibraryImageKind::Empty;
        return image;
    }
    static constexpr std::uint8_t kElfMagic[] = {0x7F, 'E', 'L', 'F'};
    // One to three bytes that agree with the ELF magic count as an ELF file cut short: a lone 0x7F
    // gives 4 bytes needed and 1 held.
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
    // A library this process holds open for execution was given to the loader as the sealed
    // copy the handle holds: that copy is what was refused, whatever the file holds by now.
    Platform::ResolvedPath resolved;
    if (Platform::ResolvePath(path, resolved) == 0 && resolved.exists) {
        // A negative descriptor means no held copy, and the path is read below. Otherwise the
        // duplicate has to be closed here, and a failed read ends as Unreadable without trying the
        // path.
        const Platform::HeldImage held = Platform::DuplicateExecutionImage(resolved.host);
        if (held.descriptor >= 0) {
            const auto source = Platform::ImageBytes::OfDescriptor(held.descriptor);
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(source.Size(), kMaxInspectedSize)));
            const bool read = source.Read(0, bytes.data(), bytes.size());
            ::close(held.descriptor);
            if (!read) return LibraryImage{};
            LibraryImage image = InspectLibraryImage(bytes);
            image.size = source.Size();
            return image;
        }
    }
    try {
        KVCore::IO::CFileStream stream(path, Platform::GENERIC_READ, Platform::FILE_SHARE_READ, nullptr,
                                       Platform::OPEN_EXISTING, Platform::FILE_ATTRIBUTE_NORMAL);
        const auto length = static_cast<std::uint64_t>(std::max<std::int64_t>(stream.GetLength(), 0));
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(length, kMaxInspectedSize)));
        // Cut to the bytes really read, so that the checks do not take the zero filling of the
        // buffer for file content. The count fits 32 bits, as it is at most 256 MiB.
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
    // Every kind returns from its own case; the text after the switch is only for a value outside
    // the enum.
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
                                   KVCore::CString::FromUtf8(Platform::ThisMachineName()));
        case LibraryImageKind::WindowsImage:
            return CString::Format(L"is a Windows library for %s, which this platform does not load", image.machine);
        case LibraryImageKind::NotALibrary:
            return CString::Format(L"is %s, not a library", image.what);
        case LibraryImageKind::Misshapen:
            return CString::Format(L"is not a library this platform can load: %s", image.what);
        case LibraryImageKind::LoadableHere:
            return L"is a library for this machine, but its load was refused";
    }
    return L"cannot be loaded";
}

}  // namespace KVDeployment
