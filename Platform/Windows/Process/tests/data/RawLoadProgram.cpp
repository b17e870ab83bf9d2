// Loads the library its argument names with the system loader alone, as nothing checked it, and
// looks its export up: ends 0 when it loads, 2 when the loader refuses it in words. Any other end
// (a signal, the loader's own exit 127, a sanitizer's report of a fault) is the loader dying of it.
#include <dlfcn.h>

int main(int argc, char** argv) {
    if (argc != 2) return 3;
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return 2;
    dlsym(module, "OrvenaModuleProbe");
    return 0;
}
