// The interposer's open/close/ioctl entry points and the hook registry.
#include "sim/host/Host.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tarnhost {

namespace {
// Hooks are tried in the order of registration; once a table is full, further registrations are
// ignored.
constexpr int MAX_HOOKS = 16;
OpenHook g_openHooks[MAX_HOOKS];
int g_openHookCount = 0;
FdHook g_fdHooks[MAX_HOOKS];
int g_fdHookCount = 0;
} // namespace

// RTLD_NEXT searches behind this library in the lookup order. An ordinary lookup could find the
// interposer's own function again and recurse.
void* realSymbol(const char* name) { return dlsym(RTLD_NEXT, name); }

void registerOpenHook(const OpenHook& hook) {
    if (g_openHookCount < MAX_HOOKS)
        g_openHooks[g_openHookCount++] = hook;
}

// The first hook that returns true claims the open, and later ones are not asked. What it put in
// *fd is then the final result, which may be negative for a refused open. A null path is left to
// the caller.
bool runOpenHooks(const char* path, int flags, int* fd) {
    if (!path)
        return false;
    for (int i = 0; i < g_openHookCount; ++i)
        if (g_openHooks[i].open && g_openHooks[i].open(path, flags, fd))
            return true;
    return false;
}

void registerFdHook(const FdHook& hook) {
    if (g_fdHookCount < MAX_HOOKS)
        g_fdHooks[g_fdHookCount++] = hook;
}

namespace {
// As with opens, the first hook that returns true supplies the result and ends the search.
bool runIoctlHooks(int fd, unsigned long request, void* arg, int* result) {
    for (int i = 0; i < g_fdHookCount; ++i)
        if (g_fdHooks[i].ioctl && g_fdHooks[i].ioctl(fd, request, arg, result))
            return true;
    return false;
}
// Every close hook is told; unlike the others, it can't claim the call, and the real close follows
// regardless.
void runCloseHooks(int fd) {
    for (int i = 0; i < g_fdHookCount; ++i)
        if (g_fdHooks[i].close)
            g_fdHooks[i].close(fd);
}

mode_t modeArg(int flags, va_list ap) {
    // A caller passes the mode only when a file may be created, and reading an absent argument is
    // undefined. O_TMPFILE shares a bit with O_DIRECTORY, so the whole mask is compared; a simple
    // bit test would also accept a plain folder open.
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
        return mode_t(va_arg(ap, int));
    return 0;
}

// Derives the access mode alone: "r" gives O_RDONLY, "w" and "a" give O_WRONLY, and a "+" gives
// O_RDWR. Creation, truncation and appending are not reflected, so hooks can't tell "w" from "a".
const char* fopenFlags(const char* mode, int* flags) {
    bool plus = mode && std::strchr(mode, '+');
    *flags = (mode && mode[0] == 'r') ? (plus ? O_RDWR : O_RDONLY) : (plus ? O_RDWR : O_WRONLY);
    return mode;
}

template <typename Fn> Fn real(const char* name) { return reinterpret_cast<Fn>(realSymbol(name)); }

// Every open goes the same way: the name as a mounted FAT volume holds it, the sandbox's open
// hooks (only for absolute names where the call takes a folder descriptor), then the real
// call, whose descriptor the volume keeps track of.
template <typename Call> int openOnHost(const char* path, int flags, bool absoluteHooksOnly, Call call) {
    std::string fat;
    path = fatPath(path, flags & O_CREAT, fat);
    // A null name ends the open here, before a hook or the real call has seen it.
    if (!path)
        return -1;
    int fd;
    // The hooks are not given the folder descriptor, so they could not resolve a relative name of
    // openat. A descriptor supplied by a hook is returned without passing through fatOpened.
    if ((!absoluteHooksOnly || path[0] == '/') && runOpenHooks(path, flags, &fd))
        return fd;
    return fatOpened(call(path), path, flags);
}

template <typename Call> FILE* fopenOnHost(const char* path, const char* mode, Call call) {
    int flags, fd;
    fopenFlags(mode, &flags);
    std::string fat;
    // Modes other than "r" may create the file, so they are passed on as O_CREAT is in openOnHost.
    path = fatPath(path, mode && mode[0] != 'r', fat);
    if (!path)
        return nullptr;
    // A hook yields a descriptor, but the caller expects a stream, so fdopen wraps it; a negative
    // one becomes the null that fopen reports on failure.
    if (runOpenHooks(path, flags, &fd))
        return fd < 0 ? nullptr : fdopen(fd, mode);
    FILE* f = call(path);
    if (f)
        fatOpened(fileno(f), path, flags);
    return f;
}
} // namespace

} // namespace tarnhost

using namespace tarnhost;


// The optional mode is fetched before the lambda captures it and is 0 when nothing can be created,
// in which case the real call ignores it. The real function is looked up once, on the first call.
TARN_HOST_EXPORT int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeArg(flags, ap);
    va_end(ap);
    static auto fn = real<int (*)(const char*, int, ...)>("open");
    return openOnHost(path, flags, false, [&](const char* p) { return fn(p, flags, mode); });
}

// Looks up its own name rather than "open", so the caller gets the large-file variant it asked
// for.
TARN_HOST_EXPORT int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeArg(flags, ap);
    va_end(ap);
    static auto fn = real<int (*)(const char*, int, ...)>("open64");
    return openOnHost(path, flags, false, [&](const char* p) { return fn(p, flags, mode); });
}

// The glibc entry point for fortified builds; it has no mode parameter, so there is no argument
// list to read.
TARN_HOST_EXPORT int __open_2(const char* path, int flags) {
    static auto fn = real<int (*)(const char*, int)>("__open_2");
    return openOnHost(path, flags, false, [&](const char* p) { return fn(p, flags); });
}

TARN_HOST_EXPORT int __open64_2(const char* path, int flags) {
    static auto fn = real<int (*)(const char*, int)>("__open64_2");
    return openOnHost(path, flags, false, [&](const char* p) { return fn(p, flags); });
}

// Passes true so that relative names bypass the hooks; dirfd reaches only the real call.
TARN_HOST_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeArg(flags, ap);
    va_end(ap);
    static auto fn = real<int (*)(int, const char*, int, ...)>("openat");
    return openOnHost(path, flags, true, [&](const char* p) { return fn(dirfd, p, flags, mode); });
}

TARN_HOST_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeArg(flags, ap);
    va_end(ap);
    static auto fn = real<int (*)(int, const char*, int, ...)>("openat64");
    return openOnHost(path, flags, true, [&](const char* p) { return fn(dirfd, p, flags, mode); });
}

TARN_HOST_EXPORT FILE* fopen(const char* path, const char* mode) {
    static auto fn = real<FILE* (*)(const char*, const char*)>("fopen");
    return fopenOnHost(path, mode, [&](const char* p) { return fn(p, mode); });
}

TARN_HOST_EXPORT FILE* fopen64(const char* path, const char* mode) {
    static auto fn = real<FILE* (*)(const char*, const char*)>("fopen64");
    return fopenOnHost(path, mode, [&](const char* p) { return fn(p, mode); });
}

TARN_HOST_EXPORT int close(int fd) {
    // The hooks run first, while the number still belongs to this file. After the real close
    // another thread could be given the same number, and a hook would then drop the wrong entry.
    runCloseHooks(fd);
    static auto fn = real<int (*)(int)>("close");
    return fn(fd);
}

TARN_HOST_EXPORT int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    // The third argument is taken as a pointer whatever the request, and passed on unchanged when
    // no hook claims the call.
    void* arg = va_arg(ap, void*);
    va_end(ap);
    int result;
    if (runIoctlHooks(fd, request, arg, &result))
        return result;
    static auto fn = real<int (*)(int, unsigned long, ...)>("ioctl");
    return fn(fd, request, arg);
}

