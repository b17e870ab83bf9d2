#pragma once
// The version stamp of this platform's own executables and libraries: an ELF note that the
// version-resource calls (VersionResource.h) read where a Windows program carries a version
// resource.
//
// The note: owner "Orvena", type kVersionNoteType, a description of four little-endian
// 16-bit numbers (major, minor, build, revision) read as the file version. A program gets one
// by placing ORV_VERSION_NOTE(9, 25, 1, 0) at namespace scope in one of its sources.
#include <cstdint>

namespace Platform {

inline constexpr const char* kVersionNoteOwner = "Orvena";
inline constexpr std::uint32_t kVersionNoteType = 0x5645;  // "VE"

}  // namespace Platform

#define ORV_VERSION_NOTE_TEXT_(x) #x
#define ORV_VERSION_NOTE_TEXT(x) ORV_VERSION_NOTE_TEXT_(x)
#define ORV_VERSION_NOTE(major, minor, build, revision)                                                        \
    __asm__(".pushsection .note.orvena.version,\"a\",@note\n"                                                  \
            ".balign 4\n"                                                                                      \
            ".long 7\n"       /* owner size, terminator included */                                            \
            ".long 8\n"       /* description size */                                                           \
            ".long 0x5645\n"  /* kVersionNoteType */                                                           \
            ".asciz \"Orvena\"\n"                                                                              \
            ".balign 4\n"                                                                                      \
            ".short " ORV_VERSION_NOTE_TEXT(major) ", " ORV_VERSION_NOTE_TEXT(minor) ", "                      \
            ORV_VERSION_NOTE_TEXT(build) ", " ORV_VERSION_NOTE_TEXT(revision) "\n"                             \
            ".balign 4\n"                                                                                      \
            ".popsection\n")
