// The dependency that the module tests' libraries find beside them, and what replaces it.
#ifndef ORV_MODULE_PROBE_DEPENDENCY_VALUE
#define ORV_MODULE_PROBE_DEPENDENCY_VALUE 42
#endif
extern "C" __attribute__((visibility("default"))) int OrvenaModuleProbeDependency() {
    return ORV_MODULE_PROBE_DEPENDENCY_VALUE;
}
