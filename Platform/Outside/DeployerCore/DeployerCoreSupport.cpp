// A library a deployer core ships beside itself and finds through $ORIGIN.
extern "C" __attribute__((visibility("default"))) int OrvenaDeployerCoreSupport() { return 1; }
