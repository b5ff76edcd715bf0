// Where the simulated management controller keeps its world, and the few services every
// piece of it shares: the paths of the topology and state files, the journal, the clock
// and the host root under which device names and udev rules are looked for.
//
// Header-only, because the host interposer (sim/host/mount.cpp) is built in another
// target and needs the same paths without linking the driver library.
#ifndef TARN_SIM_IPMI_MGMTWORLD_H
#define TARN_SIM_IPMI_MGMTWORLD_H

#include "sim/common/World.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mgmtsim {

using json = nlohmann::json;

inline std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}

// The world folder; empty when no world is selected.
inline std::string worldDir() { return tarnsim::worldDir(); }

// Prefix for /dev and /etc. Empty inside the sandbox, where the real paths are private;
// unit tests point it at a scratch folder.
inline std::string hostRoot() { return envOr("TARN_SIM_ROOT", ""); }

inline std::string topologyPath(const std::string& world) { return world + "/management.json"; }
// The management side's own state files, beside the other sides' ones in state/.
inline std::string stateDir(const std::string& world) { return world + "/state"; }
inline std::string statePath(const std::string& world) { return stateDir(world) + "/ipmi.json"; }
inline std::string mountStatePath(const std::string& world) { return stateDir(world) + "/ipmi-mounts.json"; }
inline std::string lockPath(const std::string& world) { return stateDir(world) + "/ipmi.lock"; }
inline std::string partitionsDir(const std::string& world) { return world + "/partitions"; }

inline std::string devicePrefix() { return hostRoot() + "/dev/seckrsupd-"; }
inline std::string udevRulesDir() { return hostRoot() + "/etc/udev/rules.d"; }

// Milliseconds of the world's virtual clock (shared by every process of the world): the
// time its programs have slept, without the real time that passed. The controller's work,
// a session's time-out, a reset and a late device name then take a given number of the
// host's waits whatever the load on the machine; were real time to count, a host stalled
// for a second would find a name that must take one more wait. Kept as an integer: the
// 32-bit build computes floating point with excess precision, so a time in seconds
// compared with the same time read back from the state file could differ.
inline int64_t nowMs() { return tarnsim::sleptMs(); }

// One journal line of the management side ("src" tells which part wrote it).
inline void journal(const std::string& world, json line, const char* src = "ipmi") {
    if (!world.empty())
        tarnsim::journal(src, std::move(line));
}

// Reads a JSON file; a missing file gives `fallback`, a malformed one sets `error`.
inline json readJson(const std::string& path, const json& fallback, std::string* error = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fallback;
    std::stringstream ss;
    ss << in.rdbuf();
    json j = json::parse(ss.str(), nullptr, false);
    if (j.is_discarded()) {
        if (error)
            *error = path + " is not valid JSON";
        return fallback;
    }
    return j;
}

// Writes through a temporary file and a rename, so a crash never leaves half a state file.
inline bool writeJson(const std::string& path, const json& j) {
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out << j.dump(2) << "\n";
        if (!out)
            return false;
    }
    return ::rename(tmp.c_str(), path.c_str()) == 0;
}

// Serialises the state read-modify-write cycles of the driver library and the interposer.
class WorldLock {
public:
    explicit WorldLock(const std::string& world) {
        if (!world.empty()) {
            ::mkdir(stateDir(world).c_str(), 0755);
            m_fd = ::open(lockPath(world).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        }
        if (m_fd >= 0)
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~WorldLock() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    WorldLock(const WorldLock&) = delete;
    WorldLock& operator=(const WorldLock&) = delete;

private:
    int m_fd = -1;
};

} // namespace mgmtsim

#endif
