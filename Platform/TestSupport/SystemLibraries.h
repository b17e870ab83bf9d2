#pragma once
// The system's libraries the loader tests need by their shape: one whose file name is not its
// DT_SONAME, one by its DT_SONAME, one in a folder the loader does not search by default.
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/TestSupport/ElfImageMaker.h"

namespace Orvena::Testing {

// The DT_SONAME of the library image in the file at `path`; nothing without one.
inline std::optional<std::string> SonameOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto soname = ElfDynamicEntriesTagged(bytes, DT_SONAME);
    const auto strings = ElfDynamicEntriesTagged(bytes, DT_STRTAB);
    if (soname.empty() || strings.empty()) return std::nullopt;
    ElfW(Dyn) name{}, table{};
    std::memcpy(&name, bytes.data() + soname.back(), sizeof name);
    std::memcpy(&table, bytes.data() + strings.back(), sizeof table);
    for (const std::size_t place : ElfProgramHeadersOfType(bytes, PT_LOAD)) {
        ElfW(Phdr) load{};
        std::memcpy(&load, bytes.data() + place, sizeof load);
        if (table.d_un.d_ptr < load.p_vaddr || table.d_un.d_ptr - load.p_vaddr >= load.p_filesz) continue;
        const std::size_t at = load.p_offset + (table.d_un.d_ptr - load.p_vaddr) + name.d_un.d_val;
        if (at >= bytes.size()) return std::nullopt;
        return std::string(bytes.c_str() + at);
    }
    return std::nullopt;
}

// The folders of this machine's own libraries that the loader searches by default.
inline const std::vector<std::filesystem::path>& SystemLibraryFolders() {
    static const std::vector<std::filesystem::path> folders = {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu",
                                                               "/usr/lib/aarch64-linux-gnu", "/lib/aarch64-linux-gnu"};
    return folders;
}

// The path of the system's library named `soname` in one of its folders; nothing without one.
inline std::optional<std::filesystem::path> SystemLibrary(const std::string& soname) {
    for (const auto& folder : SystemLibraryFolders()) {
        std::error_code ec;
        if (std::filesystem::exists(folder / soname, ec)) return folder / soname;
    }
    return std::nullopt;
}

// A system library's real file name that is not its DT_SONAME, with that DT_SONAME: the file a
// link named by the DT_SONAME points to (libexpat.so.1.8.10 for libexpat.so.1); nothing when the
// system's folders hold none.
inline std::optional<std::pair<std::string, std::string>> SystemFileNamedOtherThanItsSoname() {
    for (const auto& folder : SystemLibraryFolders()) {
        for (const char* soname : {"libexpat.so.1", "libxml2.so.2", "libz.so.1"}) {
            const std::filesystem::path link = folder / soname;
            std::error_code ec;
            if (!std::filesystem::is_symlink(link, ec)) continue;
            const std::filesystem::path target = std::filesystem::read_symlink(link, ec);
            if (!ec && target.filename().string().starts_with(std::string(soname) + ".") &&
                std::filesystem::is_regular_file(folder / target.filename(), ec)) {
                return std::pair{target.filename().string(), std::string(soname)};
            }
        }
    }
    return std::nullopt;
}

// A system library (a root's file in a folder of /usr/lib) in a folder the loader does not search
// by default, whose DT_SONAME is its file name and which no default folder holds by that name
// (man-db's libman-2.11.2.so in /usr/lib/man-db): held by a process, it answers that name there
// alone. Nothing when there is none.
inline std::optional<std::filesystem::path> SystemLibraryOutsideTheDefaultSearch() {
    std::vector<std::filesystem::path> folders;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib", ec)) {
        if (!entry.is_symlink(ec) && entry.is_directory(ec) &&
            std::find(SystemLibraryFolders().begin(), SystemLibraryFolders().end(), entry.path()) ==
                SystemLibraryFolders().end()) {
            folders.push_back(entry.path());
        }
    }
    std::sort(folders.begin(), folders.end());
    for (const auto& folder : folders) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            if (!entry.is_symlink(ec) && entry.is_regular_file(ec) && entry.path().filename().string().starts_with("lib") &&
                entry.path().filename().string().find(".so") != std::string::npos) {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            const std::string name = file.filename().string();
            if (SonameOf(file) == name && !SystemLibrary(name) && !std::filesystem::exists("/usr/lib" / file.filename(), ec)) {
                return file;
            }
        }
    }
    return std::nullopt;
}

}  // namespace Orvena::Testing
