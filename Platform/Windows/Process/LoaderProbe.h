#pragma once
// A trial of a held library's load by the system loader, before the process loads it.
//
// The checks of a library image read its bytes shape by shape; what the system loader does with
// them is the system loader's. So before a held library is loaded from its sealed copies, the
// system loader itself maps and relocates the same set, under the same name and with this
// process's environment, in a child process, where a death costs nothing: the held library's copy
// is the program it is given, and what the process loads before it (each dependency's copy, the
// system libraries they need) is preloaded in the same order, so that each needed name is
// answered by an object already mapped, as it is in the process; a name the process answers
// with a library an earlier held load brought in from its copies is answered in the child by
// the same copies, preloaded as that load preloaded them; in its trace mode with
// warnings and immediate binding (LD_TRACE_LOADED_OBJECTS, LD_WARN, LD_BIND_NOW), which runs
// neither initializers nor IFUNC resolvers. LD_DEBUG=files names what it maps without listing (a
// filter's filtee). Those two kinds of call, which the trial never makes, are judged from the
// images: each initializer (DT_INIT, DT_INIT_ARRAY as relocated) and each IFUNC resolver (a
// defined STT_GNU_IFUNC symbol, an IRELATIVE relocation) must lie in an executable segment of
// its own image.
//
// The load is refused (ERROR_BAD_EXE_FORMAT) in words when the trial dies (its signal, or the
// loader's own message with its exit status 127), when it maps an object outside the checked set
// (a sealed copy, a library this process holds, the system's own), or when it outlasts its time
// or says more than it may. A trial that cannot be started fails the load with the call's error
// (ERROR_TOO_MANY_OPEN_FILES when descriptors ran out). A trial that finds a dependency missing
// and then dies relocating leaves the verdict to the load itself, unless this process holds a
// library that answers the missing name: the process's loader stops at a missing dependency before
// it relocates anything, but finds one the process holds.
//
// The child starts from what this process holds: the libraries this program links (its own
// DT_NEEDED, each from the path the process loaded it from) and those the process holds that
// answer a needed name of the load, preloaded before the load's own, so that a symbol only they
// define is found there as it is here.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

struct LoaderProbeImage {
    int descriptor = -1;  // of its sealed copy, which the trial's names reach by this number
    std::string shown;    // how the words name it
};

struct LoaderProbeRefusal {
    DWORD error = 0;
    std::string words;
};

// What the process holds already that a load's needed names are answered by and the trial's
// child does not have: the names its loader was given for them (earlier held loads' copies as
// "/proc/self/fd/<descriptor>", the system libraries by path), in the order they were loaded, and
// the descriptors those names reach, which the child inherits at the same numbers.
struct LoaderProbeEarlier {
    std::vector<std::string> preload;
    std::vector<int> descriptors;
    // The paths of the libraries the process holds (loaded by path, not from a copy) that answer
    // a needed name of the load: the child loads them first, from the same paths.
    std::vector<std::string> holding;
};

// Tries the loads the process is about to make, in their order and by their names: what
// `earlier` names, then the system libraries at `system` (by path), then the copies of `loads`
// ("/proc/self/fd/<descriptor>", the same numbers inherited), the last of them the held
// library's, whose dependencies the earlier ones are. `names` are the names the loader is given
// for files, each with the name the words use for it. Nothing when the process may load it.
std::optional<LoaderProbeRefusal> ProbeLoad(const LoaderProbeEarlier& earlier,
                                             const std::vector<std::filesystem::path>& system,
                                             const std::vector<LoaderProbeImage>& loads,
                                             const std::vector<std::pair<std::string, std::string>>& names);

}  // namespace Platform
