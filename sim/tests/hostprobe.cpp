// A small program for the interposer tests: does what the update package does with the
// host (sleeps, reads the clock, asks the kernel its release, walks the MPT IOCs, resets one, loads a library by its
// bare name) and prints what it saw.
#include "platform/MptCtl.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

int probeSleep(unsigned s) {
    time_t before = time(nullptr);
    struct timespec m0, m1;
    clock_gettime(CLOCK_MONOTONIC, &m0);
    sleep(s);
    struct timespec ts = {0, 250000000};
    nanosleep(&ts, nullptr);
    usleep(1000);
    clock_gettime(CLOCK_MONOTONIC, &m1);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    std::printf("time %ld monotonic %ld gettimeofday %ld\n", long(time(nullptr) - before), long(m1.tv_sec - m0.tv_sec),
                long(tv.tv_sec - before));
    return 0;
}

int probeUname() {
    struct utsname u;
    if (uname(&u) != 0) {
        std::printf("uname failed\n");
        return 1;
    }
    std::printf("%s\n", u.release);
    return 0;
}

// Every request of the control driver on one IOC, and the resets the driver must refuse.
void probeIoc(int fd, unsigned ioc) {
    mpt_ioctl_eventquery q{};
    q.hdr.iocnum = ioc;
    int eq = ioctl(fd, MPT_IOC_EVENTQUERY, &q);
    // The code as a sign-extended int, as a program may pass it: on a 64-bit host the
    // kernel looks at the low 32 bits only.
    const unsigned long wideCode = (unsigned long)(long)(int32_t)MPT_IOC_EVENTQUERY;
    int wide = ioctl(fd, wideCode, &q);
    mpt_ioctl_iocinfo info{};
    info.hdr.iocnum = ioc;
    int full = ioctl(fd, MPT_IOC_IOCINFO, &info);
    mpt_ioctl_iocinfo_rev1 rev1{};
    rev1.hdr.iocnum = ioc;
    int shortInfo = ioctl(fd, MPT_IOC_IOCINFO_REV1, &rev1);
    mpt_ioctl_diag_reset reset{};
    reset.hdr.iocnum = ioc;
    // The header's other fields are the caller's to zero.
    mpt_ioctl_diag_reset port{}, size{};
    port.hdr.iocnum = size.hdr.iocnum = ioc;
    port.hdr.port = 1;
    size.hdr.maxDataSize = 12;
    int badPort = ioctl(fd, MPT_IOC_DIAG_RESET, &port);
    int badSize = ioctl(fd, MPT_IOC_DIAG_RESET, &size);
    int rs = ioctl(fd, MPT_IOC_DIAG_RESET, &reset);
    std::printf("ioc %u event %d wide %d info %d pci 0x%08x rev1 %d reset %d port %d size %d\n", ioc, eq, wide,
                full, full == 0 ? info.pciInfo.location : 0u, shortInfo, rs, badPort, badSize);
}

int probeMpt() {
    int fd = open("/dev/mptctl", O_RDWR);
    std::printf("open %s\n", fd >= 0 ? "ok" : std::strerror(errno));
    if (fd < 0)
        return 1;
    for (unsigned ioc = 0; ioc < 4; ++ioc) {
        std::string proc = "/proc/mpt/ioc" + std::to_string(ioc);
        FILE* f = fopen(proc.c_str(), "r");
        if (!f)
            continue;
        fclose(f);
        probeIoc(fd, ioc);
    }
    close(fd);
    return 0;
}

int probeDlopen(const char* library, const char* symbol) {
    void* lib = dlopen(library, RTLD_NOW);
    const char* why = lib ? nullptr : dlerror();
    std::printf("%s %s\n", library, lib && dlsym(lib, symbol) ? "loaded" : "missing");
    if (why)
        std::fprintf(stderr, "%s\n", why);
    if (lib)
        dlclose(lib);
    return lib ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "sleep")
        return probeSleep(argc > 2 ? unsigned(std::atoi(argv[2])) : 3600);
    if (what == "uname")
        return probeUname();
    if (what == "mpt")
        return probeMpt();
    if (what == "dlopen" && argc > 3)
        return probeDlopen(argv[2], argv[3]);
    std::fprintf(stderr, "usage: hostprobe sleep [SECONDS] | mpt | dlopen LIBRARY SYMBOL\n");
    return 2;
}
