// package.xml as it may come in an image folder: the component ID of the rollback copy.
#include "CopyPlan.h"
#include "FuzzAccept.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The reader takes a path: the bytes go to an anonymous file named through /proc.
    static const int fd = memfd_create("package.xml", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    std::string id, why;
    const bool ok = readComponentId("/proc/self/fd/" + std::to_string(fd), id, why);
    // Whatever the file says, an accepted ID is one plain folder name.
    if (ok && !isSafeComponentId(id))
        __builtin_trap();
    if (!ok && why.empty())
        __builtin_trap();
    seedAccepted(ok);
    return 0;
}
