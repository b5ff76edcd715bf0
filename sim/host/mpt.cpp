// The Fusion-MPT control driver as the world describes it: "/dev/mptctl" with its four
// ioctl requests, and the proc entries "/proc/mpt/iocN".
//
// storage.json, "mpt": {"node": "present" | "modprobe" | "mknod" | "absent",
//                       "iocs": [{"number", "pci": {"bus","device","function"},
//                                 "event_query", "iocinfo", "reset"}]}
// The node policy says when the device node can be opened: at once, only after
// "modprobe mptctl" has run (the sandbox's modprobe records that in the world state), only
// once a node has been created at /dev/mptctl (mknod), or never.
#include "platform/MptCtl.h"
#include "sim/common/World.h"
#include "sim/host/Host.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tarnsim::json;

constexpr int MAX_FDS = 64;
int g_fds[MAX_FDS];
int g_fdCount = 0;

bool tracked(int fd) {
    for (int i = 0; i < g_fdCount; ++i)
        if (g_fds[i] == fd)
            return true;
    return false;
}

const json& mptWorld() {
    static const json empty = json::object();
    const json& topo = tarnsim::topology("storage.json");
    if (topo.is_object() && topo.contains("mpt") && topo["mpt"].is_object())
        return topo["mpt"];
    return empty;
}

const json* findIoc(uint32_t number) {
    const json& mpt = mptWorld();
    if (!mpt.contains("iocs") || !mpt["iocs"].is_array())
        return nullptr;
    for (const auto& ioc : mpt["iocs"])
        if (tarnsim::number(ioc, "number", -1) == number)
            return &ioc;
    return nullptr;
}

int memFile(const char* name, const std::string& content) {
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    if (!content.empty() && write(fd, content.data(), content.size()) != ssize_t(content.size())) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

bool nodeAvailable(int* err) {
    std::string policy = mptWorld().value("node", std::string("present"));
    struct stat st {};
    bool nodeExists = ::stat("/dev/mptctl", &st) == 0;
    if (policy == "present")
        return true;
    if (policy == "modprobe") {
        json host = tarnsim::readState("host");
        if (host.value("mptctl_loaded", false))
            return true;
        *err = ENOENT;
        return false;
    }
    if (policy == "mknod") {
        // Only the character device of the driver (major 10, minor 220) reaches it.
        json host = tarnsim::readState("host");
        json node = host.value("nodes", json::object()).value("/dev/mptctl", json());
        if (nodeExists && node == "c 10 220")
            return true;
        if (nodeExists) {
            *err = ENXIO;
            return false;
        }
        *err = ENOENT;
        return false;
    }
    *err = nodeExists ? ENODEV : ENOENT;
    return false;
}

bool openHookChecked(const char* path, int flags, int* fd);

bool openHook(const char* path, int flags, int* fd) {
    try {
        return openHookChecked(path, flags, fd);
    } catch (const tarnsim::BadNumber& e) {
        std::fprintf(stderr, "tarnsim: storage.json: mpt: %s\n", e.what());
        *fd = -1;
        errno = EINVAL;
        return true;
    }
}

bool openHookChecked(const char* path, int flags, int* fd) {
    if (tarnsim::worldDir().empty())
        return false;
    // Creating the node (the sandbox's mknod) is a file system matter, not the driver's.
    if (std::strcmp(path, "/dev/mptctl") == 0 && !(flags & O_CREAT)) {
        int err = 0;
        if (nodeAvailable(&err)) {
            *fd = memFile("mptctl", std::string());
            if (*fd >= 0 && g_fdCount < MAX_FDS)
                g_fds[g_fdCount++] = *fd;
        } else {
            *fd = -1;
            errno = err;
        }
        tarnsim::journal("host", {{"op", "open"}, {"path", path}, {"flags", flags},
                                  {"ok", *fd >= 0}, {"errno", *fd >= 0 ? 0 : err}});
        if (*fd < 0)
            errno = err;
        return true;
    }
    unsigned number;
    char tail;
    if (std::sscanf(path, "/proc/mpt/ioc%u%c", &number, &tail) == 1 && std::strncmp(path, "/proc/mpt/ioc", 13) == 0 &&
        path[13] >= '0' && path[13] <= '9') {
        const json* ioc = findIoc(number);
        if (ioc) {
            std::string text = "ioc" + std::to_string(number) + ": simulated Fusion-MPT IOC\n";
            *fd = memFile("mptproc", text);
        } else {
            *fd = -1;
            errno = ENOENT;
        }
        return true;
    }
    return false;
}

void putString(char* dst, size_t size, const std::string& s) {
    std::memset(dst, 0, size);
    std::memcpy(dst, s.data(), s.size() < size - 1 ? s.size() : size - 1);
}

void fillInfo(mpt_ioctl_iocinfo_rev1* info, const json& ioc) {
    info->adapterType = int32_t(tarnsim::number(ioc, "adapter_type", 0x1064));
    info->pciId = int32_t(tarnsim::number(ioc, "pci_id", 0x0054));
    info->subSystemDevice = int32_t(tarnsim::number(ioc, "subsystem_device", 0));
    info->subSystemVendor = int32_t(tarnsim::number(ioc, "subsystem_vendor", 0));
    info->FWVersion = int32_t(tarnsim::number(ioc, "fw_version", 0));
    putString(info->driverVersion, sizeof info->driverVersion, ioc.value("driver_version", std::string("3.04.07")));
}

const char* requestName(uint32_t request) {
    switch (request) {
    case MPT_IOC_EVENTQUERY: return "eventquery";
    case MPT_IOC_IOCINFO: return "iocinfo";
    case MPT_IOC_IOCINFO_REV1: return "iocinfo_rev1";
    case MPT_IOC_DIAG_RESET: return "diag_reset";
    default: return "unknown";
    }
}

int fail(int e) {
    errno = e;
    return -1;
}

int eventQuery(void* arg, const json& ioc) {
    if (!ioc.value("event_query", true))
        return fail(EIO);
    auto* q = static_cast<mpt_ioctl_eventquery*>(arg);
    q->eventEntries = 50;
    q->eventTypes = 0xFFFFFFFF;
    return 0;
}

int iocInfo(void* arg, const json& ioc, const std::string& info) {
    // An IOC that does not answer the driver's event query gives no information either;
    // drivers that only know the older, shorter record refuse the full one.
    if (!ioc.value("event_query", true) || info != "full")
        return fail(EFAULT);
    auto* r = static_cast<mpt_ioctl_iocinfo*>(arg);
    fillInfo(reinterpret_cast<mpt_ioctl_iocinfo_rev1*>(r), ioc);
    const json& pci = ioc.value("pci", json::object());
    uint32_t bus = uint32_t(tarnsim::number(pci, "bus", 0));
    uint32_t dev = uint32_t(tarnsim::number(pci, "device", 0));
    uint32_t fn = uint32_t(tarnsim::number(pci, "function", 0));
    r->pciInfo.location = (bus << 8) | ((fn & 7) << 5) | (dev & 31);
    r->pciInfo.segmentID = 0;
    return 0;
}

int iocInfoRev1(void* arg, const json& ioc, const std::string& info) {
    if (!ioc.value("event_query", true) || info == "fail")
        return fail(EFAULT);
    fillInfo(static_cast<mpt_ioctl_iocinfo_rev1*>(arg), ioc);
    return 0;
}

// Counted per IOC in the host state, so that a test sees the reset the program asked for.
int diagReset(const json& ioc, uint32_t number) {
    if (!ioc.value("reset", true))
        return fail(EIO);
    tarnsim::updateState("host", [number](json& st) {
        std::string key = std::to_string(number);
        json& resets = st["mpt_resets"];
        if (!resets.is_object())
            resets = json::object();
        resets[key] = tarnsim::toU64(resets.value(key, json(0))) + 1;
        return true;
    });
    return 0;
}

int answer(uint32_t request, void* arg, uint32_t* iocOut) {
    if (!arg)
        return fail(EFAULT);
    const auto* hdr = static_cast<const mpt_ioctl_header*>(arg);
    *iocOut = hdr->iocnum;
    const json* ioc = findIoc(hdr->iocnum);
    if (request != MPT_IOC_EVENTQUERY && request != MPT_IOC_IOCINFO && request != MPT_IOC_IOCINFO_REV1 &&
        request != MPT_IOC_DIAG_RESET)
        return fail(ENOTTY);
    if (!ioc || hdr->iocnum >= MPT_MAX_IOC)
        return fail(ENODEV);
    // The rest of the header is the caller's to zero; the driver refuses what it cannot read.
    if (hdr->port != 0 || hdr->maxDataSize != 0)
        return fail(EINVAL);
    std::string info = ioc->value("iocinfo", std::string("full"));
    switch (request) {
    case MPT_IOC_EVENTQUERY: return eventQuery(arg, *ioc);
    case MPT_IOC_IOCINFO: return iocInfo(arg, *ioc, info);
    case MPT_IOC_IOCINFO_REV1: return iocInfoRev1(arg, *ioc, info);
    default: return diagReset(*ioc, hdr->iocnum); // diagnostic reset
    }
}

bool ioctlHook(int fd, unsigned long request, void* arg, int* result) {
    if (!tracked(fd))
        return false;
    // The kernel takes the request as a 32-bit number: the upper half of a 64-bit
    // unsigned long (a sign-extended int code) does not count.
    const uint32_t code = uint32_t(request);
    uint32_t ioc = 0;
    try {
        *result = answer(code, arg, &ioc);
    } catch (const tarnsim::BadNumber& e) {
        std::fprintf(stderr, "tarnsim: storage.json: mpt: %s\n", e.what());
        *result = fail(EINVAL);
    }
    int e = errno;
    tarnsim::journal("host", {{"op", "mpt_ioctl"}, {"request", requestName(code)}, {"code", code},
                              {"ioc", ioc}, {"ok", *result == 0}, {"errno", *result == 0 ? 0 : e}});
    errno = e;
    return true;
}

void closeHook(int fd) {
    for (int i = 0; i < g_fdCount; ++i)
        if (g_fds[i] == fd) {
            g_fds[i] = g_fds[--g_fdCount];
            tarnsim::journal("host", {{"op", "close"}, {"path", "/dev/mptctl"}});
            return;
        }
}

struct Register {
    Register() {
        tarnhost::registerOpenHook({openHook});
        tarnhost::registerFdHook({ioctlHook, closeHook});
    }
} g_register;

} // namespace
