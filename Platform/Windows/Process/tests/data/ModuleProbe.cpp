// The libraries the module tests load: each says which one it is through its export and its
// version note; two find a dependency beside them through $ORIGIN, one is kept loaded for good.
#include "Platform/Windows/Process/VersionNote.h"
#include "Platform/Windows/Process/tests/data/ModuleProbeRuns.h"

__attribute__((constructor)) static void OrvenaModuleProbeRun() { CountProbeRun('h'); }

#ifdef ORV_MODULE_PROBE_DEPENDENCY
extern "C" int OrvenaModuleProbeDependency();
extern "C" __attribute__((visibility("default"))) int OrvenaModuleProbe() { return OrvenaModuleProbeDependency() + 1; }
#elif defined(ORV_MODULE_PROBE_KEPT)
// An inline static of a template, seen from outside: a unique symbol, for which the loader keeps
// the library loaded for good.
template <class T>
struct __attribute__((visibility("default"))) OrvenaModuleProbeCount {
    static inline int loads = 0;
};
extern "C" __attribute__((visibility("default"))) int OrvenaModuleProbe() {
    ++OrvenaModuleProbeCount<int>::loads;
    return ORV_MODULE_PROBE_VALUE;
}
#else
extern "C" __attribute__((visibility("default"))) int OrvenaModuleProbe() { return ORV_MODULE_PROBE_VALUE; }
#endif

ORV_VERSION_NOTE(ORV_MODULE_PROBE_VALUE, 0, 0, ORV_MODULE_PROBE_VALUE);

#ifdef ORV_MODULE_PROBE_PADDING
// Makes this library larger than the others, so that another one fits in its length.
extern "C" __attribute__((visibility("default"), used)) const char OrvenaModuleProbePadding[64 * 1024] = {1};
#endif
