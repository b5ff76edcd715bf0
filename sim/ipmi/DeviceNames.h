// The device names udev would give the volumes of attached partitions:
// /dev/seckrsupd-LABEL, a link to the partition's folder in the world.
//
// The driver library publishes a name on attach and withdraws it on detach. A name that the
// world makes appear late is kept in a pending list; the host interposer creates it once the
// program has looked for it the configured number of times (each look of the program is
// followed by a one-second wait). Header-only, shared with the interposer.
#ifndef TARN_SIM_IPMI_DEVICENAMES_H
#define TARN_SIM_IPMI_DEVICENAMES_H

#include "MgmtWorld.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mgmtsim {

inline std::string linksPath(const std::string& world) { return stateDir(world) + "/ipmi-links.json"; }

inline std::string lowerCase(std::string s) {
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

inline void removeDeviceNames(const std::string& label) {
    ::unlink((devicePrefix() + label).c_str());
    ::unlink((devicePrefix() + lowerCase(label)).c_str());
}

// Creates `name` as a link to `target`, replacing a stale link of the same name.
inline bool createDeviceLink(const std::string& name, const std::string& target) {
    ::unlink(name.c_str());
    return ::symlink(target.c_str(), name.c_str()) == 0;
}

// The volume of `label` is gone from the host (its partition was detached): each of its
// mounts stops working, as a FAT mount of a vanished USB disk does. The bind mount is
// dropped and an empty read-only file system takes its place, so reads find nothing and
// writes fail; nothing written there any more lands in the store. Unmounting it works.
// A volume taken away while mounted for writing loses what the host wrote since it last
// flushed it (the files and folders the interposer listed as unflushed): the store finds
// them missing, as it would find them on a real volume. Those go into `lost`.
// Returns the mount points affected. (Called with the world lock held; the real system
// calls are made directly, not through the interposer, which would take the lock again.)
inline std::vector<std::string> killVolumeMounts(const std::string& world, const std::string& label,
                                                 std::vector<std::string>* lost = nullptr) {
    std::vector<std::string> killed;
    json mounts = readJson(stateDir(world) + "/ipmi-mounts.json", json::object());
    if (!mounts.contains("mounts") || !mounts["mounts"].is_object())
        return killed;
    json kept = json::object();
    for (auto& [target, m] : mounts["mounts"].items()) {
        if (lowerCase(m.value("label", "")) != lowerCase(label)) {
            kept[target] = m;
            continue;
        }
        if (!m.value("readonly", true) && m.contains("unflushed") && m["unflushed"].is_array())
            for (const json& rel : m["unflushed"]) {
                const std::string r = rel.is_string() ? rel.get<std::string>() : "";
                if (r.empty() || r[0] == '/' || r == ".." || r.compare(0, 3, "../") == 0 ||
                    r.find("/../") != std::string::npos)
                    continue;
                std::error_code ec;
                std::filesystem::remove_all(m.value("folder", "") + "/" + r, ec);
                if (lost)
                    lost->push_back(r);
            }
        ::syscall(SYS_umount2, target.c_str(), MNT_DETACH);
        ::syscall(SYS_mount, "gone", target.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=4k,mode=0555");
        killed.push_back(target);
    }
    mounts["mounts"] = kept;
    writeJson(stateDir(world) + "/ipmi-mounts.json", mounts);
    return killed;
}

// Drops the pending entries for a label (on detach) and returns whether there were any.
inline bool dropPendingLinks(const std::string& world, const std::string& label) {
    json links = readJson(linksPath(world), json::object());
    if (!links.contains("pending") || !links["pending"].is_array())
        return false;
    json kept = json::array();
    bool dropped = false;
    for (auto& p : links["pending"]) {
        if (p.value("label", "") == label)
            dropped = true;
        else
            kept.push_back(p);
    }
    links["pending"] = kept;
    writeJson(linksPath(world), links);
    return dropped;
}

inline void addPendingLink(const std::string& world, const std::string& label, const std::string& name,
                           const std::string& target, int checks, int64_t readyMs) {
    json links = readJson(linksPath(world), json::object());
    if (!links.contains("pending") || !links["pending"].is_array())
        links["pending"] = json::array();
    links["pending"].push_back({{"label", label}, {"name", name}, {"target", target}, {"checks_left", checks}, {"ready_ms", readyMs}});
    writeJson(linksPath(world), links);
}

// Called by the interposer when the program looks up `path`. Counts the look and creates the
// link when its time has come. Cheap when nothing is pending.
inline void onDeviceLookup(const std::string& path) {
    const std::string prefix = devicePrefix();
    if (path.compare(0, prefix.size(), prefix) != 0)
        return;
    std::string world = worldDir();
    if (world.empty() || ::access(linksPath(world).c_str(), F_OK) != 0)
        return;
    WorldLock lock(world);
    json links = readJson(linksPath(world), json::object());
    if (!links.contains("pending") || !links["pending"].is_array() || links["pending"].empty())
        return;
    json kept = json::array();
    for (auto& p : links["pending"]) {
        // Any look for the partition's name counts, in either letter case.
        std::string label = p.value("label", "");
        bool mine = path == prefix + label || path == prefix + lowerCase(label);
        int left = p.value("checks_left", 0) - (mine ? 1 : 0);
        // udev takes its time: the name is there only once the virtual delay has passed.
        if (mine && left <= 0 && nowMs() >= p.value("ready_ms", int64_t(0))) {
            bool ok = createDeviceLink(p.value("name", ""), p.value("target", ""));
            journal(world, {{"op", "device name appeared"}, {"name", p.value("name", "")},
                            {"target", p.value("target", "")}, {"ok", ok}}, "udev");
            continue;
        }
        p["checks_left"] = left < 0 ? 0 : left;
        kept.push_back(p);
    }
    links["pending"] = kept;
    writeJson(linksPath(world), links);
}

} // namespace mgmtsim

#endif
