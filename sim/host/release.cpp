// Release files at the root of the file system ("/VERSION", "/VER_INFO") cannot be placed
// by the sandbox without writing to the machine's own root, so the sandbox keeps the world's
// copies in a private folder (TARN_SIM_ROOTFILES) and these paths are answered from there:
// a world without them has none, whatever the machine has.
#include "sim/host/Host.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>

namespace tarnhost {

const char* rootFilePath(const char* path) {
    if (!path || path[0] != '/' ||
        (std::strcmp(path, "/VERSION") != 0 && std::strcmp(path, "/VER_INFO") != 0))
        return path;
    const char* dir = std::getenv("TARN_SIM_ROOTFILES");
    if (!dir || !*dir)
        return path;
    // One buffer per thread and name is enough: the result is used at once by the caller.
    thread_local std::string redirected[2];
    std::string& out = redirected[path[4] == '_' ? 1 : 0];
    out = std::string(dir) + path;
    return out.c_str();
}

} // namespace tarnhost

namespace {

bool openRootFile(const char* path, int flags, int* fd) {
    const char* to = tarnhost::rootFilePath(path);
    if (to == path)
        return false;
    using OpenFn = int (*)(const char*, int, ...);
    static OpenFn realOpen = reinterpret_cast<OpenFn>(tarnhost::realSymbol("open"));
    *fd = realOpen ? realOpen(to, flags & ~O_CREAT) : -1;
    return true;
}

struct Register {
    Register() { tarnhost::registerOpenHook({openRootFile}); }
} registerRootFiles;

} // namespace
