// The dependency that one of the module tests' libraries finds beside it.
extern "C" __attribute__((visibility("default"))) int OrvenaModuleProbeDependency() { return 42; }
