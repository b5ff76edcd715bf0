// Shared pieces of the host interposer (LD_PRELOAD): the real libc functions, and the
// registry through which each unit of sim/host claims the paths it stands in for.
//
// A unit that simulates a device node or proc file registers an OpenHook from a static
// initialiser; open(), fopen() and their variants ask every hook in turn and fall through
// to the real system when none claims the path.
#ifndef TARN_SIM_HOST_H
#define TARN_SIM_HOST_H

#include <cstdio>

// Marks a function the interposer exports (everything else in it is hidden).
#define TARN_HOST_EXPORT extern "C" __attribute__((visibility("default")))

namespace tarnhost {

// Looks up the next definition of a libc symbol (the real function); null if none.
void* realSymbol(const char* name);

struct OpenHook {
    // Claims the path: returns true and sets *fd (a descriptor, or -1 with errno set) when
    // this unit answers the open.
    bool (*open)(const char* path, int flags, int* fd);
};
void registerOpenHook(const OpenHook& hook);
// "/VERSION" and "/VER_INFO" inside the sandbox: the world's copies (see release.cpp);
// any other path unchanged.
const char* rootFilePath(const char* path);

// Runs the hooks; true when one claimed the path.
bool runOpenHooks(const char* path, int flags, int* fd);

// ioctl and close hooks for descriptors a unit handed out.
struct FdHook {
    bool (*ioctl)(int fd, unsigned long request, void* arg, int* result); // claims the fd
    void (*close)(int fd);                                                // told on close
};
void registerFdHook(const FdHook& hook);

} // namespace tarnhost

#endif
