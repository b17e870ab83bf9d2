#pragma once
// Why a library file does not load, told from its bytes: the loader only says that the image
// format is bad, which covers an image for another processor, a program, a file cut short and
// a file that is no image at all.
#include <cstdint>
#include <string>
#include <vector>

namespace KVDeployment {

enum class LibraryImageKind {
    Unreadable,      // the file could not be read
    Empty,
    NotAnImage,      // neither an ELF nor a Windows (PE) image
    Truncated,       // its headers describe more bytes than the file holds
    X86,             // an image for 32-bit x86, ELF or PE
    OtherMachine,    // an ELF image for another processor
    WindowsImage,    // a PE image for a processor other than x86, which this platform does not load
    NotALibrary,     // a program, an object file or a core dump
    Misshapen,       // an ELF library for this machine that the loader would fault on (`what` says why)
    LoadableHere,    // an ELF library for this machine: what refused it is not its format
};

struct LibraryImage {
    LibraryImageKind kind = LibraryImageKind::Unreadable;
    std::wstring machine;    // the processor named by the header, when there is one
    std::wstring what;       // for NotALibrary: what the file is instead ("a program", ...); for
                             // Misshapen: what the loader would fault on
    std::uint64_t needed = 0;  // for Truncated: the bytes the headers describe
    std::uint64_t size = 0;    // the bytes the file holds
};

LibraryImage InspectLibraryImage(const std::vector<std::uint8_t>& bytes);
// Reads the file (a Windows path, as the file layer takes it); Unreadable when it cannot.
LibraryImage InspectLibraryImageFile(const std::wstring& path);

// The inspection in words, as the predicate of a sentence about the library: "is x86",
// "is truncated: ...", "is a program, not a library".
std::wstring DescribeLibraryImage(const LibraryImage& image);

}  // namespace KVDeployment
