/* A library that exports nothing and calls the C library: built without the sanitizers, its
   symbol hash table hashes no symbol, while its relocations name the undefined ones it calls. */
#include <stdlib.h>

__attribute__((constructor)) static void OrvenaModuleProbeNoExportsRun(void) {
    if (getenv("ORV_MODULE_PROBE_NO_EXPORTS_ABORT") != NULL) abort();
}
