// Preloaded (LD_PRELOAD) into a program under test: makes every other process look as if it
// ended at one step of being read. Files under /proc/<pid>/ of any process but the caller's
// own fail at the step that ORV_PROC_READ_FAULT names:
//   open   the open (open, openat, fopen, readlink) fails with ENOENT, as for a process gone
//          before it;
//   read   the first read fails with ESRCH, as for a process gone between open and read;
//   cut    the first read gives half of what it read, the next fails with ESRCH;
//   short  the first read gives half of what it read, the next reads the end of the file;
//   empty  the first read reads the end of the file.
// Without the variable (or with another value) every call passes through untouched. Built
// without sanitizers: it sits before their runtime in the program's library list.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

enum class Step { None, Open, Read, Cut, Short, Empty };

Step FaultStep() {
    const char* value = getenv("ORV_PROC_READ_FAULT");
    if (value == nullptr) return Step::None;
    if (strcmp(value, "open") == 0) return Step::Open;
    if (strcmp(value, "read") == 0) return Step::Read;
    if (strcmp(value, "cut") == 0) return Step::Cut;
    if (strcmp(value, "short") == 0) return Step::Short;
    if (strcmp(value, "empty") == 0) return Step::Empty;
    return Step::None;
}

// "/proc/<digits>/..." of a process other than this one.
bool OtherProcessFile(const char* path) {
    if (path == nullptr || strncmp(path, "/proc/", 6) != 0) return false;
    const char* digits = path + 6;
    const char* end = digits;
    long pid = 0;
    while (*end >= '0' && *end <= '9') pid = pid * 10 + (*end++ - '0');
    return end != digits && *end == '/' && pid != static_cast<long>(getpid());
}

// Per descriptor: 0 untouched, 1 a watched file not yet read, 2 watched and read once.
constexpr int kDescriptors = 65536;
std::atomic<unsigned char> g_watched[kDescriptors];

void Watch(int fd) {
    if (fd >= 0 && fd < kDescriptors) g_watched[fd].store(1);
}
void Forget(int fd) {
    if (fd >= 0 && fd < kDescriptors) g_watched[fd].store(0);
}

template <typename Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using Open = int (*)(const char*, int, ...);
using OpenAt = int (*)(int, const char*, int, ...);

// `open` or `openat` (the one that is not null) of the next library, with the fault applied.
int OpenWith(Open open, OpenAt openAt, int directory, const char* path, int flags, mode_t mode) {
    const bool watched = OtherProcessFile(path) && FaultStep() != Step::None;
    if (watched && FaultStep() == Step::Open) {
        errno = ENOENT;
        return -1;
    }
    const int fd = open != nullptr ? open(path, flags, mode) : openAt(directory, path, flags, mode);
    if (watched) Watch(fd);
    return fd;
}

mode_t ModeOf(int flags, va_list arguments) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

FILE* FopenWith(const char* name, const char* path, const char* mode) {
    using Fopen = FILE* (*)(const char*, const char*);
    static const auto real = Next<Fopen>(name);
    const bool watched = OtherProcessFile(path) && FaultStep() != Step::None;
    if (watched && FaultStep() == Step::Open) {
        errno = ENOENT;
        return nullptr;
    }
    FILE* file = real(path, mode);
    if (watched && file != nullptr) Watch(fileno(file));
    return file;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    static const auto real = Next<Open>("open");
    return OpenWith(real, nullptr, 0, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    static const auto real = Next<Open>("open64");
    return OpenWith(real, nullptr, 0, path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    static const auto real = Next<OpenAt>("openat");
    return OpenWith(nullptr, real, directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    static const auto real = Next<OpenAt>("openat64");
    return OpenWith(nullptr, real, directory, path, flags, mode);
}

FILE* fopen(const char* path, const char* mode) { return FopenWith("fopen", path, mode); }

FILE* fopen64(const char* path, const char* mode) { return FopenWith("fopen64", path, mode); }

ssize_t readlink(const char* path, char* buffer, size_t size) {
    using Readlink = ssize_t (*)(const char*, char*, size_t);
    static const auto real = Next<Readlink>("readlink");
    if (OtherProcessFile(path) && FaultStep() == Step::Open) {
        errno = ENOENT;
        return -1;
    }
    return real(path, buffer, size);
}

ssize_t read(int fd, void* buffer, size_t size) {
    using Read = ssize_t (*)(int, void*, size_t);
    static const auto real = Next<Read>("read");
    const unsigned char state = fd >= 0 && fd < kDescriptors ? g_watched[fd].load() : 0;
    if (state == 0) return real(fd, buffer, size);
    const Step step = FaultStep();
    if (step == Step::Read || (step == Step::Cut && state == 2)) {
        errno = ESRCH;
        return -1;
    }
    if (step == Step::Empty || (step == Step::Short && state == 2)) return 0;
    if (step == Step::Cut || step == Step::Short) {
        const ssize_t got = real(fd, buffer, size);
        g_watched[fd].store(2);
        return got > 1 ? got / 2 : got;
    }
    return real(fd, buffer, size);
}

int close(int fd) {
    using Close = int (*)(int);
    static const auto real = Next<Close>("close");
    Forget(fd);
    return real(fd);
}

int fclose(FILE* file) {
    using Fclose = int (*)(FILE*);
    static const auto real = Next<Fclose>("fclose");
    if (file != nullptr) Forget(fileno(file));
    return real(file);
}

}  // extern "C"
