// Shared pieces of the host interposer (LD_PRELOAD): the real libc functions, and the
// registry through which each unit of sim/host claims the paths it stands in for.
//
// A unit that simulates a device node or proc file registers an OpenHook from a static
// initialiser; open(), fopen() and their variants ask every hook in turn and fall through
// to the real system when none claims the path.
#ifndef TARN_SIM_HOST_H
#define TARN_SIM_HOST_H

#include <cstdint>
#include <cstdio>
#include <string>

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

// The store's volumes follow FAT rules where the program mounted them (fat.cpp).
// `key` is the mount point as the mount state names it; `capacity` in bytes (0: unknown).
void fatVolumeMounted(const std::string& target, const std::string& key, const std::string& folder, bool readonly,
                      uint64_t capacity);
void fatVolumeUnmounted(const std::string& key);
// The path a call on `path` uses: on such a volume each existing name is found without
// regard to letter case (`storage` keeps the rewritten path). Null, with errno set, when a
// call that creates the last name (`creating`) must fail because FAT cannot hold it.
const char* fatPath(const char* path, bool creating, std::string& storage);
// Told of each descriptor an open gave (or -1); returns it. One open for writing on such a
// volume has its writes checked for room and listed as unflushed.
int fatOpened(int fd, const char* path, int flags);
// The name `path` was made (a folder, a rename) on such a volume: listed as unflushed.
void fatNameWritten(const char* path);

} // namespace tarnhost

#endif
