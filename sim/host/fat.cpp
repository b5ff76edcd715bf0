// The store's volumes as the program sees them mounted: FAT file systems. A bind mount of a
// partition folder would otherwise take any name and any amount of data, and keep every
// write whatever happens to the volume; here the mounted volume behaves as the store's own
// does:
// - a name is found without regard to ASCII letter case ("fw1.ROM" opens "FW1.rom");
// - a name with a control character or one of < > : * ? " | \ is refused when it is
//   created (EINVAL), as vfat refuses it;
// - a write that needs more clusters than the volume has left fails with ENOSPC (a write
//   that only partly fits is cut short first);
// - what was written since the volume was last flushed (sync, syncfs, fsync of the file,
//   or the unmount) is listed in the mount's state, so that a volume detached while still
//   mounted loses it (sim/ipmi/DeviceNames.h), as a real one would.
// The rules hold for the mounts the process made itself (the program mounts its volumes).
#include "sim/host/Host.h"
#include "sim/ipmi/FatNames.h"
#include "sim/ipmi/FatVolume.h"
#include "sim/ipmi/MgmtWorld.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

using mgmtsim::json;

template <typename Fn> Fn real(const char* name) { return reinterpret_cast<Fn>(tarnhost::realSymbol(name)); }

struct Volume {
    std::string target;    // the mount point, as the program named it (normalised)
    std::string key;       // the mount point as the mount state names it (canonical)
    std::string folder;    // the partition folder behind it
    bool readonly = false;
    uint64_t capacity = 0; // bytes; 0: unknown, no room check
};

struct TrackedFd {
    uint64_t device = 0, inode = 0;
    size_t volume = 0;
    std::string rel;       // the file's path inside the volume
    unsigned flushes = 0;  // the flush count when it was last listed as unflushed
};

constexpr int kMaxFd = 4096;
std::atomic<int> g_volumeCount{0};
std::atomic<bool> g_tracked[kMaxFd];
std::atomic<unsigned> g_flushes{0};
std::mutex g_mutex;
std::vector<Volume>& volumes() {
    static std::vector<Volume>* v = new std::vector<Volume>;
    return *v;
}
std::vector<TrackedFd>& tracked() {
    static std::vector<TrackedFd>* t = new std::vector<TrackedFd>(kMaxFd);
    return *t;
}

// Set while this unit works, so that its own file calls are not held to the rules again.
thread_local int t_inside = 0;
struct Inside {
    Inside() { ++t_inside; }
    ~Inside() { --t_inside; }
};

// "/a//b/./c/../d" as "/a/b/d"; empty for a relative path.
std::string normalised(const char* path) {
    if (!path || path[0] != '/')
        return "";
    std::vector<std::string> parts;
    const char* p = path;
    while (*p) {
        while (*p == '/')
            ++p;
        const char* end = std::strchr(p, '/');
        std::string part(p, end ? size_t(end - p) : std::strlen(p));
        p += part.size();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const std::string& part : parts)
        out += "/" + part;
    return out.empty() ? "/" : out;
}

// The path as it is found on a volume. Holds the lock of the registry.
struct Found {
    size_t volume = 0;
    std::string path;           // with each existing name in the case it was made in
    std::string rel;            // the same, inside the volume
    std::string parent;         // the folder of the last name
    std::string last;           // the last name as given
    bool exists = false;        // every name exists
    bool parentExists = false;  // every name but the last exists
};

bool findOnVolume(const char* path, Found& f) {
    const std::string norm = normalised(path);
    if (norm.empty())
        return false;
    const std::vector<Volume>& vs = volumes();
    for (size_t i = 0; i < vs.size(); ++i) {
        const std::string& t = vs[i].target;
        if (norm.size() <= t.size() || norm.compare(0, t.size(), t) != 0 || norm[t.size()] != '/')
            continue;
        f.volume = i;
        f.path = t;
        f.rel.clear();
        std::string rest = norm.substr(t.size() + 1);
        bool missing = false;
        for (size_t start = 0; start <= rest.size();) {
            size_t slash = rest.find('/', start);
            std::string name = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            const bool isLast = slash == std::string::npos;
            if (isLast) {
                f.parent = f.path;
                f.last = name;
                f.parentExists = !missing;
            }
            std::string entry = missing ? "" : mgmtsim::fatFindEntry(f.path, name);
            if (entry.empty()) {
                missing = true;
                entry = name;
            }
            f.path += "/" + entry;
            f.rel += (f.rel.empty() ? "" : "/") + entry;
            if (isLast)
                break;
            start = slash + 1;
        }
        f.exists = !missing;
        return true;
    }
    return false;
}

// The clusters the volume has left, and its cluster size.
uint64_t freeClusters(const Volume& v, uint64_t& clusterBytes) {
    mgmtsim::FatLayout layout = mgmtsim::fatLayout(v.capacity);
    mgmtsim::FatUsage usage = mgmtsim::fatUsage(v.folder, layout);
    clusterBytes = layout.clusterBytes;
    return usage.clusters < layout.dataClusters ? layout.dataClusters - usage.clusters : 0;
}

// Lists `rel` as written since the volume's last flush, in the mount state the detach reads.
void markUnflushed(const Volume& v, const std::string& rel) {
    const std::string world = mgmtsim::worldDir();
    if (world.empty())
        return;
    mgmtsim::WorldLock lock(world);
    const std::string statePath = mgmtsim::mountStatePath(world);
    json mounts = mgmtsim::readJson(statePath, json::object());
    if (!mounts.contains("mounts") || !mounts["mounts"].contains(v.key))
        return;
    json& list = mounts["mounts"][v.key]["unflushed"];
    if (!list.is_array())
        list = json::array();
    for (const json& r : list)
        if (r == rel)
            return;
    list.push_back(rel);
    mgmtsim::writeJson(statePath, mounts);
}

// Forgets what was unflushed: on every volume (`key` empty), on one, or one file of one.
void markFlushed(const std::string& key, const std::string& rel = "") {
    const std::string world = mgmtsim::worldDir();
    if (world.empty() || ::access(mgmtsim::mountStatePath(world).c_str(), F_OK) != 0)
        return;
    mgmtsim::WorldLock lock(world);
    const std::string statePath = mgmtsim::mountStatePath(world);
    json mounts = mgmtsim::readJson(statePath, json::object());
    if (!mounts.contains("mounts") || !mounts["mounts"].is_object())
        return;
    bool changed = false;
    for (auto& [target, m] : mounts["mounts"].items()) {
        if (!key.empty() && target != key)
            continue;
        if (!m.contains("unflushed"))
            continue;
        if (rel.empty()) {
            m.erase("unflushed");
            changed = true;
            continue;
        }
        json kept = json::array();
        for (const json& r : m["unflushed"])
            if (r != rel)
                kept.push_back(r);
        changed = changed || kept.size() != m["unflushed"].size();
        m["unflushed"] = kept;
    }
    if (changed)
        mgmtsim::writeJson(statePath, mounts);
}

// The volume key of what `fd` is open on, from its path; empty when none.
std::string volumeKeyOfFd(int fd) {
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return "";
    target[n] = '\0';
    std::lock_guard<std::mutex> guard(g_mutex);
    for (const Volume& v : volumes()) {
        const std::string& t = v.key;
        if (t.empty())
            continue;
        if (t == target || (std::strncmp(target, t.c_str(), t.size()) == 0 && target[t.size()] == '/'))
            return v.key;
    }
    return "";
}

bool stampOf(int fd, uint64_t& device, uint64_t& inode, uint64_t& size) {
    struct stat64 st;
    if (::fstat64(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    device = uint64_t(st.st_dev);
    inode = uint64_t(st.st_ino);
    size = uint64_t(st.st_size);
    return true;
}

} // namespace

namespace tarnhost {

void fatVolumeMounted(const std::string& target, const std::string& key, const std::string& folder, bool readonly,
                      uint64_t capacity) {
    std::lock_guard<std::mutex> guard(g_mutex);
    std::vector<Volume>& vs = volumes();
    const std::string norm = normalised(target.c_str());
    for (Volume& v : vs)
        if (v.target == norm || v.key == key) {
            v = {norm, key, folder, readonly, capacity};
            return;
        }
    vs.push_back({norm, key, folder, readonly, capacity});
    g_volumeCount = int(vs.size());
}

void fatVolumeUnmounted(const std::string& key) {
    std::lock_guard<std::mutex> guard(g_mutex);
    std::vector<Volume>& vs = volumes();
    for (size_t i = 0; i < vs.size(); ++i)
        if (vs[i].key == key) {
            // Entries keep their places: tracked descriptors name volumes by index.
            vs[i].target = "\x01gone";
            vs[i].key.clear();
            vs[i].readonly = true;
        }
}

const char* fatPath(const char* path, bool creating, std::string& storage) {
    if (g_volumeCount.load(std::memory_order_relaxed) == 0 || t_inside || !path || path[0] != '/')
        return path;
    Inside inside;
    std::lock_guard<std::mutex> guard(g_mutex);
    Found f;
    if (!findOnVolume(path, f))
        return path;
    storage = f.path;
    const Volume& v = volumes()[f.volume];
    if (!creating || f.exists || !f.parentExists || v.readonly)
        return storage.c_str();
    const std::string problem = mgmtsim::fatNameProblem(f.last);
    if (!problem.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    return storage.c_str();
}

int fatOpened(int fd, const char* path, int flags) {
    if (fd < 0 || fd >= kMaxFd)
        return fd;
    g_tracked[fd] = false;
    if (g_volumeCount.load(std::memory_order_relaxed) == 0 || t_inside || (flags & O_ACCMODE) == O_RDONLY)
        return fd;
    const int saved = errno;
    Inside inside;
    TrackedFd t;
    Volume v;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        Found f;
        if (!findOnVolume(path, f) || volumes()[f.volume].readonly)
            return fd;
        v = volumes()[f.volume];
        t.volume = f.volume;
        t.rel = f.rel;
    }
    uint64_t size = 0;
    if (!stampOf(fd, t.device, t.inode, size))
        return fd;
    t.flushes = g_flushes;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        tracked()[size_t(fd)] = t;
    }
    g_tracked[fd] = true;
    markUnflushed(v, t.rel);
    errno = saved;
    return fd;
}

void fatNameWritten(const char* path) {
    if (g_volumeCount.load(std::memory_order_relaxed) == 0 || t_inside)
        return;
    Inside inside;
    Volume v;
    std::string rel;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        Found f;
        if (!findOnVolume(path, f) || volumes()[f.volume].readonly)
            return;
        v = volumes()[f.volume];
        rel = f.rel;
    }
    markUnflushed(v, rel);
}

bool fatRoomForFolder(const char* path) {
    if (g_volumeCount.load(std::memory_order_relaxed) == 0 || t_inside)
        return true;
    Inside inside;
    Volume v;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        Found f;
        if (!findOnVolume(path, f) || f.exists || volumes()[f.volume].readonly)
            return true;
        v = volumes()[f.volume];
    }
    uint64_t cluster = 0;
    return v.capacity == 0 || freeClusters(v, cluster) > 0;
}

size_t fatWriteRoom(int fd, int64_t offset, size_t length) {
    if (fd < 0 || fd >= kMaxFd || !g_tracked[fd].load(std::memory_order_relaxed) || t_inside || length == 0)
        return length;
    Inside inside;
    TrackedFd t;
    Volume v;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        t = tracked()[size_t(fd)];
        v = volumes()[t.volume];
    }
    uint64_t device = 0, inode = 0, size = 0;
    if (!stampOf(fd, device, inode, size) || device != t.device || inode != t.inode) {
        g_tracked[fd] = false; // the descriptor was closed behind the interposer's back and reused
        return length;
    }
    if (t.flushes != g_flushes) {
        // Flushed since it was listed: what it writes now is unflushed again.
        markUnflushed(v, t.rel);
        std::lock_guard<std::mutex> guard(g_mutex);
        tracked()[size_t(fd)].flushes = g_flushes;
    }
    if (v.capacity == 0)
        return length;
    uint64_t at = offset >= 0 ? uint64_t(offset) : 0;
    if (offset < 0) {
        const int fl = ::fcntl(fd, F_GETFL);
        const off64_t pos = ::lseek64(fd, 0, SEEK_CUR);
        at = (fl >= 0 && (fl & O_APPEND)) || pos < 0 ? size : uint64_t(pos);
    }
    const uint64_t end = at + length;
    if (end <= size)
        return length;
    uint64_t cluster = 0;
    const uint64_t left = freeClusters(v, cluster);
    const uint64_t have = (size + cluster - 1) / cluster;
    const uint64_t most = (have + left) * cluster; // the largest size the file can reach
    if (end <= most)
        return length;
    return most > at ? size_t(most - at) : 0;
}

void fatFlushed(int fd) {
    if (t_inside)
        return;
    Inside inside;
    ++g_flushes;
    if (fd < 0) {
        markFlushed("");
        return;
    }
    if (fd < kMaxFd && g_tracked[fd]) {
        TrackedFd t;
        std::string key;
        {
            std::lock_guard<std::mutex> guard(g_mutex);
            t = tracked()[size_t(fd)];
            key = volumes()[t.volume].key;
        }
        if (!key.empty())
            markFlushed(key, t.rel);
    }
}

void fatVolumeFlushed(int fd) {
    if (t_inside || g_volumeCount.load(std::memory_order_relaxed) == 0)
        return;
    Inside inside;
    const std::string key = volumeKeyOfFd(fd);
    if (!key.empty()) {
        ++g_flushes;
        markFlushed(key);
    }
}

} // namespace tarnhost

using namespace tarnhost;

TARN_HOST_EXPORT ssize_t write(int fd, const void* buf, size_t n) {
    static auto fn = real<ssize_t (*)(int, const void*, size_t)>("write");
    const size_t room = fatWriteRoom(fd, -1, n);
    if (room == 0 && n > 0) {
        errno = ENOSPC;
        return -1;
    }
    return fn(fd, buf, room);
}

TARN_HOST_EXPORT ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
    static auto fn = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    const size_t room = fatWriteRoom(fd, int64_t(at), n);
    if (room == 0 && n > 0) {
        errno = ENOSPC;
        return -1;
    }
    return fn(fd, buf, room, at);
}

TARN_HOST_EXPORT ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
    static auto fn = real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    const size_t room = fatWriteRoom(fd, int64_t(at), n);
    if (room == 0 && n > 0) {
        errno = ENOSPC;
        return -1;
    }
    return fn(fd, buf, room, at);
}

TARN_HOST_EXPORT ssize_t writev(int fd, const struct iovec* iov, int count) {
    static auto fn = real<ssize_t (*)(int, const struct iovec*, int)>("writev");
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += iov[i].iov_len;
    const size_t room = fatWriteRoom(fd, -1, total);
    if (room == total)
        return fn(fd, iov, count);
    if (room == 0) {
        errno = ENOSPC;
        return -1;
    }
    // Only part fits: as much of it as fits is written, and the write comes back short.
    std::vector<struct iovec> cut;
    for (int i = 0, left = 0; i < count && size_t(left) < room; ++i) {
        struct iovec piece = iov[i];
        piece.iov_len = std::min(piece.iov_len, room - size_t(left));
        left += int(piece.iov_len);
        cut.push_back(piece);
    }
    return fn(fd, cut.data(), int(cut.size()));
}

TARN_HOST_EXPORT void sync() {
    static auto fn = real<void (*)()>("sync");
    fatFlushed(-1);
    fn();
}

TARN_HOST_EXPORT int syncfs(int fd) {
    static auto fn = real<int (*)(int)>("syncfs");
    const int rc = fn(fd);
    if (rc == 0)
        fatVolumeFlushed(fd);
    return rc;
}

TARN_HOST_EXPORT int fsync(int fd) {
    static auto fn = real<int (*)(int)>("fsync");
    const int rc = fn(fd);
    if (rc == 0)
        fatFlushed(fd);
    return rc;
}

TARN_HOST_EXPORT int fdatasync(int fd) {
    static auto fn = real<int (*)(int)>("fdatasync");
    const int rc = fn(fd);
    if (rc == 0)
        fatFlushed(fd);
    return rc;
}

TARN_HOST_EXPORT int mkdir(const char* path, mode_t mode) {
    static auto fn = real<int (*)(const char*, mode_t)>("mkdir");
    std::string storage;
    const char* p = fatPath(path, true, storage);
    if (!p)
        return -1;
    if (!fatRoomForFolder(p)) {
        errno = ENOSPC;
        return -1;
    }
    const int rc = fn(p, mode);
    if (rc == 0)
        fatNameWritten(p);
    return rc;
}

TARN_HOST_EXPORT int rmdir(const char* path) {
    static auto fn = real<int (*)(const char*)>("rmdir");
    std::string storage;
    return fn(fatPath(path, false, storage));
}

TARN_HOST_EXPORT int unlink(const char* path) {
    static auto fn = real<int (*)(const char*)>("unlink");
    std::string storage;
    return fn(fatPath(path, false, storage));
}

TARN_HOST_EXPORT int remove(const char* path) {
    static auto fn = real<int (*)(const char*)>("remove");
    std::string storage;
    return fn(fatPath(path, false, storage));
}

TARN_HOST_EXPORT int rename(const char* from, const char* to) {
    static auto fn = real<int (*)(const char*, const char*)>("rename");
    std::string a, b;
    const char* p = fatPath(from, false, a);
    const char* q = fatPath(to, true, b);
    if (!q)
        return -1;
    const int rc = fn(p, q);
    if (rc == 0)
        fatNameWritten(q); // the new name is unflushed, whatever it names
    return rc;
}
