// Volumes of the embedded store. An attached partition shows up as /dev/seckrsupd-LABEL, a
// link to its folder in the world (sim/ipmi); mounting that name as vfat becomes a bind
// mount of the folder, read-only when the flags ask for it, so the program reads and writes
// the partition's files where the management controller keeps them. The world can make
// unmounting report the volume busy a number of times, and can make a device name appear
// only after the program has looked for it a while (the look-ups below count those looks).
// The mounted volume keeps FAT's rules (fat.cpp): names found without regard to letter case,
// the names FAT cannot hold refused, room checked at each write, unflushed writes listed.
#include "sim/host/Host.h"
#include "sim/ipmi/DeviceNames.h"
#include "sim/ipmi/MgmtWorld.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using mgmtsim::json;

template <typename Fn> Fn real(const char* name) { return reinterpret_cast<Fn>(tarnhost::realSymbol(name)); }

// Set while this unit works on a volume, so its own look-ups are not counted (and do not
// take the world lock a second time).
thread_local int t_busy = 0;
struct Busy {
    Busy() { ++t_busy; }
    ~Busy() { --t_busy; }
};

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::string canonical(const char* path) {
    char buf[PATH_MAX];
    if (::realpath(path, buf))
        return buf;
    std::string s = path;
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

// The label of a device name: what follows the prefix, in the case the store gave it.
std::string labelOf(const std::string& device) { return device.substr(mgmtsim::devicePrefix().size()); }

int busyTimesFor(const std::string& world, const std::string& label) {
    json topo = mgmtsim::readJson(mgmtsim::topologyPath(world), json::object());
    json volumes = topo.is_object() ? topo.value("volumes", json::object()) : json::object();
    for (auto& [name, v] : volumes.items())
        if (mgmtsim::lowerCase(name) == mgmtsim::lowerCase(label) && v.is_object())
            return v.value("umount_busy", 0);
    return 0;
}

// The size of the volume of a partition folder: a drop box's is the one the store made it
// with; a static partition's volume is read-only, its room not the host's concern (0).
uint64_t capacityOf(const std::string& world, const std::string& folder) {
    std::string base = folder.substr(folder.rfind('/') + 1);
    if (base.compare(0, 7, "dynamic") != 0)
        return 0;
    int slot = std::atoi(base.c_str() + 7);
    json state = mgmtsim::readJson(mgmtsim::statePath(world), json::object());
    for (const json& d : state.value("dynamic", json::array()))
        if (d.is_object() && d.value("slot", -1) == slot)
            return uint64_t(d.value("units", 0u)) * 32768u;
    return 0;
}

int mountVolume(const std::string& world, const char* source, const char* target, unsigned long flags,
                const void* data) {
    using MountFn = int (*)(const char*, const char*, const char*, unsigned long, const void*);
    static MountFn realMount = real<MountFn>("mount");
    json line = {{"op", "mount"}, {"source", source}, {"target", target}, {"fstype", "vfat"},
                 {"readonly", bool(flags & MS_RDONLY)}, {"options", data ? static_cast<const char*>(data) : ""}};
    std::string folder = canonical(source);
    std::string parts = canonical(mgmtsim::partitionsDir(world).c_str());
    struct stat st;
    int rc = -1, err = 0;
    if (::lstat(source, &st) != 0) {
        err = ENOENT;
        line["reason"] = "no such device";
    } else if (!startsWith(folder, parts + "/") || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        err = ENOTBLK;
        line["reason"] = "not a volume of the embedded store";
    } else if (!realMount) {
        err = ENOSYS;
    } else {
        // The store hands the host its static partitions as read-only media: a volume of
        // one refuses writes however it was mounted. Only dynamic partitions take writes.
        std::string base = folder.substr(folder.rfind('/') + 1);
        if (base.compare(0, 7, "dynamic") != 0 && !(flags & MS_RDONLY)) {
            flags |= MS_RDONLY;
            line["forced_readonly"] = true;
        }
        rc = realMount(folder.c_str(), target, nullptr, MS_BIND, nullptr);
        err = rc ? errno : 0;
        // A bind mount takes the read-only flag only when it is remounted.
        if (rc == 0 && (flags & MS_RDONLY) &&
            realMount(nullptr, target, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            err = errno;
            ::umount2(target, MNT_DETACH);
            rc = -1;
        }
    }
    line["folder"] = folder;
    line["ok"] = rc == 0;
    if (rc != 0)
        line["errno"] = err;
    if (rc == 0) {
        std::string path = mgmtsim::mountStatePath(world);
        json mounts = mgmtsim::readJson(path, json::object());
        mounts["mounts"][canonical(target)] = {
            {"label", labelOf(source)}, {"folder", folder}, {"readonly", bool(flags & MS_RDONLY)}, {"busy_left", busyTimesFor(world, labelOf(source))}};
        mgmtsim::writeJson(path, mounts);
        tarnhost::fatVolumeMounted(target, canonical(target), folder, flags & MS_RDONLY, capacityOf(world, folder));
    }
    mgmtsim::journal(world, line, "host");
    errno = err;
    return rc;
}

// Unmounts a volume this unit mounted; false when `target` is none of them.
bool unmountVolume(const char* target, int flags, int* rc) {
    std::string world = mgmtsim::worldDir();
    if (world.empty() || !target)
        return false;
    Busy guard;
    mgmtsim::WorldLock lock(world);
    std::string path = mgmtsim::mountStatePath(world);
    json mounts = mgmtsim::readJson(path, json::object());
    std::string key = canonical(target);
    if (!mounts.contains("mounts") || !mounts["mounts"].contains(key))
        return false;
    json& m = mounts["mounts"][key];
    json line = {{"op", "umount"}, {"target", target}, {"label", m.value("label", "")}};
    int busy = m.value("busy_left", 0);
    if (busy != 0) {
        if (busy > 0)
            m["busy_left"] = busy - 1;
        mgmtsim::writeJson(path, mounts);
        line["ok"] = false;
        line["errno"] = EBUSY;
        line["reason"] = "volume busy (world)";
        mgmtsim::journal(world, line, "host");
        *rc = -1;
        errno = EBUSY;
        return true;
    }
    using Umount2Fn = int (*)(const char*, int);
    static Umount2Fn realUmount2 = real<Umount2Fn>("umount2");
    *rc = realUmount2 ? realUmount2(target, flags) : -1;
    int err = errno;
    line["ok"] = *rc == 0;
    if (*rc == 0) {
        // Unmounting flushes the volume: nothing of it is unflushed any more.
        mounts["mounts"].erase(key);
        mgmtsim::writeJson(path, mounts);
        tarnhost::fatVolumeUnmounted(key);
    } else {
        line["errno"] = err;
    }
    mgmtsim::journal(world, line, "host");
    errno = err;
    return true;
}

// Runs on every look-up of every process in the sandbox: a plain prefix test first, without
// building strings, so other paths cost nothing.
void looked(const char* path) {
    static const char kDev[] = "/dev/seckrsupd-";
    if (t_busy != 0 || !path || path[0] != '/')
        return;
    const char* root = std::getenv("TARN_SIM_ROOT");
    size_t rootLen = root ? std::strlen(root) : 0;
    if (rootLen && std::strncmp(path, root, rootLen) != 0)
        return;
    if (std::strncmp(path + rootLen, kDev, sizeof kDev - 1) != 0)
        return;
    {
        Busy guard;
        mgmtsim::onDeviceLookup(path);
    }
}

} // namespace

TARN_HOST_EXPORT int mount(const char* source, const char* target, const char* fstype, unsigned long flags,
                           const void* data) {
    std::string world = mgmtsim::worldDir();
    if (!world.empty() && source && target && fstype && std::strcmp(fstype, "vfat") == 0 &&
        startsWith(source, mgmtsim::devicePrefix()) && !(flags & (MS_REMOUNT | MS_BIND | MS_MOVE))) {
        Busy guard;
        mgmtsim::WorldLock lock(world);
        return mountVolume(world, source, target, flags, data);
    }
    using MountFn = int (*)(const char*, const char*, const char*, unsigned long, const void*);
    static MountFn realMount = real<MountFn>("mount");
    if (!realMount) {
        errno = ENOSYS;
        return -1;
    }
    return realMount(source, target, fstype, flags, data);
}

TARN_HOST_EXPORT int umount2(const char* target, int flags) {
    int rc;
    if (unmountVolume(target, flags, &rc))
        return rc;
    using Umount2Fn = int (*)(const char*, int);
    static Umount2Fn realUmount2 = real<Umount2Fn>("umount2");
    if (!realUmount2) {
        errno = ENOSYS;
        return -1;
    }
    // The empty file system a detach left in a volume's place goes the same way.
    std::string key = target ? canonical(target) : "";
    rc = realUmount2(target, flags);
    if (rc == 0 && !key.empty())
        tarnhost::fatVolumeUnmounted(key);
    return rc;
}

TARN_HOST_EXPORT int umount(const char* target) { return umount2(target, 0); }

// Look-ups of a device name: each one counts towards a late name's appearance.
#define TARN_LOOKUP(ret, name, params, args, pathArg)                                                              \
    TARN_HOST_EXPORT ret name params {                                                                             \
        looked(pathArg);                                                                                           \
        pathArg = tarnhost::rootFilePath(pathArg);                                                                 \
        std::string fatStorage;                                                                                    \
        pathArg = tarnhost::fatPath(pathArg, false, fatStorage);                                                   \
        using Fn = ret(*) params;                                                                                  \
        static Fn next = real<Fn>(#name);                                                                          \
        if (!next) {                                                                                               \
            errno = ENOSYS;                                                                                        \
            return -1;                                                                                             \
        }                                                                                                          \
        return next args;                                                                                          \
    }

TARN_LOOKUP(int, stat, (const char* p, struct stat* b), (p, b), p)
TARN_LOOKUP(int, lstat, (const char* p, struct stat* b), (p, b), p)
TARN_LOOKUP(int, stat64, (const char* p, struct stat64* b), (p, b), p)
TARN_LOOKUP(int, lstat64, (const char* p, struct stat64* b), (p, b), p)
TARN_LOOKUP(int, access, (const char* p, int m), (p, m), p)
TARN_LOOKUP(int, faccessat, (int d, const char* p, int m, int f), (d, p, m, f), p)
TARN_LOOKUP(int, fstatat, (int d, const char* p, struct stat* b, int f), (d, p, b, f), p)
TARN_LOOKUP(int, fstatat64, (int d, const char* p, struct stat64* b, int f), (d, p, b, f), p)
TARN_LOOKUP(int, statx, (int d, const char* p, int f, unsigned m, struct statx* b), (d, p, f, m, b), p)
TARN_LOOKUP(int, __xstat, (int v, const char* p, struct stat* b), (v, p, b), p)
TARN_LOOKUP(int, __lxstat, (int v, const char* p, struct stat* b), (v, p, b), p)
TARN_LOOKUP(int, __xstat64, (int v, const char* p, struct stat64* b), (v, p, b), p)
TARN_LOOKUP(int, __lxstat64, (int v, const char* p, struct stat64* b), (v, p, b), p)
